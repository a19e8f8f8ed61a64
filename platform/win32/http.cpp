// Placeholder until the libcurl implementation lands: every request fails.
#include "platform/http.h"

struct CHttpFile::Impl {};
struct CInternetSession::Impl {};

CHttpFile::~CHttpFile() { delete m_impl; }
UINT CHttpFile::Read(void*, UINT) { throw CInternetException(1); }
void CHttpFile::Close() {}
int CHttpFile::GetStatusCode() const { return 0; }
int64_t CHttpFile::GetContentLength() const { return -1; }

CInternetSession::CInternetSession(const wchar_t*, unsigned long, unsigned long, const wchar_t*, const wchar_t*,
                                   unsigned long)
    : m_impl(new Impl) {}
CInternetSession::~CInternetSession() { delete m_impl; }
std::unique_ptr<CHttpFile> CInternetSession::OpenURL(const CString&, unsigned long, unsigned long) {
    throw CInternetException(1);
}
void CInternetSession::Close() {}
