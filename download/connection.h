// One connection of a download: an internet session of its own, kept for
// every tile its thread fetches, so that the server sees one keep-alive
// connection per thread instead of one connection per tile.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "download/retry_rules.h"
#include "download/tile_freshness.h"
#include "platform/cstring.h"

class CInternetSession;

class TileConnection {
public:
    using Clock = std::chrono::steady_clock;

    // timeoutSeconds bounds one request, body included. headers go with every
    // request ("Name: value\r\n" lines), and with its redirects to the same
    // host (to any host when locationTrusted). stopFlag (may be null) ends every
    // request at once while it is non-zero. Throws CInternetException when no
    // session can be made.
    TileConnection(const CString& userAgent, const std::string& headers, double timeoutSeconds,
                   const std::atomic<int>* stopFlag, bool locationTrusted = false);
    ~TileConnection();
    TileConnection(const TileConnection&) = delete;
    TileConnection& operator=(const TileConnection&) = delete;

    // One GET of url, with the connection's headers and then extraHeaders,
    // on the thread that owns the connection. *facts tell how it went; *body
    // holds the body of a 2xx answer (at most kFetchMaxBodyBytes: beyond that
    // facts.tooLarge is set and the transfer ends); *retryAfter the
    // Retry-After header, "" without one; *caching the answer's caching
    // headers. Header bytes go out and come in as they are: a validator is
    // opaque, whatever its bytes.
    void Get(const CString& url, const std::string& extraHeaders, std::string* body, AttemptFacts* facts,
             std::string* retryAfter, ResponseCaching* caching);

    // From any thread: ends a Get in progress and every later one at once,
    // with facts.broke == kAborted.
    void Abort();
    // From any thread, now and then: ends a Get that has run past its time
    // (facts.broke == kTimeout). The next Get opens a fresh session.
    void Watch(Clock::time_point now);

private:
    std::unique_ptr<CInternetSession> NewSession();
    // Get's first and last steps, under m_mutex: the session the attempt
    // goes over (null, with facts->broke set, when there is none), and what
    // a time-out or an abort meanwhile makes of the attempt.
    CInternetSession* BeginAttempt(AttemptFacts* facts);
    void EndAttempt(AttemptFacts* facts);

    CString m_agent;
    std::string m_headers;
    Clock::duration m_timeout;
    const std::atomic<int>* m_stopFlag;
    bool m_locationTrusted;

    std::mutex m_mutex;  // guards the session pointer against Abort and Watch
    std::unique_ptr<CInternetSession> m_session;
    bool m_spent = false;  // the session was aborted for a time-out
    bool m_aborted = false;
    bool m_inFlight = false;
    bool m_timedOut = false;
    Clock::time_point m_startedAt;
};
