// Test hooks of the Win32 platform for dialogs created modeless in the test's
// own process. Only tests include this header; testing.cpp, which holds
// them, is linked by tests only.
#pragma once

#include "platform/dialog.h"

namespace win32test {

// True once EndDialog was called on the dialog (modal or modeless).
bool IsEnded(const CDialog& dlg);
// The result given to EndDialog.
int EndResult(const CDialog& dlg);

}  // namespace win32test
