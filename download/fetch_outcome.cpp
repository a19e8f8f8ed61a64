/*
 * Stateless tests of a response's status, size and first bytes.
 */
#include "download/fetch_outcome.h"

#include <cstring>

#include "png/verify.h"

bool FetchStatusCanBeTile(int status) { return status == 0 || (status >= 200 && status <= 299); }

bool FetchHasPngSignature(const unsigned char* body, size_t size) {
    // Size is tested first, so memcmp never reads past a short body.
    return size >= kPngSignatureSize && std::memcmp(body, kPngSignature, kPngSignatureSize) == 0;
}

// Exactly 16777216 bytes is still accepted.
bool FetchBodyTooLarge(int64_t bytes) { return bytes > kFetchMaxBodyBytes; }

bool FetchGotNoAnswer(int status, int64_t bodyBytes) { return status == 0 && bodyBytes == 0; }
