// What a tile is called in the URLs of servers that name tiles otherwise
// than by z/x/y: the quadkey of Bing-style servers, and the tile's bounds as
// WMS GetMap and ArcGIS export requests ask for them. x is the column folded
// into the grid, y the row from the north, 0 .. 2^zoom - 1 both.
#pragma once

#include <string>

// The quadkey: one digit 0-3 a zoom level from 1 to zoom, the quadrant
// (1 east, 2 south) of the tile's ancestor at that level; "" at zoom 0.
std::string TileQuadkey(int zoom, int x, int y);

// "minx,miny,maxx,maxy" in EPSG:3857 metres (spherical Web Mercator on a
// radius of 6378137 m: the world is +-20037508.342789244 m both ways).
std::string TileBboxMetres(int zoom, int x, int y);

// "west,south,east,north" in degrees (longitude first, as WMS 1.1.1 with
// EPSG:4326 and CRS:84 take it); the edges TileXToLon and TileYToLat give.
std::string TileBboxDegrees(int zoom, int x, int y);

// A number in the fewest decimals that read back as the same double
// ("0", "-20037508.342789244", "0.0000858306884765625"): never an exponent,
// never "-0".
std::string ShortestDecimal(double value);
