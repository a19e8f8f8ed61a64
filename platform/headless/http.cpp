// HTTP GET through libcurl's multi interface, pulled block by block.
//
// OpenURL drives the transfer until the headers of the final response (after
// redirects) are in; Read then drives it on until body bytes are at hand. The
// write callback pauses the transfer once kPendingLimit bytes wait unread, so
// memory stays bounded whatever the size of the body.
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/http.h"

namespace {

// libcurl waits forever by default; a dead or stalled server must not hang a
// download. A transfer fails when connecting takes longer than
// kConnectTimeoutSeconds, or when fewer than one byte arrives per second for
// kStallTimeoutSeconds (waiting for the response included; libcurl averages
// the rate over its last five seconds, so a stall after some data is noticed
// up to five seconds later). Tests shorten both
// with the environment variable VEXLOR_HTTP_TIMEOUT_SECONDS (read when a
// request is opened).
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallTimeoutSeconds = 60;
constexpr long kMaxRedirects = 10;
// Unread body bytes after which the transfer pauses until Read takes them.
constexpr size_t kPendingLimit = 64 * 1024;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long TimeoutOverride() {
    const char* text = std::getenv("VEXLOR_HTTP_TIMEOUT_SECONDS");
    if (text == nullptr) return 0;
    const long seconds = std::strtol(text, nullptr, 10);
    return seconds > 0 ? seconds : 0;
}

bool StartsWithNoCase(const char* data, size_t size, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (size < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

struct CInternetSession::Impl {
    std::string agent;
};

struct CHttpFile::Impl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;

    // Body bytes received and not yet read; pendingStart is the read position.
    std::string pending;
    size_t pendingStart = 0;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    // The header block being received: its status, and whether it redirects.
    int blockStatus = 0;
    bool blockHasLocation = false;
    int64_t blockContentLength = -1;
    long redirectsFollowed = 0;
    // Set once the final response's headers are complete.
    bool headersDone = false;
    int status = 0;
    int64_t contentLength = -1;

    ~Impl() { Release(); }

    void Release() {
        if (easy != nullptr) {
            if (multi != nullptr) curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
            multi = nullptr;
        }
        if (headers != nullptr) {
            curl_slist_free_all(headers);
            headers = nullptr;
        }
    }

    size_t Available() const { return pending.size() - pendingStart; }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        Impl* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        if (StartsWithNoCase(data, n, "http/")) {
            // A status line starts a new header block.
            const char* space = static_cast<const char*>(std::memchr(data, ' ', n));
            self->blockStatus = space != nullptr ? std::atoi(space + 1) : 0;
            self->blockHasLocation = false;
            self->blockContentLength = -1;
        } else if (StartsWithNoCase(data, n, "location:")) {
            self->blockHasLocation = true;
        } else if (StartsWithNoCase(data, n, "content-length:")) {
            const std::string value(data + 15, n - 15);
            char* end = nullptr;
            const long long length = std::strtoll(value.c_str(), &end, 10);
            if (end != value.c_str() && length >= 0) self->blockContentLength = length;
        } else if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
            // End of a block. Interim answers (1xx) and redirects that libcurl
            // follows are not the final response.
            const int code = self->blockStatus;
            if (code >= 100 && code < 200) return n;
            if (code >= 300 && code < 400 && self->blockHasLocation && self->redirectsFollowed < kMaxRedirects) {
                ++self->redirectsFollowed;
                return n;
            }
            self->headersDone = true;
            self->status = code;
            self->contentLength = self->blockContentLength;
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

    // Runs the transfer one step: waits for the socket (at most a second),
    // lets libcurl work, and notes the end of the transfer.
    void Step() {
        const bool hadHeaders = headersDone;
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        // Wait only when that step brought nothing new (a paused transfer has
        // no socket to wait for).
        const bool news = Available() > 0 || paused || headersDone != hadHeaders;
        if (mc == CURLM_OK && running > 0 && !news) {
            mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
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

    [[noreturn]] void Fail() { throw CInternetException(static_cast<unsigned long>(result)); }
};

CHttpFile::~CHttpFile() { delete m_impl; }

UINT CHttpFile::Read(void* buffer, UINT count) {
    if (m_impl == nullptr || m_impl->easy == nullptr || count == 0) return 0;
    Impl& t = *m_impl;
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

CInternetSession::CInternetSession(const wchar_t* agent, unsigned long, unsigned long, const wchar_t*, const wchar_t*,
                                   unsigned long)
    : m_impl(new Impl) {
    GlobalInit();
    m_impl->agent = CString(agent).ToUtf8();
}

CInternetSession::~CInternetSession() { delete m_impl; }

std::unique_ptr<CHttpFile> CInternetSession::OpenURL(const CString& url, unsigned long, unsigned long) {
    // Every request goes to the server (there is no cache here to bypass), and
    // the headers ask proxies on the way not to answer from theirs either.
    auto impl = std::make_unique<CHttpFile::Impl>();
    CHttpFile::Impl& t = *impl;
    t.multi = curl_multi_init();
    t.easy = curl_easy_init();
    if (t.multi == nullptr || t.easy == nullptr) throw CInternetException(CURLE_OUT_OF_MEMORY);
    t.headers = curl_slist_append(t.headers, "Cache-Control: no-cache");
    t.headers = curl_slist_append(t.headers, "Pragma: no-cache");
    const long override = TimeoutOverride();
    const std::string target = url.ToUtf8();
    curl_easy_setopt(t.easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(t.easy, CURLOPT_USERAGENT, m_impl->agent.c_str());
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT, override > 0 ? override : kConnectTimeoutSeconds);
    curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_TIME, override > 0 ? override : kStallTimeoutSeconds);
    curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &CHttpFile::Impl::OnHeader);
    curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &CHttpFile::Impl::OnBody);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
    if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) throw CInternetException(CURLE_FAILED_INIT);

    while (!t.headersDone) {
        if (t.done) {
            // Ended before a final response: unknown host, refused, reset,
            // time-out, too many redirects.
            if (t.result != CURLE_OK) t.Fail();
            // Not expected from HTTP: an end without a final header block.
            t.headersDone = true;
        } else {
            t.Step();
        }
    }
    return std::unique_ptr<CHttpFile>(new CHttpFile(impl.release()));
}

void CInternetSession::Close() {}
