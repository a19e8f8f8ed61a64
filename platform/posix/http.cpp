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
//
// Redirects are followed here, not by libcurl: libcurl would send the
// caller's headers (an API key, an Authorization) to whatever host a redirect
// names, and it has no way to keep custom headers with the first host. So a
// redirect's answer ends its transfer, and the next URL is a new easy handle
// in the same multi (a redirect to the same server reuses the connection).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/http_session.h"
#include "platform/http.h"

namespace {

using Clock = std::chrono::steady_clock;

// Unread body bytes after which the transfer pauses until Read takes them.
constexpr size_t kPendingLimit = 64 * 1024;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

// The redirects followed, as on Win32.
bool IsFollowedRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The body of a redirect is read, so that its connection serves the next
// request, when it announces at most this much; otherwise it is cut.
constexpr int64_t kRedirectBodyLimit = 64 * 1024;

std::string LowerText(std::string text) {
    for (char& c : text) c = Lower(c);
    return text;
}

// A parsed URL, through libcurl's URL API.
class Url {
public:
    Url() : m_handle(curl_url()) {}
    ~Url() { curl_url_cleanup(m_handle); }
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;

    // Sets the whole URL, or resolves a relative one against the one held,
    // as a browser does a Location (blanks and bytes past ASCII escaped).
    bool Set(const std::string& text) {
        return m_handle != nullptr &&
               curl_url_set(m_handle, CURLUPART_URL, text.c_str(),
                            CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK;
    }
    std::string Get(CURLUPart part, unsigned flags = 0) const {
        char* text = nullptr;
        if (m_handle == nullptr || curl_url_get(m_handle, part, &text, flags) != CURLUE_OK) return std::string();
        std::string result(text);
        curl_free(text);
        return result;
    }
    // Scheme, host and port (the scheme's default when none is given): what
    // must stay the same for the caller's headers to go along.
    std::string Origin() const {
        return LowerText(Get(CURLUPART_SCHEME)) + "://" + LowerText(Get(CURLUPART_HOST)) + ":" +
               Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    }

private:
    CURLU* m_handle;
};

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

struct CInternetSession::Impl : HttpSessionControl {
    std::string agent;
    CURLM* multi = nullptr;
    // The file whose transfer is in the multi handle, if any.
    CHttpFile::Impl* current = nullptr;
};

HttpSessionControl* HttpControlOf(CInternetSession::Impl* impl) { return impl; }

struct CHttpFile::Impl : HttpAnswer {
    CInternetSession::Impl* session = nullptr;
    CURL* easy = nullptr;
    curl_slist* requestHeaders = nullptr;
    // The caller's header lines, as libcurl takes them.
    std::vector<std::string> callerHeaders;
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
    // The Location of a redirect's answer, once its headers are in; its
    // announced length, or -1.
    std::string redirectTo;
    int64_t redirectLength = -1;
    // Set once the final response's headers are complete.
    bool headersDone = false;
    std::vector<std::pair<std::string, std::string>> headers;

    ~Impl() { Release(); }

    // Takes the transfer out of the session's multi handle. A transfer that
    // did not complete takes its connection with it; a complete one leaves
    // the connection in the session's cache for the next request.
    void Release() {
        EndTransfer();
        if (session != nullptr && session->current == this) session->current = nullptr;
        session = nullptr;
    }

    void EndTransfer() {
        if (easy != nullptr) {
            if (session != nullptr && session->multi != nullptr) curl_multi_remove_handle(session->multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (requestHeaders != nullptr) {
            curl_slist_free_all(requestHeaders);
            requestHeaders = nullptr;
        }
    }

    // Starts the GET of target in the session's multi handle, afresh: with
    // the caller's headers or without them.
    void Begin(const std::string& target, bool withCallerHeaders, const HttpLimits& limits) {
        EndTransfer();
        pending.clear();
        pendingStart = 0;
        paused = done = headersDone = false;
        result = CURLE_OK;
        blockStatus = status = 0;
        blockHasLocation = false;
        blockHeaders.clear();
        headers.clear();
        contentLength = redirectLength = -1;
        redirectTo.clear();

        easy = curl_easy_init();
        if (easy == nullptr) throw CInternetException(CURLE_OUT_OF_MEMORY);
        // Every request goes to the server (there is no cache here to
        // bypass), and these ask proxies on the way not to answer from theirs.
        requestHeaders = curl_slist_append(requestHeaders, "Cache-Control: no-cache");
        requestHeaders = curl_slist_append(requestHeaders, "Pragma: no-cache");
        if (withCallerHeaders)
            for (const std::string& line : callerHeaders) requestHeaders = curl_slist_append(requestHeaders, line.c_str());
        const long left = static_cast<long>(
            std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
        curl_easy_setopt(easy, CURLOPT_USERAGENT, session->agent.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectSeconds));
        // At least one byte a second, measured over the stall time.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallSeconds));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, left);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CHttpFile::Impl::OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CHttpFile::Impl::OnBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        if (curl_multi_add_handle(session->multi, easy) != CURLM_OK) {
            curl_easy_cleanup(easy);
            easy = nullptr;
            throw CInternetException(CURLE_FAILED_INIT);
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
            self->blockHeaders.clear();
        } else if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
            // End of a block. Interim answers (1xx) are not the final
            // response; nor is a redirect, which OpenURL follows.
            const int code = self->blockStatus;
            if (code >= 100 && code < 200) return n;
            if (IsFollowedRedirect(code) && self->blockHasLocation) {
                for (const auto& header : self->blockHeaders)
                    if (SameNoCase(header.first, "location") && self->redirectTo.empty()) self->redirectTo = header.second;
                self->redirectLength = LengthIn(self->blockHeaders);
                if (!self->redirectTo.empty()) return n;
            }
            self->headersDone = true;
            self->status = code;
            self->headers = std::move(self->blockHeaders);
            self->blockHeaders.clear();
            self->contentLength = LengthIn(self->headers);
        } else if (const char* colon = static_cast<const char*>(std::memchr(data, ':', n))) {
            std::string name = Trimmed(data, static_cast<size_t>(colon - data));
            if (SameNoCase(name, "location")) self->blockHasLocation = true;
            self->blockHeaders.emplace_back(std::move(name), Trimmed(colon + 1, n - static_cast<size_t>(colon + 1 - data)));
        }
        return n;
    }

    // The Content-Length among headers, or -1.
    static int64_t LengthIn(const std::vector<std::pair<std::string, std::string>>& list) {
        for (const auto& header : list) {
            if (!SameNoCase(header.first, "content-length")) continue;
            char* end = nullptr;
            const long long length = std::strtoll(header.second.c_str(), &end, 10);
            if (end != header.second.c_str() && length >= 0) return length;
        }
        return -1;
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

    [[noreturn]] void Fail() const { throw CInternetException(static_cast<unsigned long>(result), FailureOf(result)); }

    // The caller's header lines (CR LF between them), one per entry; a header
    // of the caller's replaces one of libcurl's of the same name (User-Agent,
    // say). libcurl takes "Name:" with no value as "send no such header":
    // "Name;" sends it empty.
    void TakeCallerHeaders(const std::string& extra) {
        for (size_t start = 0; start < extra.size();) {
            size_t end = extra.find("\r\n", start);
            if (end == std::string::npos) end = extra.size();
            if (end > start) {
                std::string line = extra.substr(start, end - start);
                const size_t colon = line.find(':');
                if (colon != std::string::npos && Trimmed(line.data() + colon + 1, line.size() - colon - 1).empty())
                    line = line.substr(0, colon) + ";";
                callerHeaders.push_back(std::move(line));
            }
            start = end + 2;
        }
    }

    // Drives the transfer Begin started until the final response's headers
    // are in or a redirect's answer names its Location; throws when it ends
    // before either.
    void AwaitAnswer() {
        while (!headersDone && redirectTo.empty()) {
            if (done) {
                // Ended before a final response: unknown host, refused, reset,
                // time-out.
                if (result != CURLE_OK) Fail();
                // Not expected from HTTP: an end without a final header block;
                // judged by its status.
                headersDone = true;
                status = blockStatus;
            } else {
                Step();
            }
        }
    }

    // After a redirect's answer: the URL to ask next, resolved in *where
    // against the one that answered. Throws when the redirect is not to be
    // followed.
    std::string RedirectTarget(Url* where) {
        // A short body is read to its end, so that the next request may go
        // over the same connection; whether it arrives whole changes nothing.
        if (redirectLength >= 0 && redirectLength <= kRedirectBodyLimit)
            while (!done) Step();
        if (redirectsFollowed >= maxRedirects)
            throw CInternetException(CURLE_TOO_MANY_REDIRECTS, HttpFailure::kTooManyRedirects);
        if (!where->Set(redirectTo)) throw CInternetException(CURLE_URL_MALFORMAT);
        // Only http and https are followed (never ftp:, file:, ...).
        const std::string scheme = LowerText(where->Get(CURLUPART_SCHEME));
        if (scheme != "http" && scheme != "https")
            throw CInternetException(CURLE_UNSUPPORTED_PROTOCOL, HttpFailure::kBadRedirect);
        ++redirectsFollowed;
        return where->Get(CURLUPART_URL);
    }
};

const HttpAnswer* HttpAnswerOf(const CHttpFile::Impl* impl) { return impl; }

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

std::string CHttpFile::GetHeaderBytes(const char* name) const {
    if (m_impl == nullptr || name == nullptr) return std::string();
    for (const auto& header : m_impl->headers)
        if (SameNoCase(header.first, name)) return header.second;
    return std::string();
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

std::unique_ptr<CHttpFile> CInternetSession::OpenURL(const CString& url, unsigned long, unsigned long,
                                                    const std::string& extra) {
    if (m_impl == nullptr || m_impl->multi == nullptr) throw CInternetException(CURLE_FAILED_INIT);
    if (m_impl->Stopped()) throw CInternetException(CURLE_ABORTED_BY_CALLBACK, HttpFailure::kAborted);
    if (m_impl->current != nullptr) m_impl->current->Release();

    const HttpLimits limits = HttpCurrentLimits();
    auto impl = std::make_unique<CHttpFile::Impl>();
    CHttpFile::Impl& t = *impl;
    t.session = m_impl;
    t.deadline = Clock::now() + std::chrono::seconds(limits.deadlineSeconds);
    t.maxRedirects = limits.maxRedirects;
    t.TakeCallerHeaders(extra);

    std::string target = url.ToUtf8();
    Url where;
    const std::string origin = where.Set(target) ? where.Origin() : std::string();
    bool withCallerHeaders = true;
    m_impl->current = &t;
    for (;;) {
        t.Begin(target, withCallerHeaders, limits);
        t.AwaitAnswer();
        if (t.headersDone) break;
        target = t.RedirectTarget(&where);
        // The caller's headers go to the server they were given for (and
        // back to it), not to another one, unless the session trusts them.
        withCallerHeaders = m_impl->locationTrusted || where.Origin() == origin;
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
