// The rows of each column that an area takes at one zoom, for every kind of
// area, and the columns its walk goes through.
#pragma once

#include <vector>

#include "geo/geo_shape.h"
#include "geo/tile_window.h"

class CorridorColumnScan;

// Columns first to last of one zoom, unfolded: first within 0 .. 2^z - 1,
// last at most 2^z - 1 columns further east (past the last column across the
// antimeridian).
struct ColumnArc {
    int first;
    int last;
};

// The one run of columns, from its first column eastwards, that holds every
// arc of a zoom and leaves out the widest band of columns none of them has:
// a single arc as it is, arcs on both sides of the antimeridian from the
// western one across it. rows gives the window's rows. An empty list gives a
// window with no column (maxX < minX).
TileWindow UnionWindow(const std::vector<ColumnArc>& arcs, int zoom, int minY, int maxY);

// Merges spans (any order, overlapping or adjacent) into disjoint spans
// north to south, none adjacent to the next.
void MergeRowSpans(std::vector<RowSpan>* spans);

// Rows of each column of an area at one zoom. Columns asked for in ascending
// order are cheapest (a polygon's and a corridor's sweep go west to east);
// any order gives the right rows.
class AreaColumnScan {
public:
    AreaColumnScan();
    AreaColumnScan(const GeoArea& area, int zoom);
    ~AreaColumnScan();
    AreaColumnScan(AreaColumnScan&&) noexcept;
    AreaColumnScan& operator=(AreaColumnScan&&) noexcept;

    // The rows of column x (folded into 0 .. 2^zoom - 1), disjoint, north to
    // south, none adjacent to the next; empty when the area has none there.
    void Rows(int x, std::vector<RowSpan>* spans);
    // The columns the walk goes through and the rows they may hold:
    // AreaTileWindow for a center, a box or a polygon.
    const TileWindow& Window() const { return m_window; }

private:
    GeoArea::Kind m_kind = GeoArea::kBbox;
    int m_zoom = 0;
    TileWindow m_window{};
    ShapeColumnScan m_shape;
    std::unique_ptr<CorridorColumnScan> m_corridor;
    std::vector<AreaColumnScan> m_parts;  // the layers of this zoom
    std::vector<RowSpan> m_scratch;
};
