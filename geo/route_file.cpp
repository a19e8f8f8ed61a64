#include "geo/route_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "geo/geo_json.h"
#include "platform/file.h"
#include "platform/heap.h"

namespace {

std::string LineOf(std::string_view s, size_t at) {
    size_t line = 1;
    for (size_t i = 0; i < at && i < s.size(); ++i) line += s[i] == '\n';
    return "line " + std::to_string(line);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The local name of an element ("gpx:trkpt" is a trkpt).
std::string_view LocalName(std::string_view name) {
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The value of attribute `name` in the text of a start tag; false when it has none.
bool Attribute(std::string_view tag, std::string_view name, std::string* value) {
    size_t p = 0;
    while (p < tag.size()) {
        while (p < tag.size() && IsSpace(tag[p])) ++p;
        const size_t start = p;
        while (p < tag.size() && !IsSpace(tag[p]) && tag[p] != '=') ++p;
        const std::string_view key = tag.substr(start, p - start);
        if (p == start) ++p;  // a stray '=' or blank: no name before it
        while (p < tag.size() && IsSpace(tag[p])) ++p;
        // A word with no value (the element's name) stands alone.
        if (p >= tag.size() || tag[p] != '=' || key.empty()) continue;
        ++p;
        while (p < tag.size() && IsSpace(tag[p])) ++p;
        if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) return false;
        const char quote = tag[p++];
        const size_t close = tag.find(quote, p);
        if (close == std::string_view::npos) return false;
        if (key == name) {
            *value = std::string(tag.substr(p, close - p));
            return true;
        }
        p = close + 1;
    }
    return false;
}

// A whole attribute value as one finite decimal number (blanks around it allowed, as XML has them).
bool ReadDecimal(std::string text, double* value) {
    while (!text.empty() && IsSpace(text.back())) text.pop_back();
    size_t start = 0;
    while (start < text.size() && IsSpace(text[start])) ++start;
    text.erase(0, start);
    if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string::npos) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

std::string Number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// A section from open to close (a comment, CDATA) at p is passed over:
// p moves past it. False with why when it has no end; a p at anything
// else stays and skipped is false.
bool SkipSection(std::string_view s, size_t* p, std::string_view open, std::string_view close,
                 const char* what, bool* skipped, std::string* why) {
    *skipped = false;
    if (s.compare(*p, open.size(), open) != 0) return true;
    const size_t end = s.find(close, *p + open.size());
    if (end == std::string_view::npos) {
        *why = std::string(what) + " without its end (" + LineOf(s, *p) + ")";
        return false;
    }
    *p = end + close.size();
    *skipped = true;
    return true;
}

// The place of the '>' ending the tag that begins at p, past quoted
// attribute values; s.size() when there is none.
size_t TagEnd(std::string_view s, size_t p) {
    size_t q = p + 1;
    char quote = 0;
    for (; q < s.size(); ++q) {
        if (quote != 0) {
            if (s[q] == quote) quote = 0;
        } else if (s[q] == '"' || s[q] == '\'') {
            quote = s[q];
        } else if (s[q] == '>') {
            break;
        }
    }
    return q;
}

// The position of a trkpt or rtept whose start tag (past its '<') is body,
// at `at` in s: lat and lon both there, numbers, and on the globe.
bool ReadPoint(std::string_view s, size_t at, std::string_view body, std::string_view name, GeoPoint* point,
               std::string* why) {
    std::string lat, lon;
    if (!Attribute(body, "lat", &lat) || !Attribute(body, "lon", &lon)) {
        *why = "a " + std::string(name) + " without lat and lon (" + LineOf(s, at) + ")";
        return false;
    }
    if (!ReadDecimal(lat, &point->lat) || !ReadDecimal(lon, &point->lon)) {
        *why = "a " + std::string(name) + " whose lat or lon is no number (" + LineOf(s, at) + ")";
        return false;
    }
    if (!(point->lat >= -90 && point->lat <= 90) || !(point->lon >= -180 && point->lon <= 180)) {
        *why = "a " + std::string(name) + " at lat " + Number(point->lat) + ", lon " + Number(point->lon) +
               " lies outside -90 to 90, -180 to 180 (" + LineOf(s, at) + ")";
        return false;
    }
    return true;
}

// Segments with no point are no part of the route.
void DropEmptyLines(std::vector<GeoLine>* lines) {
    std::vector<GeoLine> kept;
    for (GeoLine& line : *lines)
        if (!line.empty()) kept.push_back(std::move(line));
    lines->swap(kept);
}

// GPX: only the tags are read; text between them, comments, CDATA and
// declarations are passed over.
bool ReadGpx(std::string_view s, std::vector<GeoLine>* lines, std::string* why) {
    bool inLine = false;
    size_t p = 0;
    while ((p = s.find('<', p)) != std::string_view::npos) {
        bool skipped = false;
        if (!SkipSection(s, &p, "<!--", "-->", "a comment", &skipped, why)) return false;
        if (skipped) continue;
        if (!SkipSection(s, &p, "<![CDATA[", "]]>", "a CDATA section", &skipped, why)) return false;
        if (skipped) continue;
        const size_t q = TagEnd(s, p);
        if (q >= s.size()) {
            *why = "a tag without its '>' (" + LineOf(s, p) + ")";
            return false;
        }
        const std::string_view tag = s.substr(p + 1, q - p - 1);
        const size_t at = p;
        p = q + 1;
        if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
        const bool closing = tag[0] == '/';
        const std::string_view body = closing ? tag.substr(1) : tag;
        size_t nameEnd = 0;
        while (nameEnd < body.size() && !IsSpace(body[nameEnd]) && body[nameEnd] != '/') ++nameEnd;
        const std::string_view name = LocalName(body.substr(0, nameEnd));
        if (name == "trkseg" || name == "rte") {
            inLine = !closing && body.back() != '/';
            if (inLine) lines->emplace_back();
            continue;
        }
        if (closing || (name != "trkpt" && name != "rtept")) continue;
        GeoPoint point{};
        if (!ReadPoint(s, at, body, name, &point, why)) return false;
        // A point outside any segment or route (not valid GPX) begins a line of its own.
        if (!inLine) {
            lines->emplace_back();
            inLine = true;
        }
        lines->back().push_back(point);
    }
    DropEmptyLines(lines);
    if (lines->empty()) {
        *why = "holds no route: no <trkpt> in a <trkseg> and no <rtept> in a <rte>";
        return false;
    }
    return true;
}

}  // namespace

bool ReadRouteText(std::string_view text, std::vector<GeoLine>* lines, std::string* why) {
    lines->clear();
    size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (start < text.size() && IsSpace(text[start])) ++start;
    bool read = false;
    if (start < text.size() && text[start] == '{') {
        read = ReadGeoJsonLines(text, lines, why);
    } else if (start < text.size() && text[start] == '<') {
        read = ReadGpx(text, lines, why);
    } else {
        *why = "is neither GPX (it begins with '<') nor GeoJSON (with '{')";
        return false;
    }
    if (!read) return false;
    for (const GeoLine& line : *lines)
        for (const GeoPoint& p : line)
            if (std::fabs(p.lat) > kMercatorLatLimit) {
                *why = "has a position at latitude " + Number(p.lat) +
                       ", beyond the Web-Mercator limit of +-85.0511 where the grid has no tile";
                return false;
            }
    return true;
}

std::shared_ptr<const GeoCorridor> LoadCorridor(const CString& path, double bufferMetres, std::string* why) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    switch (PlatformReadWholeFile(path, kMaxRouteFileBytes, &data, &size)) {
        case kReadOk: break;
        case kReadNoFile: *why = "cannot be opened"; return nullptr;
        case kReadTooLarge: *why = "is larger than 64 MiB"; return nullptr;
        case kReadFailed: *why = "cannot be read"; return nullptr;
        case kReadNoMemory: *why = "does not fit in memory"; return nullptr;
    }
    std::vector<GeoLine> lines;
    const bool read = ReadRouteText(std::string_view(reinterpret_cast<const char*>(data), size), &lines, why);
    PlatformHeapFree(data);
    if (!read) return nullptr;
    return std::make_shared<const GeoCorridor>(lines, bufferMetres);
}
