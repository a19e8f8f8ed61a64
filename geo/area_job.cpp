/*
 * Reads a job file into a list of layers, stopping at the first fault with a one-line reason.
 * LoadAreaJob fetches the bytes and works out the job's folder, ReadAreaJob parses the JSON and
 * checks its outer shape, and a JobReader then turns the entries into layers one by one. The
 * reader checks an entry's members and zoom before its area, so files it names are opened only
 * after those pass. On failure the list may hold the layers read so far, the last of them
 * incomplete, so callers must go by the return value.
 */
#include "geo/area_job.h"

#include <cmath>
#include <cstdio>

#include "geo/area.h"
#include "geo/geo_json.h"
#include "geo/json_reader.h"
#include "geo/route_file.h"
#include "platform/file.h"
#include "platform/heap.h"

namespace {

// A path of the job, relative to its folder unless it is absolute.
CString InFolder(const CString& folder, const std::string& name) {
    // An absolute path starts with a separator or has a colon second, as in "C:\maps\a.json". For
    // the rest, folder must already end with its separator, since the two are simply joined.
    const CString path = CString::FromUtf8(name);
    const std::wstring& s = path.str();
    const bool absolute = (!s.empty() && PlatformIsPathSeparator(s[0])) || (s.size() > 1 && s[1] == L':');
    return absolute ? path : folder + path;
}

// Turns one JSON entry at a time into an AreaLayer. Entry must run before the other methods,
// because it sets the entry name and the reason pointer that Fail writes through.
class JobReader {
public:
    // The text is only viewed, not copied, so it must outlive the reader. It must also be the very
    // text the tree was parsed from, or the offsets would point to wrong places.
    JobReader(std::string_view text, const CString& folder) : m_text(text), m_folder(folder) {}

    // Fills layer in place and expects it freshly constructed, since the area readers set only the
    // fields of their own kind.
    bool Entry(const JsonValue& v, size_t index, AreaLayer* layer, std::string* why) {
        // Messages count from 1, so index 0 is "layer 1".
        m_name = "layer " + std::to_string(index + 1);
        m_why = why;
        if (v.kind != JsonValue::kObject) return Fail(v, "is no object");
        if (!OnlyKnownMembers(v) || !Zoom(v, layer)) return false;

        const JsonValue* area = v.Member("area");
        const JsonValue* bbox = v.Member("bbox");
        const JsonValue* center = v.Member("center");
        const JsonValue* along = v.Member("along");
        const JsonValue* radius = v.Member("radius");
        const JsonValue* buffer = v.Member("buffer");
        // Each comparison adds 0 or 1, so both an entry without an area and one with two are
        // refused.
        if ((area != nullptr) + (bbox != nullptr) + (center != nullptr) + (along != nullptr) != 1)
            return Fail(v, "wants one of 'area', 'bbox', 'center' or 'along'");
        // A radius beside a box or a route would otherwise be ignored without a word.
        if (radius != nullptr && center == nullptr) return Fail(*radius, "'radius' goes with 'center'");
        if (buffer != nullptr && along == nullptr) return Fail(*buffer, "'buffer' goes with 'along'");

        GeoArea& a = layer->area;
        if (area != nullptr) return AreaFile(*area, &a);
        if (bbox != nullptr) return Bbox(*bbox, &a);
        if (center != nullptr) return Center(*center, radius, &a);
        return Along(*along, buffer, &a);
    }

    // Always returns false, so that a check can report and leave in one return statement. The
    // offset of the offending value becomes the position in the message.
    bool Fail(const JsonValue& at, const std::string& what) {
        *m_why = m_name + " " + what + " (" + JsonWhere(m_text, at.offset, false) + ")";
        return false;
    }

private:
    bool OnlyKnownMembers(const JsonValue& v) {
        static const char* const kKnown[] = {"zoom", "area", "bbox", "center", "radius", "along", "buffer"};
        // The fault is placed at the value of the unknown member rather than at the start of the
        // entry.
        for (const auto& m : v.members) {
            bool known = false;
            for (const char* k : kKnown) known = known || m.first == k;
            if (!known) return Fail(m.second, "has an unknown member '" + m.first + "'");
        }
        return true;
    }

    // 'zoom': a level as a whole number or a text, or a range as a text.
    bool Zoom(const JsonValue& v, AreaLayer* layer) {
        const JsonValue* zoom = v.Member("zoom");
        if (zoom == nullptr) return Fail(v, "has no 'zoom'");
        // ReadZoomRange does the real checking, so a number is first turned into text: 14 and 14.0
        // both become "14". A number such as 14.5 and values of other kinds end as an empty text,
        // which it refuses.
        std::string zoomText = zoom->text;
        // The bound of 100 keeps the cast to int within range; 23 to 99 get through here and fail
        // against kMaxEngineZoom.
        if (zoom->kind == JsonValue::kNumber && zoom->number == std::floor(zoom->number) && zoom->number >= 0 &&
            zoom->number < 100)
            zoomText = std::to_string(static_cast<int>(zoom->number));
        else if (zoom->kind != JsonValue::kString)
            zoomText.clear();
        if (!ReadZoomRange(zoomText, kMaxEngineZoom, &layer->minZoom, &layer->maxZoom))
            return Fail(*zoom, "'zoom' wants a level or a range \"Z1-Z2\" within 0-22, ascending");
        return true;
    }

    // The kind is set before the file loads, so after a failure the area is a polygon without a
    // shape and must not be used.
    bool AreaFile(const JsonValue& area, GeoArea* a) {
        if (area.kind != JsonValue::kString || area.text.empty()) return Fail(area, "'area' wants a file name");
        std::string reason;
        a->kind = GeoArea::kPolygon;
        a->shape = LoadGeoJsonShape(InFolder(m_folder, area.text), &reason);
        if (!a->shape) return Fail(area, "'area' '" + area.text + "': " + reason);
        return true;
    }

    bool Bbox(const JsonValue& bbox, GeoArea* a) {
        double b[4];
        if (!Numbers(bbox, 4, b)) return Fail(bbox, "'bbox' wants [west, south, east, north]");
        if (!LongitudeAccepted(b[0]) || !LongitudeAccepted(b[2]))
            return Fail(bbox, "'bbox' longitudes must lie within -180 to 180");
        // Written as a negated "within" so that NaN would be refused as well.
        if (!(std::fabs(b[1]) <= kMercatorLatLimit && std::fabs(b[3]) <= kMercatorLatLimit))
            return Fail(bbox, "'bbox' latitudes must lie within the Web-Mercator limit of +-85.0511");
        // Only the latitudes are held to an order. West greater than east is a box across the
        // antimeridian, which BboxTileWindow continues past the last column. Equal values pass too
        // and give a box of no width or height.
        if (b[1] > b[3]) return Fail(bbox, "'bbox' south lies north of north");
        a->kind = GeoArea::kBbox;
        a->west = b[0];
        a->south = b[1];
        a->east = b[2];
        a->north = b[3];
        return true;
    }

    // The order here is latitude first, the reverse of 'bbox', which starts with a longitude.
    bool Center(const JsonValue& center, const JsonValue* radius, GeoArea* a) {
        double c[2];
        if (!Numbers(center, 2, c)) return Fail(center, "'center' wants [lat, lon]");
        if (!(std::fabs(c[0]) <= kMercatorLatLimit)) return Fail(center, "'center' lies beyond the Web-Mercator limit");
        if (!LongitudeAccepted(c[1])) return Fail(center, "'center' longitude lies outside -180 to 180");
        if (radius == nullptr) return Fail(center, "'center' needs 'radius' in km");
        // Stricter than RangeAccepted, which lets 0 through.
        if (radius->kind != JsonValue::kNumber || !(radius->number > 0 && radius->number <= 40000))
            return Fail(*radius, "'radius' wants a number of km above 0, at most 40000");
        a->kind = GeoArea::kCenter;
        a->lat = c[0];
        a->lon = c[1];
        a->rangeKm = radius->number;
        return true;
    }

    bool Along(const JsonValue& along, const JsonValue* buffer, GeoArea* a) {
        if (along.kind != JsonValue::kString || along.text.empty()) return Fail(along, "'along' wants a file name");
        double metres = 0;
        // There is no default width for a corridor, so a route without 'buffer' is refused before
        // its file is opened.
        if (buffer == nullptr) return Fail(along, "'along' needs 'buffer' (\"500m\", \"2km\")");
        if (buffer->kind != JsonValue::kString || !ReadGroundDistance(buffer->text, &metres))
            return Fail(*buffer, "'buffer' wants a distance such as \"500m\" or \"2km\", at most 100km");
        std::string reason;
        if (!LoadCorridorArea(InFolder(m_folder, along.text), metres, a, &reason))
            return Fail(along, "'along' '" + along.text + "': " + reason);
        return true;
    }

    // Demands exactly count numbers. It may have written some of out before it fails, so out
    // counts only after true.
    static bool Numbers(const JsonValue& v, size_t count, double* out) {
        if (v.kind != JsonValue::kArray || v.items.size() != count) return false;
        for (size_t i = 0; i < count; ++i) {
            if (v.items[i].kind != JsonValue::kNumber) return false;
            out[i] = v.items[i].number;
        }
        return true;
    }

    std::string_view m_text;
    CString m_folder;
    // These two belong to the entry being read; Entry sets them anew each time.
    std::string m_name;
    std::string* m_why = nullptr;
};

}  // namespace

bool ReadAreaJob(std::string_view text, const CString& folder, std::vector<AreaLayer>* layers, std::string* why) {
    layers->clear();
    // A UTF-8 byte order mark is skipped. Parser, reader and messages all work on the text after
    // it, so offsets agree. substr cuts short texts, so fewer than three bytes do no harm.
    const size_t bom = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    // A job nests four levels deep; a text far deeper is no job.
    JsonRules rules;
    rules.maxDepth = 64;
    // Its texts are not held to UTF-8: a name is handed on as its bytes stand.
    rules.utf8 = false;
    JsonValue root;
    if (!ReadJsonTree(text.substr(bom), rules, &root, why)) return false;
    // An object is required before its member is looked up; both a wrong root and a missing list
    // end in the same message.
    const JsonValue* list = root.kind == JsonValue::kObject ? root.Member("layers") : nullptr;
    if (list == nullptr || list->kind != JsonValue::kArray) {
        *why = "wants an object with a list \"layers\": [{\"zoom\": \"6-12\", \"area\": \"country.geojson\"}, ...]";
        return false;
    }
    // Refused like unknown members of an entry, so a misspelt name beside "layers" does not go
    // unnoticed.
    for (const auto& m : root.members)
        if (m.first != "layers") {
            *why = "has an unknown member '" + m.first + "' (" + JsonWhere(text.substr(bom), m.second.offset, false) + ")";
            return false;
        }
    if (list->items.empty()) {
        *why = "has no layer";
        return false;
    }
    JobReader reader(text.substr(bom), folder);
    for (size_t i = 0; i < list->items.size(); ++i) {
        // The entry is read straight into its place in the list; the pointer to it is used only
        // during this call, before the next emplace_back can move the elements.
        layers->emplace_back();
        if (!reader.Entry(list->items[i], i, &layers->back(), why)) return false;
    }
    return true;
}

bool LoadAreaJob(const CString& path, std::vector<AreaLayer>* layers, std::string* why) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // Each failure returns before layers is touched, so the list keeps its old contents.
    switch (PlatformReadWholeFile(path, kMaxJobFileBytes, &data, &size)) {
        case kReadOk: break;
        case kReadNoFile: *why = "cannot be opened"; return false;
        case kReadTooLarge: *why = "is larger than 1 MiB"; return false;
        case kReadFailed: *why = "cannot be read"; return false;
        case kReadNoMemory: *why = "does not fit in memory"; return false;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The text above is a copy, so the platform's buffer can go now, ahead of the early returns in
    // the parsing.
    PlatformHeapFree(data);
    // The folder of the job file, with its separator; none for a bare name.
    const std::wstring& s = path.str();
    // Ends as the position of the last separator: "jobs/city.json" gives 4 and the folder "jobs/".
    size_t cut = std::wstring::npos;
    for (size_t i = 0; i < s.size(); ++i)
        if (PlatformIsPathSeparator(s[i])) cut = i;
    const CString folder = cut == std::wstring::npos ? CString() : CString(s.substr(0, cut + 1));
    return ReadAreaJob(text, folder, layers, why);
}
