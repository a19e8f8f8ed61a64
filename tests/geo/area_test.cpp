// The arithmetic of Calculate without the dialog: the input checks, the tile
// window and its invariants, and the count's clamp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "geo/area.h"
#include "geo/tile_math.h"

namespace {

TEST(AreaChecks, ServerMustBeginWithHttpInAnyCase) {
    struct Case {
        const wchar_t* server;
        bool accepted;
    };
    const Case cases[] = {
        {L"http://127.0.0.1/", true}, {L"HTTP://host/tiles", true}, {L"hTtP://x", true}, {L"http://", true},
        {L"https://host/", false},    {L"", false},                 {L"http:/", false},  {L"http:", false},
        {L" http://host/", false},    {L"ftp://host/", false},      {L"http:\\\\host", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ServerHasHttpScheme(c.server), c.accepted) << CString(c.server).ToUtf8();
}

TEST(AreaChecks, TrailingSlashIsAppendedOnce) {
    EXPECT_EQ(WithTrailingSlash(L"http://h/tiles"), L"http://h/tiles/");
    EXPECT_EQ(WithTrailingSlash(L"http://h/tiles/"), L"http://h/tiles/");
    EXPECT_EQ(WithTrailingSlash(L"http://"), L"http://");
    EXPECT_EQ(WithTrailingSlash(L"http:"), L"http:/");
}

// The limits themselves are accepted: 85 degrees either way for latitude, 180 for longitude, and 0
// to 40000 km for the range. NaN compares false with everything, so a check that only looked for
// values outside the limits would let it through. Negative zero equals 0 and passes as a range,
// while -1e-300 does not.
TEST(AreaChecks, LimitsPassAndNonFiniteValuesFail) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        bool lat, lon, range;
    };
    const Case cases[] = {
        {0, true, true, true},           {-0.0, true, true, true},          {85, true, true, true},
        {-85, true, true, false},        {85.0000001, false, true, true},   {-85.0000001, false, true, false},
        {180, false, true, true},        {-180, false, true, false},        {180.0000001, false, false, true},
        {40000, false, false, true},     {40000.0000001, false, false, false}, {-1e-300, true, true, false},
        {nan, false, false, false},      {-nan, false, false, false},       {inf, false, false, false},
        {-inf, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LatitudeAccepted(c.value), c.lat) << c.value;
        EXPECT_EQ(LongitudeAccepted(c.value), c.lon) << c.value;
        EXPECT_EQ(RangeAccepted(c.value), c.range) << c.value;
    }
}

struct WindowCase {
    const char* name;
    double lat, lon, range;
    int zoom;
    // Both ends of the window are inclusive. Columns are not wrapped to the grid: minX may be
    // negative and maxX may pass the last column, as in the cases at the antimeridian. Rows are
    // cut off at the grid's edges instead.
    int centerX, centerY, span, minX, maxX, minY, maxY, count;
};

// In the worked example a span of 6 around column 566 gives 564 to 569, two columns west and three
// east, and rows 355 to 361, three each way: 6 * 7 = 42 tiles. At the north edge rows above 0 are
// dropped, leaving 4 * 3 = 12.
TEST(TileArea, KnownWindows) {
    const WindowCase cases[] = {
        // name                     lat        lon      range  z   cx   cy  n  minX maxX minY maxY count
        {"start-up values", 47.005767, 19.6875, 5.0, 6, 35, 22, 1, 35, 35, 22, 22, 1},
        {"worked example", 47.5, 19.05, 100, 10, 566, 358, 6, 564, 569, 355, 361, 42},
        {"west antimeridian", 0, -180, 1000, 6, 0, 32, 4, -1, 2, 30, 34, 20},
        {"north edge", 85, 0, 1000, 6, 32, 0, 4, 31, 34, 0, 2, 12},
        {"longitude 180", 0, 180, 1000, 6, 64, 32, 4, 63, 66, 30, 34, 20},
        {"radius 0", 47.5, 19.05, 0, 10, 566, 358, 1, 566, 566, 358, 358, 1},
        {"south edge", -85, 0, 1000, 6, 32, 63, 4, 31, 34, 61, 63, 12},
        // Every column at zoom 2 (m = N): the extra column lies east.
        {"all columns", 0, 170, 40000, 2, 3, 2, 8, 2, 5, 0, 3, 16},
    };
    for (const WindowCase& c : cases) {
        const TileArea a = ComputeTileArea(c.lat, c.lon, c.range, c.zoom);
        EXPECT_EQ(a.centerX, c.centerX) << c.name;
        EXPECT_EQ(a.centerY, c.centerY) << c.name;
        EXPECT_EQ(a.span, c.span) << c.name;
        EXPECT_EQ(a.minX, c.minX) << c.name;
        EXPECT_EQ(a.maxX, c.maxX) << c.name;
        EXPECT_EQ(a.minY, c.minY) << c.name;
        EXPECT_EQ(a.maxY, c.maxY) << c.name;
        EXPECT_EQ(a.tileCount, c.count) << c.name;
        // The size is an estimate of 0.015 MB for each counted tile, not a measured one.
        EXPECT_DOUBLE_EQ(a.sizeMB, c.count * 0.015) << c.name;
    }
}

TEST(TileArea, WorkedExampleInDetail) {
    const TileArea a = ComputeTileArea(47.5, 19.05, 100, 10);
    EXPECT_EQ(a.neighbourX, 567);
    // The width is 40074.155889187 km over the 1024 columns of zoom 10. The diameter of 200 km is
    // about 5.11 such columns, so the span is 6.
    EXPECT_DOUBLE_EQ(a.widthKm, 39.134917860534564);
    EXPECT_EQ(a.columns, 6);
    EXPECT_DOUBLE_EQ(a.sizeMB, 0.63);
    CString size;
    size.Format(L"%.2f MB", a.sizeMB);
    EXPECT_EQ(size, L"0.63 MB");
}

// The column width never depends on the latitude, and the last column, column
// 2^z and the only column of zoom 0 measure against their western neighbour.
TEST(TileArea, ColumnWidthAndNeighbour) {
    struct Case {
        double lon;
        int zoom;
        int neighbour;
        double width;
    };
    // Longitude 180 falls in column 2^z, one past the grid: 64 at zoom 6, hence neighbour 63. At
    // zoom 0 the western neighbour of column 0 is -1, which is no real tile and serves only to
    // measure the width. The width halves with each zoom: 40074.155889187 / 64 gives
    // 626.158685768553.
    const Case cases[] = {
        {19.6875, 6, 36, 626.158685768553},   {179.9, 6, 62, 626.158685768553}, {180, 6, 63, 626.158685768553},
        {-180, 6, 1, 626.158685768553},       {0, 0, -1, 40074.155889187},      {180, 0, 0, 40074.155889187},
        {0, 18, 131073, 0.15287077289271314}, {180, 18, 262143, 0.15287077289271314},
    };
    for (const Case& c : cases) {
        for (double lat : {-85.0, 0.0, 60.0}) {
            const TileArea a = ComputeTileArea(lat, c.lon, 10, c.zoom);
            EXPECT_EQ(a.neighbourX, c.neighbour) << c.lon << " at zoom " << c.zoom;
            EXPECT_NEAR(a.widthKm, c.width, 1e-9) << c.lon << " at zoom " << c.zoom;
        }
    }
    EXPECT_DOUBLE_EQ(ComputeTileArea(0, 19.6875, 5, 6).widthKm, 626.158685768553);
}

// The span is at least 1, so a radius of 0 still gives one tile. The center is compared with
// LonToTileX and LatToTileY, so the window must agree with the tile arithmetic used on its own.
TEST(TileArea, RadiusZeroIsTheCenterTileAtEveryZoom) {
    for (int z = 0; z <= 18; ++z) {
        const TileArea a = ComputeTileArea(47.5, 19.05, 0, z);
        EXPECT_EQ(a.span, 1) << z;
        EXPECT_EQ(a.tileCount, 1) << z;
        EXPECT_EQ(a.minX, a.centerX) << z;
        EXPECT_EQ(a.maxX, a.centerX) << z;
        EXPECT_EQ(a.minY, a.centerY) << z;
        EXPECT_EQ(a.maxY, a.centerY) << z;
        EXPECT_EQ(a.centerX, LonToTileX(19.05, z)) << z;
        EXPECT_EQ(a.centerY, LatToTileY(47.5, z)) << z;
    }
}

TEST(TileArea, ZoomZeroIsAlwaysOneTile) {
    for (double range = 0; range <= 40000; range += 250) {
        for (double lon : {-180.0, 0.0, 179.99, 180.0}) {
            const TileArea a = ComputeTileArea(40, lon, range, 0);
            ASSERT_EQ(a.tileCount, 1) << range << " km at " << lon;
            ASSERT_EQ(a.minY, 0);
            ASSERT_EQ(a.maxY, 0);
            // The column is compared with itself and not with 0, because longitude 180 lies in
            // column 1 here. The span may be 2, as 80000 km is nearly twice the width, but the
            // window is held to the grid's one column.
            ASSERT_EQ(a.minX, a.maxX);
            ASSERT_LE(a.span, 2);
        }
    }
}

// The count is multiplied in 64 bits and clamped: from zoom 16 the whole grid
// has more tiles than an int holds.
TEST(TileArea, CountIsClampedFromZoomSixteen) {
    // The span is kept uncut at 523318 while the window stops at the grid's 262144 columns. The
    // full product would be 2^36, so the count stays at 2147483647, the largest int, and the size
    // is worked out from that clamped count.
    const TileArea z18 = ComputeTileArea(47.005767, 19.6875, 40000, 18);
    EXPECT_EQ(z18.span, 523318);
    EXPECT_EQ(z18.maxX - z18.minX + 1, 262144);
    EXPECT_EQ(z18.minY, 0);
    EXPECT_EQ(z18.maxY, 262143);
    EXPECT_EQ(z18.tileCount, 2147483647);
    EXPECT_DOUBLE_EQ(z18.sizeMB, 32212254.705);

    for (int z = 0; z <= 18; ++z) {
        const TileArea a = ComputeTileArea(0, 0, 40000, z);
        const int64_t n = int64_t{1} << z;
        const int64_t rows = a.maxY - a.minY + 1, columns = a.maxX - a.minX + 1;
        // At zoom 15 the whole grid is 2^30 tiles and still fits; at zoom 16 it is 2^32. The
        // product is checked first there, to show that the limit was really passed.
        if (z <= 15) {
            EXPECT_EQ(columns, n) << z;
            EXPECT_EQ(a.tileCount, columns * rows) << z;
        } else {
            EXPECT_GE(columns * rows, 2147483647) << z;
            EXPECT_EQ(a.tileCount, 2147483647) << z;
        }
    }
}

// Over a sweep of accepted inputs the window keeps what the worker relies on.
TEST(TileArea, InvariantsHoldOverASweep) {
    // A fixed start gives the same inputs on every run, so the index printed by a failure is
    // enough to find its case again. The shift leaves 53 bits, which a double holds exactly, and
    // dividing by 2^53 gives a fraction from 0 up to but not including 1.
    uint64_t state = 12345;
    auto next = [&state](double lo, double hi) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return lo + (hi - lo) * (static_cast<double>(state >> 11) / 9007199254740992.0);
    };
    for (int i = 0; i < 200000; ++i) {
        const int z = static_cast<int>(i % 19);
        // Every 97th case takes a latitude limit and every 89th a longitude limit, south or west
        // when i is even, otherwise north or east. As 19, 89 and 97 share no factor, the limits
        // meet every zoom, and both fall together every 8633 cases.
        const double lat = i % 97 == 0 ? (i % 2 ? 85.0 : -85.0) : next(-85, 85);
        const double lon = i % 89 == 0 ? (i % 2 ? 180.0 : -180.0) : next(-180, 180);
        // Small radii most of the time, the whole range now and then.
        const double range = i % 5 == 0 ? next(0, 40000) : next(0, 3) * std::ldexp(1.0, 18 - z);
        const TileArea a = ComputeTileArea(lat, lon, range, z);
        const int64_t n = int64_t{1} << z;
        // Widened before the subtraction, so that the product of columns and rows further down is
        // also made in 64 bits.
        const int64_t columns = int64_t{a.maxX} - a.minX + 1;
        const int64_t rows = int64_t{a.maxY} - a.minY + 1;
        ASSERT_LE(a.minX, a.centerX) << i;
        ASSERT_LE(a.centerX, a.maxX) << i;
        ASSERT_GE(columns, 1) << i;
        ASSERT_LE(columns, n) << i;  // so no column repeats modulo 2^z
        // The span shrinks to the grid's width only when it is larger; otherwise the window has
        // exactly that many columns.
        ASSERT_EQ(columns, a.span < n ? a.span : n) << i;
        ASSERT_LE(0, a.minY) << i;
        ASSERT_LE(a.minY, a.centerY) << i;
        ASSERT_LE(a.centerY, a.maxY) << i;
        ASSERT_LE(a.maxY, n - 1) << i;
        ASSERT_GE(a.span, 1) << i;
        const int64_t product = columns * rows;
        ASSERT_EQ(a.tileCount, product >= 2147483647 ? 2147483647 : product) << i;
        // The center tile is always within the window, so the count cannot be 0.
        ASSERT_GE(a.tileCount, 1) << i;
    }
}

}  // namespace
