#include "download/tile_freshness.h"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "download/retry_rules.h"

namespace {

// A value the request can carry back unchanged: one line, nothing that
// would end the header.
bool Sendable(const std::string& value) {
    // An empty value is refused as well, which is how a header missing from an answer falls back
    // to the stored one.
    if (value.empty() || value.size() > 1024) return false;
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whole non-negative seconds ("120"); false for anything else.
bool ReadSeconds(const std::string& text, int64_t* seconds) {
    // Twelve digits at most, so the sum below cannot overflow 64 bits.
    if (text.empty() || text.size() > 12) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *seconds = v;
    return true;
}

std::string Trimmed(const std::string& text) {
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    return text.substr(a, b - a);
}

// From Cache-Control: *maxAge when a max-age is given, *never when the answer
// may not be reused without asking (no-store, no-cache).
void ReadCacheControl(const std::string& value, bool* haveMaxAge, int64_t* maxAge, bool* never) {
    *haveMaxAge = false;
    *never = false;
    size_t start = 0;
    // After the last directive start is one past the size, which ends the loop.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        const std::string directive = Lower(Trimmed(value.substr(start, comma - start)));
        start = comma + 1;
        // A no-cache limited to named fields is treated like a plain one.
        if (directive == "no-store" || directive == "no-cache" || directive.compare(0, 9, "no-cache=") == 0) {
            *never = true;
        } else if (directive.compare(0, 8, "max-age=") == 0) {
            std::string number = directive.substr(8);
            if (number.size() >= 2 && number.front() == '"' && number.back() == '"')
                number = number.substr(1, number.size() - 2);
            int64_t seconds = 0;
            // An age too large to read is as good as for ever.
            if (!ReadSeconds(number, &seconds)) {
                // Tells a number too long for ReadSeconds from text that is no number: thirteen
                // digits become the largest 32-bit value, while "abc" or nothing leaves the
                // directive ignored.
                bool digits = !number.empty();
                for (char c : number) digits = digits && c >= '0' && c <= '9';
                if (!digits) continue;
                seconds = std::numeric_limits<int32_t>::max();
            }
            *haveMaxAge = true;
            *maxAge = seconds;
        }
    }
}

}  // namespace

bool WantsRefresh(const RefreshRule& rule, const TileValidators& stored, int64_t now) {
    switch (rule.mode) {
        case RefreshMode::kNone: return false;
        case RefreshMode::kAll: return true;
        // A time of 0 means unknown and asks for a refresh. A tile of exactly the given age is
        // still kept, whereas the expiry below already counts at its very second.
        case RefreshMode::kOlderThan: return stored.fetchedAt == 0 || now - stored.fetchedAt > rule.olderThanSeconds;
        case RefreshMode::kExpired: return stored.expiresAt == 0 || now >= stored.expiresAt;
    }
    return false;
}

TileValidators ValidatorsOfAnswer(const ResponseCaching& answer, const TileValidators& stored, int64_t now) {
    TileValidators v;
    // A 304 may repeat its validators or not; a changed one replaces the old.
    v.etag = Sendable(answer.etag) ? answer.etag : stored.etag;
    v.lastModified = Sendable(answer.lastModified) ? answer.lastModified : stored.lastModified;
    v.fetchedAt = now;

    bool haveMaxAge = false, never = false;
    int64_t maxAge = 0;
    ReadCacheControl(answer.cacheControl, &haveMaxAge, &maxAge, &never);
    if (never) {
        v.expiresAt = now;
    } else if (haveMaxAge) {
        int64_t age = 0;
        if (!ReadSeconds(Trimmed(answer.age), &age)) age = 0;
        v.expiresAt = now + (maxAge > age ? maxAge - age : 0);
    } else if (!answer.expires.empty()) {
        int64_t expires = 0, date = 0;
        if (!ParseHttpDate(answer.expires, &expires)) {
            v.expiresAt = now;  // an Expires that is no date means already expired
        } else {
            const int64_t base = ParseHttpDate(answer.date, &date) ? date : now;
            v.expiresAt = now + (expires > base ? expires - base : 0);
        }
    } else if (stored.expiresAt != 0 && stored.fetchedAt != 0) {
        // A 304 updates the headers it carries and keeps the others: the
        // stored answer's lifetime holds again from this validation.
        v.expiresAt = now + (stored.expiresAt > stored.fetchedAt ? stored.expiresAt - stored.fetchedAt : 0);
    }
    return v;
}

// Stored values are checked again before use, since a line break in one would start another
// header. The result is empty when neither validator is usable, and the request is then
// unconditional.
std::string ConditionalHeaders(const TileValidators& stored) {
    std::string headers;
    if (Sendable(stored.etag)) headers += "If-None-Match: " + stored.etag + "\r\n";
    int64_t ignored = 0;
    // The date must also parse, but it is sent back exactly as the server wrote it.
    if (Sendable(stored.lastModified) && ParseHttpDate(stored.lastModified, &ignored))
        headers += "If-Modified-Since: " + stored.lastModified + "\r\n";
    return headers;
}
