// The dialog templates of vexlor.rc as data (the types are the platform's:
// platform/dialog_template.h), in template (tab) order, and the
// initialisation data of the lists.
//
// The application hands these to the platform at start-up, and the Win32
// tests check the real dialogs made from vexlor.rc against them, so the
// resource script and this table cannot drift apart unnoticed.
#pragma once

#include "platform/dialog_template.h"

// Null for an unknown id.
const DialogTemplate* FindDialogTemplate(int dialogId);

// Entries that the template's initialisation data puts into a list control;
// count receives their number (0 for a control without data).
const wchar_t* const* ListInitData(int dialogId, int controlId, int* count);
