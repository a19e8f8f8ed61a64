// How fresh a stored tile is, and how a run asks the server whether it
// changed: the validators a tile was served with (ETag, Last-Modified), when
// it was fetched and until when the server said it stays fresh
// (Cache-Control max-age, Expires), and which stored tiles a refresh asks
// about again. Pure functions, for both front ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What is kept of an overlay's answer (EngineOptions::overlays), beside the
// base's: its own validators, or that it had no tile (404).
struct LayerValidators {
    std::string etag, lastModified;
    bool missing = false;
};

// What is kept of a tile's answer. Times are Unix seconds; 0: unknown.
struct TileValidators {
    std::string etag;          // as the server sent it, quotes and W/ included
    std::string lastModified;  // an HTTP date, as sent
    int64_t fetchedAt = 0;     // when the answer came (a 200 or a 304)
    int64_t expiresAt = 0;     // fresh until then, by the answer's caching headers
    // A tile baked of overlays: theirs, in their order (the times are the
    // base's); empty for a tile of one layer.
    std::vector<LayerValidators> overlays;
};

// The caching headers of an answer, as sent ("" when absent).
struct ResponseCaching {
    std::string etag, lastModified, cacheControl, expires, date, age;
};

// Which stored, valid tiles a run asks about again instead of skipping.
enum class RefreshMode {
    kNone,       // skip them all
    kAll,        // every one
    kOlderThan,  // those fetched longer ago than the given age, or at an unknown time
    kExpired,    // those whose freshness has run out, or was never given
};

struct RefreshRule {
    RefreshMode mode = RefreshMode::kNone;
    int64_t olderThanSeconds = 0;  // for kOlderThan
};

// True when the stored tile with these validators is to be asked about.
bool WantsRefresh(const RefreshRule& rule, const TileValidators& stored, int64_t now);

// The validators to keep for an answer that came at now: its own ETag and
// Last-Modified, or the stored ones when a 304 repeats none; its freshness
// from Cache-Control (no-store, no-cache and max-age=0: none; max-age=N less
// the Age the answer already had; s-maxage is for shared caches) or else from
// Expires, counted against the answer's Date so that a skewed clock does not
// shift it (an Expires that is no date: expired). Neither: the stored
// answer's lifetime from now on, as a 304 keeps the headers it does not
// repeat; unknown (0) when nothing was stored.
TileValidators ValidatorsOfAnswer(const ResponseCaching& answer, const TileValidators& stored, int64_t now);

// The conditional request headers for a stored tile ("If-None-Match: ...\r\n"
// and/or "If-Modified-Since: ...\r\n"); empty when nothing is known to ask with.
std::string ConditionalHeaders(const TileValidators& stored);
