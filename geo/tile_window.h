// The tile window of an area at one zoom level, for any front end, and the
// walk over every tile of an area across a range of zoom levels.
//
// A window holds first and last column and row. Rows always lie within
// 0 .. 2^z - 1, or there are none (maxY < minY: a center on the northern edge
// of the grid, whose row is -1, with a radius of less than a tile). Columns
// may lie outside 0 .. 2^z - 1 on either side (an area across the
// antimeridian), at most 2^z of them, and are folded back into the grid by
// the walk (WrapColumn).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "geo/geo_shape.h"

// The northern limit of the spherical Web-Mercator grid in degrees: the north
// edge of row 0 (the south edge of the last row is its negative).
constexpr double kMercatorLatLimit = 85.0511287798066;
// The zoom levels the program handles: the dialog 0 to kMaxZoom, the engine
// and vexlor-cli to kMaxEngineZoom (aerial and drone imagery is served at
// 19 to 22). At 22 the grid is 2^22 tiles a side, well inside an int.
constexpr int kMinZoom = 0;
constexpr int kMaxZoom = 18;
constexpr int kMaxEngineZoom = 22;

class AreaColumnScan;
class AreaLayers;
class GeoCorridor;

struct TileWindow {
    int zoom;
    int minX, maxX;
    int minY, maxY;
};

// What an area is: a center point with a radius, a bounding box, the
// polygons of a shape, the corridor along a route (geo/corridor.h), or layers
// of those by zoom (geo/area_layers.h); the shared parts are never changed
// once made.
struct GeoArea {
    enum Kind { kCenter, kBbox, kPolygon, kCorridor, kLayers } kind = kCenter;
    double lat = 0, lon = 0, rangeKm = 0;           // kCenter
    double west = 0, south = 0, east = 0, north = 0;  // kBbox, degrees
    std::shared_ptr<const GeoShape> shape;          // kPolygon
    std::shared_ptr<const GeoCorridor> corridor;    // kCorridor
    std::shared_ptr<const AreaLayers> layers;       // kLayers
};

// True for the areas whose tiles are found column by column (a polygon, a
// corridor, layers), false for those that are their window (a center, a box).
bool AreaScansColumns(const GeoArea& area);

// The window of a center and radius: the very window the dialog's Calculate
// computes (ComputeTileArea), whatever the size of the area. Inputs as the
// dialog accepts them, latitude within the Web-Mercator limit.
TileWindow CenterTileWindow(double lat, double lon, double rangeKm, int zoom);

// The tiles a bounding box touches with some area. west and east are -180 to
// 180; west > east crosses the antimeridian (the east part then gets columns
// of 2^z and more); west == east is a box of no width, one column. south and
// north lie within the Web-Mercator limit, south <= north. An edge of the box
// that falls exactly on a tile edge does not take in the tile beyond it.
TileWindow BboxTileWindow(double west, double south, double east, double north, int zoom);

// The window of an area. For a polygon it is the window of the box around
// the shape (GeoShape::West() and so on, the latitudes cut at the grid's
// limits): the columns and rows its walk looks at, not all of them fetched.
// For a corridor the window around its buffered route, for layers the
// UnionWindow (geo/column_scan.h) of the windows of the layers of that zoom.
TileWindow AreaTileWindow(const GeoArea& area, int zoom);

// Number of tiles of the window, exact (no clamp: zoom 18 over the whole
// world is 2^36); 0 for a window with no rows. The walk hands out exactly
// these tiles.
int64_t TileWindowCount(const TileWindow& window);

// One tile as stored and requested: the column already folded into the grid.
struct TileRef {
    int zoom;
    int x;
    int y;
};

// What the walk hands out at one zoom: the number of tiles, the first and
// last column that has any (folded into the grid, in the walk's order), the
// northernmost and southernmost row, and the first tile. For a center or a
// box the window's own numbers; for a polygon found column by column as the
// walk goes, so that the count, the dry run and the walk agree tile for tile.
// With no tile, count is 0 and the rest is meaningless.
struct ZoomTiles {
    int64_t count = 0;
    int firstX = 0, lastX = 0;
    int minY = 0, maxY = 0;
    TileRef first{};
};
ZoomTiles AreaZoomTiles(const GeoArea& area, int zoom);

// Every tile of an area from zoom minZoom to maxZoom, lazily, in the dialog's
// order: zoom by zoom upwards, within a zoom column by column from the
// window's first column, each column from north to south. Holds one window at
// a time, so an area of any size walks in constant memory; a polygon's walk
// holds the row spans and the edges of one column besides, and passes over
// the columns and rows of its window that the shape does not meet.
class TileWalk {
public:
    TileWalk(const GeoArea& area, int minZoom, int maxZoom);
    // Every tile of one window (the dialog's Calculate window), in the same
    // order.
    explicit TileWalk(const TileWindow& window);
    ~TileWalk();
    TileWalk(TileWalk&&) noexcept;
    TileWalk& operator=(TileWalk&&) noexcept;

    // The next tile; false once every tile has been handed out.
    bool Next(TileRef* tile);
    // True when the tile last handed out began a new column (or zoom): the
    // moment the folder sink makes the column's folder.
    bool StartedColumn() const { return m_startedColumn; }
    bool StartedZoom() const { return m_startedZoom; }

private:
    void EnterZoom(int zoom);
    // Past the last column of a zoom: on to the next one; false once the last
    // zoom is done.
    bool NextZoom();
    bool NextOfShape(TileRef* tile);
    // The next column of the window, from m_x on, whose rows meet the shape;
    // false when the window has none left.
    bool FindShapeColumn();

    GeoArea m_area;
    bool m_oneWindow = false;
    int m_maxZoom;
    TileWindow m_window{};
    int m_x = 0, m_y = 0;  // the next tile, before folding
    bool m_done = false;
    bool m_startedColumn = false;
    bool m_startedZoom = false;
    // A polygon's, corridor's or layers' walk: the spans of the column m_x
    // and the one being walked.
    std::unique_ptr<AreaColumnScan> m_scan;
    std::vector<RowSpan> m_spans;
    size_t m_span = 0;
    bool m_zoomBegun = false;
};
