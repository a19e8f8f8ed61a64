#include "geo/corridor.h"

#include <algorithm>
#include <cmath>

#include "geo/tile_math.h"

namespace {

const double kPi = 3.141592653589793;

// Zoom-0 grid coordinates of a position (the formulas of tile_math.h,
// without the floor).
double GridX(double lon) { return (lon + 180) / 360; }
double GridY(double lat) {
    const double r = lat * kPi / 180;
    return (1 - std::log(std::tan(r) + 1 / std::cos(r)) / kPi) / 2;
}

struct Interval {
    bool any = false;
    double lo = 0, hi = 0;
    void Add(double a, double b) {
        if (!any) {
            lo = a;
            hi = b;
            any = true;
            return;
        }
        lo = std::min(lo, a);
        hi = std::max(hi, b);
    }
};

// The points of the vertical line x = c within radius of the segment: the
// two end disks and the band between them.
void LineRows(double ax, double ay, double bx, double by, double radius, double c, Interval* out) {
    for (int end = 0; end < 2; ++end) {
        const double px = end == 0 ? ax : bx, py = end == 0 ? ay : by;
        const double dx = std::fabs(c - px);
        if (dx > radius) continue;
        const double h = std::sqrt(radius * radius - dx * dx);
        out->Add(py - h, py + h);
    }
    const double ex = bx - ax, ey = by - ay;
    const double length = std::sqrt(ex * ex + ey * ey);
    if (length == 0) return;
    // The band: A + t (B - A) + v n with t in [0, 1] and |v| <= radius, n the
    // unit normal (-ey, ex) / length.
    const double nx = -ey / length, ny = ex / length;
    if (nx == 0) {
        // A horizontal segment: its band is a box.
        if (c >= std::min(ax, bx) && c <= std::max(ax, bx)) out->Add(ay - radius, ay + radius);
        return;
    }
    // On the line, v = (c - ax - t ex) / nx: a linear function of t, as is y.
    double t0 = 0, t1 = 1;
    const double v0 = (c - ax) / nx, dv = -ex / nx;  // v(t) = v0 + t dv
    if (dv == 0) {
        if (std::fabs(v0) > radius) return;
    } else {
        double ta = (-radius - v0) / dv, tb = (radius - v0) / dv;
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
        if (t0 > t1) return;
    }
    const double y0 = ay + t0 * ey + (v0 + t0 * dv) * ny, y1 = ay + t1 * ey + (v0 + t1 * dv) * ny;
    out->Add(std::min(y0, y1), std::max(y0, y1));
}

}  // namespace

bool CapsuleStripRows(double ax, double ay, double bx, double by, double radius, double x0, double x1, double* lo,
                      double* hi) {
    // The extremes of a convex set within a strip lie at its own extremes
    // when those are in the strip, else on the strip's edges.
    Interval rows;
    LineRows(ax, ay, bx, by, radius, x0, &rows);
    LineRows(ax, ay, bx, by, radius, x1, &rows);
    const bool level = ay == by;
    // The northernmost points: radius north of the northern end (the whole
    // segment when it runs level), and likewise to the south.
    const double northX0 = level ? std::min(ax, bx) : (ay < by ? ax : bx);
    const double northX1 = level ? std::max(ax, bx) : northX0;
    if (northX1 >= x0 && northX0 <= x1) rows.Add(std::min(ay, by) - radius, std::min(ay, by) - radius);
    const double southX0 = level ? std::min(ax, bx) : (ay > by ? ax : bx);
    const double southX1 = level ? std::max(ax, bx) : southX0;
    if (southX1 >= x0 && southX0 <= x1) rows.Add(std::max(ay, by) + radius, std::max(ay, by) + radius);
    if (!rows.any) return false;
    *lo = rows.lo;
    *hi = rows.hi;
    return true;
}

GeoCorridor::GeoCorridor(const std::vector<GeoLine>& lines, double bufferMetres) : m_buffer(bufferMetres) {
    const double ground = 2 * kPi * kEarthMeanRadiusMetres;  // metres round the equator
    auto add = [&](const GeoPoint& a, const GeoPoint& b) {
        const double middle = (a.lat + b.lat) / 2 * kPi / 180;
        m_pieces.push_back({GridX(a.lon), GridY(a.lat), GridX(b.lon), GridY(b.lat),
                            bufferMetres / (ground * std::cos(middle))});
    };
    for (const GeoLine& line : lines) {
        if (line.size() == 1) add(line[0], line[0]);
        for (size_t i = 0; i + 1 < line.size(); ++i) {
            const GeoPoint& a = line[i];
            const GeoPoint& b = line[i + 1];
            // Pieces short in latitude, so that one scale holds along each,
            // ends taken in degrees: the edge is straight in degrees.
            const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(b.lat - a.lat) / kCorridorPieceDegrees - 1e-9)));
            GeoPoint from = a;
            for (int k = 1; k <= pieces; ++k) {
                const double t = static_cast<double>(k) / pieces;
                const GeoPoint to = k == pieces ? b : GeoPoint{a.lon + (b.lon - a.lon) * t, a.lat + (b.lat - a.lat) * t};
                add(from, to);
                from = to;
            }
        }
    }
}

CorridorColumnScan::CorridorColumnScan(std::shared_ptr<const GeoCorridor> corridor, int zoom)
    : m_corridor(std::move(corridor)), m_zoom(zoom), m_scale(std::ldexp(1.0, zoom)) {
    const int n = GridSize(zoom);
    const std::vector<GeoCorridor::Piece>& pieces = m_corridor->Pieces();
    std::vector<ColumnArc> arcs;
    double north = 0, south = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const GeoCorridor::Piece& p = pieces[i];
        const double r = p.radius * m_scale;
        // Every column whose closed strip comes within r of the piece.
        const double west = std::min(p.ax, p.bx) * m_scale - r, east = std::max(p.ax, p.bx) * m_scale + r;
        const long long first = static_cast<long long>(std::ceil(west)) - 1;
        const long long last = std::min(static_cast<long long>(std::floor(east)), first + n - 1);
        const double top = std::min(p.ay, p.by) * m_scale - r, bottom = std::max(p.ay, p.by) * m_scale + r;
        north = i == 0 ? top : std::min(north, top);
        south = i == 0 ? bottom : std::max(south, bottom);
        // Folded into the grid: the part west of column 0 and east of the
        // last one come round from the other side.
        for (const long long shift : {static_cast<long long>(n), 0LL, -static_cast<long long>(n)}) {
            const long long a = std::max(first + shift, 0LL), b = std::min(last + shift, static_cast<long long>(n - 1));
            if (a > b) continue;
            m_entries.push_back({static_cast<int>(a), static_cast<int>(b), static_cast<int>(shift), i});
            arcs.push_back({static_cast<int>(a), static_cast<int>(b)});
        }
    }
    std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    const int minY = std::max(0, static_cast<int>(std::ceil(std::max(north, -1.0))) - 1);
    const int maxY = std::min(n - 1, static_cast<int>(std::floor(std::min(south, static_cast<double>(n)))));
    // Arcs overlap heavily from piece to piece: merged before the union.
    std::sort(arcs.begin(), arcs.end(), [](const ColumnArc& a, const ColumnArc& b) { return a.first < b.first; });
    std::vector<ColumnArc> merged;
    for (const ColumnArc& a : arcs) {
        if (!merged.empty() && a.first <= merged.back().last + 1)
            merged.back().last = std::max(merged.back().last, a.last);
        else
            merged.push_back(a);
    }
    m_window = UnionWindow(merged, zoom, minY, maxY);
}

void CorridorColumnScan::Rows(int x, std::vector<RowSpan>* spans) {
    spans->clear();
    if (x < m_lastX) {
        m_next = 0;
        m_active.clear();
    }
    m_lastX = x;
    while (m_next < m_entries.size() && m_entries[m_next].first <= x) m_active.push_back(m_next++);
    const int n = GridSize(m_zoom);
    size_t kept = 0;
    for (size_t k = 0; k < m_active.size(); ++k) {
        const Entry& e = m_entries[m_active[k]];
        if (e.last < x) continue;  // behind the sweep for good
        m_active[kept++] = m_active[k];
        const GeoCorridor::Piece& p = m_corridor->Pieces()[e.piece];
        const double column = static_cast<double>(x) - e.shift;
        double lo = 0, hi = 0;
        if (!CapsuleStripRows(p.ax * m_scale, p.ay * m_scale, p.bx * m_scale, p.by * m_scale, p.radius * m_scale, column,
                              column + 1, &lo, &hi))
            continue;
        // Rows whose closed band [y, y + 1] meets lo..hi.
        const double first = std::ceil(std::max(lo, -1.0)) - 1, last = std::floor(std::min(hi, static_cast<double>(n)));
        const int a = std::max(0, static_cast<int>(first)), b = std::min(n - 1, static_cast<int>(last));
        if (a <= b) spans->push_back({a, b});
    }
    m_active.resize(kept);
    MergeRowSpans(spans);
}
