// Dialog templates as data: every control with its id, kind, caption,
// rectangle (dialog units) and tab stop, in template (tab) order, and the
// initialisation data of the lists.
//
// The platform knows no dialog of its own: the program hands over where its
// templates are (res/templates.h) at start-up. The scripted dialog builds
// its in-memory dialogs from them; on both platforms the framework fills the
// lists from their initialisation data when a dialog opens.
#pragma once

enum class ControlKind {
    PushButton,
    DefPushButton,
    BitmapButton,      // push button showing a bitmap
    Edit,              // edit, auto horizontal scroll
    ReadOnlyEdit,
    MultiLineReadOnly, // the help text
    DropList,          // drop-down list without edit field
    ComboEdit,         // combo box with an edit field
    CheckBox,          // automatic check box
    Picture,           // picture control showing a bitmap, with border
    Label,             // static text
    GroupBox,
};

struct ControlTemplate {
    int id;  // -1 for labels and frames without identifier
    ControlKind kind;
    const wchar_t* text;
    int x, y, width, height;
    bool tabStop;
};

struct DialogTemplate {
    int id;
    const wchar_t* caption;
    int width, height;
    const ControlTemplate* controls;
    int controlCount;
};

// Where the program's templates are: the template of a dialog id (null for
// an unknown id), and the entries the template's initialisation data puts
// into a list control (count receives their number, 0 for a control
// without data).
struct DialogTemplateSource {
    const DialogTemplate* (*find)(int dialogId);
    const wchar_t* const* (*listInitData)(int dialogId, int controlId, int* count);
};

// Set at start-up, before the first dialog is created.
void PlatformSetDialogTemplates(const DialogTemplateSource& source);

// What the source set last gives; null (and a count of 0) when none was set.
const DialogTemplate* PlatformFindDialogTemplate(int dialogId);
const wchar_t* const* PlatformListInitData(int dialogId, int controlId, int* count);
