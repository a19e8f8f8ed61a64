// Test hooks of the Win32 platform (testing.h); linked by tests only.
#include "platform/win32/testing.h"

#include "platform/win32/dialog_impl.h"

namespace win32test {

bool IsEnded(const CDialog& dlg) { return dlg.impl()->ended; }
int EndResult(const CDialog& dlg) { return dlg.impl()->result; }

}  // namespace win32test
