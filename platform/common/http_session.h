// What a session holds the same way on both platforms: the abort, the stop
// flag and whether the caller's headers follow a redirect to another origin.
// Each platform's CInternetSession::Impl derives from it and keeps its own
// handles (a libcurl multi handle, WinInet's) beside it.
#pragma once

#include <atomic>

#include "platform/http.h"

struct HttpSessionControl {
    std::atomic<bool> aborted{false};
    // Polled, never written: the caller's, or null.
    std::atomic<const std::atomic<int>*> stopFlag{nullptr};
    bool locationTrusted = false;

    // Aborted, or the stop flag raised: the session refuses to go on.
    bool Stopped() const;
};

// The shared part of a platform's session, defined beside its Impl (an
// up-cast; null for a session that could not be made).
HttpSessionControl* HttpControlOf(CInternetSession::Impl* impl);
