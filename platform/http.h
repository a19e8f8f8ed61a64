// One HTTP GET as a stream of blocks: a session, a URL opened in it, blocks
// read from the response body, then close. WinInet on Win32, libcurl in the
// headless build.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/cstring.h"
#include "platform/file.h"
#include "platform/types.h"

class CInternetException : public CException {
public:
    explicit CInternetException(unsigned long error = 0) : m_dwError(error) {}
    unsigned long m_dwError;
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
    // CInternetException when the transfer breaks.
    UINT Read(void* buffer, UINT count);
    void Close();

    // Final HTTP status after redirects (0 when unknown).
    int GetStatusCode() const;
    // Announced Content-Length of the final response, or -1 when none.
    int64_t GetContentLength() const;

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

    // Sends the request and waits for the response headers. Throws
    // CInternetException when the host is unknown or the connection fails;
    // returns null when no connection object comes back.
    std::unique_ptr<CHttpFile> OpenURL(const CString& url, unsigned long context, unsigned long flags);
    void Close();

    struct Impl;

private:
    Impl* m_impl;
};
