// HTTP GET through WinInet: one internet handle per session and one
// connection handle per server, kept by the session so that its requests share
// WinInet's kept-alive connection; per request a request handle with its own
// time-outs (wine's WinInet does not pass a session's receive time-out on to
// it). Redirects are followed here, not by WinInet, so that they can be
// counted: wine's WinInet follows a redirect loop for ever.
//
// A blocking WinInet call cannot be cut short under wine: closing the request
// handle from another thread takes effect only when the call returns. So every
// call that waits for the network (HttpSendRequest, InternetReadFile) runs on
// a helper thread from a small pool while the calling thread waits for it, in
// steps of kHttpAbortPollMilliseconds, and looks at the abort, the stop flag
// and the deadline between steps (and paints the caller's windows). A call
// given up on is left to its helper, which owns everything the call touches
// (the handle stays open until the call returns, its buffer is the helper's)
// and ends once the call returns; the caller closes the request handle at
// once, which on Windows ends the call.
// Every failure becomes a CInternetException with the GetLastError code.
#include <windows.h>
#include <wininet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace {

using Clock = std::chrono::steady_clock;

int PositiveFromEnvironment(const wchar_t* name, int fallback) {
    wchar_t text[32];
    const DWORD n = GetEnvironmentVariableW(name, text, 32);
    if (n == 0 || n >= 32) return fallback;
    const long seconds = std::wcstol(text, nullptr, 10);
    return seconds > 0 && seconds < 1000000 ? static_cast<int>(seconds) : fallback;
}

void SetTimeout(HINTERNET handle, DWORD option, int seconds) {
    DWORD ms = static_cast<DWORD>(seconds) * 1000;
    InternetSetOptionW(handle, option, &ms, sizeof ms);
}

void SetTimeouts(HINTERNET handle, const HttpLimits& limits) {
    SetTimeout(handle, INTERNET_OPTION_CONNECT_TIMEOUT, limits.connectSeconds);
    SetTimeout(handle, INTERNET_OPTION_RECEIVE_TIMEOUT, limits.stallSeconds);
    SetTimeout(handle, INTERNET_OPTION_SEND_TIMEOUT, limits.stallSeconds);
}

// Between the waits of a blocked call, the calling thread paints its windows
// and answers what other threads send them (PeekMessage does that first), so
// that a dialog whose Calculate waits for a slow server is drawn and does not
// read as hung. Input and posted commands stay queued until the handler
// returns, as they would in a plain blocking call. Bounded, in case a window
// leaves its update region invalid.
void PaintWhileWaiting() {
    MSG msg;
    for (int i = 0; i < 64 && PeekMessageW(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE); ++i) DispatchMessageW(&msg);
}

HttpFailure FailureOf(DWORD error) {
    return error == ERROR_INTERNET_TIMEOUT ? HttpFailure::kTimedOut : HttpFailure::kConnection;
}

[[noreturn]] void Throw(DWORD error) {
    if (error == 0) error = ERROR_INTERNET_INTERNAL_ERROR;
    throw CInternetException(error, FailureOf(error));
}

[[noreturn]] void ThrowLastError() { Throw(GetLastError()); }

bool IsRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A thread that carries out one blocking call at a time for a waiting caller.
class Helper : public std::enable_shared_from_this<Helper> {
public:
    // Hands the call over; the helper must be idle.
    void Start(std::function<void()> call) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_call = std::move(call);
        m_done = false;
        m_wake.notify_all();
    }
    // Waits at most the given time for the call to return; true once it has.
    bool WaitFor(std::chrono::milliseconds time) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_wake.wait_for(lock, time, [this] { return m_done; });
    }
    // Leaves the running call to the helper, which ends once it returns.
    void Abandon() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_abandoned = true;
        m_wake.notify_all();
    }
    void Run() {
        // Keeps the helper alive for as long as its thread runs.
        std::shared_ptr<Helper> self = shared_from_this();
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return m_call != nullptr || m_abandoned; });
            // A call abandoned before it began is not begun: its handle is closed.
            if (m_abandoned) return;
            std::function<void()> call = std::move(m_call);
            m_call = nullptr;
            lock.unlock();
            call();
            call = nullptr;
            lock.lock();
            m_done = true;
            if (m_abandoned) return;
            m_wake.notify_all();
        }
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::function<void()> m_call;
    bool m_done = true;
    bool m_abandoned = false;
};

// Idle helpers, shared by every session: starting a thread costs about a
// millisecond under wine, as much as a request.
class HelperPool {
public:
    std::shared_ptr<Helper> Take() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_idle.empty()) {
                std::shared_ptr<Helper> helper = std::move(m_idle.back());
                m_idle.pop_back();
                return helper;
            }
        }
        auto helper = std::make_shared<Helper>();
        std::thread([helper] { helper->Run(); }).detach();
        return helper;
    }
    void Give(std::shared_ptr<Helper> helper) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_idle.size() < kKept) {
            m_idle.push_back(std::move(helper));
        } else {
            helper->Abandon();
        }
    }

private:
    static constexpr size_t kKept = 16;
    std::mutex m_lock;
    std::vector<std::shared_ptr<Helper>> m_idle;
};

HelperPool& Pool() {
    // Never destroyed: detached helpers may still use it at process exit.
    static HelperPool* pool = new HelperPool;
    return *pool;
}

}  // namespace

HttpLimits HttpCurrentLimits() {
    HttpLimits limits;
    limits.connectSeconds = PositiveFromEnvironment(L"VEXLOR_HTTP_TIMEOUT_SECONDS", kHttpConnectTimeoutSeconds);
    limits.stallSeconds = PositiveFromEnvironment(L"VEXLOR_HTTP_TIMEOUT_SECONDS", kHttpStallTimeoutSeconds);
    limits.deadlineSeconds = PositiveFromEnvironment(L"VEXLOR_HTTP_DEADLINE_SECONDS", kHttpDeadlineSeconds);
    return limits;
}

struct CInternetSession::Impl {
    HINTERNET session = nullptr;
    // The connection handle of the last server asked, and what names it.
    HINTERNET connection = nullptr;
    std::wstring connectionKey;
    std::atomic<bool> aborted{false};
    std::atomic<const std::atomic<int>*> stopFlag{nullptr};
    // The file whose request is open, if any.
    CHttpFile::Impl* current = nullptr;

    bool Stopped() const {
        if (aborted.load()) return true;
        const std::atomic<int>* flag = stopFlag.load();
        return flag != nullptr && flag->load() != 0;
    }

    void CloseConnection() {
        if (connection != nullptr) {
            InternetCloseHandle(connection);
            connection = nullptr;
        }
        connectionKey.clear();
    }
};

// What a blocking call hands back; shared with the helper, which may outlive
// the caller's interest.
struct CallResult {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD got = 0;
    std::vector<unsigned char> buffer;
};

struct CHttpFile::Impl {
    CInternetSession::Impl* session = nullptr;
    HINTERNET request = nullptr;
    Clock::time_point deadline;
    int status = 0;
    int64_t contentLength = -1;
    // A call was given up on: the request can no longer be used.
    bool broken = false;

    ~Impl() { Release(); }

    void Release() {
        if (request != nullptr) {
            InternetCloseHandle(request);
            request = nullptr;
        }
        if (session != nullptr && session->current == this) session->current = nullptr;
        session = nullptr;
    }

    void CheckLimits() const {
        if (session == nullptr || session->Stopped())
            throw CInternetException(ERROR_INTERNET_OPERATION_CANCELLED, HttpFailure::kAborted);
        if (Clock::now() >= deadline) throw CInternetException(ERROR_INTERNET_TIMEOUT, HttpFailure::kTimedOut);
    }

    // Runs call on a helper and waits for it, looking at the abort, the stop
    // flag and the deadline between waits. A call given up on is left to its
    // helper, the request handle is closed and the reason thrown.
    void Block(const std::shared_ptr<CallResult>& result, std::function<void(CallResult&)> call) {
        CheckLimits();
        std::shared_ptr<Helper> helper = Pool().Take();
        helper->Start([result, call] { call(*result); });
        for (;;) {
            if (helper->WaitFor(std::chrono::milliseconds(kHttpAbortPollMilliseconds))) break;
            PaintWhileWaiting();
            try {
                CheckLimits();
            } catch (const CInternetException&) {
                helper->Abandon();
                broken = true;
                Release();
                throw;
            }
        }
        Pool().Give(std::move(helper));
    }

    void Send() {
        auto result = std::make_shared<CallResult>();
        HINTERNET handle = request;
        Block(result, [handle](CallResult& r) {
            r.ok = HttpSendRequestW(handle, nullptr, 0, nullptr, 0);
            r.error = r.ok ? 0 : GetLastError();
        });
        if (!result->ok) Throw(result->error);
        DWORD value = 0;
        DWORD size = sizeof value;
        status = HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &value, &size, nullptr)
                     ? static_cast<int>(value)
                     : 0;
        // As text, so that lengths past 4 GB are read right too.
        contentLength = -1;
        wchar_t length[32];
        size = sizeof length;
        if (HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH, length, &size, nullptr)) {
            wchar_t* end = nullptr;
            const long long n = std::wcstoll(length, &end, 10);
            if (end != length && n >= 0) contentLength = n;
        }
    }

    // A header of the response as it stands; empty when it has none.
    std::wstring Header(const wchar_t* name) const {
        if (request == nullptr) return std::wstring();
        std::vector<wchar_t> buffer(256);
        for (;;) {
            std::wcsncpy(buffer.data(), name, buffer.size() - 1);
            buffer.back() = L'\0';
            DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
            DWORD index = 0;
            if (HttpQueryInfoW(request, HTTP_QUERY_CUSTOM, buffer.data(), &size, &index))
                return std::wstring(buffer.data(), size / sizeof(wchar_t));
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() > 65536) return std::wstring();
            buffer.resize(size / sizeof(wchar_t) + 2);
        }
    }
};

CHttpFile::~CHttpFile() { delete m_impl; }

UINT CHttpFile::Read(void* buffer, UINT count) {
    if (m_impl == nullptr || count == 0) return 0;
    Impl& t = *m_impl;
    if (t.broken) throw CInternetException(ERROR_INTERNET_OPERATION_CANCELLED, HttpFailure::kAborted);
    if (t.request == nullptr) return 0;
    auto result = std::make_shared<CallResult>();
    result->buffer.resize(count);
    HINTERNET handle = t.request;
    t.Block(result, [handle](CallResult& r) {
        r.ok = InternetReadFile(handle, r.buffer.data(), static_cast<DWORD>(r.buffer.size()), &r.got);
        r.error = r.ok ? 0 : GetLastError();
    });
    if (!result->ok) Throw(result->error);
    const DWORD got = result->got <= count ? result->got : count;
    if (got > 0) std::memcpy(buffer, result->buffer.data(), got);
    return got;
}

void CHttpFile::Close() {
    if (m_impl != nullptr) m_impl->Release();
}

int CHttpFile::GetStatusCode() const { return m_impl != nullptr ? m_impl->status : 0; }

int64_t CHttpFile::GetContentLength() const { return m_impl != nullptr ? m_impl->contentLength : -1; }

CString CHttpFile::GetHeader(const char* name) const {
    if (m_impl == nullptr || name == nullptr) return CString();
    std::wstring wide;
    for (const char* p = name; *p != '\0'; ++p) wide.push_back(static_cast<unsigned char>(*p));
    std::wstring value = m_impl->Header(wide.c_str());
    size_t begin = 0;
    while (begin < value.size() && (value[begin] == L' ' || value[begin] == L'\t')) ++begin;
    size_t end = value.size();
    while (end > begin && (value[end - 1] == L' ' || value[end - 1] == L'\t')) --end;
    return CString(value.substr(begin, end - begin));
}

CInternetSession::CInternetSession(const wchar_t* agent, unsigned long, unsigned long accessType,
                                   const wchar_t* proxyName, const wchar_t* proxyBypass, unsigned long flags)
    : m_impl(new Impl) {
    m_impl->session = InternetOpenW(agent, accessType, proxyName, proxyBypass, flags);
    if (m_impl->session == nullptr) {
        const DWORD error = GetLastError();
        delete m_impl;
        m_impl = nullptr;
        Throw(error);
    }
    SetTimeouts(m_impl->session, HttpCurrentLimits());
}

CInternetSession::~CInternetSession() {
    Close();
    delete m_impl;
}

void CInternetSession::Abort() {
    if (m_impl != nullptr) m_impl->aborted = true;
}

void CInternetSession::SetStopFlag(const std::atomic<int>* flag) {
    if (m_impl != nullptr) m_impl->stopFlag = flag;
}

std::unique_ptr<CHttpFile> CInternetSession::OpenURL(const CString& url, unsigned long context, unsigned long flags) {
    if (m_impl == nullptr || m_impl->session == nullptr) throw CInternetException(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    if (m_impl->Stopped()) throw CInternetException(ERROR_INTERNET_OPERATION_CANCELLED, HttpFailure::kAborted);
    if (m_impl->current != nullptr) m_impl->current->Release();

    const HttpLimits limits = HttpCurrentLimits();
    auto impl = new CHttpFile::Impl;
    std::unique_ptr<CHttpFile> file(new CHttpFile(impl));
    impl->session = m_impl;
    impl->deadline = Clock::now() + std::chrono::seconds(limits.deadlineSeconds);
    m_impl->current = impl;

    std::wstring target(static_cast<const wchar_t*>(url));
    for (int redirects = 0;; ++redirects) {
        // Lengths of 1 ask for pointers into the URL itself.
        URL_COMPONENTSW parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwSchemeLength = 1;
        parts.dwHostNameLength = 1;
        parts.dwUserNameLength = 1;
        parts.dwPasswordLength = 1;
        parts.dwUrlPathLength = 1;
        parts.dwExtraInfoLength = 1;
        if (!InternetCrackUrlW(target.c_str(), 0, 0, &parts)) ThrowLastError();
        if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
            // Another scheme: WinInet on its own, no redirects of ours.
            if (redirects > 0)
                throw CInternetException(ERROR_INTERNET_UNRECOGNIZED_SCHEME, HttpFailure::kBadRedirect);
            impl->request = InternetOpenUrlW(m_impl->session, target.c_str(), nullptr, 0, flags, context);
            if (impl->request == nullptr) ThrowLastError();
            return file;
        }
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        const std::wstring user(parts.lpszUserName ? parts.lpszUserName : L"", parts.dwUserNameLength);
        const std::wstring password(parts.lpszPassword ? parts.lpszPassword : L"", parts.dwPasswordLength);
        std::wstring object(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
        if (parts.lpszExtraInfo != nullptr) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (object.empty()) object = L"/";
        const std::wstring key = std::to_wstring(parts.nScheme) + L"|" + host + L"|" + std::to_wstring(parts.nPort) +
                                 L"|" + user + L"|" + password;
        if (m_impl->connection == nullptr || m_impl->connectionKey != key) {
            m_impl->CloseConnection();
            m_impl->connection = InternetConnectW(m_impl->session, host.c_str(), parts.nPort,
                                                  user.empty() ? nullptr : user.c_str(),
                                                  password.empty() ? nullptr : password.c_str(), INTERNET_SERVICE_HTTP,
                                                  0, context);
            if (m_impl->connection == nullptr) ThrowLastError();
            m_impl->connectionKey = key;
        }
        const DWORD requestFlags = flags | INTERNET_FLAG_NO_AUTO_REDIRECT |
                                   (parts.nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_FLAG_SECURE : 0);
        impl->request = HttpOpenRequestW(m_impl->connection, L"GET", object.c_str(), nullptr, nullptr, nullptr,
                                         requestFlags, context);
        if (impl->request == nullptr) ThrowLastError();
        SetTimeouts(impl->request, limits);
        impl->Send();

        if (!IsRedirect(static_cast<DWORD>(impl->status))) return file;
        const std::wstring location = impl->Header(L"Location");
        if (location.empty()) return file;
        if (redirects >= limits.maxRedirects)
            throw CInternetException(ERROR_HTTP_REDIRECT_FAILED, HttpFailure::kTooManyRedirects);
        // The Location may be relative to the URL that answered.
        std::vector<wchar_t> combined(INTERNET_MAX_URL_LENGTH + 1);
        DWORD size = static_cast<DWORD>(combined.size());
        if (!InternetCombineUrlW(target.c_str(), location.c_str(), combined.data(), &size, ICU_NO_ENCODE))
            ThrowLastError();
        target.assign(combined.data(), size);
        InternetCloseHandle(impl->request);
        impl->request = nullptr;
    }
}

void CInternetSession::Close() {
    if (m_impl == nullptr) return;
    if (m_impl->current != nullptr) m_impl->current->Release();
    m_impl->CloseConnection();
    if (m_impl->session != nullptr) {
        InternetCloseHandle(m_impl->session);
        m_impl->session = nullptr;
    }
}
