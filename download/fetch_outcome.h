// The classification of one fetch: what the fetcher saw, turned into a
// FetchResult. Pure; the fetcher (download/Fetcher.cpp) gathers the facts.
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
};

// True when the first block of a body shows an HTML page, not a tile: at
// least two bytes, and they are "<!" (a document type declaration or an HTML
// comment). Only the first block is ever examined.
bool FetchIsHtmlPage(const unsigned char* block, size_t size);

// True when the body of a response with this status can be a tile: any 2xx,
// or an unknown status (0).
bool FetchStatusCanBeTile(int status);

// The FetchResult of a fetch, before the file is put in place:
// a failed write or close of the file is a file error (1); a failed session,
// request or read, and a body that ended before its announced length, are a
// connection error (2); too many redirects, no connection object, an HTML
// page, a status that is not 2xx and any other failure are a content error
// (3); the rest is 0 (an
// empty body included).
int ClassifyFetch(const FetchFacts& facts);
