// Conversions between degrees and slippy-map tile indices (spherical Web
// Mercator). Column 0 starts at longitude -180 and columns run east; row 0
// starts at the projection's northern limit (about 85.0511287798 N) and rows
// run south. At zoom z there are 2^z columns and rows.
//
// Contract: pure functions that never clamp or wrap. A longitude of exactly
// 180 gives column 2^z, a latitude north of the limit a negative row, column
// -1 the longitude -180 - 360/2^z. A point exactly on a column edge belongs to
// the column east of it; on a row edge it may fall on either side. Inputs with
// no sensible tile (latitudes of +-90 or beyond, NaN, infinities) still give a
// defined int: the poles themselves give INT_MIN (north) and INT_MAX (south),
// a result that is NaN becomes 0, one beyond the int range saturates to
// INT_MIN or INT_MAX. The zoom is 0 to 22 (kMaxEngineZoom) wherever the program calls these.
#pragma once

int LonToTileX(double lon, int zoom);
int LatToTileY(double lat, int zoom);
// Longitude of the west edge of column x.
double TileXToLon(int x, int zoom);
// Latitude of the north edge of row y.
double TileYToLat(int y, int zoom);

// floor(value) as an int, with the out-of-range rule above (NaN gives 0).
int FloorToInt(double value);

// 2^zoom, computed in floating point and truncated, as the tile window was.
int GridSize(int zoom);

// A window column folded once into 0 .. 2^zoom - 1: the window is at most
// 2^zoom columns wide around a center column between 0 and 2^zoom, so one
// wrap is enough. Columns already in the grid come back unchanged.
int WrapColumn(int x, int zoom);
