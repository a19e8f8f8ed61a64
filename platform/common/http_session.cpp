// The session and file calls that read or set only what both platforms hold
// alike.
#include "platform/common/http_session.h"

bool HttpSessionControl::Stopped() const {
    if (aborted.load()) return true;
    const std::atomic<int>* flag = stopFlag.load();
    return flag != nullptr && flag->load() != 0;
}

void CInternetSession::Abort() {
    if (HttpSessionControl* control = HttpControlOf(m_impl)) control->aborted = true;
}

void CInternetSession::SetStopFlag(const std::atomic<int>* flag) {
    if (HttpSessionControl* control = HttpControlOf(m_impl)) control->stopFlag = flag;
}

void CInternetSession::SetLocationTrusted(bool trusted) {
    if (HttpSessionControl* control = HttpControlOf(m_impl)) control->locationTrusted = trusted;
}

// The header text goes on the wire as its UTF-8 on both platforms.
std::unique_ptr<CHttpFile> CInternetSession::OpenURL(const CString& url, unsigned long context, unsigned long flags,
                                                    const CString& headers) {
    return OpenURL(url, context, flags, headers.ToUtf8());
}

int CHttpFile::GetStatusCode() const {
    const HttpAnswer* answer = HttpAnswerOf(m_impl);
    return answer != nullptr ? answer->status : 0;
}

int64_t CHttpFile::GetContentLength() const {
    const HttpAnswer* answer = HttpAnswerOf(m_impl);
    return answer != nullptr ? answer->contentLength : -1;
}

CString CHttpFile::GetHeader(const char* name) const { return CString::FromUtf8(GetHeaderBytes(name)); }
