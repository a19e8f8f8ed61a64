// One HTTP GET as a stream of blocks: a session, a URL opened in it, blocks
// read from the response body, then close. WinInet on Win32, libcurl in the
// native build.
//
// What ends a request (the same on both platforms):
//   - the end of the body (Read returns 0);
//   - a failure of the connection: unknown host, refused, reset, a body cut
//     short where the platform can tell (compare GetContentLength with what
//     arrived: WinInet under wine ends some cut bodies like whole ones);
//   - a time-out: connecting takes longer than connectSeconds, or no byte
//     arrives for stallSeconds, or the whole request (redirects, headers and
//     body) is not over deadlineSeconds after OpenURL began. The deadline is
//     what bounds a server that drips a byte now and then or sends for ever;
//   - more than maxRedirects redirects, or a redirect to another scheme
//     than http and https (ftp:, file:, ...), which is never followed;
//     the redirects followed are 301, 302, 303, 307 and 308 with a Location;
//   - an abort: CInternetSession::Abort, or the session's stop flag raised.
// Every way but the first throws CInternetException from OpenURL or Read;
// its m_kind says which way. An abort or a deadline takes effect within about
// kHttpAbortPollMilliseconds even while OpenURL or Read is blocked.
//
// Threads: a session, and the files it opened, are used by one thread at a
// time. The exceptions: Abort() may be called from any thread while another
// thread uses the session, and the stop flag may be raised from any thread,
// or from a signal handler (it is only ever read here).
//
// Keep-alive: a session keeps its connection open across OpenURL calls, so
// that requests to one server through one session go over one connection
// while the server allows it. A session has one request at a time: OpenURL
// ends the session's previous file if it is still open. A body that is not
// read to its end costs the connection, never the next request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/cstring.h"
#include "platform/file.h"
#include "platform/types.h"

// The limits of one request, in one place for both platforms. Generous for a
// real tile (some kilobytes) over a slow line; a 16 MB body (the largest the
// fetcher accepts) needs about 140 kB/s to arrive within the deadline.
constexpr int kHttpConnectTimeoutSeconds = 30;
constexpr int kHttpStallTimeoutSeconds = 60;
constexpr int kHttpDeadlineSeconds = 120;
constexpr int kHttpMaxRedirects = 10;
// How often a blocked request looks at its abort, stop flag and deadline.
constexpr int kHttpAbortPollMilliseconds = 100;

struct HttpLimits {
    int connectSeconds = kHttpConnectTimeoutSeconds;
    int stallSeconds = kHttpStallTimeoutSeconds;
    int deadlineSeconds = kHttpDeadlineSeconds;
    int maxRedirects = kHttpMaxRedirects;
};

// The limits in force, read when a request is opened: the constants above.
// Nothing the user sets changes them; tests shorten them through the hooks
// of platform/http_testing.h, which only the test-only library defines.
HttpLimits HttpCurrentLimits();

// Why a request failed.
enum class HttpFailure {
    kConnection,        // host, connection or transfer failure
    kTimedOut,          // a connect or stall time-out, or the deadline
    kAborted,           // Abort() or the stop flag
    kTooManyRedirects,  // more than maxRedirects redirects
    kBadRedirect,       // a redirect to a scheme other than http and https (not followed)
};

class CInternetException : public CException {
public:
    explicit CInternetException(unsigned long error = 0, HttpFailure kind = HttpFailure::kConnection)
        : m_dwError(error), m_kind(kind) {}
    unsigned long m_dwError;  // the platform's code (WinInet error, CURLcode)
    HttpFailure m_kind;
};

// Request flags (the WinInet values).
enum : unsigned long {
    kFlagReload = 0x80000000UL,       // always ask the server
    kFlagNoCacheWrite = 0x04000000UL, // do not store the response
    kFlagTransferBinary = 0x00000002UL,
    kFlagNoCookies = 0x00080000UL,    // neither send nor store cookies
};
// Session access type: the system's proxy settings.
enum : unsigned long { kOpenTypePreconfig = 0 };

class CHttpFile {
public:
    ~CHttpFile();
    CHttpFile(const CHttpFile&) = delete;
    CHttpFile& operator=(const CHttpFile&) = delete;

    // Reads up to count body bytes; 0 at the end of the body. Throws
    // CInternetException when the transfer breaks, times out or is aborted.
    UINT Read(void* buffer, UINT count);
    // Ends the request; what is left of the body is not read. Idempotent.
    void Close();

    // Final HTTP status after redirects (0 when unknown).
    int GetStatusCode() const;
    // Announced Content-Length of the final response, or -1 when none.
    int64_t GetContentLength() const;
    // The value of the final response's header of that name (any case; e.g.
    // "Retry-After"), without surrounding blanks; empty when it has none.
    // GetHeader reads the value as UTF-8; GetHeaderBytes gives its bytes as
    // they came, for values that are opaque (an ETag may hold any byte from
    // 0x80 on, and must go back to the server unchanged).
    CString GetHeader(const char* name) const;
    std::string GetHeaderBytes(const char* name) const;

    struct Impl;
    explicit CHttpFile(Impl* impl) : m_impl(impl) {}

private:
    Impl* m_impl;
};

class CInternetSession {
public:
    // Throws CInternetException when the session cannot be created.
    CInternetSession(const wchar_t* agent, unsigned long context, unsigned long accessType,
                     const wchar_t* proxyName, const wchar_t* proxyBypass, unsigned long flags);
    ~CInternetSession();
    CInternetSession(const CInternetSession&) = delete;
    CInternetSession& operator=(const CInternetSession&) = delete;

    // Sends the request, follows redirects and waits for the response
    // headers. headers are more request headers, each line "Name: value"
    // ended by CR LF, as WinInet takes them, sent as the UTF-8 of their
    // text (a "Name:" with no value goes as an empty header). They go with
    // a redirect to the same origin as url (scheme, host and port), and
    // back to it, but not to another one unless SetLocationTrusted(true):
    // an API key or an Authorization given for one server stays with it.
    // The agent goes everywhere, as UTF-8 too. Throws CInternetException when the host is unknown, the
    // connection fails, a limit is passed or the session is aborted; returns
    // null when no connection object comes back.
    std::unique_ptr<CHttpFile> OpenURL(const CString& url, unsigned long context, unsigned long flags,
                                       const CString& headers = CString());
    // The same with the header lines as bytes, sent as they are (validators
    // that came as bytes go back byte for byte).
    std::unique_ptr<CHttpFile> OpenURL(const CString& url, unsigned long context, unsigned long flags,
                                       const std::string& headerBytes);
    // Ends the open file, if any, and the connection.
    void Close();

    // Thread-safe. Makes a blocked OpenURL or Read of this session throw
    // CInternetException (kAborted) within about kHttpAbortPollMilliseconds,
    // and every later one at once. There is no way back: a new run takes a
    // new session.
    void Abort();
    // Makes the session behave as aborted for as long as *flag is non-zero
    // (null: no flag). The flag is owned by the caller and must outlive the
    // session; it is polled, never written.
    void SetStopFlag(const std::atomic<int>* flag);
    // Whether OpenURL's headers go with a redirect to another origin too
    // (false by default). Set before OpenURL.
    void SetLocationTrusted(bool trusted);

    struct Impl;

private:
    Impl* m_impl;
};
