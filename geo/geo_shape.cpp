#include "geo/geo_shape.h"

#include <algorithm>
#include <utility>

#include "geo/tile_math.h"

namespace {

using Edge = GeoShape::Edge;

// The latitude of an edge at a longitude within its span; its own ends are
// taken as they are, so that an edge that ends on a tile edge ends there.
double LatAt(const Edge& e, double lon) {
    if (lon == e.x1) return e.y1;
    if (lon == e.x2) return e.y2;
    return e.y1 + (lon - e.x1) * (e.y2 - e.y1) / (e.x2 - e.x1);
}

// The rows whose open latitude band meets the open interval (lo, hi): row y
// when TileYToLat(y + 1) < hi and TileYToLat(y) > lo, so that an interval
// ending on a row edge takes in no row beyond it. Starts from LatToTileY and
// settles each end against the row edges themselves, the only arbiter of
// which side of an edge a latitude lies on. False when no row is met.
bool RowsMeeting(double lo, double hi, int zoom, RowSpan* rows) {
    const int n = GridSize(zoom);
    int first = std::min(std::max(LatToTileY(hi, zoom), 0), n - 1);
    while (first > 0 && TileYToLat(first, zoom) < hi) --first;
    while (first < n && TileYToLat(first + 1, zoom) >= hi) ++first;
    int last = std::min(std::max(LatToTileY(lo, zoom), 0), n - 1);
    while (last < n - 1 && TileYToLat(last + 1, zoom) > lo) ++last;
    while (last >= 0 && TileYToLat(last, zoom) <= lo) --last;
    if (first > last) return false;
    rows->first = first;
    rows->last = last;
    return true;
}

}  // namespace

GeoShape::GeoShape(const std::vector<GeoPolygon>& polygons) {
    bool first = true;
    // Each polygon's span of longitudes, to find where the shape leaves the
    // widest gap.
    std::vector<std::pair<double, double>> spans;
    size_t positions = 0;
    for (const GeoPolygon& polygon : polygons)
        for (const GeoRing& ring : polygon.rings) positions += ring.size();
    m_edges.reserve(positions);
    for (size_t p = 0; p < polygons.size(); ++p) {
        double west = 0, east = 0;
        bool any = false;
        for (const GeoRing& ring : polygons[p].rings) {
            for (size_t i = 0; i < ring.size(); ++i) {
                const GeoPoint& a = ring[i];
                if (!any) west = east = a.lon;
                west = std::min(west, a.lon);
                east = std::max(east, a.lon);
                any = true;
                if (first) m_south = m_north = a.lat;
                first = false;
                m_south = std::min(m_south, a.lat);
                m_north = std::max(m_north, a.lat);
                if (i + 1 == ring.size()) continue;
                const GeoPoint& b = ring[i + 1];
                if (a.lon == b.lon && a.lat == b.lat) continue;
                Edge e = a.lon <= b.lon ? Edge{a.lon, a.lat, b.lon, b.lat, static_cast<int>(p)}
                                        : Edge{b.lon, b.lat, a.lon, a.lat, static_cast<int>(p)};
                m_edges.push_back(e);
            }
        }
        if (any) spans.emplace_back(west, east);
    }
    // The order among edges of one western end does not matter.
    std::sort(m_edges.begin(), m_edges.end(), [](const Edge& a, const Edge& b) { return a.x1 < b.x1; });

    if (spans.empty()) return;
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<double, double>> merged;
    for (const auto& s : spans) {
        if (!merged.empty() && s.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, s.second);
        else
            merged.push_back(s);
    }
    m_west = merged.front().first;
    m_east = merged.back().second;
    // The gap across the antimeridian against the widest one between parts:
    // a shape in the split form leaves its widest gap on the far side.
    double widest = merged.front().first + 360 - merged.back().second;
    for (size_t i = 1; i < merged.size(); ++i) {
        const double gap = merged[i].first - merged[i - 1].second;
        if (gap > widest) {
            widest = gap;
            m_west = merged[i].first;
            m_east = merged[i - 1].second;
        }
    }
}

ShapeColumnScan::ShapeColumnScan(std::shared_ptr<const GeoShape> shape, int zoom)
    : m_shape(std::move(shape)), m_zoom(zoom) {}

// Within the column's strip of longitudes L..R, the latitudes at which the
// shape's interior lies inside the open strip are the union of
//  - the latitudes where the interior reaches the strip's west edge from the
//    east: by the even-odd rule, between pairs of the crossings of the
//    polygon's edges with the line of longitude L, counted from the north
//    (an edge crosses it when x1 <= L < x2, which counts a vertex on the line
//    once or twice, as the ring passes it or turns back), and
//  - the latitudes of every part of an edge inside the open strip: an edge
//    has the interior on one of its sides.
// Each is an open interval; a row meets the shape when its band meets one.
void ShapeColumnScan::Rows(int x, std::vector<RowSpan>* spans) {
    spans->clear();
    if (!m_shape || x < 0 || x >= GridSize(m_zoom)) return;
    const double west = TileXToLon(x, m_zoom), east = TileXToLon(x + 1, m_zoom);
    if (x < m_lastX) {
        m_next = 0;
        m_active.clear();
    }
    m_lastX = x;

    const std::vector<Edge>& edges = m_shape->Edges();
    while (m_next < edges.size() && edges[m_next].x1 <= east) m_active.push_back(m_next++);
    size_t kept = 0;
    for (size_t i : m_active)
        if (edges[i].x2 >= west) m_active[kept++] = i;
    m_active.resize(kept);

    m_crossings.clear();
    m_lats.clear();
    for (size_t i : m_active) {
        const Edge& e = edges[i];
        if (e.x1 <= west && west < e.x2) m_crossings.push_back({e.polygon, LatAt(e, west)});
        double a = 0, b = 0;
        if (e.x1 == e.x2) {
            // A meridian edge inside the strip; one on its edge lies in no
            // open strip.
            if (!(west < e.x1 && e.x1 < east)) continue;
            a = e.y1;
            b = e.y2;
        } else {
            const double from = std::max(e.x1, west), to = std::min(e.x2, east);
            if (!(from < to)) continue;
            a = LatAt(e, from);
            b = LatAt(e, to);
        }
        if (a > b) std::swap(a, b);
        if (a < b) m_lats.emplace_back(a, b);
    }
    std::sort(m_crossings.begin(), m_crossings.end(), [](const Crossing& p, const Crossing& q) {
        return p.polygon != q.polygon ? p.polygon < q.polygon : p.lat > q.lat;
    });
    // Every closed ring crosses the line an even number of times.
    for (size_t i = 0; i + 1 < m_crossings.size(); i += 2) {
        const Crossing& north = m_crossings[i];
        const Crossing& south = m_crossings[i + 1];
        if (north.polygon == south.polygon && south.lat < north.lat) m_lats.emplace_back(south.lat, north.lat);
    }
    if (m_lats.empty()) return;

    std::sort(m_lats.begin(), m_lats.end());
    size_t merged = 0;
    for (size_t i = 1; i < m_lats.size(); ++i) {
        if (m_lats[i].first <= m_lats[merged].second)
            m_lats[merged].second = std::max(m_lats[merged].second, m_lats[i].second);
        else
            m_lats[++merged] = m_lats[i];
    }
    m_lats.resize(merged + 1);
    // From the north: rows in ascending order; intervals apart by less than a
    // row share it.
    for (size_t i = m_lats.size(); i-- > 0;) {
        RowSpan rows{};
        if (!RowsMeeting(m_lats[i].first, m_lats[i].second, m_zoom, &rows)) continue;
        if (!spans->empty() && rows.first <= spans->back().last + 1)
            spans->back().last = std::max(spans->back().last, rows.last);
        else
            spans->push_back(rows);
    }
}
