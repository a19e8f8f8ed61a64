// A polygon area and the tiles it meets, one column at a time.
//
// A shape is one or more polygons, each an outer ring with its holes, in
// [lon, lat] degrees as GeoJSON gives them. Edges are straight lines in
// longitude and latitude, and a ring is read as drawn: an edge from 170 to
// -170 runs the long way round, across 0, never across the antimeridian (a
// shape across it comes as two polygons, one on either side).
//
// Inside a polygon is what the even-odd rule over all its rings says, so the
// orientation of a ring and the order of the rings do not matter, and a hole
// is any ring inside another. The shape is the union of its polygons.
//
// A tile belongs to the shape when its closed square meets the interior of
// the shape: an intersection of some area. A tile that the shape only
// touches, along an edge or at a corner, is not part of it, as a bounding box
// edge on a tile edge takes in no tile beyond. Tile squares are rectangles in
// longitude and latitude: column edges TileXToLon, row edges TileYToLat.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

struct GeoPoint {
    double lon;
    double lat;
};

// A closed ring: the last position repeats the first.
using GeoRing = std::vector<GeoPoint>;

struct GeoPolygon {
    std::vector<GeoRing> rings;  // the outer ring and its holes, in any order
};

class GeoShape {
public:
    // Rings of any length; longitudes -180..180, latitudes -90..90 (beyond the
    // Web-Mercator limit the grid has no tile, so that part is cut off).
    explicit GeoShape(const std::vector<GeoPolygon>& polygons);

    // One edge with its western end first (x1 <= x2); the polygon it bounds.
    struct Edge {
        double x1, y1, x2, y2;
        int polygon;
    };
    // Every edge of positive length, sorted by its western end.
    const std::vector<Edge>& Edges() const { return m_edges; }

    // The box around the shape. West > east when the shape lies on both
    // sides of the antimeridian and the widest band of longitudes it leaves
    // empty is elsewhere (the usual split form): the box then runs east from
    // West() across 180 to East(), as a --bbox across it does.
    double West() const { return m_west; }
    double East() const { return m_east; }
    double South() const { return m_south; }
    double North() const { return m_north; }

private:
    std::vector<Edge> m_edges;
    double m_west = 0, m_east = 0, m_south = 0, m_north = 0;
};

// Rows first to last, inclusive, north to south.
struct RowSpan {
    int first;
    int last;
};

// The rows of each column of one zoom whose tile meets the shape. Columns
// asked for in ascending order are a sweep from west to east over the edges
// (each edge is looked at only in the columns it reaches); a column west of
// the last one asked starts the sweep again. Holds the edges of one column.
class ShapeColumnScan {
public:
    ShapeColumnScan() = default;
    ShapeColumnScan(std::shared_ptr<const GeoShape> shape, int zoom);

    // The rows of column x (0 .. 2^zoom - 1) as disjoint spans, north to
    // south, none adjacent to the next; empty when no tile of it meets the
    // shape.
    void Rows(int x, std::vector<RowSpan>* spans);

private:
    std::shared_ptr<const GeoShape> m_shape;
    int m_zoom = 0;
    int m_lastX = -1;
    size_t m_next = 0;                 // the first edge not yet taken into the sweep
    std::vector<size_t> m_active;      // edges that reach the current column or beyond
    // Scratch, kept to spare allocations from column to column.
    struct Crossing {
        int polygon;
        double lat;
    };
    std::vector<Crossing> m_crossings;
    std::vector<std::pair<double, double>> m_lats;
};
