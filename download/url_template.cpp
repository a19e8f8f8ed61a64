#include "download/url_template.h"

#include "download/worker_plan.h"
#include "geo/Area.h"

namespace {

bool StartsWithNoCase(const CString& text, const wchar_t* prefix) {
    const int n = static_cast<int>(std::wstring(prefix).size());
    return text.GetLength() >= n && text.Left(n).CompareNoCase(prefix) == 0;
}

}  // namespace

bool TileUrlPattern::Parse(const CString& text, const CString& subdomains, std::string* error) {
    m_template = false;
    m_pieces.clear();
    m_subdomains.clear();
    const std::wstring& list = subdomains.str();
    if (list.find(L',') != std::wstring::npos) {
        size_t start = 0;
        for (;;) {
            const size_t comma = list.find(L',', start);
            const std::wstring name = list.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
            if (name.empty()) {
                *error = "--subdomains has an empty name";
                return false;
            }
            m_subdomains.push_back(CString(name));
            if (comma == std::wstring::npos) break;
            start = comma + 1;
        }
    } else {
        for (wchar_t c : list) m_subdomains.push_back(CString(std::wstring(1, c)));
    }
    int schemeLength = 0;
    if (StartsWithNoCase(text, L"http://")) {
        schemeLength = 7;
    } else if (StartsWithNoCase(text, L"https://")) {
        schemeLength = 8;
    } else {
        *error = "the server URL must begin with http:// or https://";
        return false;
    }
    const std::wstring& s = text.str();
    size_t hostEnd = s.find(L'/', static_cast<size_t>(schemeLength));
    if (hostEnd == std::wstring::npos) hostEnd = s.size();
    m_host = CString(s.substr(static_cast<size_t>(schemeLength), hostEnd - static_cast<size_t>(schemeLength)));
    if (m_host.IsEmpty()) {
        *error = "the server URL names no host";
        return false;
    }

    if (s.find(L'{') == std::wstring::npos && s.find(L'}') == std::wstring::npos) {
        if (!subdomains.IsEmpty()) {
            *error = "--subdomains needs a URL template with {s}";
            return false;
        }
        m_base = WithTrailingSlash(text);
        return true;
    }

    m_template = true;
    bool zoom = false, x = false, y = false, sub = false;
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t open = s.find(L'{', pos);
        const size_t stray = s.find(L'}', pos);
        if (stray < open) {
            *error = "the URL template has a '}' without its '{'";
            return false;
        }
        if (open == std::wstring::npos) {
            m_pieces.push_back({Piece::kText, CString(s.substr(pos))});
            break;
        }
        if (open > pos) m_pieces.push_back({Piece::kText, CString(s.substr(pos, open - pos))});
        const size_t close = s.find(L'}', open);
        if (close == std::wstring::npos) {
            *error = "the URL template has a '{' without its '}'";
            return false;
        }
        const std::wstring name = s.substr(open + 1, close - open - 1);
        if (name == L"z") {
            m_pieces.push_back({Piece::kZoom, CString()});
            zoom = true;
        } else if (name == L"x") {
            m_pieces.push_back({Piece::kX, CString()});
            x = true;
        } else if (name == L"y") {
            m_pieces.push_back({Piece::kY, CString()});
            y = true;
        } else if (name == L"-y") {
            m_pieces.push_back({Piece::kFlippedY, CString()});
            y = true;
        } else if (name == L"s") {
            m_pieces.push_back({Piece::kSubdomain, CString()});
            sub = true;
        } else {
            *error = "the URL template has an unknown placeholder {" + CString(name).ToUtf8() + "}";
            return false;
        }
        pos = close + 1;
    }
    if (!zoom || !x || !y) {
        *error = "the URL template needs {z}, {x} and {y} (or {-y})";
        return false;
    }
    if (sub && subdomains.IsEmpty()) {
        *error = "the URL template has {s}: give the subdomains with --subdomains";
        return false;
    }
    if (!sub && !subdomains.IsEmpty()) {
        *error = "--subdomains needs a URL template with {s}";
        return false;
    }
    return true;
}

CString TileUrlPattern::Url(int zoom, int x, int y) const {
    if (!m_template) return TileUrl(m_base, zoom, x, y);
    CString url;
    CString number;
    for (const Piece& piece : m_pieces) {
        switch (piece.kind) {
            case Piece::kText: url += piece.text; continue;
            case Piece::kZoom: number.Format(L"%d", zoom); break;
            case Piece::kX: number.Format(L"%d", x); break;
            case Piece::kY: number.Format(L"%d", y); break;
            case Piece::kFlippedY: number.Format(L"%d", GridSize(zoom) - 1 - y); break;
            case Piece::kSubdomain: {
                // Fixed per tile, so a tile always comes from the same host and
                // neighbouring tiles spread over all of them.
                const long long n = static_cast<long long>(m_subdomains.size());
                number = m_subdomains[static_cast<size_t>((static_cast<long long>(x) + y) % n)];
                break;
            }
        }
        url += number;
    }
    return url;
}
