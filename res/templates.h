// The dialog templates as data: every control with its id, kind, caption,
// rectangle (dialog units) and tab stop, in template (tab) order, and the
// initialisation data of the lists.
//
// The headless platform builds its in-memory dialogs from these tables, and
// the Win32 tests check the real dialogs made from vexlor.rc against them, so
// the resource script and this table cannot drift apart unnoticed.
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

// Null for an unknown id.
const DialogTemplate* FindDialogTemplate(int dialogId);

// Entries that the template's initialisation data puts into a list control;
// count receives their number (0 for a control without data).
const wchar_t* const* ListInitData(int dialogId, int controlId, int* count);
