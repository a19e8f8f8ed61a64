/*
 * Answers, one column at a time, which rows of an area hold tiles at one zoom. The constructor
 * fixes the window to walk and prepares what the kind of area needs; Rows is then asked for the
 * columns. A layered area holds one scan for each layer that has tiles at the zoom: UnionWindow
 * joins their columns into one window, and MergeRowSpans joins their rows, so that a tile shared
 * by layers appears once.
 */
#include "geo/column_scan.h"

#include <algorithm>

#include "geo/area_layers.h"
#include "geo/corridor.h"
#include "geo/tile_math.h"

namespace {

// x folded into 0 .. n - 1 from any distance.
int Modulo(long long x, int n) {
    // The remainder takes the sign of x: with 8 columns, -3 % 8 is -3, which becomes 5.
    const long long m = x % n;
    return static_cast<int>(m < 0 ? m + n : m);
}

// Whether folded column x lies in the window's columns (at most n of them).
bool WindowHasColumn(const TileWindow& w, int x, int n) {
    if (w.maxX < w.minX || w.maxY < w.minY) return false;
    if (static_cast<long long>(w.maxX) - w.minX + 1 >= n) return true;
    // Measured eastward from the window's start, so a window past the edge needs no special case.
    // With 8 columns and a window 6..9, column 1 is at offset 3 and inside, column 2 at offset 4
    // and outside.
    const int offset = Modulo(static_cast<long long>(x) - w.minX, n);
    return offset <= w.maxX - w.minX;
}

}  // namespace

// Finds the narrowest run of columns that covers all arcs, going round the back of the grid where
// that is shorter. It may include columns no arc has; Rows gives no spans for those. Arcs must not
// be empty runs.
TileWindow UnionWindow(const std::vector<ColumnArc>& arcs, int zoom, int minY, int maxY) {
    const int n = GridSize(zoom);
    TileWindow w{zoom, 0, -1, minY, maxY};
    if (arcs.empty()) return w;
    // A single arc keeps its own numbering, even where it starts left of column 0.
    if (arcs.size() == 1) {
        w.minX = arcs[0].first;
        w.maxX = arcs[0].last;
        return w;
    }
    // The arcs as disjoint runs within the grid, an arc across the
    // antimeridian cut in two.
    std::vector<ColumnArc> runs;
    for (const ColumnArc& a : arcs) {
        // One arc as wide as the grid settles the matter.
        if (static_cast<long long>(a.last) - a.first + 1 >= n) {
            w.minX = 0;
            w.maxX = n - 1;
            return w;
        }
        const int first = Modulo(a.first, n);
        // With 8 columns, the arc -1..1 starts at 7 and ends at 9, so it is cut into 7..7 and
        // 0..1.
        const int last = first + (a.last - a.first);
        if (last < n) {
            runs.push_back({first, last});
        } else {
            runs.push_back({first, n - 1});
            runs.push_back({0, last - n});
        }
    }
    std::sort(runs.begin(), runs.end(), [](const ColumnArc& a, const ColumnArc& b) { return a.first < b.first; });
    std::vector<ColumnArc> merged;
    for (const ColumnArc& r : runs) {
        // The + 1 joins runs that merely touch, so the gaps left between merged runs are at least
        // one column wide.
        if (!merged.empty() && r.first <= merged.back().last + 1)
            merged.back().last = std::max(merged.back().last, r.last);
        else
            merged.push_back(r);
    }
    if (merged.size() == 1 && merged[0].first == 0 && merged[0].last == n - 1) {
        w.minX = 0;
        w.maxX = n - 1;
        return w;
    }
    // The widest gap: between the last run and the first, round the back of
    // the grid, or between two neighbours. The walk begins after it.
    long long widest = static_cast<long long>(n - 1 - merged.back().last) + merged.front().first;
    size_t after = merged.size() - 1;
    // For the runs 0..1 and 7..7 of 8 columns the gap round the back is 0 and the one between them
    // is 5, so after is 0. On a tie the earlier choice stays, which prefers a window inside the
    // grid.
    for (size_t i = 0; i + 1 < merged.size(); ++i) {
        const long long gap = static_cast<long long>(merged[i + 1].first) - merged[i].last - 1;
        if (gap > widest) {
            widest = gap;
            after = i;
        }
    }
    if (after == merged.size() - 1) {
        w.minX = merged.front().first;
        w.maxX = merged.back().last;
    } else {
        w.minX = merged[after + 1].first;
        // The walk starts after the gap and runs past the edge: in the same example from 7 to 1 +
        // 8 = 9.
        w.maxX = merged[after].last + n;
    }
    return w;
}

// Sorts the spans and merges them in place: 6..8 and 3..5 become 3..8, as touching spans join too.
// out never passes i, so no span is overwritten before it is read.
void MergeRowSpans(std::vector<RowSpan>* spans) {
    std::sort(spans->begin(), spans->end(), [](const RowSpan& a, const RowSpan& b) { return a.first < b.first; });
    size_t out = 0;
    for (size_t i = 0; i < spans->size(); ++i) {
        const RowSpan s = (*spans)[i];
        if (out > 0 && s.first <= (*spans)[out - 1].last + 1) {
            (*spans)[out - 1].last = std::max((*spans)[out - 1].last, s.last);
        } else {
            (*spans)[out++] = s;
        }
    }
    spans->resize(out);
}

AreaColumnScan::AreaColumnScan() = default;
AreaColumnScan::~AreaColumnScan() = default;
AreaColumnScan::AreaColumnScan(AreaColumnScan&&) noexcept = default;
AreaColumnScan& AreaColumnScan::operator=(AreaColumnScan&&) noexcept = default;

AreaColumnScan::AreaColumnScan(const GeoArea& area, int zoom) : m_kind(area.kind), m_zoom(zoom) {
    switch (area.kind) {
        case GeoArea::kCenter:
        case GeoArea::kBbox:
            m_window = AreaTileWindow(area, zoom);
            return;
        case GeoArea::kPolygon:
            m_window = AreaTileWindow(area, zoom);
            m_shape = ShapeColumnScan(area.shape, zoom);
            return;
        case GeoArea::kCorridor:
            m_corridor = std::make_unique<CorridorColumnScan>(area.corridor, zoom);
            m_window = m_corridor->Window();
            return;
        case GeoArea::kLayers: {
            std::vector<ColumnArc> arcs;
            int minY = 0, maxY = -1;
            for (const AreaLayer& layer : area.layers->Layers()) {
                if (zoom < layer.minZoom || zoom > layer.maxZoom) continue;
                // Builds a scan of the layer's own area; this goes one level deep because a layer
                // never holds layers.
                AreaColumnScan part(layer.area, zoom);
                const TileWindow& w = part.Window();
                // An empty window must not become an arc, as its reversed ends would upset the
                // union.
                if (w.maxX < w.minX || w.maxY < w.minY) continue;
                // The first layer kept sets the rows, so the starting values 0 and -1 never enter
                // the comparison.
                minY = arcs.empty() ? w.minY : std::min(minY, w.minY);
                maxY = arcs.empty() ? w.maxY : std::max(maxY, w.maxY);
                arcs.push_back({w.minX, w.maxX});
                m_parts.push_back(std::move(part));
            }
            m_window = UnionWindow(arcs, zoom, minY, maxY);
            return;
        }
    }
}

// Replaces the contents of spans; a column without tiles leaves it empty.
void AreaColumnScan::Rows(int x, std::vector<RowSpan>* spans) {
    spans->clear();
    switch (m_kind) {
        case GeoArea::kCenter:
        case GeoArea::kBbox:
            if (WindowHasColumn(m_window, x, GridSize(m_zoom))) spans->push_back({m_window.minY, m_window.maxY});
            return;
        case GeoArea::kPolygon:
            m_shape.Rows(x, spans);
            return;
        case GeoArea::kCorridor:
            m_corridor->Rows(x, spans);
            return;
        case GeoArea::kLayers:
            for (AreaColumnScan& part : m_parts) {
                // Rows clears the vector it is given, so each part writes to the scratch vector
                // and its spans are appended from there.
                part.Rows(x, &m_scratch);
                spans->insert(spans->end(), m_scratch.begin(), m_scratch.end());
            }
            MergeRowSpans(spans);
            return;
    }
}
