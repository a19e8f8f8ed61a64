// A job file: the layers of an area by zoom as JSON, one entry a layer.
//
//   {"layers": [
//     {"zoom": "6-12", "area": "country.geojson"},
//     {"zoom": "13-17", "bbox": [19.0, 47.4, 19.1, 47.55]},
//     {"zoom": 15, "center": [47.5, 19.05], "radius": 3},
//     {"zoom": "12-16", "along": "route.gpx", "buffer": "2km"}
//   ]}
//
// "zoom" is a level or a range "Z1-Z2" within 0-22; each entry gives one of
// "area" (a GeoJSON file of polygons), "bbox" ([west, south, east, north]),
// "center" ([lat, lon], with "radius" in km) or "along" (a GPX or GeoJSON
// route, with "buffer": "500m", "2km"). Files are named relative to the job
// file's folder. Any other member is refused, so that a typing error is not
// silently a different area.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "geo/area_layers.h"
#include "platform/cstring.h"

// The largest job file taken, in bytes.
constexpr unsigned kMaxJobFileBytes = 1u << 20;

// The layers of a job text; folder (empty or ending with a separator) is
// where its files are looked for. False with *why, one line naming the
// entry ("layer 2: 'radius' goes with 'center' (line 5)").
bool ReadAreaJob(std::string_view text, const CString& folder, std::vector<AreaLayer>* layers, std::string* why);
bool LoadAreaJob(const CString& path, std::vector<AreaLayer>* layers, std::string* why);
