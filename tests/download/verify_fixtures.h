// The tests' own reckoning of an area's tiles, and tiles that differ from
// one another, for the tests of verify and its picture.
#pragma once

#include <set>
#include <string>
#include <tuple>

#include "geo/tile_window.h"

namespace verifytest {

using Key = std::tuple<int, int, int>;  // zoom, column, row

// The tiles of a box (GeoArea::kBbox) over the zooms, each tile's square
// tested on its own against the box (an edge on a tile's edge takes in no
// tile beyond): columns linear in longitude, rows by the Mercator inverse.
std::set<Key> Tiles(const GeoArea& box, int minZoom, int maxZoom);

// Latitude of the north edge of row y of a grid of n rows, in degrees.
double RowLat(double y, int n);

// A valid PNG of 3 x 2 grey pixels that carries its tile's name in a text
// chunk, so that no two tiles share their bytes.
std::string TileBytes(const Key& tile);

}  // namespace verifytest
