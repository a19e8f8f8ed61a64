// What a session and a file hold the same way on both platforms. Each
// platform's CInternetSession::Impl and CHttpFile::Impl derive from these and
// keep their own handles (libcurl's, WinInet's) beside them.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/http.h"

struct HttpSessionControl {
    std::atomic<bool> aborted{false};
    // Polled, never written: the caller's, or null.
    std::atomic<const std::atomic<int>*> stopFlag{nullptr};
    bool locationTrusted = false;

    // Aborted, or the stop flag raised: the session refuses to go on.
    bool Stopped() const;
};

// The final response, as far as its file tells it.
struct HttpAnswer {
    int status = 0;              // 0 until known
    int64_t contentLength = -1;  // as announced, or -1
};

// The shared parts of a platform's session and file, defined beside their
// Impls (up-casts; null for none).
HttpSessionControl* HttpControlOf(CInternetSession::Impl* impl);
const HttpAnswer* HttpAnswerOf(const CHttpFile::Impl* impl);
