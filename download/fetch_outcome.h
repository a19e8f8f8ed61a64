// What the dialog's fetch tells its caller, and the first tests a body must
// pass to become a tile, shared by every fetch. Pure and dialog-free.
#pragma once

#include <cstddef>
#include <cstdint>

// The outcome of one fetch of the dialog (FetchUrlToFile).
enum FetchResult : int {
    FETCH_OK = 0,
    FETCH_FILE_ERROR = 1,
    FETCH_CONNECTION_ERROR = 2,
    FETCH_CONTENT_ERROR = 3,
};

// The largest body accepted as a tile: far above any real 256-pixel tile
// (some kilobytes), small enough that an endless body is cut off at once.
constexpr int64_t kFetchMaxBodyBytes = 16 * 1024 * 1024;

// What every temporary file beside a tile ends with, until it is accepted
// and renamed over the tile.
constexpr wchar_t kFetchPartSuffix[] = L".part";

// True when the body of a response with this status can be a tile: any 2xx,
// or an unknown status (0).
bool FetchStatusCanBeTile(int status);

// True when a body that begins with these bytes can be a PNG: at least the 8
// bytes of the signature, and they match. An empty body, a JPEG, text, a
// gzip stream or HTML after blanks or a byte-order mark cannot.
bool FetchHasPngSignature(const unsigned char* body, size_t size);

// True when nothing came back: no status line and not one byte of body.
// WinInet ends some connections reset before any answer this way instead of
// failing the request.
bool FetchGotNoAnswer(int status, int64_t bodyBytes);

// True when a body of that many bytes is no tile, being over
// kFetchMaxBodyBytes. A length of -1 (not announced) is not.
bool FetchBodyTooLarge(int64_t bytes);
