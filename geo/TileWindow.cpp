#include "geo/TileWindow.h"

#include "geo/Area.h"
#include "geo/TileMath.h"

TileWindow CenterTileWindow(double lat, double lon, double rangeKm, int zoom) {
    const TileArea a = ComputeTileArea(lat, lon, rangeKm, zoom);
    return TileWindow{zoom, a.minX, a.maxX, a.minY, a.maxY};
}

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
    return CenterTileWindow(area.lat, area.lon, area.rangeKm, zoom);
}

int64_t TileWindowCount(const TileWindow& window) {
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

void TileWalk::EnterZoom(int zoom) {
    if (!m_oneWindow) m_window = AreaTileWindow(m_area, zoom);
    m_x = m_window.minX;
    m_y = m_window.minY;
    // A window with no rows (a center on the grid's northern edge gives rows
    // 0..-1) or no columns holds no tile: the walk goes straight on to the
    // next zoom, as its count of 0 says.
    if (TileWindowCount(m_window) == 0) m_x = m_window.maxX + 1;
}

bool TileWalk::Next(TileRef* tile) {
    for (;;) {
        if (m_done) return false;
        if (m_x > m_window.maxX) {
            if (m_window.zoom >= m_maxZoom) {
                m_done = true;
                return false;
            }
            EnterZoom(m_window.zoom + 1);
            continue;
        }
        const int maxIndex = GridSize(m_window.zoom) - 1;
        const int y = m_y;
        const int x = m_x;
        m_startedColumn = y == m_window.minY;
        m_startedZoom = m_startedColumn && x == m_window.minX;
        if (++m_y > m_window.maxY) {
            m_y = m_window.minY;
            ++m_x;
        }
        // Windows keep their rows inside the grid; the worker's test is kept.
        if (y < 0 || y > maxIndex) continue;
        tile->zoom = m_window.zoom;
        tile->x = WrapColumn(x, m_window.zoom);
        tile->y = y;
        return true;
    }
}
