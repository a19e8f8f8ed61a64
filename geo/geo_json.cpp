/*
 * Turns GeoJSON text into polygons for a GeoShape, or into the lines of a route, and on failure
 * gives one message with the place in the text. The public functions go through Read, which checks
 * the text and then starts GeoJsonRead::Root; from there control goes down by type, from
 * collection to feature, geometry, ring or line, and position. A step that fails sets why through
 * Fail and returns false, and its callers return at once, so the first failure is the one
 * reported. Results gather in the reader across features and are swapped out only when the whole
 * text was good.
 */
#include "geo/geo_json.h"

#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "geo/json_reader.h"
#include "geo/tile_window.h"
#include "platform/file.h"
#include "platform/heap.h"

// Two passes. The first checks the whole text as strict JSON and keeps
// nothing. The second walks the valid text by offsets: an object's members
// are found first, then the ones a geometry needs are read where they stand,
// so that the coordinates go straight into rings and the text is never held
// twice as a tree.
namespace {

// A text from the file between quotes in a message, kept short and on one line.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (size_t i = 0; i < text.size() && i < 40; ++i) {
        // Read as unsigned so that the bytes of UTF-8 letters (0x80 and up) pass; as negative
        // values of a signed char they would fall below 0x20 and turn into '?'.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        quoted += c >= 0x20 && c != 0x7F ? static_cast<char>(c) : '?';
    }
    // Exactly 40 bytes are shown whole; of 41, the first 40 and then the dots.
    return quoted + (text.size() > 40 ? "...'" : "'");
}

// Ten significant digits without trailing zeros: 200 reads "200" and 180.5 reads "180.5". The
// longest result, with sign, point and exponent, stays well within the 40 bytes.
std::string NumberText(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// Over text that CheckJson passed.
class GeoJsonRead {
public:
    // Keeps a view and no copy, so the text must outlive the reader.
    explicit GeoJsonRead(std::string_view s) : m_s(s) {}

    bool Root(size_t at) {
        std::vector<Member> members;
        std::string type;
        if (!Object(at, "the text is no GeoJSON object", &members) || !Type(at, members, &type)) return false;
        if (type == "FeatureCollection") {
            const size_t features = Find(members, "features");
            if (features == kNone) return Fail(at, "a FeatureCollection without 'features'");
            if (m_s[features] != '[') return Fail(features, "'features' is no array");
            JsonArrayCursor list(m_s, features);
            // An empty array is no failure here; ReadPolygons and ReadGeoJsonLines refuse a text
            // that yielded nothing.
            for (size_t feature; list.Next(&feature);)
                if (!Feature(feature, true)) return false;
            return true;
        }
        if (type == "Feature") return Feature(at, false);
        // A bare geometry as the whole text: its members are already found and are handed on.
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
        // Offset of the value's first character, which in checked JSON tells its kind: '{', '[',
        // '"', a digit or '-', or the first letter of true, false or null.
        size_t value;
    };

    std::string Text(size_t p) const { return JsonStringAt(m_s, p); }

    // Returns false in every case, so that a caller can set the message and leave in one
    // statement.
    bool Fail(size_t at, const std::string& what) {
        why = what + " (" + JsonWhere(m_s, at, false) + ")";
        return false;
    }

    // The members of the object at `at`; a key given twice would leave which
    // value was meant to guesswork.
    bool Object(size_t at, const char* notObject, std::vector<Member>* members) {
        if (m_s[at] != '{') return Fail(at, notObject);
        JsonObjectCursor cursor(m_s, at);
        for (size_t name, value; cursor.Next(&name, &value);) {
            // Compared with the names found so far in this object alone; objects nested in its
            // values are not entered. The list must come in empty, or names of another object
            // would count as repeats.
            Member m{Text(name), value};
            for (const Member& other : *members)
                if (other.key == m.key) return Fail(value, "the name " + Quoted(m.key) + " twice in one object");
            members->push_back(m);
        }
        return true;
    }

    // At most one member can match, since Object refuses a repeated name.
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
        // The message about 'features' can only come up for a collection: for a single Feature,
        // Root has already walked the same object.
        if (!Object(at, "'features' holds something that is no object", &members) || !Type(at, members, &type))
            return false;
        if (type != "Feature")
            return Fail(at, (inCollection ? "'features' holds a " : "a ") + Quoted(type) + " that is no Feature");
        const size_t geometry = Find(members, "geometry");
        if (geometry == kNone) return Fail(at, "a Feature without 'geometry'");
        // The text is valid JSON, so these four characters are the whole value. The feature counts
        // as read but adds nothing.
        if (m_s.substr(geometry, 4) == "null") return true;  // a Feature of no place
        std::vector<Member> inner;
        // type now holds the geometry's type in place of "Feature".
        if (!Object(geometry, "'geometry' is no object", &inner) || !Type(geometry, inner, &type)) return false;
        return Geometry(geometry, inner, type);
    }

    // A geometry of another kind fails the whole text rather than being passed over: one Point
    // among a hundred polygons is enough.
    bool Geometry(size_t at, const std::vector<Member>& members, const std::string& type) {
        if (wantLines) return LineGeometry(at, members, type);
        if (type != "Polygon" && type != "MultiPolygon") {
            static const char* const kGeometries[] = {"Point", "MultiPoint", "LineString", "MultiLineString",
                                                      "GeometryCollection"};
            // A known type of the wrong kind gets its own message, apart from a name GeoJSON does
            // not have.
            for (const char* g : kGeometries)
                if (type == g) return Fail(at, "a " + type + " is no Polygon or MultiPolygon");
            return Fail(at, "'type' " + Quoted(type) + " is no GeoJSON type");
        }
        const size_t coordinates = Find(members, "coordinates");
        if (coordinates == kNone) return Fail(at, "a " + type + " without 'coordinates'");
        if (m_s[coordinates] != '[') return Fail(coordinates, "'coordinates' is no array");
        // A MultiPolygon's coordinates lie one array deeper, each element being what a Polygon has
        // here.
        if (type == "Polygon") return Polygon(coordinates);
        JsonArrayCursor list(m_s, coordinates);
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
        JsonArrayCursor list(m_s, coordinates);
        for (size_t line; list.Next(&line);)
            if (!Line(line)) return false;
        return true;
    }

    bool Line(size_t at) {
        const std::string name = "line " + std::to_string(lines.size() + 1);
        if (m_s[at] != '[') return Fail(at, name + " is no array of positions");
        std::vector<GeoPoint> line;
        JsonArrayCursor positions(m_s, at);
        for (size_t position; positions.Next(&position);) {
            GeoPoint point{};
            if (!Position(position, &point)) return false;
            line.push_back(point);
        }
        // Two equal positions pass; GeoCorridor makes a single piece of no length from such a
        // line.
        if (line.size() < 2)
            return Fail(at, name + " has " + std::to_string(line.size()) + " positions; a line needs at least 2");
        lines.push_back(std::move(line));
        return true;
    }

    bool Polygon(size_t at) {
        const std::string name = "polygon " + std::to_string(polygons.size() + 1);
        if (m_s[at] != '[') return Fail(at, name + " is no array of rings");
        GeoPolygon polygon;
        JsonArrayCursor rings(m_s, at);
        for (size_t ring; rings.Next(&ring);) {
            // Added before it is read, so that the size is the ring's number counted from 1. The
            // pointer given to Ring holds, as no ring is added until it returns.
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
        JsonArrayCursor positions(m_s, at);
        for (size_t position; positions.Next(&position);) {
            GeoPoint point{};
            if (!Position(position, &point)) return false;
            ring->push_back(point);
        }
        // The closing position counts too, so the smallest ring is a triangle: three corners and
        // the first again.
        if (ring->size() < 4)
            return Fail(at, name + " has " + std::to_string(ring->size()) + " positions; a ring needs at least 4");
        const GeoPoint& first = ring->front();
        const GeoPoint& last = ring->back();
        // Compared exactly and as numbers: 10 and 10.0 close a ring, -180 and 180 do not, though
        // they are the same meridian.
        if (first.lon != last.lon || first.lat != last.lat)
            return Fail(at, name + " is not closed: its last position differs from its first");
        // The shoelace sum over the edges. (0,0), (4,0), (4,3), (0,0) gives 0 + 12 + 0 = 12, twice
        // the area of 6; with (2,0) as third corner it gives 0. The sign only tells the direction,
        // and both directions are taken.
        double twiceArea = 0;
        for (size_t i = 0; i + 1 < ring->size(); ++i)
            twiceArea += (*ring)[i].lon * (*ring)[i + 1].lat - (*ring)[i + 1].lon * (*ring)[i].lat;
        if (twiceArea == 0) return Fail(at, name + " encloses no area");
        ring->shrink_to_fit();
        return true;
    }

    bool Position(size_t at, GeoPoint* point) {
        if (m_s[at] != '[') return Fail(at, "a position is no array of numbers");
        JsonArrayCursor numbers(m_s, at);
        double values[2] = {0, 0};
        int count = 0;
        for (size_t number; numbers.Next(&number);) {
            const char c = m_s[number];
            if (c != '-' && (c < '0' || c > '9')) return Fail(number, "a position holds something that is no number");
            const double v = JsonNumberAt(m_s, number);
            // Further numbers, such as a height, must be numbers too but are dropped.
            if (count < 2) values[count] = v;
            ++count;
        }
        if (count < 2) return Fail(at, "a position needs a longitude and a latitude");
        // Written as a negated range so that a NaN would be refused as well; both limits
        // themselves are allowed.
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

// The text checked as JSON and read as GeoJSON; false with *why.
bool Read(std::string_view text, GeoJsonRead* read, std::string* why) {
    // A UTF-8 byte order mark, as some editors on Windows write one.
    const size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    // Has to come before Root: the reader indexes the text without checking bounds or structure.
    // Offsets count from the start of text, so the reader must have been made over this same view.
    if (!CheckJson(text, start, JsonRules(), why)) return false;
    if (read->Root(JsonSkipSpace(text, start))) return true;
    *why = read->why;
    return false;
}

// The polygons of the text; false with *why.
bool ReadPolygons(std::string_view text, std::vector<GeoPolygon>* polygons, std::string* why) {
    GeoJsonRead read(text);
    if (!Read(text, &read, why)) return false;
    if (read.polygons.empty()) {
        *why = "holds no Polygon or MultiPolygon";
        return false;
    }
    polygons->swap(read.polygons);
    return true;
}

std::shared_ptr<const GeoShape> ShapeOf(const std::vector<GeoPolygon>& polygons, std::string* why) {
    auto shape = std::make_shared<const GeoShape>(polygons);
    // Refused only when no part reaches into the grid: latitudes 86 to 89 are, 80 to 89 are not.
    if (shape->South() >= kMercatorLatLimit || shape->North() <= -kMercatorLatLimit) {
        *why = "lies wholly beyond the Web-Mercator limit of +-85.0511, where the grid has no tile";
        return nullptr;
    }
    return shape;
}

}  // namespace

// Latitudes up to 90 come through, while GeoCorridor takes only those within the Web-Mercator
// limit, so that limit is left to the caller.
bool ReadGeoJsonLines(std::string_view text, std::vector<std::vector<GeoPoint>>* lines, std::string* why) {
    GeoJsonRead read(text);
    read.wantLines = true;
    if (!Read(text, &read, why)) return false;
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
    // The result is kept rather than returned at once, so that the buffer is freed on failure too.
    // After that nothing refers to it: the rings hold numbers and *why its own text.
    const bool read = ReadPolygons(std::string_view(reinterpret_cast<const char*>(data), size), &polygons, why);
    PlatformHeapFree(data);
    return read ? ShapeOf(polygons, why) : nullptr;
}
