// HTTP GET through WinInet: one internet handle per session; per request a
// connection handle and a request handle (what InternetOpenUrl makes inside,
// opened one by one so that the time-outs can be set on the request: wine's
// WinInet does not pass a session's receive time-out on to it). Every failure
// becomes a CInternetException with the GetLastError code.
#include <windows.h>
#include <wininet.h>

#include <cwchar>
#include <string>

#include "platform/http.h"

namespace {

// Connect and receive time-outs (a receive that waits longer for data fails),
// the same on both platforms so that a dead server ends a download alike.
// Tests shorten both with the environment variable
// VEXLOR_HTTP_TIMEOUT_SECONDS (read when a session is created).
constexpr DWORD kConnectTimeoutSeconds = 30;
constexpr DWORD kStallTimeoutSeconds = 60;

DWORD TimeoutOverride() {
    wchar_t text[32];
    const DWORD n = GetEnvironmentVariableW(L"VEXLOR_HTTP_TIMEOUT_SECONDS", text, 32);
    if (n == 0 || n >= 32) return 0;
    const long seconds = std::wcstol(text, nullptr, 10);
    return seconds > 0 ? static_cast<DWORD>(seconds) : 0;
}

void SetTimeout(HINTERNET handle, DWORD option, DWORD seconds) {
    DWORD ms = seconds * 1000;
    InternetSetOptionW(handle, option, &ms, sizeof ms);
}

void SetTimeouts(HINTERNET handle) {
    const DWORD override = TimeoutOverride();
    SetTimeout(handle, INTERNET_OPTION_CONNECT_TIMEOUT, override > 0 ? override : kConnectTimeoutSeconds);
    SetTimeout(handle, INTERNET_OPTION_RECEIVE_TIMEOUT, override > 0 ? override : kStallTimeoutSeconds);
    SetTimeout(handle, INTERNET_OPTION_SEND_TIMEOUT, override > 0 ? override : kStallTimeoutSeconds);
}

[[noreturn]] void ThrowLastError() {
    const DWORD error = GetLastError();
    throw CInternetException(error != 0 ? error : ERROR_INTERNET_INTERNAL_ERROR);
}

}  // namespace

struct CInternetSession::Impl {
    HINTERNET session = nullptr;
};

struct CHttpFile::Impl {
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    int status = 0;
    int64_t contentLength = -1;

    ~Impl() { Release(); }
    void Release() {
        if (request != nullptr) {
            InternetCloseHandle(request);
            request = nullptr;
        }
        if (connection != nullptr) {
            InternetCloseHandle(connection);
            connection = nullptr;
        }
    }
};

CHttpFile::~CHttpFile() { delete m_impl; }

UINT CHttpFile::Read(void* buffer, UINT count) {
    if (m_impl == nullptr || m_impl->request == nullptr || count == 0) return 0;
    DWORD got = 0;
    if (!InternetReadFile(m_impl->request, buffer, count, &got)) ThrowLastError();
    return got;
}

void CHttpFile::Close() {
    if (m_impl != nullptr) m_impl->Release();
}

int CHttpFile::GetStatusCode() const { return m_impl != nullptr ? m_impl->status : 0; }

int64_t CHttpFile::GetContentLength() const { return m_impl != nullptr ? m_impl->contentLength : -1; }

CInternetSession::CInternetSession(const wchar_t* agent, unsigned long, unsigned long accessType,
                                   const wchar_t* proxyName, const wchar_t* proxyBypass, unsigned long flags)
    : m_impl(new Impl) {
    m_impl->session = InternetOpenW(agent, accessType, proxyName, proxyBypass, flags);
    if (m_impl->session == nullptr) {
        const DWORD error = GetLastError();
        delete m_impl;
        m_impl = nullptr;
        throw CInternetException(error != 0 ? error : ERROR_INTERNET_INTERNAL_ERROR);
    }
    SetTimeouts(m_impl->session);
}

CInternetSession::~CInternetSession() {
    Close();
    delete m_impl;
}

std::unique_ptr<CHttpFile> CInternetSession::OpenURL(const CString& url, unsigned long context, unsigned long flags) {
    if (m_impl == nullptr || m_impl->session == nullptr) throw CInternetException(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    auto impl = new CHttpFile::Impl;
    std::unique_ptr<CHttpFile> file(new CHttpFile(impl));

    // Lengths of 1 ask for pointers into the URL itself.
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = 1;
    parts.dwHostNameLength = 1;
    parts.dwUserNameLength = 1;
    parts.dwPasswordLength = 1;
    parts.dwUrlPathLength = 1;
    parts.dwExtraInfoLength = 1;
    if (!InternetCrackUrlW(url, 0, 0, &parts)) ThrowLastError();
    HINTERNET request = nullptr;
    if (parts.nScheme == INTERNET_SCHEME_HTTP || parts.nScheme == INTERNET_SCHEME_HTTPS) {
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        const std::wstring user(parts.lpszUserName ? parts.lpszUserName : L"", parts.dwUserNameLength);
        const std::wstring password(parts.lpszPassword ? parts.lpszPassword : L"", parts.dwPasswordLength);
        std::wstring object(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
        if (parts.lpszExtraInfo != nullptr) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (object.empty()) object = L"/";
        impl->connection = InternetConnectW(m_impl->session, host.c_str(), parts.nPort,
                                            user.empty() ? nullptr : user.c_str(),
                                            password.empty() ? nullptr : password.c_str(), INTERNET_SERVICE_HTTP, 0,
                                            context);
        if (impl->connection == nullptr) ThrowLastError();
        const DWORD requestFlags = flags | (parts.nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_FLAG_SECURE : 0);
        request = HttpOpenRequestW(impl->connection, L"GET", object.c_str(), nullptr, nullptr, nullptr, requestFlags,
                                   context);
        if (request == nullptr) ThrowLastError();
        impl->request = request;
        SetTimeouts(request);
        if (!HttpSendRequestW(request, nullptr, 0, nullptr, 0)) ThrowLastError();
    } else {
        request = InternetOpenUrlW(m_impl->session, url, nullptr, 0, flags, context);
        if (request == nullptr) ThrowLastError();
        impl->request = request;
    }

    DWORD status = 0;
    DWORD size = sizeof status;
    if (HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
        impl->status = static_cast<int>(status);
    // As text, so that lengths past 4 GB are read right too.
    wchar_t length[32];
    size = sizeof length;
    if (HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH, length, &size, nullptr)) {
        wchar_t* end = nullptr;
        const long long value = std::wcstoll(length, &end, 10);
        if (end != length && value >= 0) impl->contentLength = value;
    }
    return file;
}

void CInternetSession::Close() {
    if (m_impl != nullptr && m_impl->session != nullptr) {
        InternetCloseHandle(m_impl->session);
        m_impl->session = nullptr;
    }
}
