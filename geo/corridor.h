// The corridor along a route: every tile that comes within a distance on
// the ground of a line of the route, at each zoom.
//
// A route is one or more lines of [lon, lat] positions in degrees; as a
// polygon's ring is, a line is read as drawn, each edge straight in degrees
// and never across the antimeridian. The distance is measured on a sphere
// of the Earth's mean radius: each edge is cut into pieces of at most
// kCorridorPieceDegrees of latitude, and around each piece the tiles are
// found in Web-Mercator space with the Mercator scale at the piece's middle
// latitude (a ground distance d is d / cos(lat) there). Where the buffer is
// small against the Earth that is the distance on the ground: its error
// grows as tan(lat) * d / R, 0.03 % for 2 km at 45 degrees, 1 % for 64 km.
//
// A tile is in the corridor when some point of its closed square is no
// farther than the distance from the route (touching counts): with a
// distance of 0, the tiles the route passes through or touches.
#pragma once

#include <memory>
#include <vector>

#include "geo/column_scan.h"
#include "geo/geo_shape.h"
#include "geo/tile_window.h"

// The sphere the ground distance is measured on, in metres (IUGG mean radius).
constexpr double kEarthMeanRadiusMetres = 6371008.8;
constexpr double kCorridorPieceDegrees = 0.01;
// The largest distance taken: beyond it one scale no longer stands for a piece's surroundings.
constexpr double kMaxCorridorMetres = 100000;

using GeoLine = std::vector<GeoPoint>;

class GeoCorridor {
public:
    // Lines of at least one position each (a line of one is a point), all
    // latitudes within the Web-Mercator limit; 0 <= bufferMetres <=
    // kMaxCorridorMetres.
    GeoCorridor(const std::vector<GeoLine>& lines, double bufferMetres);

    double BufferMetres() const { return m_buffer; }

    // A piece of the route in the grid of zoom 0 (x east from -180, y south
    // from the northern limit, both 0 to 1), and the distance there in the
    // same units.
    struct Piece {
        double ax, ay, bx, by;
        double radius;
    };
    const std::vector<Piece>& Pieces() const { return m_pieces; }

private:
    std::vector<Piece> m_pieces;
    double m_buffer = 0;
};

// The rows of each column of one zoom whose tile lies in the corridor.
// Columns asked for in ascending order are a sweep from west to east over the
// pieces; a column west of the last one asked starts it again.
class CorridorColumnScan {
public:
    CorridorColumnScan(std::shared_ptr<const GeoCorridor> corridor, int zoom);

    // Column x folded into the grid; spans disjoint, north to south.
    void Rows(int x, std::vector<RowSpan>* spans);
    // The columns with any tile (their UnionWindow) and the rows they reach.
    const TileWindow& Window() const { return m_window; }

private:
    // A piece seen from the folded columns first..last, at the column x - shift.
    struct Entry {
        int first, last;
        int shift;
        size_t piece;
    };
    std::shared_ptr<const GeoCorridor> m_corridor;
    int m_zoom = 0;
    double m_scale = 1;  // 2^zoom
    TileWindow m_window{};
    std::vector<Entry> m_entries;  // by first column
    size_t m_next = 0;
    int m_lastX = -1;
    std::vector<size_t> m_active;
};

// The rows of the strip of columns x0..x1 (units of one tile, rows downwards)
// whose points lie within radius of the segment a-b: *lo..*hi, as continuous
// row coordinates; false when the strip has no such point.
bool CapsuleStripRows(double ax, double ay, double bx, double by, double radius, double x0, double x1, double* lo,
                      double* hi);
