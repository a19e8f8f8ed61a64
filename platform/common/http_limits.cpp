// The limits of a request, the same on both platforms. No environment
// variable or setting changes them: only a test, through the hook of the
// platform's test-only library.
#include "platform/common/http_limits_hold.h"
#include "platform/http.h"

namespace httplimits {

std::atomic<int>& TimeoutHeld() {
    static std::atomic<int> seconds{0};
    return seconds;
}

std::atomic<int>& DeadlineHeld() {
    static std::atomic<int> seconds{0};
    return seconds;
}

}  // namespace httplimits

HttpLimits HttpCurrentLimits() {
    HttpLimits limits;
    const int timeout = httplimits::TimeoutHeld().load();
    const int deadline = httplimits::DeadlineHeld().load();
    if (timeout > 0) limits.connectSeconds = limits.stallSeconds = timeout;
    if (deadline > 0) limits.deadlineSeconds = deadline;
    return limits;
}
