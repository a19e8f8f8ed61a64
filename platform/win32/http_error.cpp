/*
 * Sorts WinINet error codes into the portable HttpErrorKind values. A code without a case of its
 * own, zero included, becomes kOther, so the result cannot tell success from failure.
 */
#include <windows.h>
#include <wininet.h>

#include "platform/http_error.h"

HttpErrorKind PlatformHttpErrorKind(unsigned long error) {
    switch (error) {
        case ERROR_INTERNET_CANNOT_CONNECT: return HttpErrorKind::kRefused;
        case ERROR_INTERNET_NAME_NOT_RESOLVED: return HttpErrorKind::kUnknownHost;
        case ERROR_INTERNET_TIMEOUT: return HttpErrorKind::kTimeout;
        case ERROR_INTERNET_CONNECTION_ABORTED:
        case ERROR_INTERNET_CONNECTION_RESET:
        case ERROR_HTTP_INVALID_SERVER_RESPONSE: return HttpErrorKind::kReset;
        default: return HttpErrorKind::kOther;
    }
}
