// The parts of the file classes that are the same on every platform: text
// lines over CFile's reads, and the open-for-read probe.
#include "platform/file.h"

BOOL CStdioFile::Open(const CString& path, unsigned flags) {
    m_pending.clear();
    m_eof = false;
    return CFile::Open(path, flags);
}

BOOL CStdioFile::ReadLineBytes(std::string& line) {
    line.clear();
    if (!IsOpen()) throw CFileException();
    bool any = false;
    for (;;) {
        const size_t nl = m_pending.find('\n');
        if (nl != std::string::npos) {
            line.append(m_pending, 0, nl);
            m_pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return TRUE;
        }
        line += m_pending;
        any = any || !m_pending.empty();
        m_pending.clear();
        if (m_eof) return any ? TRUE : FALSE;
        char buf[4096];
        const UINT n = Read(buf, sizeof buf);
        if (n == 0) m_eof = true;
        m_pending.assign(buf, n);
    }
}

void CStdioFile::WriteBytes(const std::string& bytes) { Write(bytes.data(), static_cast<UINT>(bytes.size())); }

