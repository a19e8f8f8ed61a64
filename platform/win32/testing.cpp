// Test hooks of the Win32 platform (testing.h); linked by tests only.
#include "platform/win32/testing.h"

#include "platform/common/http_limits_hold.h"
#include "platform/http_testing.h"
#include "platform/win32/dialog_impl.h"

namespace win32test {

bool IsEnded(const CDialog& dlg) { return dlg.impl()->ended; }
int EndResult(const CDialog& dlg) { return dlg.impl()->result; }

}  // namespace win32test

// --- HTTP limits -------------------------------------------------------------

int HttpSetTimeoutForTesting(int seconds) { return httplimits::TimeoutHeld().exchange(seconds > 0 ? seconds : 0); }
int HttpSetDeadlineForTesting(int seconds) { return httplimits::DeadlineHeld().exchange(seconds > 0 ? seconds : 0); }
