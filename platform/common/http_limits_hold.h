// Where the platform's test-only library puts the shortened HTTP limits of a
// test (platform/http_testing.h). Nothing in what ships writes them: there
// they stay 0, which means the constants of platform/http.h.
#pragma once

#include <atomic>

namespace httplimits {

std::atomic<int>& TimeoutHeld();   // connect and stall, in seconds; 0: the constants
std::atomic<int>& DeadlineHeld();  // the whole request, in seconds; 0: the constant

}  // namespace httplimits
