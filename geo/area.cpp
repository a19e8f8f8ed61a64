/*
 * Checks and parses the values that describe an area, and works out the tile window around a
 * center point. ComputeTileArea relies on its inputs having passed the Accepted checks. The
 * readers of distances and zoom ranges write their outputs only once the whole text has passed.
 * The loaders hand the file work to other modules and wrap a loaded corridor or shape in a
 * GeoArea.
 */
#include "geo/area.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "geo/area_job.h"
#include "geo/geo_json.h"
#include "geo/route_file.h"
#include "geo/tile_math.h"
#include "geo/tile_window.h"

bool ServerHasHttpScheme(const CString& server) { return server.Left(7).CompareNoCase(L"http://") == 0; }

CString WithTrailingSlash(const CString& server) {
    if (!server.IsEmpty() && server[server.GetLength() - 1] == L'/') return server;
    return server + L"/";
}

// Written as "inside the limits" so that NaN, for which every comparison is
// false, is refused too.
bool LatitudeAccepted(double lat) { return std::isfinite(lat) && std::fabs(lat) <= 85; }
bool LongitudeAccepted(double lon) { return std::isfinite(lon) && std::fabs(lon) <= 180; }
bool RangeAccepted(double rangeKm) { return std::isfinite(rangeKm) && rangeKm >= 0 && rangeKm <= 40000; }

TileArea ComputeTileArea(double lat, double lon, double rangeKm, int zoom) {
    TileArea a{};
    a.centerX = LonToTileX(lon, zoom);
    a.centerY = LatToTileY(lat, zoom);
    const int n = static_cast<int>(std::pow(2.0, zoom));

    // The last column, the column 2^z that longitude 180 gives, and the only
    // column at zoom 0 measure against their western neighbour.
    a.neighbourX = a.centerX > n - 2 ? a.centerX - 1 : a.centerX + 1;
    // Columns are equally wide in degrees, so one neighbour is enough. At zoom 10 a column is
    // 360/1024 degrees, about 39.1 km.
    a.widthKm = std::fabs(TileXToLon(a.neighbourX, zoom) - TileXToLon(a.centerX, zoom)) * kKmPerDegree;

    // Truncation toward zero; the value is at least 1.
    a.span = FloorToInt((rangeKm * 2) / a.widthKm + 1);
    // With 100 km at zoom 10, 200 / 39.1 + 1 is about 6.1, so span and columns are both 6.
    a.columns = a.span < n ? a.span : n;

    // Exactly m columns; an even m puts the extra one east of the center.
    a.minX = a.centerX - (a.columns - 1) / 2;
    // Six columns run from center - 2 to center + 3.
    a.maxX = a.centerX + a.columns / 2;
    // Rows take the span n, the same half on both sides, cut at the grid.
    const int half = a.span / 2;
    // A span of 6 has half 3 and gives 7 rows, one more than the columns, so 42 tiles away from
    // the grid's edges.
    a.minY = a.centerY - half > 0 ? a.centerY - half : 0;
    a.maxY = a.centerY + half < n - 1 ? a.centerY + half : n - 1;

    // The product needs 64 bits: the whole grid at zoom 16 is 65536 x 65536 tiles, already more
    // than an int holds.
    const int64_t count = static_cast<int64_t>(a.maxX - a.minX + 1) * static_cast<int64_t>(a.maxY - a.minY + 1);
    a.tileCount = count >= kMaxTileCount ? kMaxTileCount : static_cast<int>(count);
    a.sizeMB = a.tileCount * kTileSizeMB;
    return a;
}

// Splits the text at the first character that is neither digit nor point: "1.5km" gives "1.5" and
// "km", so 1500. A missing number or unit is refused here.
bool ReadGroundDistance(const std::string& text, double* metres) {
    const size_t unit = text.find_first_not_of("0123456789.");
    if (unit == 0 || unit == std::string::npos) return false;
    const std::string number = text.substr(0, unit), name = text.substr(unit);
    const double scale = name == "m" ? 1 : name == "km" ? 1000 : 0;
    // An unknown unit left scale at 0. Two points are refused because strtod would stop at the
    // second and quietly drop the rest.
    if (scale == 0 || number.find('.') != number.rfind('.') || number == ".") return false;
    const double value = std::strtod(number.c_str(), nullptr) * scale;
    // A digit string too long for a double becomes infinity and fails the upper limit.
    if (!(value >= 0 && value <= kMaxCorridorMetres)) return false;
    *metres = value;
    return true;
}

bool ReadZoomRange(const std::string& text, int maxZoom, int* first, int* last) {
    const size_t dash = text.find('-');
    // Without a dash both ends are the same text. "1-2-3" leaves "2-3" as the second part, which
    // the digit check refuses.
    const std::string a = text.substr(0, dash), b = dash == std::string::npos ? a : text.substr(dash + 1);
    int values[2] = {0, 0};
    const std::string* parts[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        const std::string& p = *parts[i];
        // Two digits at most keep atoi far from overflow. An empty part, as in "10-", is refused
        // too.
        if (p.empty() || p.size() > 2 || p.find_first_not_of("0123456789") != std::string::npos) return false;
        values[i] = std::atoi(p.c_str());
        if (values[i] > maxZoom) return false;
    }
    if (values[0] > values[1]) return false;
    *first = values[0];
    *last = values[1];
    return true;
}

bool LoadCorridorArea(const CString& path, double bufferMetres, GeoArea* area, std::string* why) {
    std::shared_ptr<const GeoCorridor> corridor = LoadCorridor(path, bufferMetres, why);
    if (!corridor) return false;
    *area = GeoArea();
    // The area was reset just before, so no field of an earlier kind lingers; a failed load
    // returns before that and leaves it untouched.
    area->kind = GeoArea::kCorridor;
    area->corridor = std::move(corridor);
    return true;
}

bool LoadAreaJobLayers(const CString& path, std::vector<AreaLayer>* layers, std::string* why) {
    return LoadAreaJob(path, layers, why);
}

bool LoadGeoJsonArea(const CString& path, GeoArea* area, std::string* why) {
    std::shared_ptr<const GeoShape> shape = LoadGeoJsonShape(path, why);
    if (!shape) return false;
    area->kind = GeoArea::kPolygon;
    area->shape = std::move(shape);
    return true;
}
