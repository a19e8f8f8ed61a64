// What a CInternetException's error code says about the failure, in terms
// that mean the same on every platform (libcurl's codes natively, WinInet's
// on Windows).
#pragma once

enum class HttpErrorKind {
    kRefused,      // nothing listens, or the connection was turned away
    kReset,        // the connection was reset or closed mid-way
    kTimeout,      // connecting or receiving took too long
    kUnknownHost,  // the host name did not resolve
    kOther,
};

HttpErrorKind PlatformHttpErrorKind(unsigned long error);
