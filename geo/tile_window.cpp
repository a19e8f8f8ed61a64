/*
 * Turns an area into tiles at a zoom, either as a window of columns and rows or one tile at a
 * time. Centers and boxes fill a whole rectangle; the other kinds ask an AreaColumnScan which rows
 * a column holds. Window columns may run past the grid across the antimeridian, and WrapColumn
 * folds them when a tile is given out or its rows are looked up. TileWalk goes down a column from
 * north to south, then to the next column east, then to the next zoom.
 */
#include "geo/tile_window.h"

#include <algorithm>

#include "geo/area.h"
#include "geo/column_scan.h"
#include "geo/tile_math.h"

// AreaZoomTiles, EnterZoom and Next branch on this and must agree: m_scan and m_spans are filled
// only for areas where it is true.
bool AreaScansColumns(const GeoArea& area) { return area.kind != GeoArea::kCenter && area.kind != GeoArea::kBbox; }

TileWindow CenterTileWindow(double lat, double lon, double rangeKm, int zoom) {
    const TileArea a = ComputeTileArea(lat, lon, rangeKm, zoom);
    return TileWindow{zoom, a.minX, a.maxX, a.minY, a.maxY};
}

// A west greater than east means a box across the antimeridian. At zoom 2, west 170 and east -170
// lie in columns 3 and 0; adding the grid's 4 columns makes the window 3..4, which folds back to 3
// and 0.
TileWindow BboxTileWindow(double west, double south, double east, double north, int zoom) {
    const int n = GridSize(zoom);
    TileWindow w{zoom, 0, 0, 0, 0};

    // The tiles that hold the corners, then the edges: a box edge that lies on
    // a tile edge (as TileXToLon and TileYToLat give it) only touches the tile
    // beyond, which stays out. A box of no width or height keeps the tile
    // that holds it.
    w.minX = LonToTileX(west, zoom);
    w.maxX = LonToTileX(east, zoom);
    if (west != east) {
        if (TileXToLon(w.minX + 1, zoom) <= west) ++w.minX;
        if (TileXToLon(w.maxX, zoom) >= east) --w.maxX;
    }
    // Across the antimeridian the east part continues past the last column.
    if (west > east) w.maxX += n;
    if (w.maxX < w.minX) w.maxX = w.minX;
    // A box that comes round to its own first column would hold it twice: west 10 and east 5 at
    // zoom 0 give 0..1, cut to 0..0.
    if (w.maxX - w.minX + 1 > n) w.maxX = w.minX + n - 1;

    w.minY = LatToTileY(north, zoom);
    w.maxY = LatToTileY(south, zoom);
    if (south != north) {
        if (TileYToLat(w.minY + 1, zoom) >= north) ++w.minY;
        if (TileYToLat(w.maxY, zoom) <= south) --w.maxY;
    }
    // The limits themselves may round to a row beyond the grid.
    if (w.minY < 0) w.minY = 0;
    if (w.minY > n - 1) w.minY = n - 1;
    if (w.maxY > n - 1) w.maxY = n - 1;
    if (w.maxY < w.minY) w.maxY = w.minY;
    return w;
}

TileWindow AreaTileWindow(const GeoArea& area, int zoom) {
    if (area.kind == GeoArea::kBbox) return BboxTileWindow(area.west, area.south, area.east, area.north, zoom);
    if (area.kind == GeoArea::kPolygon) {
        const GeoShape& s = *area.shape;
        // Clipping a shape that spans 86 to 88 leaves south at 86 and north at the limit; the min
        // in the call below brings them together instead of passing a box upside down.
        const double south = std::max(s.South(), -kMercatorLatLimit), north = std::min(s.North(), kMercatorLatLimit);
        return BboxTileWindow(s.West(), std::min(south, north), s.East(), north, zoom);
    }
    if (AreaScansColumns(area)) return AreaColumnScan(area, zoom).Window();
    return CenterTileWindow(area.lat, area.lon, area.rangeKm, zoom);
}

ZoomTiles AreaZoomTiles(const GeoArea& area, int zoom) {
    ZoomTiles tiles;
    if (!AreaScansColumns(area)) {
        const TileWindow w = AreaTileWindow(area, zoom);
        tiles.count = TileWindowCount(w);
        tiles.firstX = WrapColumn(w.minX, zoom);
        tiles.lastX = WrapColumn(w.maxX, zoom);
        tiles.minY = w.minY;
        tiles.maxY = w.maxY;
        tiles.first = TileRef{zoom, tiles.firstX, w.minY};
        return tiles;
    }
    // The columns the walk goes through, in its order.
    AreaColumnScan scan(area, zoom);
    const TileWindow w = scan.Window();
    std::vector<RowSpan> spans;
    for (int x = w.minX; x <= w.maxX; ++x) {
        const int column = WrapColumn(x, zoom);
        scan.Rows(column, &spans);
        if (spans.empty()) continue;
        // A count still at 0 marks the first column with rows, which need not be w.minX. Taking
        // the extremes from the front and back spans relies on their order from north to south.
        if (tiles.count == 0) {
            tiles.firstX = column;
            tiles.first = TileRef{zoom, column, spans.front().first};
            tiles.minY = spans.front().first;
            tiles.maxY = spans.back().last;
        }
        tiles.lastX = column;
        tiles.minY = std::min(tiles.minY, spans.front().first);
        tiles.maxY = std::max(tiles.maxY, spans.back().last);
        for (const RowSpan& s : spans) tiles.count += s.last - s.first + 1;
    }
    return tiles;
}

int64_t TileWindowCount(const TileWindow& window) {
    // Widened before subtracting, and for the product too: the full grid at zoom 18 has 2^36
    // tiles, more than a 32-bit int holds.
    const int64_t columns = static_cast<int64_t>(window.maxX) - window.minX + 1;
    const int64_t rows = static_cast<int64_t>(window.maxY) - window.minY + 1;
    return columns > 0 && rows > 0 ? columns * rows : 0;
}

TileWalk::TileWalk(const GeoArea& area, int minZoom, int maxZoom) : m_area(area), m_maxZoom(maxZoom) {
    if (minZoom > maxZoom) {
        m_done = true;
        return;
    }
    EnterZoom(minZoom);
}

TileWalk::TileWalk(const TileWindow& window) : m_oneWindow(true), m_maxZoom(window.zoom), m_window(window) {
    EnterZoom(window.zoom);
}

TileWalk::~TileWalk() = default;
TileWalk::TileWalk(TileWalk&&) noexcept = default;
TileWalk& TileWalk::operator=(TileWalk&&) noexcept = default;

// Sets the walk to the first tile of a zoom, or m_x past maxX when the zoom has none, which sends
// Next on to the following zoom.
void TileWalk::EnterZoom(int zoom) {
    const bool scans = !m_oneWindow && AreaScansColumns(m_area);
    if (scans) {
        m_scan = std::make_unique<AreaColumnScan>(m_area, zoom);
        m_window = m_scan->Window();
    } else if (!m_oneWindow) {
        m_window = AreaTileWindow(m_area, zoom);
    }
    m_x = m_window.minX;
    m_y = m_window.minY;
    if (scans) {
        m_zoomBegun = false;
        FindShapeColumn();
        return;
    }
    // A window with no rows (a center on the grid's northern edge gives rows
    // 0..-1) or no columns holds no tile: the walk goes straight on to the
    // next zoom, as its count of 0 says.
    if (TileWindowCount(m_window) == 0) m_x = m_window.maxX + 1;
}

// Moves m_x to the nearest column with rows, starting with the current one, and m_y to its first
// row. Since leading columns may be passed over, m_zoomBegun rather than m_x tells the first tile
// of a zoom.
bool TileWalk::FindShapeColumn() {
    for (; m_x <= m_window.maxX; ++m_x) {
        m_scan->Rows(WrapColumn(m_x, m_window.zoom), &m_spans);
        if (m_spans.empty()) continue;
        m_span = 0;
        m_y = m_spans.front().first;
        return true;
    }
    m_spans.clear();
    return false;
}

bool TileWalk::NextZoom() {
    if (m_window.zoom >= m_maxZoom) {
        m_done = true;
        return false;
    }
    EnterZoom(m_window.zoom + 1);
    return true;
}

bool TileWalk::NextOfShape(TileRef* tile) {
    for (;;) {
        if (m_done) return false;
        if (m_x > m_window.maxX) {
            if (!NextZoom()) return false;
            continue;
        }
        // The position is saved and the flags are set before the state moves on, because
        // FindShapeColumn overwrites m_spans. Spans 2..3 and 7..7 give rows 2, 3 and 7, then the
        // next column.
        const int x = m_x, y = m_y;
        m_startedColumn = m_span == 0 && y == m_spans.front().first;
        m_startedZoom = m_startedColumn && !m_zoomBegun;
        m_zoomBegun = true;
        if (++m_y > m_spans[m_span].last) {
            if (++m_span < m_spans.size()) {
                m_y = m_spans[m_span].first;
            } else {
                ++m_x;
                FindShapeColumn();
            }
        }
        tile->zoom = m_window.zoom;
        tile->x = WrapColumn(x, m_window.zoom);
        tile->y = y;
        return true;
    }
}

bool TileWalk::Next(TileRef* tile) {
    if (!m_oneWindow && AreaScansColumns(m_area)) return NextOfShape(tile);
    for (;;) {
        if (m_done) return false;
        if (m_x > m_window.maxX) {
            if (!NextZoom()) return false;
            continue;
        }
        const int maxIndex = GridSize(m_window.zoom) - 1;
        const int y = m_y;
        const int x = m_x;
        m_startedColumn = y == m_window.minY;
        m_startedZoom = m_startedColumn && x == m_window.minX;
        // The state advances before the row check below, so a skipped row cannot hold the loop in
        // place.
        if (++m_y > m_window.maxY) {
            m_y = m_window.minY;
            ++m_x;
        }
        // Windows keep their rows inside the grid; this guards a window made by hand.
        if (y < 0 || y > maxIndex) continue;
        tile->zoom = m_window.zoom;
        tile->x = WrapColumn(x, m_window.zoom);
        tile->y = y;
        return true;
    }
}
