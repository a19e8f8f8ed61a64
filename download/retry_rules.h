// What one attempt at a tile means to a download that retries: store the
// body, try again later, or give the tile up; how long to wait before the
// next attempt; and how to read a server's Retry-After. Pure functions.
//
// Transient, retried: no answer (refused, reset, time-out, host not found),
// a body shorter than its Content-Length, a 5xx status, 429.
// Permanent, recorded: any other status that is not 2xx, too many redirects,
// a redirect to another scheme than http and https, a body beyond the size
// cap (announced or received), an HTML page, a body that is no tile by the
// one rule of a tile (tile_validity.h): an image of a format the run does not
// take, or not one whole, valid image.
#pragma once

#include <cstdint>
#include <string>

#include "download/tile_validity.h"

// How an attempt that got no complete answer ended.
enum class AttemptBreak {
    kNone,         // the answer came: status and body below
    kRefused,      // the connection was refused
    kReset,        // reset or closed by the server
    kTimeout,      // connecting, the answer or the body took too long
    kUnknownHost,  // the host name did not resolve
    kOther,        // any other failure of the connection
    kTooManyRedirects,  // the server sent redirect after redirect (given up)
    kBadRedirect,  // a redirect to a scheme other than http and https (not followed)
    kAborted,      // ended on purpose by the program (a run being stopped)
};

struct AttemptFacts {
    AttemptBreak broke = AttemptBreak::kNone;
    int status = 0;              // final HTTP status, 0 when unknown
    int64_t contentLength = -1;  // announced body length, -1 when none
    int64_t received = 0;        // body bytes received
    bool tooLarge = false;       // the body went past kFetchMaxBodyBytes (and was not read further)
    const unsigned char* body = nullptr;  // the body, received bytes of it
    TileFormats accept = kTileFormatsPng;  // the formats the run takes
};

enum class AttemptVerdict { kStore, kRetry, kGiveUp };

struct AttemptJudgement {
    AttemptVerdict verdict;
    // Why, when not kStore: "refused", "reset", "timeout", "unknown-host",
    // "connection", "too-many-redirects", "redirect-not-http", "cut-body", "no-response", "http-<status>", "too-large",
    // "html-page", "empty-body", "png-body", "jpeg-body", "webp-body" (a
    // format the run does not take), "invalid-png-<PngVerifyResultName>",
    // "invalid-jpeg-<what>", "invalid-webp-<what>" (CheckTile).
    std::string reason;
    // The body's format, told by its signature (kOther for no image).
    TileFormat format = TileFormat::kOther;
};

// The status, the body cap (FetchBodyTooLarge) and the announced length
// first; then the whole body is judged by the one rule of a tile
// (CheckTile of tile_validity.h) for the formats the run takes.
AttemptJudgement JudgeAttempt(const AttemptFacts& facts);

// True when the body of a response with this status can be a tile: any 2xx,
// or an unknown status (0).
bool FetchStatusCanBeTile(int status);

// True when nothing came back: no status line and not one byte of body.
// WinInet ends some connections reset before any answer this way instead of
// failing the request.
bool FetchGotNoAnswer(int status, int64_t bodyBytes);

// True for a body that is an HTML or XML page rather than an image: its first
// byte other than blanks is '<' (a page "<!DOCTYPE", "<html", "<?xml").
bool BodyIsMarkup(const unsigned char* body, int64_t size);

// The wait before retry number `retry` (1 for the first): baseSeconds
// doubled with every retry, at most kMaxBackoffSeconds, then scaled into its
// upper half by jitter (0 <= jitter < 1), so that clients that failed
// together do not come back together.
constexpr double kMaxBackoffSeconds = 60;
double BackoffSeconds(int retry, double baseSeconds, double jitter);

// A Retry-After value: whole seconds ("120") or an HTTP date (IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT", or the older RFC 850 and asctime forms),
// as seconds from nowUnixSeconds (0 for a date in the past), at most
// kMaxRetryAfterSeconds. It is what the server asked for, not what a run
// waits: a run compares it with its own longest wait. False when the value
// reads as neither.
// An HTTP date (the three forms above) as Unix seconds. False when it reads
// as none of them.
bool ParseHttpDate(const std::string& value, int64_t* unixSeconds);

constexpr double kMaxRetryAfterSeconds = 10.0 * 365 * 86400;
bool ParseRetryAfter(const std::string& value, int64_t nowUnixSeconds, double* seconds);
