/*
 * Sorts libcurl's result codes into a few kinds of HTTP failure; an unresolved proxy counts as an
 * unknown host, and a code not listed, CURLE_OK included, becomes kOther.
 */
#include <curl/curl.h>

#include "platform/http_error.h"

HttpErrorKind PlatformHttpErrorKind(unsigned long error) {
    switch (static_cast<CURLcode>(error)) {
        case CURLE_COULDNT_CONNECT: return HttpErrorKind::kRefused;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::kUnknownHost;
        case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::kTimeout;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE: return HttpErrorKind::kReset;
        default: return HttpErrorKind::kOther;
    }
}
