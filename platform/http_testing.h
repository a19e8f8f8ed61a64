// Test-only hooks of the HTTP layer, so that tests of a dead, stalled or
// dripping server end in seconds. Defined in the platform's testing library
// (<implementation>/testing.cpp), which only tests link: the shipped
// programs have no way to change their limits.
#pragma once

// Sets the connect and stall time-outs, and the deadline of a whole request,
// in seconds, for the requests opened from now on (0: the constants of
// platform/http.h). Each returns the setting it replaces (0 for none).
int HttpSetTimeoutForTesting(int seconds);
int HttpSetDeadlineForTesting(int seconds);
