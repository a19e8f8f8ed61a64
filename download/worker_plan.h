// What the download worker walks and where each tile goes: the grid size at
// a zoom level, the folding of window columns back into the grid, and the
// folder, file and URL texts of one tile.
#pragma once

#include "platform/cstring.h"

// 2^zoom, computed in floating point and truncated, as the tile window was.
int GridSize(int zoom);

// A window column folded once into 0 .. 2^zoom - 1: the window is at most
// 2^zoom columns wide around a center column between 0 and 2^zoom, so one
// wrap is enough. Columns already in the grid come back unchanged.
int WrapColumn(int x, int zoom);

// The 17 input controls a run disables and enables again, in that order.
extern const int kRunControls[17];

// The zoom folder "<save>z", the column folder "<save>z\x", the tile file
// "<save>z\x\y.png" and the tile URL "<server>z/x/y.png", with the
// platform's separator (kPathSeparator: the backslash on Windows). save ends
// with a separator and server with "/"; neither is changed.
CString ZoomFolder(const CString& save, int zoom);
CString ColumnFolder(const CString& save, int zoom, int column);
CString TilePath(const CString& save, int zoom, int column, int row);
CString TileUrl(const CString& server, int zoom, int column, int row);
