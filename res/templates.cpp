/*
 * Describes the program's dialogs as constant tables and answers two lookups on them.
 * FindDialogTemplate goes from a dialog id to a row of kTemplates, which points to that dialog's
 * control array and carries its length. ListInitData gives the texts for the zoom and server lists
 * of the main dialog. The tables have static lifetime and are never written, so returned pointers
 * stay valid for the whole run and must not be freed.
 */
#include "res/templates.h"

#include "res/resource.h"
#include "vexlor_config.h"

namespace {

// The prefix needs two steps: W expands its argument first and W_ then pastes the L.
// W_(VEXLOR_WEB_ADDRESS) used directly would give the unknown name LVEXLOR_WEB_ADDRESS. The
// argument must therefore expand to a string literal.
#define W_(s) L##s
#define W(s) W_(s)

using K = ControlKind;

// The row order is the tab order, so moving a row changes how the keyboard walks the dialog. The
// four numbers are position and size: Exit starts at 313 and is 72 wide, so it ends at 385, inside
// the dialog's 392. Rows with id -1 share that id and cannot be told apart by it.
const ControlTemplate kMainControls[] = {
    {IDC_EXIT, K::PushButton, L"Exit", 313, 285, 72, 22, true},
    {IDC_START, K::PushButton, L"Start", 7, 285, 72, 22, true},
    {IDC_ABOUT, K::PushButton, L"About", 335, 14, 50, 16, true},
    {IDC_ZOOM, K::DropList, L"", 70, 114, 60, 81, true},
    {IDC_RANGE, K::Edit, L"", 70, 96, 60, 13, true},
    {IDC_LATITUDE, K::Edit, L"", 70, 45, 60, 13, true},
    {IDC_LONGITUDE, K::Edit, L"", 70, 63, 60, 13, true},
    {IDC_TOTAL_SIZE, K::ReadOnlyEdit, L"", 70, 184, 60, 13, true},
    {IDC_TILE_COUNT, K::ReadOnlyEdit, L"", 70, 166, 60, 13, true},
    {IDC_SERVER, K::ComboEdit, L"", 70, 16, 200, 81, true},
    {IDC_TILE_URL, K::ReadOnlyEdit, L"", 62, 227, 276, 13, true},
    {IDC_BROWSE, K::PushButton, L"Path:", 17, 209, 37, 16, true},
    {IDC_PATH, K::ReadOnlyEdit, L"", 62, 211, 276, 13, true},
    {IDC_PREVIEW, K::Picture, L"", 160, 40, 20, 20, false},
    {IDC_CALCULATE, K::PushButton, L"Calculate", 57, 138, 60, 15, true},
    {IDC_SKIP, K::CheckBox, L"Skip downloaded files", 17, 244, 81, 13, true},
    {IDC_DOWNLOADED, K::ReadOnlyEdit, L"", 179, 262, 75, 13, true},
    {IDC_SKIPPED, K::ReadOnlyEdit, L"", 179, 276, 75, 13, true},
    {IDC_ZOOM_IN, K::BitmapButton, L"+", 352, 63, 21, 19, true},
    {IDC_ZOOM_OUT, K::BitmapButton, L"-", 352, 88, 21, 19, true},
    {IDC_RIGHT, K::BitmapButton, L">", 365, 143, 20, 18, true},
    {IDC_LEFT, K::BitmapButton, L"<", 341, 143, 20, 18, true},
    {IDC_UP, K::BitmapButton, L"/\\", 352, 123, 20, 18, true},
    {IDC_DOWN, K::BitmapButton, L"\\/", 352, 163, 20, 18, true},
    {IDC_PROGRESS, K::ReadOnlyEdit, L"", 179, 247, 75, 13, true},
    {IDC_TRANSFERRED, K::ReadOnlyEdit, L"", 179, 290, 75, 13, true},
    {IDC_HELP_BUTTON, K::PushButton, L"Help", 280, 13, 50, 19, true},
    {-1, K::Label, L"Server:", 25, 16, 27, 13, false},
    {-1, K::GroupBox, L"Center", 16, 35, 139, 47, false},
    {-1, K::Label, L"Latitude:", 25, 45, 29, 13, false},
    {-1, K::Label, L"\u00B0", 135, 45, 10, 13, false},
    {-1, K::Label, L"Longitude:", 25, 63, 35, 13, false},
    {-1, K::Label, L"\u00B0", 135, 63, 10, 13, false},
    {-1, K::GroupBox, L"Area", 16, 85, 139, 47, false},
    {-1, K::Label, L"Range:", 25, 96, 26, 13, false},
    {-1, K::Label, L"km", 136, 96, 10, 13, false},
    {-1, K::Label, L"Zoom:", 25, 114, 23, 13, false},
    {-1, K::GroupBox, L"Estimated download", 16, 156, 139, 48, false},
    {-1, K::Label, L"Tiles Nr.:", 25, 166, 31, 13, false},
    {-1, K::Label, L"Total size:", 25, 184, 34, 13, false},
    {-1, K::Label, L"Tile URL:", 25, 227, 32, 13, false},
    {-1, K::Label, L"Progress:", 130, 247, 44, 13, false},
    {-1, K::Label, L"Downloaded:", 130, 262, 44, 13, false},
    {-1, K::Label, L"Skipped:", 130, 276, 44, 13, false},
    {-1, K::Label, L"Transfered:", 130, 290, 40, 13, false},
};

// The version label starts empty at 168, just right of the name label, which ends at 89 + 71 =
// 160.
const ControlTemplate kAboutControls[] = {
    {-1, K::Picture, L"", 26, 17, 47, 47, false},
    {-1, K::Label, L"Vexlor", 89, 16, 71, 8, false},
    {IDOK, K::DefPushButton, L"OK", 106, 95, 50, 16, true},
    {-1, K::Label, L"for the PalmOS Wayquill application.", 89, 28, 136, 8, false},
    {IDC_WEBLINK, K::PushButton, W(VEXLOR_WEB_ADDRESS), 87, 45, 88, 18, true},
    {IDC_VERSION, K::Label, L"", 168, 16, 71, 8, false},
};

const ControlTemplate kHelpControls[] = {
    {IDOK, K::DefPushButton, L"OK", 162, 195, 50, 16, true},
    {IDC_HELP_TEXT, K::MultiLineReadOnly, L"", 7, 7, 361, 179, true},
};

// N is deduced from the array's type, so adding a row to a control table needs no count to be
// edited. Passing a pointer instead of an array does not compile.
template <int N>
constexpr int Count(const ControlTemplate (&)[N]) { return N; }

const DialogTemplate kTemplates[] = {
    {IDD_MAIN, L"Vexlor for Wayquill(PalmOS)", 392, 314, kMainControls, Count(kMainControls)},
    {IDD_ABOUTBOX, L"About Vexlor", 262, 118, kAboutControls, Count(kAboutControls)},
    {IDD_HELP, L"Help", 375, 218, kHelpControls, Count(kHelpControls)},
};

// The position of an entry is the zoom level it stands for: selecting index 10 means zoom 10. Keep
// the list gapless and starting at 0.
const wchar_t* const kZoomEntries[] = {
    L"0", L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"9",
    L"10", L"11", L"12", L"13", L"14", L"15", L"16", L"17", L"18",
};

const wchar_t* const kServerEntries[] = {
    W(VEXLOR_SERVER_URL_0),
    W(VEXLOR_SERVER_URL_1),
    W(VEXLOR_SERVER_URL_2),
};

}  // namespace

const DialogTemplate* FindDialogTemplate(int dialogId) {
    for (const DialogTemplate& t : kTemplates)
        if (t.id == dialogId) return &t;
    // An id without a row, 0 for example, ends up here, so callers have to be ready for null.
    return nullptr;
}

// The count is cleared before anything is checked, so both null returns also report 0 entries. The
// pointer must not be null, as it is written unconditionally.
const wchar_t* const* ListInitData(int dialogId, int controlId, int* count) {
    *count = 0;
    // Control ids are only unique within a dialog, so the dialog is checked before the control.
    if (dialogId != IDD_MAIN) return nullptr;
    if (controlId == IDC_ZOOM) {
        *count = static_cast<int>(sizeof kZoomEntries / sizeof kZoomEntries[0]);
        return kZoomEntries;
    }
    if (controlId == IDC_SERVER) {
        *count = static_cast<int>(sizeof kServerEntries / sizeof kServerEntries[0]);
        return kServerEntries;
    }
    return nullptr;
}
