// The classification of one fetch: what the fetcher saw, turned into a
// FetchResult, and the tests a body must pass to become a tile. Pure and
// dialog-free; the fetcher (download/Fetcher.cpp) gathers the facts.
#pragma once

#include <cstddef>
#include <cstdint>

// The outcome of one fetch.
enum FetchResult : int {
    FETCH_OK = 0,
    FETCH_FILE_ERROR = 1,
    FETCH_CONNECTION_ERROR = 2,
    FETCH_CONTENT_ERROR = 3,
};

// Body bytes asked for per read; also the most a block can hold.
constexpr unsigned kFetchBlockSize = 10000;

// The largest body accepted as a tile: far above any real 256-pixel tile
// (some kilobytes), small enough that an endless body is cut off at once.
constexpr int64_t kFetchMaxBodyBytes = 16 * 1024 * 1024;

// What a body is written to beside its tile ("<tile>.part") until it is
// accepted and renamed over the tile.
constexpr wchar_t kFetchPartSuffix[] = L".part";

// The 8 bytes every PNG file begins with.
constexpr size_t kFetchPngSignatureSize = 8;
extern const unsigned char kFetchPngSignature[kFetchPngSignatureSize];

// How far a fetch got.
enum class FetchStage {
    kInternetFailure,  // the session, the request or a read failed
    kRedirectLoop,     // the request passed the limit of redirects
    kFileFailure,      // writing or closing the output file failed
    kOtherFailure,     // any other failure (memory exhaustion, ...)
    kNoConnection,     // the session gave no connection object for the URL
    kAnswered,         // a response came; the body ended or was rejected
};

struct FetchFacts {
    FetchStage stage = FetchStage::kAnswered;
    int status = 0;               // final HTTP status; 0 when unknown
    int64_t contentLength = -1;   // announced body length; -1 when none
    int64_t received = 0;         // body bytes received
    bool htmlPage = false;        // the first block began "<!"
    bool tooLarge = false;        // the body passed kFetchMaxBodyBytes, or was announced so
    // The first bytes of the body, up to kFetchPngSignatureSize of them.
    unsigned char head[kFetchPngSignatureSize] = {};
    size_t headSize = 0;
};

// True when the first block of a body shows an HTML page, not a tile: at
// least two bytes, and they are "<!" (a document type declaration or an HTML
// comment). Only the first block is ever examined.
bool FetchIsHtmlPage(const unsigned char* block, size_t size);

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

// The FetchResult of a fetch, before the file is put in place:
//   - a failed write or close of the file is a file error (1);
//   - a failed, timed-out or aborted session, request or read is a
//     connection error (2);
//   - too many redirects, no connection object, a status that is not 2xx, an
//     HTML page, a body over the cap, and first bytes that are not the PNG
//     signature are a content error (3);
//   - then an answer without a status and without a byte of body is a
//     connection error (2): nothing came back;
//   - then a body that ended before its announced length is a connection
//     error (2), and one too short to hold the signature (an empty body
//     included) a content error (3);
//   - the rest is 0.
int ClassifyFetch(const FetchFacts& facts);
