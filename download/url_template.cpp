#include "download/url_template.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "download/tile_paths.h"
#include "geo/area.h"
#include "geo/tile_math.h"
#include "geo/tile_text.h"

namespace {

bool StartsWithNoCase(const CString& text, const wchar_t* prefix) {
    const int n = static_cast<int>(std::wstring(prefix).size());
    return text.GetLength() >= n && text.Left(n).CompareNoCase(prefix) == 0;
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsHexDigit(wchar_t c) { return IsDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }
bool IsAlnum(wchar_t c) { return IsDigit(c) || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsOneOf(wchar_t c, const wchar_t* set) { return c != 0 && std::wcschr(set, c) != nullptr; }

// The character at s[i] as a message names it: "a space", "a control
// character 0x0D", "'|'", "'é' (U+00E9)". *length is how many code units it
// takes (a surrogate pair where wchar_t has 16 bits).
std::string Describe(const std::wstring& s, size_t i, size_t* length = nullptr) {
    if (length) *length = 1;
    const wchar_t c = s[i];
    char code[32];
    if (c == L' ') return "a space";
    if (c < 0x20 || c == 0x7F) {
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(c));
        return std::string("a control character ") + code;
    }
    if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
    unsigned long point = static_cast<unsigned long>(c);
    size_t n = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<unsigned long>(s[i + 1]) - 0xDC00);
        n = 2;
    }
    if (length) *length = n;
    std::snprintf(code, sizeof code, " (U+%04lX)", point);
    return "'" + CString(s.substr(i, n)).ToUtf8() + "'" + code;
}

// The characters a URL may hold as they are (RFC 3986): the unreserved ones,
// the delimiters other than '#', and '%' as the start of an escape; '{' and
// '}' are the template's placeholders, whose pairing the template reading
// checks. '[' and ']' belong to an IPv6 host only. Anything else, a space or
// a control character above all, would be sent as it stands or cut the
// request line, so it is refused, named, before anything is sent.
bool CheckUrlCharacters(const std::wstring& s, size_t hostStart, size_t hostEnd, std::string* error) {
    for (size_t i = 0; i < s.size(); ++i) {
        const wchar_t c = s[i];
        if (c == L'%') {
            if (i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) continue;
            *error = "the server URL holds a '%' not followed by two hex digits (write '%' itself as %25)";
            return false;
        }
        const bool bracket = c == L'[' || c == L']';
        if (IsAlnum(c) || IsOneOf(c, L"-._~:/?@!$&'()*+,;={}") || (bracket && i >= hostStart && i < hostEnd)) continue;
        *error = "the server URL holds " + Describe(s, i) + ", which a URL cannot hold as it is (percent-encode it)";
        return false;
    }
    return true;
}

// An IPv6 address as written between brackets: up to eight groups of one to
// four hex digits between colons, "::" once for a run of zero groups, and
// optionally a dotted IPv4 address in the place of the last two groups. No
// zone index: a link-local address names no server of a download.
bool IsIpv6Address(const std::wstring& text) {
    const size_t gap = text.find(L"::");
    if (gap != std::wstring::npos && text.find(L"::", gap + 1) != std::wstring::npos) return false;
    int groups = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        if (gap != std::wstring::npos && pos == gap) {
            pos += 2;
            continue;
        }
        size_t end = text.find(L':', pos);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring group = text.substr(pos, end - pos);
        if (group.empty()) return false;
        if (end == text.size() && group.find(L'.') != std::wstring::npos) {
            // The dotted IPv4 tail: four numbers 0 to 255.
            int parts = 0;
            size_t at = 0;
            while (at <= group.size()) {
                size_t dot = group.find(L'.', at);
                if (dot == std::wstring::npos) dot = group.size();
                const std::wstring part = group.substr(at, dot - at);
                if (part.empty() || part.size() > 3) return false;
                for (wchar_t c : part)
                    if (!IsDigit(c)) return false;
                if (std::wcstol(part.c_str(), nullptr, 10) > 255) return false;
                ++parts;
                at = dot + 1;
            }
            if (parts != 4) return false;
            groups += 2;
        } else {
            if (group.size() > 4) return false;
            for (wchar_t c : group)
                if (!IsHexDigit(c)) return false;
            ++groups;
        }
        pos = end;
        if (pos < text.size() && !(gap != std::wstring::npos && pos == gap)) {
            ++pos;  // the single ':' after a group
            if (pos == text.size()) return false;  // a trailing ':'
        }
    }
    return gap != std::wstring::npos ? groups < 8 : groups == 8;
}

// A bracketed IPv6 address at the start of authority, "[::1]" or "[::1]:8080":
// *port what follows its ':' (hasPort).
bool CheckBracketedHost(const std::wstring& authority, bool* hasPort, std::wstring* port, std::string* error) {
    const size_t close = authority.find(L']');
    if (close == std::wstring::npos) {
        *error = "the server URL's IPv6 address has no closing ']'";
        return false;
    }
    if (!IsIpv6Address(authority.substr(1, close - 1))) {
        *error = "the server URL's host '" + CString(authority.substr(0, close + 1)).ToUtf8() + "' is no IPv6 address";
        return false;
    }
    if (close + 1 == authority.size()) return true;
    if (authority[close + 1] != L':') {
        *error = "the server URL has " + Describe(authority, close + 1) +
                 " after ']', where only a ':' and a port may follow";
        return false;
    }
    *hasPort = true;
    *port = authority.substr(close + 2);
    return true;
}

// A host name (placeholders allowed) with an optional ":port".
bool CheckNamedHost(const std::wstring& authority, bool* hasPort, std::wstring* port, std::string* error) {
    const size_t colon = authority.find(L':');
    if (colon != std::wstring::npos && authority.find(L':', colon + 1) != std::wstring::npos) {
        *error = "the server URL's host '" + CString(authority).ToUtf8() +
                 "' has more than one ':': an IPv6 address goes in brackets, as in http://[::1]:8080/";
        return false;
    }
    const std::wstring host = authority.substr(0, colon);
    if (host.empty()) {
        *error = "the server URL names no host";
        return false;
    }
    for (size_t i = 0; i < host.size(); ++i) {
        if (IsAlnum(host[i]) || IsOneOf(host[i], L"-._{}")) continue;
        *error = "the server URL's host '" + CString(host).ToUtf8() + "' holds " + Describe(host, i) +
                 ", which a host name cannot hold";
        return false;
    }
    if (colon != std::wstring::npos) {
        *hasPort = true;
        *port = authority.substr(colon + 1);
    }
    return true;
}

// The port after a ':': 1 to 65535, in at most five digits.
bool CheckPort(const std::wstring& port, std::string* error) {
    if (port.empty()) {
        *error = "the server URL has an empty port after ':'";
        return false;
    }
    bool digits = port.size() <= 5;
    for (wchar_t c : port) digits = digits && IsDigit(c);
    const long value = digits ? std::wcstol(port.c_str(), nullptr, 10) : 0;
    if (value < 1 || value > 65535) {
        *error = "the server URL has port '" + CString(port).ToUtf8() + "': a port is a number from 1 to 65535";
        return false;
    }
    return true;
}

// The authority of the URL, "host" or "host:port", read whole: a host name
// (or placeholders, as in "{s}.tiles.example") or a bracketed IPv6 address,
// and a port of 1 to 65535.
bool CheckAuthority(const std::wstring& authority, std::string* error) {
    if (authority.find(L'@') != std::wstring::npos) {
        // The text before '@' is not repeated: it may be a password.
        *error =
            "the server URL holds a user name or password (before '@'): give none, as every message and log "
            "line that names the URL would show it";
        return false;
    }
    std::wstring port;
    bool hasPort = false;
    const bool bracketed = !authority.empty() && authority[0] == L'[';
    if (!(bracketed ? CheckBracketedHost : CheckNamedHost)(authority, &hasPort, &port, error)) return false;
    return !hasPort || CheckPort(port, error);
}

// The names for {s}: one letter each ("abc"), or names between commas
// ("t1,t2"), each of the characters a host and a path both take as they are.
bool ReadSubdomains(const std::wstring& list, std::vector<CString>* names, std::string* error) {
    if (list.find(L',') != std::wstring::npos) {
        size_t start = 0;
        for (;;) {
            const size_t comma = list.find(L',', start);
            const std::wstring name = list.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
            if (name.empty()) {
                *error = "--subdomains has an empty name";
                return false;
            }
            names->push_back(CString(name));
            if (comma == std::wstring::npos) break;
            start = comma + 1;
        }
    } else {
        for (wchar_t c : list) names->push_back(CString(std::wstring(1, c)));
    }
    for (size_t i = 0; i < list.size(); ++i) {
        if (IsAlnum(list[i]) || IsOneOf(list[i], L",-._~")) continue;
        *error = "--subdomains holds " + Describe(list, i) + ": a name is letters, digits, '-', '.', '_' or '~'";
        return false;
    }
    return true;
}

}  // namespace

bool TileUrlPattern::Parse(const CString& text, const CString& subdomains, std::string* error) {
    m_template = false;
    m_pieces.clear();
    m_query.Empty();
    m_subdomains.clear();
    if (!ReadSubdomains(subdomains.str(), &m_subdomains, error)) return false;
    size_t schemeLength = 0;
    if (StartsWithNoCase(text, L"http://")) {
        schemeLength = 7;
    } else if (StartsWithNoCase(text, L"https://")) {
        schemeLength = 8;
    } else {
        *error = "the server URL must begin with http:// or https://";
        return false;
    }
    // The URL in its parts, once: scheme, authority (host and port), path and
    // query. Nothing is ever pasted onto the end of a query.
    const std::wstring& s = text.str();
    if (s.find(L'#') != std::wstring::npos) {
        *error = "the server URL has a fragment ('#...'), which is never sent to a server: leave it out";
        return false;
    }
    const size_t hostEnd = std::min(s.find_first_of(L"/?", schemeLength), s.size());
    if (!CheckUrlCharacters(s, schemeLength, hostEnd, error)) return false;
    const std::wstring authority = s.substr(schemeLength, hostEnd - schemeLength);
    if (!CheckAuthority(authority, error)) return false;
    m_host = CString(authority);
    const size_t query = s.find(L'?', hostEnd);

    if (s.find(L'{') == std::wstring::npos && s.find(L'}') == std::wstring::npos) {
        if (!subdomains.IsEmpty()) {
            *error = "--subdomains needs a URL template with {s}";
            return false;
        }
        // The tile path joins the path; without a query this is the
        // dialog's own forming, character for character.
        m_base = WithTrailingSlash(CString(s.substr(0, query)));
        m_query = query == std::wstring::npos ? CString() : CString(s.substr(query));
        return true;
    }
    m_template = true;
    return ReadTemplate(s, !subdomains.IsEmpty(), error);
}

bool TileUrlPattern::ReadTemplate(const std::wstring& s, bool haveSubdomains, std::string* error) {
    // The piece each placeholder stands for.
    static const struct {
        const wchar_t* name;
        Piece::Kind kind;
    } kPlaceholders[] = {
        {L"z", Piece::kZoom},           {L"x", Piece::kX},
        {L"y", Piece::kY},              {L"-y", Piece::kFlippedY},
        {L"s", Piece::kSubdomain},      {L"q", Piece::kQuadkey},
        {L"quadkey", Piece::kQuadkey},  {L"bbox", Piece::kBboxMetres},
        {L"bbox4326", Piece::kBboxDegrees},
    };
    bool zoom = false, x = false, y = false, sub = false, named = false;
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
        bool known = false;
        for (const auto& p : kPlaceholders) {
            if (name != p.name) continue;
            m_pieces.push_back({p.kind, CString()});
            zoom = zoom || p.kind == Piece::kZoom;
            x = x || p.kind == Piece::kX;
            y = y || p.kind == Piece::kY || p.kind == Piece::kFlippedY;
            sub = sub || p.kind == Piece::kSubdomain;
            named = named || p.kind == Piece::kQuadkey || p.kind == Piece::kBboxMetres || p.kind == Piece::kBboxDegrees;
            known = true;
        }
        if (!known) {
            *error = "the URL template has an unknown placeholder {" + CString(name).ToUtf8() + "}";
            return false;
        }
        pos = close + 1;
    }
    // A quadkey or the bounds name the tile by themselves.
    if ((!zoom || !x || !y) && !named) {
        *error = "the URL template needs {z}, {x} and {y} (or {-y}), or names the tile by {q} or {bbox}";
        return false;
    }
    if (sub && !haveSubdomains) {
        *error = "the URL template has {s}: give the subdomains with --subdomains";
        return false;
    }
    if (!sub && haveSubdomains) {
        *error = "--subdomains needs a URL template with {s}";
        return false;
    }
    return true;
}

TileUrlPattern TileUrlPattern::Base(const CString& server) {
    TileUrlPattern pattern;
    pattern.m_base = server;
    // The host for messages: between "//" and the next '/'.
    const std::wstring& s = server.str();
    const size_t start = s.find(L"//");
    const size_t from = start == std::wstring::npos ? 0 : start + 2;
    const size_t end = s.find(L'/', from);
    pattern.m_host = CString(s.substr(from, end == std::wstring::npos ? std::wstring::npos : end - from));
    return pattern;
}

CString TileUrlPattern::Url(int zoom, int x, int y) const {
    if (!m_template) return TileUrl(m_base, zoom, x, y) + m_query;
    CString url;
    CString number;
    for (const Piece& piece : m_pieces) {
        switch (piece.kind) {
            case Piece::kText: url += piece.text; continue;
            case Piece::kZoom: number.Format(L"%d", zoom); break;
            case Piece::kX: number.Format(L"%d", x); break;
            case Piece::kY: number.Format(L"%d", y); break;
            case Piece::kFlippedY: number.Format(L"%d", GridSize(zoom) - 1 - y); break;
            case Piece::kQuadkey: number = CString::FromUtf8(TileQuadkey(zoom, x, y)); break;
            case Piece::kBboxMetres: number = CString::FromUtf8(TileBboxMetres(zoom, x, y)); break;
            case Piece::kBboxDegrees: number = CString::FromUtf8(TileBboxDegrees(zoom, x, y)); break;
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
