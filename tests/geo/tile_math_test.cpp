// The four tile conversions: known vectors, the edges of the grid, the inverse
// pairs on the grid, the inputs that have no tile, and a dense sweep against an
// independent long double implementation of the textbook formulas; the grid
// size and the folding of window columns into the grid.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "geo/tile_math.h"

namespace {

int Pow2(int z) { return 1 << z; }

TEST(TileMath, KnownColumns) {
    struct Case {
        double lon;
        int zoom;
        int column;
    };
    const Case cases[] = {
        {-180, 0, 0},      {-180, 18, 0},          {180, 0, 1},         {180, 6, 64},
        {180, 18, 262144}, {179.999999, 18, 262143}, {0, 0, 0},         {0, 1, 1},
        {0, 10, 512},      {0, 18, 131072},        {19.05, 10, 566},     {19.6875, 6, 35},
        {-179, 6, 0},      {179, 6, 63},           {-180.000001, 18, -1}, {-540, 0, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(LonToTileX(c.lon, c.zoom), c.column) << c.lon << " at zoom " << c.zoom;
}

TEST(TileMath, KnownRows) {
    struct Case {
        double lat;
        int zoom;
        int row;
    };
    const Case cases[] = {
        {0, 0, 0},      {0, 1, 1},          {0, 10, 512},     {0, 18, 131072},   {85, 0, 0},
        {-85, 0, 0},    {85, 9, 0},         {85, 10, 1},      {-85, 10, 1022},   {85, 18, 429},
        {-85, 18, 261714}, {47.5, 10, 358}, {47.005767, 6, 22}, {85.06, 10, -1}, {-85.06, 10, 1024},
        {85.06, 0, -1}, {-85.06, 0, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(LatToTileY(c.lat, c.zoom), c.row) << c.lat << " at zoom " << c.zoom;
}

TEST(TileMath, ZeroMeridianAndEquatorAreTheMiddleEdgeAtEveryZoom) {
    EXPECT_EQ(LonToTileX(0, 0), 0);
    EXPECT_EQ(LatToTileY(0, 0), 0);
    for (int z = 1; z <= 18; ++z) {
        EXPECT_EQ(LonToTileX(0, z), Pow2(z - 1)) << z;
        EXPECT_EQ(LatToTileY(0, z), Pow2(z - 1)) << z;
        EXPECT_EQ(TileYToLat(Pow2(z - 1), z), 0.0) << z;
    }
}

TEST(TileMath, EdgesOfTheGridAtEveryZoom) {
    const double limit = 85.0511287798;
    for (int z = 0; z <= 18; ++z) {
        EXPECT_EQ(LonToTileX(-180, z), 0) << z;
        EXPECT_EQ(LonToTileX(180, z), Pow2(z)) << z;
        EXPECT_EQ(TileXToLon(0, z), -180.0) << z;
        EXPECT_EQ(TileXToLon(Pow2(z), z), 180.0) << z;
        EXPECT_NEAR(TileYToLat(0, z), limit, 1e-9) << z;
        EXPECT_NEAR(TileYToLat(Pow2(z), z), -limit, 1e-9) << z;
        // Beyond the projection's limits: rows outside the grid, not clamped.
        EXPECT_LT(LatToTileY(85.06, z), 0) << z;
        EXPECT_GE(LatToTileY(-85.06, z), Pow2(z)) << z;
    }
    EXPECT_EQ(TileXToLon(-1, 0), -540.0);
    EXPECT_EQ(TileXToLon(2, 0), 540.0);
    EXPECT_EQ(TileXToLon(-1, 6), -185.625);
}

// Every column edge maps back to its column, and a column spans exactly
// 360 / 2^z degrees, for every column of the grid and one past it.
TEST(TileMath, ColumnEdgesAreExactAndBelongToTheColumnEastOfThem) {
    for (int z = 0; z <= 18; ++z) {
        const int n = Pow2(z);
        const double width = 360.0 / n;
        int wrong = 0, inexact = 0;
        for (int x = -1; x <= n; ++x) {
            const double west = TileXToLon(x, z);
            if (LonToTileX(west, z) != x) ++wrong;
            if (TileXToLon(x + 1, z) - west != width) ++inexact;
        }
        EXPECT_EQ(wrong, 0) << "zoom " << z;
        EXPECT_EQ(inexact, 0) << "zoom " << z;
    }
}

// Points inside a tile, away from its edges, come back to that tile.
TEST(TileMath, TileInteriorsMapBackToTheirTile) {
    for (int z = 0; z <= 18; ++z) {
        const int n = Pow2(z);
        const int step = n > 4096 ? n / 4096 : 1;
        for (int i = 0; i < n; i += step) {
            const double lon = (TileXToLon(i, z) + TileXToLon(i + 1, z)) * 0.5;
            const double lat = (TileYToLat(i, z) + TileYToLat(i + 1, z)) * 0.5;
            ASSERT_EQ(LonToTileX(lon, z), i) << "zoom " << z;
            ASSERT_EQ(LatToTileY(lat, z), i) << "zoom " << z;
            // The north edge lies north of the south edge.
            ASSERT_GT(TileYToLat(i, z), TileYToLat(i + 1, z)) << "zoom " << z << " row " << i;
        }
    }
}

// Inputs without a tile still give a defined int (no conversion of NaN or of
// an out-of-range double): NaN gives 0, the rest saturates.
TEST(TileMath, InputsWithoutATileGiveDefinedResults) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (int z = 0; z <= 18; ++z) {
        EXPECT_EQ(LonToTileX(nan, z), 0) << z;
        EXPECT_EQ(LonToTileX(inf, z), INT_MAX) << z;
        EXPECT_EQ(LonToTileX(-inf, z), INT_MIN) << z;
        EXPECT_EQ(LonToTileX(1e300, z), INT_MAX) << z;
        EXPECT_EQ(LonToTileX(-1e300, z), INT_MIN) << z;
        EXPECT_EQ(LatToTileY(nan, z), 0) << z;
        EXPECT_EQ(LatToTileY(inf, z), 0) << z;   // cos and tan of infinity are NaN
        EXPECT_EQ(LatToTileY(-inf, z), 0) << z;
        EXPECT_EQ(LatToTileY(100, z), 0) << z;   // secant + tangent < 0: the logarithm is NaN
        EXPECT_EQ(LatToTileY(-100, z), 0) << z;
        EXPECT_LT(LatToTileY(89.999999, z), LatToTileY(85.06, z)) << z;
        // The poles lie infinitely far north and south: the saturated rows,
        // whatever the cosine's last bit (the formula itself degenerates there).
        EXPECT_EQ(LatToTileY(90, z), INT_MIN) << z;
        EXPECT_EQ(LatToTileY(-90, z), INT_MAX) << z;
        // Just short of the poles the formula holds again: far outside the grid.
        EXPECT_LT(LatToTileY(89.9, z), 0) << z;
        EXPECT_GE(LatToTileY(-89.9, z), 1 << z) << z;
    }
    EXPECT_EQ(FloorToInt(2147483646.5), 2147483646);
    EXPECT_EQ(FloorToInt(2147483647.5), INT_MAX);
    EXPECT_EQ(FloorToInt(-2147483648.0), INT_MIN);
    EXPECT_EQ(FloorToInt(-2147483649.0), INT_MIN);
    EXPECT_EQ(FloorToInt(-0.5), -1);
}

// --- The independent reference ----------------------------------------------

// Textbook Web Mercator in long double: x = (lon + 180) / 360 * 2^z and
// y = (1 - asinh(tan(lat)) / pi) / 2 * 2^z, and the inverses through
// atan(sinh(...)). The fraction tells how close a point lies to an edge.
const long double kPiL = 3.141592653589793238462643383279502884L;

long double RefX(long double lon, int z) { return (lon + 180.0L) / 360.0L * std::ldexp(1.0L, z); }
long double RefY(long double lat, int z) {
    const long double r = lat * kPiL / 180.0L;
    return (1.0L - std::asinh(std::tan(r)) / kPiL) / 2.0L * std::ldexp(1.0L, z);
}
long double RefLon(int x, int z) { return x / std::ldexp(1.0L, z) * 360.0L - 180.0L; }
long double RefLat(int y, int z) {
    return std::atan(std::sinh(kPiL * (1.0L - 2.0L * y / std::ldexp(1.0L, z)))) * 180.0L / kPiL;
}

// Distance in tiles within which double rounding may move a point across an
// edge: the doubles carry about 16 digits and tile indices reach 2^18.
const long double kEdgeTolerance = 1e-8L;

bool NearEdge(long double v) { return std::fabs(v - std::nearbyint(v)) < kEdgeTolerance; }

// A deterministic sequence of points over the whole range (no clock, no seed).
struct Sweep {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    double Next(double lo, double hi) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double unit = static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
        return lo + (hi - lo) * unit;
    }
};

TEST(TileMathReference, ForwardConversionsAgreeAwayFromEdges) {
    Sweep sweep;
    long compared = 0, nearEdge = 0;
    for (int z = 0; z <= 18; ++z) {
        for (int i = 0; i < 40000; ++i) {
            const double lon = sweep.Next(-180, 180);
            const long double x = RefX(lon, z);
            if (NearEdge(x)) {
                ++nearEdge;
            } else {
                ASSERT_EQ(LonToTileX(lon, z), static_cast<int>(std::floor(x))) << lon << " at zoom " << z;
                ++compared;
            }
            const double lat = sweep.Next(-85.0511, 85.0511);
            const long double y = RefY(lat, z);
            if (NearEdge(y)) {
                ++nearEdge;
            } else {
                ASSERT_EQ(LatToTileY(lat, z), static_cast<int>(std::floor(y))) << lat << " at zoom " << z;
                ++compared;
            }
        }
        // A regular grid too: it lands on and next to many edges.
        for (int i = -1800; i <= 1800; ++i) {
            const double lon = i * 0.1;
            const long double x = RefX(lon, z);
            if (!NearEdge(x)) {
                ASSERT_EQ(LonToTileX(lon, z), static_cast<int>(std::floor(x))) << lon << " at zoom " << z;
                ++compared;
            }
            const double lat = i * 0.047;
            const long double y = RefY(lat, z);
            if (!NearEdge(y)) {
                ASSERT_EQ(LatToTileY(lat, z), static_cast<int>(std::floor(y))) << lat << " at zoom " << z;
                ++compared;
            }
        }
    }
    // Random points are almost never within rounding distance of an edge.
    EXPECT_GT(compared, 1500000);
    EXPECT_LT(nearEdge, 100);
}

TEST(TileMathReference, InverseConversionsAgree) {
    for (int z = 0; z <= 18; ++z) {
        const int n = Pow2(z);
        const int step = n > 8192 ? n / 8192 : 1;
        for (int i = 0; i <= n; i += step) {
            ASSERT_EQ(static_cast<long double>(TileXToLon(i, z)), RefLon(i, z)) << i << " at zoom " << z;
            ASSERT_NEAR(static_cast<double>(TileYToLat(i, z)), static_cast<double>(RefLat(i, z)), 1e-11)
                << i << " at zoom " << z;
        }
    }
}

// A point right on a row edge may fall on either side; one clearly inside
// either neighbour may not.
TEST(TileMathReference, RowEdgesSeparateTheirNeighbours) {
    for (int z = 1; z <= 18; ++z) {
        const int n = Pow2(z);
        const int step = n > 2048 ? n / 2048 : 1;
        for (int y = 1; y < n; y += step) {
            const double edge = TileYToLat(y, z);
            const int onEdge = LatToTileY(edge, z);
            ASSERT_TRUE(onEdge == y || onEdge == y - 1) << y << " at zoom " << z;
            const double margin = 1e-9;
            ASSERT_EQ(LatToTileY(edge + margin, z), y - 1) << y << " at zoom " << z;
            ASSERT_EQ(LatToTileY(edge - margin, z), y) << y << " at zoom " << z;
        }
    }
}

TEST(TileGrid, GridSizeIsTwoToTheZoom) {
    EXPECT_EQ(GridSize(0), 1);
    EXPECT_EQ(GridSize(1), 2);
    EXPECT_EQ(GridSize(6), 64);
    EXPECT_EQ(GridSize(18), 262144);
}

TEST(TileGrid, ColumnsFoldOnceIntoTheGrid) {
    struct Case {
        int x, zoom, wrapped;
    };
    const Case cases[] = {
        {-1, 2, 3}, {0, 2, 0}, {3, 2, 3}, {4, 2, 0}, {5, 2, 1}, {-4, 2, 0},
        {0, 0, 0},  {-1, 0, 0}, {1, 0, 0},                       // zoom 0: one column
        {-1, 18, 262143}, {262144, 18, 0}, {262143, 18, 262143}, {-131072, 18, 131072},
        {64, 6, 0},  // longitude 180 gives column 2^z
    };
    for (const Case& c : cases) EXPECT_EQ(WrapColumn(c.x, c.zoom), c.wrapped) << c.x << " at zoom " << c.zoom;
}

TEST(TileGrid, AWholeWindowAroundAnyCenterVisitsEveryColumnOnce) {
    // The widest window Calculate makes: 2^z columns around a center 0 .. 2^z.
    for (int zoom = 0; zoom <= 5; ++zoom) {
        const int n = GridSize(zoom);
        for (int center = 0; center <= n; ++center) {
            std::set<int> seen;
            for (int x = center - (n - 1) / 2; x <= center + n / 2; ++x) {
                const int xw = WrapColumn(x, zoom);
                EXPECT_GE(xw, 0);
                EXPECT_LT(xw, n);
                seen.insert(xw);
            }
            EXPECT_EQ(static_cast<int>(seen.size()), n) << "zoom " << zoom << " center " << center;
        }
    }
}

}  // namespace
