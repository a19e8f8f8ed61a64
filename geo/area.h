// The arithmetic of Calculate, apart from the dialog: the input checks and
// the tile window around a center point. (What the dialog says when a check
// fails is app/calculate_messages.h.)
#pragma once

#include <string>

#include "platform/cstring.h"

struct GeoArea;

// The server text begins with "http://" in any case.
bool ServerHasHttpScheme(const CString& server);
// The server text with "/" appended unless it ends with one.
CString WithTrailingSlash(const CString& server);

// The limits themselves pass; NaN and infinities never do.
bool LatitudeAccepted(double lat);    // -85 to 85
bool LongitudeAccepted(double lon);   // -180 to 180
bool RangeAccepted(double rangeKm);   // 0 to 40000

// Kilometres per degree of longitude (at the equator; no latitude correction).
constexpr double kKmPerDegree = 111.3170996921872;
// Estimated size of one tile in MB.
constexpr double kTileSizeMB = 0.015;
constexpr int kMaxTileCount = 2147483647;

struct TileArea {
    int centerX, centerY;
    int neighbourX;      // the column whose distance gives the column width
    double widthKm;      // width of one column
    int span;            // n: tiles across the diameter, at least 1
    int columns;         // m: n, at most 2^zoom
    int minX, maxX, minY, maxY;
    int tileCount;       // clamped to kMaxTileCount
    double sizeMB;
};

// The tile window that covers rangeKm around the center. Inputs are accepted
// values (see the checks above) and a zoom of 0 to 18. Rows stay within the
// grid; columns may lie outside it on either side (they wrap), at most 2^zoom
// of them.
TileArea ComputeTileArea(double lat, double lon, double rangeKm, int zoom);

// The polygon area of a GeoJSON file (geo_json.h, LoadGeoJsonShape): its
// shape into area, which becomes a kPolygon area. False, with *why a one-line
// reason and area untouched, when the file cannot be read or holds no area.
bool LoadGeoJsonArea(const CString& path, GeoArea* area, std::string* why);
