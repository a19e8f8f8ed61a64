// HTTP GET through libcurl's multi interface, pulled block by block.
//
// A session owns one multi handle, and with it libcurl's connection cache:
// each request is a fresh easy handle in that multi, so a connection left
// open by one request of the session carries the next. OpenURL drives the
// transfer until the headers of the final response (after redirects) are in;
// Read then drives it on until body bytes are at hand. The write callback
// pauses the transfer once kPendingLimit bytes wait unread, so memory stays
// bounded whatever the size of the body. Every wait on the sockets lasts at
// most kHttpAbortPollMilliseconds, after which the abort, the stop flag and
// the deadline are looked at again.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace {

using Clock = std::chrono::steady_clock;

// Unread body bytes after which the transfer pauses until Read takes them.
constexpr size_t kPendingLimit = 64 * 1024;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int PositiveFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    const long seconds = std::strtol(text, nullptr, 10);
    return seconds > 0 && seconds < 1000000 ? static_cast<int>(seconds) : fallback;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// prefix is in lower case.
bool StartsWithNoCase(const char* data, size_t size, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (size < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(data[i]) != prefix[i]) return false;
    return true;
}

bool SameNoCase(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string Trimmed(const char* data, size_t size) {
    size_t begin = 0;
    while (begin < size && (data[begin] == ' ' || data[begin] == '\t')) ++begin;
    size_t end = size;
    while (end > begin && (data[end - 1] == ' ' || data[end - 1] == '\t' || data[end - 1] == '\r' || data[end - 1] == '\n'))
        --end;
    return std::string(data + begin, end - begin);
}

HttpFailure FailureOf(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpFailure::kTimedOut;
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpFailure::kTooManyRedirects;
    default:
        return HttpFailure::kConnection;
    }
}

}  // namespace

HttpLimits HttpCurrentLimits() {
    HttpLimits limits;
    limits.connectSeconds = PositiveFromEnvironment("VEXLOR_HTTP_TIMEOUT_SECONDS", kHttpConnectTimeoutSeconds);
    limits.stallSeconds = PositiveFromEnvironment("VEXLOR_HTTP_TIMEOUT_SECONDS", kHttpStallTimeoutSeconds);
    limits.deadlineSeconds = PositiveFromEnvironment("VEXLOR_HTTP_DEADLINE_SECONDS", kHttpDeadlineSeconds);
    return limits;
}

struct CInternetSession::Impl {
    std::string agent;
    CURLM* multi = nullptr;
    std::atomic<bool> aborted{false};
    std::atomic<const std::atomic<int>*> stopFlag{nullptr};
    // The file whose transfer is in the multi handle, if any.
    CHttpFile::Impl* current = nullptr;

    bool Stopped() const {
        if (aborted.load()) return true;
        const std::atomic<int>* flag = stopFlag.load();
        return flag != nullptr && flag->load() != 0;
    }
};

struct CHttpFile::Impl {
    CInternetSession::Impl* session = nullptr;
    CURL* easy = nullptr;
    curl_slist* requestHeaders = nullptr;
    Clock::time_point deadline;
    long maxRedirects = kHttpMaxRedirects;

    // Body bytes received and not yet read; pendingStart is the read position.
    std::string pending;
    size_t pendingStart = 0;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    // The header block being received: its status, whether it redirects, its
    // headers.
    int blockStatus = 0;
    bool blockHasLocation = false;
    std::vector<std::pair<std::string, std::string>> blockHeaders;
    long redirectsFollowed = 0;
    // Set once the final response's headers are complete.
    bool headersDone = false;
    int status = 0;
    int64_t contentLength = -1;
    std::vector<std::pair<std::string, std::string>> headers;

    ~Impl() { Release(); }

    // Takes the transfer out of the session's multi handle. A transfer that
    // did not complete takes its connection with it; a complete one leaves
    // the connection in the session's cache for the next request.
    void Release() {
        if (easy != nullptr) {
            if (session != nullptr && session->multi != nullptr) curl_multi_remove_handle(session->multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (requestHeaders != nullptr) {
            curl_slist_free_all(requestHeaders);
            requestHeaders = nullptr;
        }
        if (session != nullptr && session->current == this) session->current = nullptr;
        session = nullptr;
    }

    size_t Available() const { return pending.size() - pendingStart; }

    static bool IsRedirect(int code) { return code >= 300 && code < 400 && code != 304; }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        Impl* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        if (StartsWithNoCase(data, n, "http/")) {
            // A status line starts a new header block.
            const char* space = static_cast<const char*>(std::memchr(data, ' ', n));
            self->blockStatus = space != nullptr ? std::atoi(space + 1) : 0;
            self->blockHasLocation = false;
            self->blockHeaders.clear();
        } else if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
            // End of a block. Interim answers (1xx) and redirects that libcurl
            // follows are not the final response; a redirect past the limit
            // is none either: libcurl ends the transfer with an error.
            const int code = self->blockStatus;
            if (code >= 100 && code < 200) return n;
            if (IsRedirect(code) && self->blockHasLocation) {
                ++self->redirectsFollowed;
                return n;
            }
            self->headersDone = true;
            self->status = code;
            self->headers = std::move(self->blockHeaders);
            self->blockHeaders.clear();
            for (const auto& header : self->headers) {
                if (!SameNoCase(header.first, "content-length")) continue;
                char* end = nullptr;
                const long long length = std::strtoll(header.second.c_str(), &end, 10);
                if (end != header.second.c_str() && length >= 0) self->contentLength = length;
            }
        } else if (const char* colon = static_cast<const char*>(std::memchr(data, ':', n))) {
            std::string name = Trimmed(data, static_cast<size_t>(colon - data));
            if (SameNoCase(name, "location")) self->blockHasLocation = true;
            self->blockHeaders.emplace_back(std::move(name), Trimmed(colon + 1, n - static_cast<size_t>(colon + 1 - data)));
        }
        return n;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        Impl* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        // The bodies of redirects and interim answers are not the response's.
        if (!self->headersDone) return n;
        if (self->Available() >= kPendingLimit) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (self->pendingStart > 0 && self->pendingStart == self->pending.size()) {
            self->pending.clear();
            self->pendingStart = 0;
        }
        self->pending.append(data, n);
        return n;
    }

    // Throws when the session is stopped or the deadline has passed.
    void CheckLimits() const {
        if (session == nullptr || session->Stopped()) throw CInternetException(CURLE_ABORTED_BY_CALLBACK, HttpFailure::kAborted);
        if (Clock::now() >= deadline) throw CInternetException(CURLE_OPERATION_TIMEDOUT, HttpFailure::kTimedOut);
    }

    // Runs the transfer one step: waits for the socket (at most one poll
    // interval), lets libcurl work, and notes the end of the transfer.
    void Step() {
        CheckLimits();
        CURLM* multi = session->multi;
        const bool hadHeaders = headersDone;
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        // Wait only when that step brought nothing new (a paused transfer has
        // no socket to wait for).
        const bool news = Available() > 0 || paused || headersDone != hadHeaders;
        if (mc == CURLM_OK && running > 0 && !news) {
            mc = curl_multi_poll(multi, nullptr, 0, kHttpAbortPollMilliseconds, nullptr);
            if (mc == CURLM_OK) mc = curl_multi_perform(multi, &running);
        }
        if (mc != CURLM_OK) {
            done = true;
            result = CURLE_RECV_ERROR;
            return;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                done = true;
                result = msg->data.result;
            }
        }
    }

    [[noreturn]] void Fail() const {
        // Only http and https are followed: a redirect elsewhere ends the
        // transfer as an unsupported protocol.
        const HttpFailure kind = result == CURLE_UNSUPPORTED_PROTOCOL && redirectsFollowed > 0 ? HttpFailure::kBadRedirect
                                                                                               : FailureOf(result);
        throw CInternetException(static_cast<unsigned long>(result), kind);
    }
};

CHttpFile::~CHttpFile() { delete m_impl; }

UINT CHttpFile::Read(void* buffer, UINT count) {
    if (m_impl == nullptr || m_impl->easy == nullptr || count == 0) return 0;
    Impl& t = *m_impl;
    t.CheckLimits();
    while (t.Available() == 0) {
        if (t.done) {
            if (t.result != CURLE_OK) t.Fail();
            return 0;
        }
        if (t.paused) {
            t.paused = false;
            curl_easy_pause(t.easy, CURLPAUSE_CONT);
            continue;
        }
        t.Step();
    }
    const size_t n = t.Available() < count ? t.Available() : count;
    std::memcpy(buffer, t.pending.data() + t.pendingStart, n);
    t.pendingStart += n;
    if (t.pendingStart == t.pending.size()) {
        t.pending.clear();
        t.pendingStart = 0;
    }
    return static_cast<UINT>(n);
}

void CHttpFile::Close() {
    if (m_impl != nullptr) m_impl->Release();
}

int CHttpFile::GetStatusCode() const { return m_impl != nullptr ? m_impl->status : 0; }

int64_t CHttpFile::GetContentLength() const { return m_impl != nullptr ? m_impl->contentLength : -1; }

CString CHttpFile::GetHeader(const char* name) const {
    if (m_impl == nullptr || name == nullptr) return CString();
    for (const auto& header : m_impl->headers)
        if (SameNoCase(header.first, name)) return CString::FromUtf8(header.second);
    return CString();
}

CInternetSession::CInternetSession(const wchar_t* agent, unsigned long, unsigned long, const wchar_t*, const wchar_t*,
                                   unsigned long)
    : m_impl(new Impl) {
    GlobalInit();
    m_impl->agent = CString(agent).ToUtf8();
    m_impl->multi = curl_multi_init();
    if (m_impl->multi == nullptr) {
        delete m_impl;
        m_impl = nullptr;
        throw CInternetException(CURLE_OUT_OF_MEMORY);
    }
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

std::unique_ptr<CHttpFile> CInternetSession::OpenURL(const CString& url, unsigned long, unsigned long,
                                                    const CString& headers) {
    if (m_impl == nullptr || m_impl->multi == nullptr) throw CInternetException(CURLE_FAILED_INIT);
    if (m_impl->Stopped()) throw CInternetException(CURLE_ABORTED_BY_CALLBACK, HttpFailure::kAborted);
    if (m_impl->current != nullptr) m_impl->current->Release();

    // Every request goes to the server (there is no cache here to bypass), and
    // the headers ask proxies on the way not to answer from theirs either.
    const HttpLimits limits = HttpCurrentLimits();
    auto impl = std::make_unique<CHttpFile::Impl>();
    CHttpFile::Impl& t = *impl;
    t.session = m_impl;
    t.deadline = Clock::now() + std::chrono::seconds(limits.deadlineSeconds);
    t.maxRedirects = limits.maxRedirects;
    t.easy = curl_easy_init();
    if (t.easy == nullptr) throw CInternetException(CURLE_OUT_OF_MEMORY);
    t.requestHeaders = curl_slist_append(t.requestHeaders, "Cache-Control: no-cache");
    t.requestHeaders = curl_slist_append(t.requestHeaders, "Pragma: no-cache");
    // The caller's own, one per line; a header of the caller's replaces one
    // of libcurl's of the same name (User-Agent, say).
    const std::string extra = headers.ToUtf8();
    for (size_t start = 0; start < extra.size();) {
        size_t end = extra.find("\r\n", start);
        if (end == std::string::npos) end = extra.size();
        if (end > start) t.requestHeaders = curl_slist_append(t.requestHeaders, extra.substr(start, end - start).c_str());
        start = end + 2;
    }
    const std::string target = url.ToUtf8();
    curl_easy_setopt(t.easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(t.easy, CURLOPT_USERAGENT, m_impl->agent.c_str());
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.requestHeaders);
    curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.easy, CURLOPT_MAXREDIRS, t.maxRedirects);
    curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectSeconds));
    // At least one byte a second, measured over the stall time.
    curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallSeconds));
    curl_easy_setopt(t.easy, CURLOPT_TIMEOUT, static_cast<long>(limits.deadlineSeconds));
    curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &CHttpFile::Impl::OnHeader);
    curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &CHttpFile::Impl::OnBody);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
    if (curl_multi_add_handle(m_impl->multi, t.easy) != CURLM_OK) {
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        throw CInternetException(CURLE_FAILED_INIT);
    }
    m_impl->current = &t;

    while (!t.headersDone) {
        if (t.done) {
            // Ended before a final response: unknown host, refused, reset,
            // time-out, too many redirects.
            if (t.result != CURLE_OK) t.Fail();
            // Not expected from HTTP: an end without a final header block
            // (a redirect libcurl does not follow); judged by its status.
            t.headersDone = true;
            t.status = t.blockStatus;
        } else {
            t.Step();
        }
    }
    return std::unique_ptr<CHttpFile>(new CHttpFile(impl.release()));
}

void CInternetSession::Close() {
    if (m_impl == nullptr) return;
    if (m_impl->current != nullptr) m_impl->current->Release();
    if (m_impl->multi != nullptr) {
        curl_multi_cleanup(m_impl->multi);
        m_impl->multi = nullptr;
    }
}
