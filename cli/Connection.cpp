/*
 * Fetches one URL at a time over a session that lives as long as the object, and reports a failed
 * transfer as facts instead of letting CInternetException out. Get clears its three outputs, opens
 * the URL, reads the answer block by block and closes it. The abort flag is the only state that
 * changes between calls: once raised it is never lowered, so the object fetches nothing
 * afterwards.
 */
#include "cli/Connection.h"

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

AttemptBreak BreakOf(unsigned long error) {
    switch (PlatformHttpErrorKind(error)) {
        case HttpErrorKind::kRefused: return AttemptBreak::kRefused;
        case HttpErrorKind::kReset: return AttemptBreak::kReset;
        case HttpErrorKind::kTimeout: return AttemptBreak::kTimeout;
        case HttpErrorKind::kUnknownHost: return AttemptBreak::kUnknownHost;
        default: return AttemptBreak::kOther;
    }
}

}  // namespace

TileConnection::TileConnection(const CString& userAgent, double timeoutSeconds) : m_timeout(timeoutSeconds) {
    m_session = std::make_unique<CInternetSession>(userAgent, kContext, kOpenTypePreconfig, nullptr, nullptr, 0);
}

TileConnection::~TileConnection() {
    if (m_session) m_session->Close();
}

void TileConnection::Abort() { m_aborted = true; }

void TileConnection::Get(const CString& url, std::string* body, AttemptFacts* facts, std::string* retryAfter) {
    *facts = AttemptFacts();
    body->clear();
    retryAfter->clear();
    if (m_aborted) {
        facts->broke = AttemptBreak::kAborted;
        return;
    }
    try {
        std::unique_ptr<CHttpFile> http = m_session->OpenURL(url, kContext, kRequestFlags);
        if (!http) {
            facts->broke = AttemptBreak::kOther;
            return;
        }
        facts->status = http->GetStatusCode();
        facts->contentLength = http->GetContentLength();
        // Status 0 is treated like a 2xx answer: its body is kept and the tile cap applies.
        const bool tile = facts->status == 0 || (facts->status >= 200 && facts->status <= 299);
        const size_t limit = tile ? static_cast<size_t>(kTileBodyCap) : kErrorBodyLimit;
        char block[kReadBlock];
        size_t total = 0;
        for (;;) {
            if (m_aborted) break;
            const UINT n = http->Read(block, sizeof block);
            if (n == 0) break;
            total += n;
            // The block is counted before it is appended, so the body never grows past the limit.
            // An error answer that runs over just stops being read, without tooLarge.
            if (total > limit) {
                facts->tooLarge = tile;
                break;
            }
            if (tile) body->append(block, n);
        }
        http->Close();
        facts->received = tile ? static_cast<int64_t>(body->size()) : 0;
        // Points into *body, so it holds only until the caller changes or destroys that string.
        facts->body = reinterpret_cast<const unsigned char*>(body->data());
    } catch (const CInternetException& e) {
        facts->broke = BreakOf(e.m_dwError);
    }
    // Comes last so that an abort wins over whatever else happened, even a reset or an answer
    // already read in full.
    if (m_aborted) facts->broke = AttemptBreak::kAborted;
}
