// A polygon area read from a GeoJSON file (RFC 7946): a Polygon or a
// MultiPolygon geometry, a Feature of one, or a FeatureCollection of such
// Features (a Feature whose geometry is null is passed over). Positions are
// [lon, lat] in degrees, with any further numbers (an altitude) ignored;
// members other than those the geometry needs are checked as JSON and left.
//
// The text must be strict JSON (RFC 8259): UTF-8, no comments, no trailing
// commas, no NaN, no key twice in one object, nesting at most
// kMaxJsonDepth deep; a UTF-8 byte order mark at the start is allowed. A ring
// must be closed (its last position the same as its first), of at least 4
// positions and enclosing some area; longitudes lie within -180..180 and
// latitudes within -90..90. Latitudes beyond the Web-Mercator limit are
// taken as they are: the grid ends there, so the area is cut at the limit
// (a shape wholly beyond it has no tile and is refused).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "geo/geo_shape.h"
#include "geo/json_reader.h"  // kMaxJsonDepth
#include "platform/cstring.h"

// The largest file taken, in bytes.
constexpr uint32_t kMaxGeoJsonBytes = 64u << 20;

// The lines of a GeoJSON text of a route: a LineString or MultiLineString,
// a Feature of one or a FeatureCollection of them, under the same rules of
// JSON and positions as a shape's (a line needs at least 2 positions).
// False with *why as for a shape.
bool ReadGeoJsonLines(std::string_view text, std::vector<std::vector<GeoPoint>>* lines, std::string* why);

// The shape of a GeoJSON text, or null with *why a one-line reason that
// names the line where it can ("ring 1 of polygon 2 is not closed (line 9)").
std::shared_ptr<const GeoShape> ReadGeoJsonShape(const std::string& text, std::string* why);

// The same from a file: also null when the file cannot be read or is larger
// than kMaxGeoJsonBytes.
std::shared_ptr<const GeoShape> LoadGeoJsonShape(const CString& path, std::string* why);
