// HTTP GET through WinInet: one internet handle per session and one
// connection handle per server, kept by the session so that its requests share
// WinInet's kept-alive connection; per request a request handle with its own
// time-outs (wine's WinInet does not pass a session's receive time-out on to
// it). Redirects are followed here, not by WinInet, so that they can be
// counted (wine's WinInet follows a redirect loop for ever) and so that the
// caller's headers go only to the origin they were given for.
//
// The caller's headers and the agent go to WinInet as the bytes of their
// UTF-8, through the ANSI entry points: WinInet sends those bytes as they
// are, where the wide ones convert to the system's code page (under wine, é
// becomes one Latin-1 byte and ő a plain o).
//
// A blocking WinInet call cannot be cut short under wine: closing the request
// handle from another thread takes effect only when the call returns. So the
// calls that wait for the network run on a helper thread from a small pool,
// and the calling thread waits for what it needs in steps of
// kHttpAbortPollMilliseconds, looking at the abort, the stop flag and the
// deadline between steps (and painting its windows).
//
// One handover per request, not per call: the helper sends the request, reads
// the status, then the headers, then the body ahead into a bounded buffer,
// from which Read serves whole blocks as InternetReadFile would (short of
// count only at the end of the body). The caller waits only where it needs
// something: the status, the headers, a block not yet read. The two meet
// through an SRW lock and a condition variable, which wine keeps in user
// space (the pthread ones of the C++ library go through wineserver for every
// wait and wake, which cost more than the WinInet calls of a tile).
//
// A request given up on (closed early, aborted, past its deadline) is left to
// its helper, which stops at its next step and closes the request handle, as
// it does when the request is done. Only on Windows, and only for a call that
// has been under way long enough to be blocked inside WinInet, does the
// caller close it at once (that ends the call); a handle is never closed
// between the helper's look at it and WinInet's, as its value could be handed
// out again. The handles above a request are shared and closed by their last
// owner: a helper still in a call keeps its connection open.
// Every failure becomes a CInternetException with the GetLastError code.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/http_session.h"
#include "platform/http.h"

namespace {

using Clock = std::chrono::steady_clock;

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

DWORD LastErrorOr(DWORD fallback) {
    const DWORD error = GetLastError();
    return error != 0 ? error : fallback;
}

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The value of the first header of that name (any case) in raw headers, one
// a line after the status line, without surrounding blanks; empty when none.
// The headers are the bytes that came (see ReadHeaders).
std::string FindHeader(const std::string& raw, const char* name) {
    const size_t nameLength = std::strlen(name);
    size_t line = raw.find("\r\n");
    while (line != std::string::npos) {
        line += 2;
        size_t end = raw.find("\r\n", line);
        if (end == std::string::npos) end = raw.size();
        const size_t colon = raw.find(':', line);
        if (colon < end) {
            size_t nameEnd = colon;
            while (nameEnd > line && IsBlank(raw[nameEnd - 1])) --nameEnd;
            bool same = nameEnd - line == nameLength;
            for (size_t i = 0; same && i < nameLength; ++i) same = LowerByte(raw[line + i]) == LowerByte(name[i]);
            if (same) {
                size_t begin = colon + 1;
                size_t last = end;
                while (begin < last && IsBlank(raw[begin])) ++begin;
                while (last > begin && IsBlank(raw[last - 1])) --last;
                return raw.substr(begin, last - begin);
            }
        }
        line = end < raw.size() ? end : std::string::npos;
    }
    return std::string();
}

class Lock {
public:
    explicit Lock(SRWLOCK& lock) : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
    ~Lock() { ReleaseSRWLockExclusive(&m_lock); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    SRWLOCK& m_lock;
};

// WinInet under wine keeps the handles opened in a handle (the requests of a
// connection, the connections of a session) in a list that it does not guard
// against two threads: a request closed on a helper while its caller opens
// the next one can corrupt it, and a later close then loops for ever. So the
// calls that make or close handles take this lock. (InternetOpenUrl, which
// waits for the network, does not; it serves other schemes than HTTP only.)
SRWLOCK g_handles = SRWLOCK_INIT;

void CloseInternetHandle(HINTERNET handle) {
    Lock hold(g_handles);
    InternetCloseHandle(handle);
}

// Under wine, closing a handle does not end a call blocked on it, and the
// handle is then let go of when that call returns, outside g_handles.
bool ClosingEndsABlockedCall() {
    static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return !wine;
}

// A WinInet handle closed by its last owner, and the handle it was opened
// in, kept open for as long (closing a parent closes its children).
class Handle {
public:
    Handle(HINTERNET handle, std::shared_ptr<Handle> parent) : m_handle(handle), m_parent(std::move(parent)) {}
    ~Handle() { CloseInternetHandle(m_handle); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HINTERNET get() const { return m_handle; }

private:
    HINTERNET m_handle;
    std::shared_ptr<Handle> m_parent;
};
using SharedHandle = std::shared_ptr<Handle>;

// The body is read ahead by at most this much (or the caller's block, if
// larger), so that a body nobody reads costs little.
constexpr size_t kReadAhead = 256 * 1024;
// The helper's read before the caller has asked for a block.
constexpr DWORD kFirstBlock = 16 * 1024;
// A call of the helper under way this long is blocked inside WinInet: the
// caller may close its handle then.
constexpr auto kCallSettled = std::chrono::milliseconds(20);
// A thread that sleeps until woken is woken some tens of microseconds later
// (an idle processor takes that long to resume it), a good part of what a
// request takes on loopback. So where the other side is expected within
// moments, a thread watches for it a while before it sleeps: a helper told
// that a request is coming, a caller waiting for a block of a body that the
// helper is reading, and a caller waiting for the answer of a server that has
// lately been answering within a millisecond (never for a slower one, where
// watching would only burn time).
constexpr auto kSpinForBlock = std::chrono::microseconds(100);
constexpr auto kSpinForHelper = std::chrono::microseconds(200);
constexpr long long kSpinForAnswerMaxMicros = 1000;

// Watches changed() for up to the given time, giving the processor to any
// other thread that wants it; true when it came true.
template <class Changed>
bool Spin(Changed changed, Clock::duration time) {
    const auto until = Clock::now() + time;
    do {
        for (int i = 0; i < 32; ++i) {
            if (changed()) return true;
            YieldProcessor();
        }
        SwitchToThread();
    } while (Clock::now() < until);
    return changed();
}

// How long answers have lately taken, in microseconds (a moving average over
// all sessions: the dialog makes a session per tile).
std::atomic<long long> g_answerMicros{0};

void NoteAnswerTime(Clock::duration took) {
    const long long sample = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    const long long average = g_answerMicros.load(std::memory_order_relaxed);
    g_answerMicros.store((average * 7 + sample) / 8, std::memory_order_relaxed);
}

// How long to watch for an answer before sleeping: somewhat more than answers
// have lately taken, if that is short.
Clock::duration SpinForAnswer() {
    const long long average = g_answerMicros.load(std::memory_order_relaxed);
    if (average >= kSpinForAnswerMaxMicros) return Clock::duration::zero();
    return std::chrono::microseconds(std::min(kSpinForAnswerMaxMicros, average * 2 + 100));
}

// One request, shared by the thread of its CHttpFile (the caller) and the
// helper that carries out its blocking calls. Everything below `lock` is
// guarded by it, except what is set before the helper starts.
struct Exchange {
    // Set before the helper starts.
    SharedHandle parent;     // the connection handle, or for another scheme the internet handle
    std::wstring url;        // another scheme: the helper opens it with InternetOpenUrl
    std::string requestHeaders;  // the caller's own, "Name: value\r\n" each, in UTF-8
    DWORD urlFlags = 0;
    DWORD_PTR urlContext = 0;

    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    HINTERNET request = nullptr;  // null once closed (or handed to its closer)
    // From the helper.
    bool answered = false;    // status and length are in
    bool headersIn = false;   // so are the headers (for a redirect, with the answer)
    DWORD sendError = 0;      // the request failed before it was answered
    int status = 0;
    int64_t contentLength = -1;
    std::string headers;
    // The body read ahead: data[taken, filled) is not yet handed out. The
    // helper reads into data[filled, capacity) without the lock; only it
    // moves or grows the buffer, under the lock, between its reads.
    std::unique_ptr<unsigned char[]> data;
    size_t capacity = 0;
    size_t taken = 0;
    size_t filled = 0;
    bool ended = false;     // the body has been read to its end
    DWORD readError = 0;    // reading the body failed
    bool finished = false;  // the helper is done with the request
    bool inCall = false;    // a WinInet call of the helper is under way
    Clock::time_point callBegan;
    bool helperWaits = false;  // for room in the buffer
    // Counts the helper's changes, for a caller that watches without the lock.
    std::atomic<unsigned> changes{0};
    // From the caller.
    bool abandoned = false;
    DWORD block = 0;  // the caller's last block size
    enum class Want { kNothing, kAnswer, kHeaders, kBlock };
    Want callerWants = Want::kNothing;  // while it waits

    ~Exchange() {
        if (request != nullptr) CloseInternetHandle(request);
    }

    size_t Buffered() const { return filled - taken; }
    size_t Window() const { return std::max<size_t>(kReadAhead, block); }

    // Helper: marks a call as begun, unless the request has been given up on.
    bool BeginCall() {
        if (abandoned || request == nullptr) return false;
        inCall = true;
        callBegan = Clock::now();
        return true;
    }
    bool Ready(Want want) const {
        switch (want) {
        case Want::kAnswer:
            return answered || finished;
        case Want::kHeaders:
            return headersIn || finished;
        default:
            return Buffered() >= block || ended || readError != 0 || finished;
        }
    }

    // Helper, after a change: wakes the caller if what it waits for is in.
    void Changed() {
        changes.fetch_add(1, std::memory_order_release);
        if (callerWants != Want::kNothing && Ready(callerWants)) WakeAllConditionVariable(&changed);
    }
    // Caller: wakes the helper if it waits for room (or for the end).
    void WakeHelper() {
        if (helperWaits) WakeAllConditionVariable(&changed);
    }

    // Runs on the helper: the request, its headers, then the body ahead of
    // the caller, until the body ends or fails or the request is given up on.
    // Returns the request handle, for the helper to close.
    HINTERNET Run() {
        AcquireSRWLockExclusive(&lock);
        if (!url.empty() && !abandoned) OpenWholeUrl();
        if (sendError == 0 && BeginCall()) {
            HINTERNET handle = request;
            ReleaseSRWLockExclusive(&lock);
            Receive(handle, Send(handle));
        }
        // The caller needs the handle no more: what it reads is here.
        finished = true;
        HINTERNET close = nullptr;
        std::swap(close, request);
        Changed();
        ReleaseSRWLockExclusive(&lock);
        return close;
    }

    // Helper, lock held (let go of during the call): a URL of another
    // scheme than http and https, which WinInet opens whole.
    void OpenWholeUrl() {
        inCall = true;
        callBegan = Clock::now();
        ReleaseSRWLockExclusive(&lock);
        HINTERNET opened = InternetOpenUrlW(parent->get(), url.c_str(), nullptr, 0, urlFlags, urlContext);
        const DWORD error = opened == nullptr ? LastErrorOr(ERROR_INTERNET_INTERNAL_ERROR) : 0;
        AcquireSRWLockExclusive(&lock);
        inCall = false;
        request = opened;
        sendError = error;
    }

    // Helper, lock not held, inside the call BeginCall began: sends the
    // request (one that WinInet opened whole is sent already). Returns the
    // failure, or 0.
    DWORD Send(HINTERNET handle) {
        DWORD error = 0;
        const DWORD headerLength = static_cast<DWORD>(requestHeaders.size());
        if (url.empty() &&
            !HttpSendRequestA(handle, headerLength > 0 ? requestHeaders.c_str() : nullptr, headerLength, nullptr, 0))
            error = LastErrorOr(ERROR_INTERNET_INTERNAL_ERROR);
        // Given up on while the request was sent: the handle may be
        // closed (and its value handed out again) from here on.
        AcquireSRWLockExclusive(&lock);
        const bool gone = abandoned || request == nullptr;
        callBegan = Clock::now();
        ReleaseSRWLockExclusive(&lock);
        if (gone && error == 0) error = ERROR_INTERNET_OPERATION_CANCELLED;
        return error;
    }

    // Helper, lock not held, inside the call: hands the caller the send's
    // failure, or the status, the headers and then the body. Returns with
    // the lock held.
    void Receive(HINTERNET handle, DWORD error) {
        int code = 0;
        int64_t length = -1;
        std::string raw;
        if (error == 0) ReadStatus(handle, &code, &length);
        // A redirect needs its Location at once: whether it will be
        // followed (and its body is not wanted) depends on it.
        const bool redirect = error == 0 && IsRedirect(code);
        if (redirect) ReadHeaders(handle, &raw);
        AcquireSRWLockExclusive(&lock);
        if (error != 0) {
            inCall = false;
            sendError = error;
            Changed();
            return;
        }
        answered = true;
        status = code;
        contentLength = length;
        if (redirect) {
            headers = std::move(raw);
            headersIn = true;
        }
        Changed();
        if (!redirect) {
            // The caller goes on with the status while the headers are
            // read; the handle is still the helper's.
            ReleaseSRWLockExclusive(&lock);
            ReadHeaders(handle, &raw);
            AcquireSRWLockExclusive(&lock);
            headers = std::move(raw);
            headersIn = true;
            Changed();
        }
        inCall = false;
        if (!redirect || FindHeader(headers, "Location").empty()) ReadBody();
    }

    // Helper, lock not held, inside a call: the final response's status and
    // announced length.
    static void ReadStatus(HINTERNET request, int* code, int64_t* length) {
        DWORD value = 0;
        DWORD size = sizeof value;
        if (HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &value, &size, nullptr))
            *code = static_cast<int>(value);
        // As text, so that lengths past 4 GB are read right too.
        wchar_t text[32];
        size = sizeof text;
        if (HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr)) {
            wchar_t* end = nullptr;
            const long long n = std::wcstoll(text, &end, 10);
            if (end != text && n >= 0) *length = n;
        }
    }

    // Helper, lock not held, inside a call: the final response's headers, as
    // bytes. The ANSI query hands them back as they came: WinInet turns the
    // received bytes into wide text through the ANSI code page and the query
    // turns them back the same way (the wide query would leave us to guess
    // that code page, and a header that is not text, such as an ETag of
    // bytes from 0x80 on, must go back to the server unchanged).
    static void ReadHeaders(HINTERNET request, std::string* raw) {
        DWORD size;
        char first[2048];
        size = sizeof first;
        if (HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS_CRLF, first, &size, nullptr)) {
            raw->assign(first, size);
            return;
        }
        std::vector<char> buffer;
        while (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size <= 4 * 1048576) {
            buffer.resize(size + 2);
            size = static_cast<DWORD>(buffer.size());
            if (HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS_CRLF, buffer.data(), &size, nullptr)) {
                raw->assign(buffer.data(), size);
                return;
            }
        }
    }

    // Helper, lock held: room for size more bytes at data[filled].
    void MakeRoom(size_t size) {
        if (capacity - filled >= size) return;
        // What was handed out goes first.
        if (taken > 0) {
            std::memmove(data.get(), data.get() + taken, filled - taken);
            filled -= taken;
            taken = 0;
            if (capacity - filled >= size) return;
        }
        const size_t grown = std::max(filled + size, capacity * 2);
        std::unique_ptr<unsigned char[]> larger(new unsigned char[grown]);
        if (filled > 0) std::memcpy(larger.get(), data.get(), filled);
        data = std::move(larger);
        capacity = grown;
    }

    // Helper, lock held (released around each read).
    void ReadBody() {
        for (;;) {
            while (!abandoned && Buffered() >= Window()) {
                helperWaits = true;
                SleepConditionVariableSRW(&changed, &lock, INFINITE, 0);
                helperWaits = false;
            }
            if (!BeginCall()) return;
            const DWORD size = block != 0 ? block : kFirstBlock;
            MakeRoom(size);
            unsigned char* into = data.get() + filled;
            HINTERNET handle = request;
            ReleaseSRWLockExclusive(&lock);
            DWORD got = 0;
            const BOOL ok = InternetReadFile(handle, into, size, &got);
            const DWORD error = ok ? 0 : LastErrorOr(ERROR_INTERNET_INTERNAL_ERROR);
            AcquireSRWLockExclusive(&lock);
            inCall = false;
            if (!ok) {
                readError = error;
            } else if (got == 0) {
                ended = true;
            } else {
                filled += std::min<DWORD>(got, size);
            }
            Changed();
            if (!ok || got == 0) return;
        }
    }
};

// A thread that carries out requests, one at a time, and between them waits
// in the pool.
class Helper {
public:
    // A request is coming: the helper wakes now and watches for it, so that
    // waking it overlaps with the caller's preparations.
    void Prime() {
        bool sleeping;
        {
            Lock hold(m_lock);
            m_primed = true;
            sleeping = m_sleeping;
        }
        if (sleeping) WakeConditionVariable(&m_wake);
    }
    // The request to carry out; null sends the helper back to the pool.
    void Give(std::shared_ptr<Exchange> job) {
        bool sleeping;
        {
            Lock hold(m_lock);
            m_job = std::move(job);
            m_given = true;
            m_posted.store(true, std::memory_order_release);
            sleeping = m_sleeping;
        }
        if (sleeping) WakeConditionVariable(&m_wake);
    }
    static DWORD WINAPI Main(LPVOID self) {
        static_cast<Helper*>(self)->Loop();
        return 0;
    }

private:
    void Loop();

    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_wake = CONDITION_VARIABLE_INIT;
    std::shared_ptr<Exchange> m_job;
    bool m_given = false;
    bool m_primed = false;
    bool m_sleeping = false;
    std::atomic<bool> m_posted{false};  // m_given, for a helper that watches
};

// Idle helpers, shared by every session: starting a thread costs about a
// millisecond under wine, as much as a request.
class HelperPool {
public:
    // An idle helper, or a new one; null when no thread could be started.
    Helper* Take() {
        {
            Lock hold(m_lock);
            if (!m_idle.empty()) {
                Helper* helper = m_idle.back();
                m_idle.pop_back();
                return helper;
            }
        }
        Helper* helper = new Helper;
        HANDLE thread = CreateThread(nullptr, 0, Helper::Main, helper, 0, nullptr);
        if (thread == nullptr) {
            delete helper;
            return nullptr;
        }
        CloseHandle(thread);
        return helper;
    }
    // A helper done with its request; false when enough are idle (it ends).
    bool Return(Helper* helper) {
        Lock hold(m_lock);
        if (m_idle.size() >= kKept) return false;
        m_idle.push_back(helper);
        return true;
    }

private:
    static constexpr size_t kKept = 16;
    SRWLOCK m_lock = SRWLOCK_INIT;
    std::vector<Helper*> m_idle;
};

HelperPool& Pool() {
    // Never destroyed: detached helpers may still use it at process exit.
    static HelperPool* pool = new HelperPool;
    return *pool;
}

void Helper::Loop() {
    for (;;) {
        std::shared_ptr<Exchange> job;
        AcquireSRWLockExclusive(&m_lock);
        while (!m_given) {
            if (m_primed) {
                m_primed = false;
                ReleaseSRWLockExclusive(&m_lock);
                Spin([this] { return m_posted.load(std::memory_order_acquire); }, kSpinForHelper);
                AcquireSRWLockExclusive(&m_lock);
                continue;
            }
            m_sleeping = true;
            SleepConditionVariableSRW(&m_wake, &m_lock, INFINITE, 0);
            m_sleeping = false;
        }
        job = std::move(m_job);
        m_given = false;
        m_posted.store(false, std::memory_order_relaxed);
        ReleaseSRWLockExclusive(&m_lock);
        HINTERNET close = job != nullptr ? job->Run() : nullptr;
        // Idle again before the last steps, which never wait for the network:
        // the caller's next request finds this helper in the pool.
        const bool kept = Pool().Return(this);
        if (close != nullptr) CloseInternetHandle(close);
        job.reset();
        if (!kept) break;
    }
    delete this;
}

// A URL taken apart by WinInet: the pieces a connection and a request are
// opened with.
struct CrackedUrl {
    INTERNET_SCHEME scheme = INTERNET_SCHEME_UNKNOWN;
    INTERNET_PORT port = 0;
    std::wstring host;
    std::wstring user;
    std::wstring password;
    std::wstring object;  // path and query, "/" at the least

    // What must stay the same for the caller's headers to go along:
    // scheme, host and port, in any case.
    std::wstring Origin() const {
        std::wstring origin = std::to_wstring(scheme) + L"|" + host + L"|" + std::to_wstring(port);
        for (wchar_t& c : origin) c = Lower(c);
        return origin;
    }
    // What names a connection handle: the server and who logs in to it.
    std::wstring ConnectionKey() const {
        return std::to_wstring(scheme) + L"|" + host + L"|" + std::to_wstring(port) + L"|" + user + L"|" + password;
    }
};

CrackedUrl CrackUrl(const std::wstring& url) {
    // Lengths of 1 ask for pointers into the URL itself.
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = 1;
    parts.dwHostNameLength = 1;
    parts.dwUserNameLength = 1;
    parts.dwPasswordLength = 1;
    parts.dwUrlPathLength = 1;
    parts.dwExtraInfoLength = 1;
    if (!InternetCrackUrlW(url.c_str(), 0, 0, &parts)) ThrowLastError();
    CrackedUrl cracked;
    cracked.scheme = parts.nScheme;
    cracked.port = parts.nPort;
    cracked.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    cracked.user.assign(parts.lpszUserName ? parts.lpszUserName : L"", parts.dwUserNameLength);
    cracked.password.assign(parts.lpszPassword ? parts.lpszPassword : L"", parts.dwPasswordLength);
    cracked.object.assign(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) cracked.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (cracked.object.empty()) cracked.object = L"/";
    return cracked;
}

// The GET of url's object on connection, never redirected by WinInet itself.
HINTERNET OpenRequest(HINTERNET connection, const CrackedUrl& url, unsigned long flags, unsigned long context) {
    const DWORD requestFlags =
        flags | INTERNET_FLAG_NO_AUTO_REDIRECT | (url.scheme == INTERNET_SCHEME_HTTPS ? INTERNET_FLAG_SECURE : 0);
    HINTERNET request;
    DWORD error;
    {
        Lock hold(g_handles);
        request = HttpOpenRequestW(connection, L"GET", url.object.c_str(), nullptr, nullptr, nullptr, requestFlags,
                                   context);
        error = GetLastError();
    }
    if (request == nullptr) Throw(error);
    return request;
}

// A redirect's Location, which may be relative to the URL that answered.
std::wstring CombinedUrl(const std::wstring& base, const CString& location) {
    std::vector<wchar_t> combined(INTERNET_MAX_URL_LENGTH + 1);
    DWORD size = static_cast<DWORD>(combined.size());
    if (!InternetCombineUrlW(base.c_str(), location, combined.data(), &size, ICU_NO_ENCODE)) ThrowLastError();
    return std::wstring(combined.data(), size);
}

}  // namespace

struct CInternetSession::Impl : HttpSessionControl {
    SharedHandle session;
    // The connection handle of the last server asked, and what names it.
    SharedHandle connection;
    std::wstring connectionKey;
    // The file whose request is open, if any.
    CHttpFile::Impl* current = nullptr;
    // A helper woken when the session was made, for its first request.
    Helper* reserved = nullptr;

    // Makes the session's connection handle the one of the server that key
    // names, opening it unless the last request went there too.
    void ConnectTo(const CrackedUrl& url, const std::wstring& key, unsigned long context) {
        if (connection != nullptr && connectionKey == key) return;
        CloseConnection();
        HINTERNET opened;
        DWORD error;
        {
            Lock hold(g_handles);
            opened = InternetConnectW(session->get(), url.host.c_str(), url.port,
                                      url.user.empty() ? nullptr : url.user.c_str(),
                                      url.password.empty() ? nullptr : url.password.c_str(), INTERNET_SERVICE_HTTP, 0,
                                      context);
            error = GetLastError();
        }
        if (opened == nullptr) Throw(error);
        connection = std::make_shared<Handle>(opened, session);
        connectionKey = key;
    }

    void CloseConnection() {
        connection.reset();
        connectionKey.clear();
    }

    void Unreserve() {
        if (reserved != nullptr) reserved->Give(nullptr);
        reserved = nullptr;
    }
};

HttpSessionControl* HttpControlOf(CInternetSession::Impl* impl) { return impl; }

struct CHttpFile::Impl : HttpAnswer {
    CInternetSession::Impl* session = nullptr;
    std::shared_ptr<Exchange> exchange;
    Clock::time_point deadline;
    std::string headers;
    bool headersTaken = false;  // from the exchange, or left behind by Close
    // The request was given up on: it can no longer be used.
    bool broken = false;
    // A helper told that this request is coming.
    Helper* reserved = nullptr;

    ~Impl() { Release(); }

    // Before a request is prepared: wakes a helper for it.
    void Reserve() {
        if (reserved == nullptr) std::swap(reserved, session->reserved);
        if (reserved == nullptr) reserved = Pool().Take();
        if (reserved != nullptr) reserved->Prime();
    }

    // Gives the request up; what its helper is doing is left to it.
    void Release() {
        if (reserved != nullptr) {
            reserved->Give(nullptr);
            reserved = nullptr;
        }
        if (exchange != nullptr) {
            // The helper closes the handle when it stops, at its next step;
            // a call that blocks is ended here (on Windows).
            HINTERNET close = nullptr;
            {
                Lock hold(exchange->lock);
                exchange->abandoned = true;
                if (exchange->inCall && Clock::now() - exchange->callBegan >= kCallSettled && ClosingEndsABlockedCall())
                    std::swap(close, exchange->request);
                exchange->WakeHelper();
            }
            if (close != nullptr) CloseInternetHandle(close);
            exchange.reset();
        }
        headers.clear();
        headersTaken = true;
        if (session != nullptr && session->current == this) session->current = nullptr;
        session = nullptr;
    }

    void CheckLimits() const {
        if (session == nullptr || session->Stopped())
            throw CInternetException(ERROR_INTERNET_OPERATION_CANCELLED, HttpFailure::kAborted);
        if (Clock::now() >= deadline) throw CInternetException(ERROR_INTERNET_TIMEOUT, HttpFailure::kTimedOut);
    }

    // Hands the request to a helper.
    void Start() {
        Helper* helper = reserved != nullptr ? reserved : Pool().Take();
        reserved = nullptr;
        if (helper == nullptr) {
            Release();
            Throw(ERROR_NOT_ENOUGH_MEMORY);
        }
        helper->Give(exchange);
    }

    // Waits, with exchange->lock held, until what it wants is in, looking at
    // the abort, the stop flag and the deadline between steps. A request
    // given up on is released and the reason thrown. Watches for up to spin
    // before it sleeps.
    void WaitLocked(Exchange::Want want, Clock::duration spin) {
        Exchange& x = *exchange;
        const auto spinUntil = Clock::now() + spin;
        while (!x.Ready(want)) {
            const auto now = Clock::now();
            if (now < spinUntil && now < deadline) {
                const unsigned seen = x.changes.load(std::memory_order_acquire);
                ReleaseSRWLockExclusive(&x.lock);
                Spin([this, &x, seen] { return x.changes.load(std::memory_order_acquire) != seen || session->Stopped(); },
                     std::min(spinUntil, deadline) - now);
                AcquireSRWLockExclusive(&x.lock);
                CheckLimitsLocked();
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
            const DWORD step = static_cast<DWORD>(std::max<long long>(1, std::min<long long>(left, kHttpAbortPollMilliseconds)));
            x.callerWants = want;
            const BOOL woken = SleepConditionVariableSRW(&x.changed, &x.lock, step, 0);
            x.callerWants = Exchange::Want::kNothing;
            if (x.Ready(want)) break;
            if (!woken) {
                ReleaseSRWLockExclusive(&x.lock);
                PaintWhileWaiting();
                AcquireSRWLockExclusive(&x.lock);
            }
            CheckLimitsLocked();
        }
    }

    // With the exchange's lock held: a passed limit gives the request up.
    void CheckLimitsLocked() {
        try {
            CheckLimits();
        } catch (const CInternetException&) {
            GiveUpLocked();
            throw;
        }
    }

    // With exchange->lock held: releases the request and leaves the lock
    // released (the exchange may be gone).
    void GiveUpLocked() {
        std::shared_ptr<Exchange> x = exchange;
        ReleaseSRWLockExclusive(&x->lock);
        broken = true;
        Release();
    }

    // Sends the request and waits for its answer; throws when it fails.
    void Answer() {
        CheckLimits();
        headers.clear();
        headersTaken = false;
        const auto began = Clock::now();
        Start();
        Exchange& x = *exchange;
        AcquireSRWLockExclusive(&x.lock);
        WaitLocked(Exchange::Want::kAnswer, SpinForAnswer());
        if (x.answered) NoteAnswerTime(Clock::now() - began);
        if (!x.answered) {
            const DWORD error = x.sendError;
            GiveUpLocked();
            Throw(error);
        }
        status = x.status;
        contentLength = x.contentLength;
        if (x.headersIn) TakeHeadersLocked();
        ReleaseSRWLockExclusive(&x.lock);
    }

    void TakeHeadersLocked() {
        headers = std::move(exchange->headers);
        headersTaken = true;
    }

    // The final response's headers; they follow the answer in moments (the
    // helper reads them from what has arrived: no wait for the network).
    const std::string& Headers() {
        if (headersTaken || exchange == nullptr) return headers;
        Exchange& x = *exchange;
        AcquireSRWLockExclusive(&x.lock);
        if (!x.Ready(Exchange::Want::kHeaders)) {
            const unsigned seen = x.changes.load(std::memory_order_acquire);
            ReleaseSRWLockExclusive(&x.lock);
            Spin([&x, seen] { return x.changes.load(std::memory_order_acquire) != seen; }, kSpinForBlock);
            AcquireSRWLockExclusive(&x.lock);
            while (!x.Ready(Exchange::Want::kHeaders)) {
                x.callerWants = Exchange::Want::kHeaders;
                SleepConditionVariableSRW(&x.changed, &x.lock, kHttpAbortPollMilliseconds, 0);
                x.callerWants = Exchange::Want::kNothing;
            }
        }
        TakeHeadersLocked();
        ReleaseSRWLockExclusive(&x.lock);
        return headers;
    }

    UINT Read(unsigned char* out, UINT count) {
        CheckLimitsOrGiveUp();
        Exchange& x = *exchange;
        AcquireSRWLockExclusive(&x.lock);
        if (x.block != count) {
            x.block = count;
            x.WakeHelper();
        }
        // A whole block, or what is left at the end: as InternetReadFile.
        // The helper has the next block in moments unless the server is slow
        // (most tiles are one block): worth watching for before sleeping.
        WaitLocked(Exchange::Want::kBlock, kSpinForBlock);
        const size_t n = std::min<size_t>(count, x.Buffered());
        if (n < count && !x.ended) {
            // The transfer broke (it stays broken), or the helper stopped.
            const DWORD error = x.readError;
            ReleaseSRWLockExclusive(&x.lock);
            if (error == 0) return 0;
            Throw(error);
        }
        if (n > 0) std::memcpy(out, x.data.get() + x.taken, n);
        x.taken += n;
        // Room again for the helper, if it waits for some.
        if (x.Buffered() < x.Window()) x.WakeHelper();
        ReleaseSRWLockExclusive(&x.lock);
        return static_cast<UINT>(n);
    }

    void CheckLimitsOrGiveUp() {
        try {
            CheckLimits();
        } catch (const CInternetException&) {
            broken = true;
            Release();
            throw;
        }
    }
};

const HttpAnswer* HttpAnswerOf(const CHttpFile::Impl* impl) { return impl; }

CHttpFile::~CHttpFile() { delete m_impl; }

UINT CHttpFile::Read(void* buffer, UINT count) {
    if (m_impl == nullptr || count == 0) return 0;
    Impl& t = *m_impl;
    if (t.broken) throw CInternetException(ERROR_INTERNET_OPERATION_CANCELLED, HttpFailure::kAborted);
    if (t.exchange == nullptr) return 0;
    return t.Read(static_cast<unsigned char*>(buffer), count);
}

void CHttpFile::Close() {
    if (m_impl != nullptr) m_impl->Release();
}

std::string CHttpFile::GetHeaderBytes(const char* name) const {
    if (m_impl == nullptr || name == nullptr) return std::string();
    return FindHeader(m_impl->Headers(), name);
}

CInternetSession::CInternetSession(const wchar_t* agent, unsigned long, unsigned long accessType,
                                   const wchar_t* proxyName, const wchar_t* proxyBypass, unsigned long flags)
    : m_impl(new Impl) {
    // A session is made to be used at once (the dialog makes one per tile):
    // its first request's helper wakes while the session is being opened.
    m_impl->reserved = Pool().Take();
    if (m_impl->reserved != nullptr) m_impl->reserved->Prime();
    HINTERNET session;
    DWORD error;
    {
        Lock hold(g_handles);
        const std::string agentBytes = CString(agent).ToUtf8();
        const std::string proxyBytes = proxyName != nullptr ? CString(proxyName).ToUtf8() : std::string();
        const std::string bypassBytes = proxyBypass != nullptr ? CString(proxyBypass).ToUtf8() : std::string();
        session = InternetOpenA(agentBytes.c_str(), accessType, proxyName != nullptr ? proxyBytes.c_str() : nullptr,
                                proxyBypass != nullptr ? bypassBytes.c_str() : nullptr, flags);
        error = GetLastError();
    }
    if (session == nullptr) {
        m_impl->Unreserve();
        delete m_impl;
        m_impl = nullptr;
        Throw(error);
    }
    m_impl->session = std::make_shared<Handle>(session, nullptr);
    SetTimeouts(session, HttpCurrentLimits());
}

CInternetSession::~CInternetSession() {
    Close();
    delete m_impl;
}

std::unique_ptr<CHttpFile> CInternetSession::OpenURL(const CString& url, unsigned long context, unsigned long flags,
                                                    const std::string& headers) {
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
    std::wstring firstOrigin;
    for (int redirects = 0;; ++redirects) {
        impl->Reserve();
        const CrackedUrl parts = CrackUrl(target);
        impl->exchange = std::make_shared<Exchange>();
        Exchange& x = *impl->exchange;
        if (parts.scheme != INTERNET_SCHEME_HTTP && parts.scheme != INTERNET_SCHEME_HTTPS) {
            // Another scheme: WinInet on its own, no redirects of ours.
            if (redirects > 0)
                throw CInternetException(ERROR_INTERNET_UNRECOGNIZED_SCHEME, HttpFailure::kBadRedirect);
            x.parent = m_impl->session;
            x.url = target;
            x.urlFlags = flags;
            x.urlContext = context;
            x.requestHeaders = headers;
            impl->Answer();
            return file;
        }
        // The caller's headers go to the origin they were given for (and
        // back to it), not to another one, unless the session trusts them.
        const std::wstring origin = parts.Origin();
        if (redirects == 0) firstOrigin = origin;
        m_impl->ConnectTo(parts, parts.ConnectionKey(), context);
        x.parent = m_impl->connection;
        if (m_impl->locationTrusted || origin == firstOrigin) x.requestHeaders = headers;
        x.request = OpenRequest(m_impl->connection->get(), parts, flags, context);
        SetTimeouts(x.request, limits);
        impl->Answer();

        if (!IsRedirect(impl->status)) return file;
        // A Location past ASCII is read as the wide call would have read it.
        const std::string locationBytes = FindHeader(impl->Headers(), "Location");
        if (locationBytes.empty()) return file;
        if (redirects >= limits.maxRedirects)
            throw CInternetException(ERROR_HTTP_REDIRECT_FAILED, HttpFailure::kTooManyRedirects);
        target = CombinedUrl(target, CString::FromAnsi(locationBytes.data(), locationBytes.size()));
        impl->Release();
        impl->session = m_impl;
        m_impl->current = impl;
    }
}

void CInternetSession::Close() {
    if (m_impl == nullptr) return;
    if (m_impl->current != nullptr) m_impl->current->Release();
    m_impl->Unreserve();
    m_impl->CloseConnection();
    m_impl->session.reset();
}
