// The arithmetic of Calculate, apart from the dialog: the input checks and
// the tile window around a center point. (What the dialog says when a check
// fails is app/calculate_messages.h.)
#pragma once

#include <memory>
#include <string>

#include "geo/area_layers.h"
#include "geo/corridor.h"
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

// Areas as vexlor-cli plans them (geo/area_layers.h, geo/corridor.h,
// geo/area_job.h), for a front end to make.

// A distance on the ground with its unit, "500m", "2km", "1.5km": at least 0
// and at most kMaxCorridorMetres; false for anything else.
bool ReadGroundDistance(const std::string& text, double* metres);
// A zoom level or range, "14" or "10-16", within 0 .. maxZoom, the first not
// above the last; false for anything else.
bool ReadZoomRange(const std::string& text, int maxZoom, int* first, int* last);
// The corridor of kind kCorridor within bufferMetres of the route in a GPX
// or GeoJSON file (geo/route_file.h); false with *why.
bool LoadCorridorArea(const CString& path, double bufferMetres, GeoArea* area, std::string* why);
// The layers of a job file (geo/area_job.h); false with *why.
bool LoadAreaJobLayers(const CString& path, std::vector<AreaLayer>* layers, std::string* why);

// The polygon area of a GeoJSON file (geo_json.h, LoadGeoJsonShape): its
// shape into area, which becomes a kPolygon area. False, with *why a one-line
// reason and area untouched, when the file cannot be read or holds no area.
bool LoadGeoJsonArea(const CString& path, GeoArea* area, std::string* why);
