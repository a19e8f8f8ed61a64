// Where each tile goes: the folder, file and URL texts of one tile. (The grid
// size and the folding of window columns are tile math: geo/tile_math.h.)
#pragma once

#include "platform/cstring.h"

// The zoom folder "<save>z", the column folder "<save>z\x", the tile file
// "<save>z\x\y.png" and the tile URL "<server>z/x/y.png", with the
// platform's separator (kPathSeparator: the backslash on Windows). save ends
// with a separator and server with "/"; neither is changed.
CString ZoomFolder(const CString& save, int zoom);
CString ColumnFolder(const CString& save, int zoom, int column);
CString TilePath(const CString& save, int zoom, int column, int row);
CString TileUrl(const CString& server, int zoom, int column, int row);
