#include "geo/geo_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "geo/tile_window.h"
#include "platform/file.h"
#include "platform/heap.h"

// Two passes. The first checks the whole text as strict JSON and keeps
// nothing. The second walks the valid text by offsets: an object's members
// are found first, then the ones a geometry needs are read where they stand,
// so that the coordinates go straight into rings and the text is never held
// twice as a tree.
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "line 3" (and ", column 7") of a byte offset.
std::string Where(std::string_view s, size_t at, bool column) {
    size_t line = 1, start = 0;
    for (size_t i = 0; i < at && i < s.size(); ++i)
        if (s[i] == '\n') {
            ++line;
            start = i + 1;
        }
    std::string text = "line " + std::to_string(line);
    if (column) text += ", column " + std::to_string(at - start + 1);
    return text;
}

// A text from the file between quotes in a message, kept short and on one line.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (size_t i = 0; i < text.size() && i < 40; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        quoted += c >= 0x20 && c != 0x7F ? static_cast<char>(c) : '?';
    }
    return quoted + (text.size() > 40 ? "...'" : "'");
}

std::string NumberText(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// Strict RFC 8259 over the whole text.
class JsonCheck {
public:
    explicit JsonCheck(std::string_view s) : m_s(s) {}

    bool Document(size_t start) {
        size_t p = start;
        if (!Value(&p, 1)) return false;
        Space(&p);
        if (p != m_s.size()) return Fail(p, "text after the end of the value");
        return true;
    }
    size_t errorAt = 0;
    std::string error;

private:
    bool Fail(size_t at, const char* what) {
        errorAt = at;
        error = what;
        return false;
    }
    void Space(size_t* p) const {
        while (*p < m_s.size() && IsSpace(m_s[*p])) ++*p;
    }
    bool At(size_t p, char c) const { return p < m_s.size() && m_s[p] == c; }

    bool Value(size_t* p, int depth) {
        Space(p);
        if (*p >= m_s.size()) return Fail(*p, "the text ends where a value should be");
        const char c = m_s[*p];
        if (c == '{' || c == '[') {
            if (depth > kMaxJsonDepth) return Fail(*p, "nesting deeper than 100 levels");
            const char close = c == '{' ? '}' : ']';
            ++*p;
            Space(p);
            if (At(*p, close)) {
                ++*p;
                return true;
            }
            for (;;) {
                if (c == '{') {
                    Space(p);
                    if (!At(*p, '"')) return Fail(*p, "expected a name in double quotes");
                    if (!String(p)) return false;
                    Space(p);
                    if (!At(*p, ':')) return Fail(*p, "expected ':' after a name");
                    ++*p;
                }
                if (!Value(p, depth + 1)) return false;
                Space(p);
                if (At(*p, ',')) {
                    ++*p;
                    continue;
                }
                if (At(*p, close)) {
                    ++*p;
                    return true;
                }
                return Fail(*p, c == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
            }
        }
        if (c == '"') return String(p);
        if (c == '-' || IsDigit(c)) return Number(p);
        if (Word(p, "true") || Word(p, "false") || Word(p, "null")) return true;
        return Fail(*p, "expected a value");
    }

    bool Word(size_t* p, const char* word) {
        const std::string_view w(word);
        if (m_s.substr(*p, w.size()) != w) return false;
        *p += w.size();
        return true;
    }

    bool Number(size_t* p) {
        const size_t start = *p;
        if (At(*p, '-')) ++*p;
        if (At(*p, '0')) {
            ++*p;
        } else if (*p < m_s.size() && IsDigit(m_s[*p])) {
            while (*p < m_s.size() && IsDigit(m_s[*p])) ++*p;
        } else {
            return Fail(start, "a malformed number");
        }
        if (At(*p, '.')) {
            ++*p;
            if (!(*p < m_s.size() && IsDigit(m_s[*p]))) return Fail(start, "a malformed number");
            while (*p < m_s.size() && IsDigit(m_s[*p])) ++*p;
        }
        if (At(*p, 'e') || At(*p, 'E')) {
            ++*p;
            if (At(*p, '+') || At(*p, '-')) ++*p;
            if (!(*p < m_s.size() && IsDigit(m_s[*p]))) return Fail(start, "a malformed number");
            while (*p < m_s.size() && IsDigit(m_s[*p])) ++*p;
        }
        return true;
    }

    // Four hex digits after "\u" at p; -1 when they are not.
    int Hex4(size_t p) const {
        if (p + 4 > m_s.size()) return -1;
        int v = 0;
        for (size_t i = 0; i < 4; ++i) {
            const int h = HexValue(m_s[p + i]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    }

    bool String(size_t* p) {
        const size_t start = (*p)++;
        for (;;) {
            if (*p >= m_s.size()) return Fail(start, "a string without its closing quote");
            const unsigned char c = static_cast<unsigned char>(m_s[*p]);
            if (c == '"') {
                ++*p;
                return true;
            }
            if (c < 0x20) return Fail(*p, "a control character in a string");
            if (c == '\\') {
                if (*p + 1 >= m_s.size()) return Fail(*p, "a string without its closing quote");
                const char e = m_s[*p + 1];
                if (e == 'u') {
                    const int v = Hex4(*p + 2);
                    if (v < 0) return Fail(*p, "a malformed \\u escape");
                    if (v >= 0xDC00 && v <= 0xDFFF) return Fail(*p, "a lone low surrogate escape");
                    if (v >= 0xD800 && v <= 0xDBFF) {
                        const int low = m_s.substr(*p + 6, 2) == "\\u" ? Hex4(*p + 8) : -1;
                        if (low < 0xDC00 || low > 0xDFFF)
                            return Fail(*p, "a high surrogate escape without its low half");
                        *p += 6;
                    }
                    *p += 6;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                           e == 't') {
                    *p += 2;
                } else {
                    return Fail(*p, "an unknown escape in a string");
                }
                continue;
            }
            if (c < 0x80) {
                ++*p;
                continue;
            }
            // UTF-8: the shortest form only, no surrogates, nothing past U+10FFFF.
            int more = 0;
            unsigned char lo = 0x80, hi = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) {
                more = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                more = 2;
                if (c == 0xE0) lo = 0xA0;
                if (c == 0xED) hi = 0x9F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                more = 3;
                if (c == 0xF0) lo = 0x90;
                if (c == 0xF4) hi = 0x8F;
            } else {
                return Fail(*p, "text that is not UTF-8");
            }
            for (int i = 1; i <= more; ++i) {
                if (*p + i >= m_s.size()) return Fail(*p, "text that is not UTF-8");
                const unsigned char b = static_cast<unsigned char>(m_s[*p + i]);
                if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return Fail(*p, "text that is not UTF-8");
            }
            *p += static_cast<size_t>(more) + 1;
        }
    }

    std::string_view m_s;
};

// Over text that JsonCheck passed.
class GeoJsonRead {
public:
    explicit GeoJsonRead(std::string_view s) : m_s(s) {}

    bool Root(size_t at) {
        std::vector<Member> members;
        std::string type;
        if (!Object(at, "the text is no GeoJSON object", &members) || !Type(at, members, &type)) return false;
        if (type == "FeatureCollection") {
            const size_t features = Find(members, "features");
            if (features == kNone) return Fail(at, "a FeatureCollection without 'features'");
            if (m_s[features] != '[') return Fail(features, "'features' is no array");
            Elements list(m_s, features);
            for (size_t feature; list.Next(&feature);)
                if (!Feature(feature, true)) return false;
            return true;
        }
        if (type == "Feature") return Feature(at, false);
        return Geometry(at, members, type);
    }

    std::vector<GeoPolygon> polygons;
    // Read lines (a route) instead of polygons.
    bool wantLines = false;
    std::vector<std::vector<GeoPoint>> lines;
    std::string why;

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    struct Member {
        std::string key;
        size_t value;
    };

    // Steps through the elements of a valid array at '['.
    class Elements {
    public:
        Elements(std::string_view s, size_t at) : m_s(s), m_p(at + 1) {}
        bool Next(size_t* element) {
            Space();
            if (m_s[m_p] == ',') {
                ++m_p;
                Space();
            }
            if (m_s[m_p] == ']') return false;
            *element = m_p;
            m_p = SkipValue(m_s, m_p);
            return true;
        }

    private:
        void Space() {
            while (IsSpace(m_s[m_p])) ++m_p;
        }
        std::string_view m_s;
        size_t m_p;
    };

    // The end of the valid value at p.
    static size_t SkipValue(std::string_view s, size_t p) {
        if (s[p] == '"') return SkipString(s, p);
        if (s[p] != '{' && s[p] != '[') {
            while (p < s.size() && s[p] != ',' && s[p] != ']' && s[p] != '}' && !IsSpace(s[p])) ++p;
            return p;
        }
        int depth = 0;
        for (;;) {
            const char c = s[p];
            if (c == '"') {
                p = SkipString(s, p);
                continue;
            }
            ++p;
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return p;
        }
    }
    static size_t SkipString(std::string_view s, size_t p) {
        for (++p; s[p] != '"'; ++p)
            if (s[p] == '\\') ++p;
        return p + 1;
    }

    // The value of the valid string at p, escapes resolved.
    std::string Text(size_t p) const {
        std::string out;
        for (++p; m_s[p] != '"'; ++p) {
            if (m_s[p] != '\\') {
                out += m_s[p];
                continue;
            }
            const char e = m_s[++p];
            if (e != 'u') {
                const char* from = "\"\\/bfnrt";
                const char* to = "\"\\/\b\f\n\r\t";
                for (int i = 0; from[i] != 0; ++i)
                    if (from[i] == e) out += to[i];
                continue;
            }
            unsigned long code = std::strtoul(std::string(m_s.substr(p + 1, 4)).c_str(), nullptr, 16);
            p += 4;
            if (code >= 0xD800 && code <= 0xDBFF) {
                const unsigned long low = std::strtoul(std::string(m_s.substr(p + 3, 4)).c_str(), nullptr, 16);
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
            }
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else if (code < 0x800) {
                out += static_cast<char>(0xC0 | (code >> 6));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else if (code < 0x10000) {
                out += static_cast<char>(0xE0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (code >> 18));
                out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            }
        }
        return out;
    }

    bool Fail(size_t at, const std::string& what) {
        why = what + " (" + Where(m_s, at, false) + ")";
        return false;
    }

    // The members of the object at `at`; a key given twice would leave which
    // value was meant to guesswork.
    bool Object(size_t at, const char* notObject, std::vector<Member>* members) {
        if (m_s[at] != '{') return Fail(at, notObject);
        size_t p = at + 1;
        for (;;) {
            while (IsSpace(m_s[p]) || m_s[p] == ',') ++p;
            if (m_s[p] == '}') return true;
            Member m{Text(p), 0};
            p = SkipString(m_s, p);
            while (IsSpace(m_s[p]) || m_s[p] == ':') ++p;
            m.value = p;
            for (const Member& other : *members)
                if (other.key == m.key) return Fail(p, "the name " + Quoted(m.key) + " twice in one object");
            members->push_back(m);
            p = SkipValue(m_s, p);
        }
    }

    static size_t Find(const std::vector<Member>& members, const char* key) {
        for (const Member& m : members)
            if (m.key == key) return m.value;
        return kNone;
    }

    bool Type(size_t at, const std::vector<Member>& members, std::string* type) {
        const size_t value = Find(members, "type");
        if (value == kNone) return Fail(at, "an object without 'type'");
        if (m_s[value] != '"') return Fail(value, "'type' is no string");
        *type = Text(value);
        return true;
    }

    bool Feature(size_t at, bool inCollection) {
        std::vector<Member> members;
        std::string type;
        if (!Object(at, "'features' holds something that is no object", &members) || !Type(at, members, &type))
            return false;
        if (type != "Feature")
            return Fail(at, (inCollection ? "'features' holds a " : "a ") + Quoted(type) + " that is no Feature");
        const size_t geometry = Find(members, "geometry");
        if (geometry == kNone) return Fail(at, "a Feature without 'geometry'");
        if (m_s.substr(geometry, 4) == "null") return true;  // a Feature of no place
        std::vector<Member> inner;
        if (!Object(geometry, "'geometry' is no object", &inner) || !Type(geometry, inner, &type)) return false;
        return Geometry(geometry, inner, type);
    }

    bool Geometry(size_t at, const std::vector<Member>& members, const std::string& type) {
        if (wantLines) return LineGeometry(at, members, type);
        if (type != "Polygon" && type != "MultiPolygon") {
            static const char* const kGeometries[] = {"Point", "MultiPoint", "LineString", "MultiLineString",
                                                      "GeometryCollection"};
            for (const char* g : kGeometries)
                if (type == g) return Fail(at, "a " + type + " is no Polygon or MultiPolygon");
            return Fail(at, "'type' " + Quoted(type) + " is no GeoJSON type");
        }
        const size_t coordinates = Find(members, "coordinates");
        if (coordinates == kNone) return Fail(at, "a " + type + " without 'coordinates'");
        if (m_s[coordinates] != '[') return Fail(coordinates, "'coordinates' is no array");
        if (type == "Polygon") return Polygon(coordinates);
        Elements list(m_s, coordinates);
        for (size_t polygon; list.Next(&polygon);)
            if (!Polygon(polygon)) return false;
        return true;
    }

    bool LineGeometry(size_t at, const std::vector<Member>& members, const std::string& type) {
        if (type != "LineString" && type != "MultiLineString") {
            static const char* const kGeometries[] = {"Point", "MultiPoint", "Polygon", "MultiPolygon",
                                                      "GeometryCollection"};
            for (const char* g : kGeometries)
                if (type == g) return Fail(at, "a " + type + " is no LineString or MultiLineString");
            return Fail(at, "'type' " + Quoted(type) + " is no GeoJSON type");
        }
        const size_t coordinates = Find(members, "coordinates");
        if (coordinates == kNone) return Fail(at, "a " + type + " without 'coordinates'");
        if (m_s[coordinates] != '[') return Fail(coordinates, "'coordinates' is no array");
        if (type == "LineString") return Line(coordinates);
        Elements list(m_s, coordinates);
        for (size_t line; list.Next(&line);)
            if (!Line(line)) return false;
        return true;
    }

    bool Line(size_t at) {
        const std::string name = "line " + std::to_string(lines.size() + 1);
        if (m_s[at] != '[') return Fail(at, name + " is no array of positions");
        std::vector<GeoPoint> line;
        Elements positions(m_s, at);
        for (size_t position; positions.Next(&position);) {
            GeoPoint point{};
            if (!Position(position, &point)) return false;
            line.push_back(point);
        }
        if (line.size() < 2)
            return Fail(at, name + " has " + std::to_string(line.size()) + " positions; a line needs at least 2");
        lines.push_back(std::move(line));
        return true;
    }

    bool Polygon(size_t at) {
        const std::string name = "polygon " + std::to_string(polygons.size() + 1);
        if (m_s[at] != '[') return Fail(at, name + " is no array of rings");
        GeoPolygon polygon;
        Elements rings(m_s, at);
        for (size_t ring; rings.Next(&ring);) {
            polygon.rings.emplace_back();
            const std::string ringName = "ring " + std::to_string(polygon.rings.size()) + " of " + name;
            if (!Ring(ring, ringName, &polygon.rings.back())) return false;
        }
        if (polygon.rings.empty()) return Fail(at, name + " has no ring");
        polygons.push_back(std::move(polygon));
        return true;
    }

    bool Ring(size_t at, const std::string& name, GeoRing* ring) {
        if (m_s[at] != '[') return Fail(at, name + " is no array of positions");
        Elements positions(m_s, at);
        for (size_t position; positions.Next(&position);) {
            GeoPoint point{};
            if (!Position(position, &point)) return false;
            ring->push_back(point);
        }
        if (ring->size() < 4)
            return Fail(at, name + " has " + std::to_string(ring->size()) + " positions; a ring needs at least 4");
        const GeoPoint& first = ring->front();
        const GeoPoint& last = ring->back();
        if (first.lon != last.lon || first.lat != last.lat)
            return Fail(at, name + " is not closed: its last position differs from its first");
        double twiceArea = 0;
        for (size_t i = 0; i + 1 < ring->size(); ++i)
            twiceArea += (*ring)[i].lon * (*ring)[i + 1].lat - (*ring)[i + 1].lon * (*ring)[i].lat;
        if (twiceArea == 0) return Fail(at, name + " encloses no area");
        ring->shrink_to_fit();
        return true;
    }

    bool Position(size_t at, GeoPoint* point) {
        if (m_s[at] != '[') return Fail(at, "a position is no array of numbers");
        Elements numbers(m_s, at);
        double values[2] = {0, 0};
        int count = 0;
        for (size_t number; numbers.Next(&number);) {
            if (m_s[number] != '-' && !IsDigit(m_s[number]))
                return Fail(number, "a position holds something that is no number");
            // A number of valid JSON inside an array: strtod stops at its end.
            const double v = std::strtod(m_s.data() + number, nullptr);
            if (count < 2) values[count] = v;
            ++count;
        }
        if (count < 2) return Fail(at, "a position needs a longitude and a latitude");
        if (!(values[0] >= -180 && values[0] <= 180))
            return Fail(at, "longitude " + NumberText(values[0]) + " lies outside -180 to 180");
        if (!(values[1] >= -90 && values[1] <= 90))
            return Fail(at, "latitude " + NumberText(values[1]) + " lies outside -90 to 90");
        point->lon = values[0];
        point->lat = values[1];
        return true;
    }

    std::string_view m_s;
};

}  // namespace

namespace {

// The polygons of the text; false with *why.
bool ReadPolygons(std::string_view text, std::vector<GeoPolygon>* polygons, std::string* why) {
    // A UTF-8 byte order mark, as some editors on Windows write one.
    const size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    JsonCheck check(text);
    if (!check.Document(start)) {
        *why = "not JSON: " + check.error + " at " + Where(text, check.errorAt, true);
        return false;
    }
    GeoJsonRead read(text);
    size_t root = start;
    while (IsSpace(text[root])) ++root;
    if (!read.Root(root)) {
        *why = read.why;
        return false;
    }
    if (read.polygons.empty()) {
        *why = "holds no Polygon or MultiPolygon";
        return false;
    }
    polygons->swap(read.polygons);
    return true;
}

std::shared_ptr<const GeoShape> ShapeOf(const std::vector<GeoPolygon>& polygons, std::string* why) {
    auto shape = std::make_shared<const GeoShape>(polygons);
    if (shape->South() >= kMercatorLatLimit || shape->North() <= -kMercatorLatLimit) {
        *why = "lies wholly beyond the Web-Mercator limit of +-85.0511, where the grid has no tile";
        return nullptr;
    }
    return shape;
}

}  // namespace

bool ReadGeoJsonLines(std::string_view text, std::vector<std::vector<GeoPoint>>* lines, std::string* why) {
    const size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    JsonCheck check(text);
    if (!check.Document(start)) {
        *why = "not JSON: " + check.error + " at " + Where(text, check.errorAt, true);
        return false;
    }
    GeoJsonRead read(text);
    read.wantLines = true;
    size_t root = start;
    while (IsSpace(text[root])) ++root;
    if (!read.Root(root)) {
        *why = read.why;
        return false;
    }
    if (read.lines.empty()) {
        *why = "holds no LineString or MultiLineString";
        return false;
    }
    lines->swap(read.lines);
    return true;
}

std::shared_ptr<const GeoShape> ReadGeoJsonShape(const std::string& text, std::string* why) {
    std::vector<GeoPolygon> polygons;
    return ReadPolygons(text, &polygons, why) ? ShapeOf(polygons, why) : nullptr;
}

std::shared_ptr<const GeoShape> LoadGeoJsonShape(const CString& path, std::string* why) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    switch (PlatformReadWholeFile(path, kMaxGeoJsonBytes, &data, &size)) {
        case kReadOk: break;
        case kReadNoFile: *why = "cannot be opened"; return nullptr;
        case kReadTooLarge: *why = "is larger than 64 MiB"; return nullptr;
        case kReadFailed: *why = "cannot be read"; return nullptr;
        case kReadNoMemory: *why = "does not fit in memory"; return nullptr;
    }
    // The text goes before the edges are made: the rings alone hold all of it that is kept.
    std::vector<GeoPolygon> polygons;
    const bool read = ReadPolygons(std::string_view(reinterpret_cast<const char*>(data), size), &polygons, why);
    PlatformHeapFree(data);
    return read ? ShapeOf(polygons, why) : nullptr;
}
