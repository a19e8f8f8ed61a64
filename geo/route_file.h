// A route read from a file, for a corridor: GPX 1.0 or 1.1 (each track
// segment, <trkseg> of <trkpt>, and each route, <rte> of <rtept>, one line;
// waypoints are no part of a route) or GeoJSON (a LineString or
// MultiLineString, or Features of them: geo_json.h). The kind is told by the
// text: GeoJSON begins with '{', GPX with '<'.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "geo/corridor.h"
#include "platform/cstring.h"

// The largest route file taken, in bytes.
constexpr unsigned kMaxRouteFileBytes = 64u << 20;

// The lines of the text; false with *why, one line that names the line of
// the text where it can. Latitudes beyond the Web-Mercator limit, where the
// grid has no tile, are refused.
bool ReadRouteText(std::string_view text, std::vector<GeoLine>* lines, std::string* why);

// The corridor of the route in the file within bufferMetres; null with *why.
std::shared_ptr<const GeoCorridor> LoadCorridor(const CString& path, double bufferMetres, std::string* why);
