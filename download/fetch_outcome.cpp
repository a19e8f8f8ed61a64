#include "download/fetch_outcome.h"

bool FetchIsHtmlPage(const unsigned char* block, size_t size) {
    return size >= 2 && block[0] == 0x3C && block[1] == 0x21;
}

bool FetchStatusCanBeTile(int status) { return status == 0 || (status >= 200 && status <= 299); }

const unsigned char kFetchPngSignature[kFetchPngSignatureSize] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool FetchHasPngSignature(const unsigned char* body, size_t size) {
    if (size < kFetchPngSignatureSize) return false;
    for (size_t i = 0; i < kFetchPngSignatureSize; ++i)
        if (body[i] != kFetchPngSignature[i]) return false;
    return true;
}

bool FetchBodyTooLarge(int64_t bytes) { return bytes > kFetchMaxBodyBytes; }

bool FetchGotNoAnswer(int status, int64_t bodyBytes) { return status == 0 && bodyBytes == 0; }

int ClassifyFetch(const FetchFacts& facts) {
    switch (facts.stage) {
    case FetchStage::kFileFailure:
        return FETCH_FILE_ERROR;
    case FetchStage::kInternetFailure:
        return FETCH_CONNECTION_ERROR;
    case FetchStage::kRedirectLoop:
    case FetchStage::kOtherFailure:
    case FetchStage::kNoConnection:
        return FETCH_CONTENT_ERROR;
    case FetchStage::kAnswered:
        break;
    }
    if (!FetchStatusCanBeTile(facts.status) || facts.htmlPage || facts.tooLarge) return FETCH_CONTENT_ERROR;
    if (FetchGotNoAnswer(facts.status, static_cast<int64_t>(facts.headSize))) return FETCH_CONNECTION_ERROR;
    // Once the signature's bytes are in, a body that is no PNG is rejected
    // whatever else comes (the fetcher stops reading it).
    if (facts.headSize >= kFetchPngSignatureSize && !FetchHasPngSignature(facts.head, facts.headSize))
        return FETCH_CONTENT_ERROR;
    // A transfer cut short can end like a complete one on some platforms;
    // only the announced length tells.
    if (facts.contentLength >= 0 && facts.received != facts.contentLength) return FETCH_CONNECTION_ERROR;
    if (!FetchHasPngSignature(facts.head, facts.headSize)) return FETCH_CONTENT_ERROR;
    return FETCH_OK;
}
