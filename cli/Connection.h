// One connection of a download: an internet session of its own, kept for
// every tile its thread fetches, so that the server sees one keep-alive
// connection per thread instead of one connection per tile.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "download/retry_rules.h"
#include "platform/cstring.h"

class CInternetSession;

class TileConnection {
public:
    // Throws CInternetException when no session can be made.
    TileConnection(const CString& userAgent, double timeoutSeconds);
    ~TileConnection();
    TileConnection(const TileConnection&) = delete;
    TileConnection& operator=(const TileConnection&) = delete;

    // One GET of url. *facts tell how it went; *body holds the body of a 2xx
    // answer (at most kTileBodyCap bytes: beyond that facts.tooLarge is set
    // and the transfer ends); *retryAfter the Retry-After header, "" without.
    void Get(const CString& url, std::string* body, AttemptFacts* facts, std::string* retryAfter);

    // From any thread: ends a Get in progress and every later one at once,
    // with facts.broke == kAborted. Nothing of such a Get is kept.
    void Abort();

private:
    std::unique_ptr<CInternetSession> m_session;
    std::atomic<bool> m_aborted{false};
    double m_timeout;
};
