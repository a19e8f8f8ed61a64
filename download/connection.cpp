#include "download/connection.h"

#include "platform/http.h"
#include "platform/http_error.h"

namespace {

constexpr unsigned long kContext = 1;
// Always from the server, nothing into a cache, no cookies: as the dialog asks.
constexpr unsigned long kRequestFlags = kFlagReload | kFlagNoCacheWrite | kFlagTransferBinary | kFlagNoCookies;
// The body of an error answer is read (and dropped) up to this much, so that
// the connection stays usable for the next tile.
constexpr size_t kErrorBodyLimit = 64 * 1024;
constexpr unsigned kReadBlock = 16 * 1024;

// The kind of failure decides first. Only a plain connection failure goes on to the platform's
// error code, so a time-out can be recognised by either route.
AttemptBreak BreakOf(const CInternetException& e) {
    switch (e.m_kind) {
        case HttpFailure::kTimedOut: return AttemptBreak::kTimeout;
        case HttpFailure::kAborted: return AttemptBreak::kAborted;
        case HttpFailure::kTooManyRedirects: return AttemptBreak::kTooManyRedirects;
        case HttpFailure::kBadRedirect: return AttemptBreak::kBadRedirect;
        case HttpFailure::kConnection: break;
    }
    switch (PlatformHttpErrorKind(e.m_dwError)) {
        case HttpErrorKind::kRefused: return AttemptBreak::kRefused;
        case HttpErrorKind::kReset: return AttemptBreak::kReset;
        case HttpErrorKind::kTimeout: return AttemptBreak::kTimeout;
        case HttpErrorKind::kUnknownHost: return AttemptBreak::kUnknownHost;
        default: return AttemptBreak::kOther;
    }
}

// The headers of the answer that tell when the tile may be asked again.
void ReadCaching(const CHttpFile& http, ResponseCaching* caching) {
    caching->etag = http.GetHeaderBytes("ETag");
    caching->lastModified = http.GetHeaderBytes("Last-Modified");
    caching->cacheControl = http.GetHeaderBytes("Cache-Control");
    caching->expires = http.GetHeaderBytes("Expires");
    caching->date = http.GetHeaderBytes("Date");
    caching->age = http.GetHeaderBytes("Age");
}

// The body of the answer whose status is in facts: a tile's kept in *body up
// to the cap, an error answer's read to kErrorBodyLimit and dropped.
void ReadBody(CHttpFile& http, AttemptFacts* facts, std::string* body) {
    const bool tile = FetchStatusCanBeTile(facts->status);
    const size_t limit = tile ? static_cast<size_t>(kFetchMaxBodyBytes) : kErrorBodyLimit;
    // A tile announced over the cap is refused unread: whatever comes
    // is no tile, and a cut that follows must not pass for a reset.
    if (tile && FetchBodyTooLarge(facts->contentLength)) facts->tooLarge = true;
    char block[kReadBlock];
    size_t total = 0;
    while (!facts->tooLarge) {
        const UINT n = http.Read(block, sizeof block);
        if (n == 0) break;
        total += n;
        if (total > limit) {
            facts->tooLarge = tile;
            break;
        }
        if (tile) body->append(block, n);
    }
    http.Close();
    facts->received = tile ? static_cast<int64_t>(body->size()) : 0;
    facts->body = reinterpret_cast<const unsigned char*>(body->data());
}

}  // namespace

TileConnection::TileConnection(const CString& userAgent, const std::string& headers, double timeoutSeconds,
                               const std::atomic<int>* stopFlag, bool locationTrusted)
    : m_agent(userAgent),
      m_headers(headers),
      m_timeout(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds))),
      m_stopFlag(stopFlag),
      m_locationTrusted(locationTrusted) {
    m_session = NewSession();
}

// The mutex dies with the object, so the owner must put its pointer out of reach of Abort and
// Watch callers before this runs.
TileConnection::~TileConnection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_session) m_session->Close();
}

std::unique_ptr<CInternetSession> TileConnection::NewSession() {
    auto session = std::make_unique<CInternetSession>(m_agent, kContext, kOpenTypePreconfig, nullptr, nullptr, 0);
    session->SetStopFlag(m_stopFlag);
    session->SetLocationTrusted(m_locationTrusted);
    return session;
}

// The flag is never lowered again, which is what makes later Gets return before they open
// anything.
void TileConnection::Abort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_aborted = true;
    if (m_session) m_session->Abort();
}

void TileConnection::Watch(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reaching the limit exactly counts as expired: with a timeout of 30 s, 29.95 s passes and 30
    // s aborts. An idle connection or one already timed out is left alone.
    if (!m_inFlight || m_timedOut || now - m_startedAt < m_timeout) return;
    m_timedOut = true;
    if (m_session) m_session->Abort();
}

void TileConnection::Get(const CString& url, const std::string& extraHeaders, std::string* body, AttemptFacts* facts,
                         std::string* retryAfter, ResponseCaching* caching) {
    *facts = AttemptFacts();
    *caching = ResponseCaching();
    body->clear();
    retryAfter->clear();
    CInternetSession* session = BeginAttempt(facts);
    if (session == nullptr) return;
    try {
        // As bytes both ways: a validator is opaque and goes back as it came.
        const std::string headers = m_headers + extraHeaders;
        std::unique_ptr<CHttpFile> http = session->OpenURL(url, kContext, kRequestFlags, headers);
        if (!http) {
            facts->broke = AttemptBreak::kOther;
        } else {
            facts->status = http->GetStatusCode();
            facts->contentLength = http->GetContentLength();
            *retryAfter = http->GetHeaderBytes("Retry-After");
            ReadCaching(*http, caching);
            ReadBody(*http, facts, body);
        }
    } catch (const CInternetException& e) {
        facts->broke = BreakOf(e);
    }
    EndAttempt(facts);
}

CInternetSession* TileConnection::BeginAttempt(AttemptFacts* facts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_aborted) {
        facts->broke = AttemptBreak::kAborted;
        return nullptr;
    }
    // A session aborted for a time-out is spent: its successor opens a new
    // connection.
    if (m_spent) {
        try {
            std::unique_ptr<CInternetSession> fresh = NewSession();
            m_session->Close();
            m_session = std::move(fresh);
            m_spent = false;
        } catch (const CInternetException& e) {
            facts->broke = BreakOf(e);
            return nullptr;
        }
    }
    m_inFlight = true;
    m_timedOut = false;
    m_startedAt = Clock::now();
    return m_session.get();
}

void TileConnection::EndAttempt(AttemptFacts* facts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inFlight = false;
    if (m_timedOut) {
        facts->broke = AttemptBreak::kTimeout;
        m_spent = true;
    }
    if (m_aborted || (m_stopFlag != nullptr && m_stopFlag->load() != 0)) facts->broke = AttemptBreak::kAborted;
}
