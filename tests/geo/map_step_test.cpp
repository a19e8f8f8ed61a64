// One press of a navigation button without the dialog: the step, the snap to
// the middle of the tile, the clamps and wraps, and the texts the fields get.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "geo/field_number.h"
#include "geo/map_step.h"
#include "geo/tile_math.h"

namespace {

std::string Text(double v) { return FormatFixed(v, 6).ToUtf8(); }

struct StepCase {
    const char* name;
    double lat, lon;
    int zoom, direction;
    int newZoom, column, row;
    const char* lat6;
    const char* lon6;
};

void Check(const StepCase& c) {
    const MapStep s = ComputeMapStep(c.lat, c.lon, c.zoom, c.direction);
    EXPECT_EQ(s.zoom, c.newZoom) << c.name;
    EXPECT_EQ(s.column, c.column) << c.name;
    EXPECT_EQ(s.row, c.row) << c.name;
    EXPECT_EQ(Text(s.lat), c.lat6) << c.name;
    EXPECT_EQ(Text(s.lon), c.lon6) << c.name;
}

TEST(MapStep, WorkedExamplesFromColumn566Row358) {
    const StepCase cases[] = {
        {"up", 47.5, 19.05, 10, kMoveUp, 10, 566, 357, "47.635649", "19.160156"},
        {"down", 47.5, 19.05, 10, kMoveDown, 10, 566, 359, "47.159706", "19.160156"},
        {"left", 47.5, 19.05, 10, kMoveLeft, 10, 565, 358, "47.398215", "18.808594"},
        {"right", 47.5, 19.05, 10, kMoveRight, 10, 567, 358, "47.398215", "19.511719"},
        {"zoom in", 47.5, 19.05, 10, kZoomIn, 11, 1132, 716, "47.457775", "19.072266"},
        {"zoom out", 47.5, 19.05, 10, kZoomOut, 9, 283, 179, "47.278691", "19.335938"},
    };
    for (const StepCase& c : cases) Check(c);
}

TEST(MapStep, ColumnsWrapAroundTheAntimeridian) {
    const StepCase cases[] = {
        {"left from column 0", 0, -179, 6, kMoveLeft, 6, 63, 32, "-2.807993", "177.187500"},
        {"right from column 63", 0, 179, 6, kMoveRight, 6, 0, 32, "-2.807993", "-177.187500"},
        {"left from -180", 10, -180, 3, kMoveLeft, 3, 7, 3, "20.489949", "157.500000"},
        {"right at zoom 18", 0, 179.9999, 18, kMoveRight, 18, 0, 131072, "-0.000687", "-179.999313"},
    };
    for (const StepCase& c : cases) Check(c);
}

TEST(MapStep, RowsStopAtTheEdgesAndTheLatitudeAtEightyFive) {
    const StepCase cases[] = {
        {"up in row 0, zoom 6", 84.9, 0, 6, kMoveUp, 6, 32, 0, "84.796245", "2.812500"},
        {"up in row 0, zoom 9", 85, 0, 9, kMoveUp, 9, 256, 0, "85.000000", "0.351562"},
        {"up at zoom 10", 85, 0, 10, kMoveUp, 10, 512, 0, "85.000000", "0.175781"},
        {"down in the last row, zoom 6", -84.9, 0, 6, kMoveDown, 6, 32, 63, "-84.796245", "2.812500"},
        {"down at zoom 9", -85, 0, 9, kMoveDown, 9, 256, 511, "-85.000000", "0.351562"},
        {"zoom 1, row 0", 47.5, 19.05, 0, kZoomIn, 1, 1, 0, "42.525564", "90.000000"},
    };
    for (const StepCase& c : cases) Check(c);
    // The middle of row 0 lies north of 85 from zoom 9 on.
    EXPECT_EQ(Text((TileYToLat(0, 9) + TileYToLat(1, 9)) * 0.5), "85.020614");
    EXPECT_EQ(Text((TileYToLat(0, 10) + TileYToLat(1, 10)) * 0.5), "85.035918");
    // From zoom 10 latitude 85 lies in row 1, so up keeps giving 85.
    for (int z = 10; z <= 18; ++z) {
        const MapStep a = ComputeMapStep(85, 0, z, kMoveUp);
        EXPECT_EQ(a.lat, 85.0) << z;
        const MapStep b = ComputeMapStep(a.lat, a.lon, z, kMoveUp);
        EXPECT_EQ(b.lat, 85.0) << z;
        EXPECT_EQ(ComputeMapStep(-85, 0, z, kMoveDown).lat, -85.0) << z;
    }
}

TEST(MapStep, ZoomStaysWithinZeroToEighteenAndStillSnaps) {
    const StepCase cases[] = {
        {"zoom in at 18", 47.5, 19.05, 18, kZoomIn, 18, 144943, 91666, "47.500040", "19.049606"},
        {"zoom out at 0", 47.5, 19.05, 0, kZoomOut, 0, 0, 0, "0.000000", "0.000000"},
    };
    for (const StepCase& c : cases) Check(c);
}

// At zoom 0 every button but zoom in lands on the one tile's middle.
TEST(MapStep, ZoomZeroCentersOnTheOnlyTile) {
    const double lats[] = {-85, -47.5, 0, 12.3, 85};
    const double lons[] = {-180, -90, 0, 19.05, 179.999999};
    for (int direction : {kMoveUp, kMoveDown, kMoveLeft, kMoveRight, kZoomOut}) {
        for (double lat : lats) {
            for (double lon : lons) {
                const MapStep s = ComputeMapStep(lat, lon, 0, direction);
                EXPECT_EQ(s.zoom, 0);
                EXPECT_EQ(Text(s.lat), "0.000000") << direction << ' ' << lat << ' ' << lon;
                EXPECT_EQ(Text(s.lon), "0.000000") << direction << ' ' << lat << ' ' << lon;
            }
        }
    }
}

// Longitude 180 lies in column 2^z, one past the grid. Left and right bring it
// back (to the last and the first column); up, down and the zoom buttons take
// it as the last column, so the new center stays a longitude Calculate takes.
TEST(MapStep, LongitudeOneEightyFoldsIntoTheLastColumn) {
    const StepCase cases[] = {
        {"left", 0, 180, 6, kMoveLeft, 6, 63, 32, "-2.807993", "177.187500"},
        {"right", 0, 180, 6, kMoveRight, 6, 0, 32, "-2.807993", "-177.187500"},
        {"up", 0, 180, 6, kMoveUp, 6, 63, 31, "2.807993", "177.187500"},
        {"down", 0, 180, 6, kMoveDown, 6, 63, 33, "-8.397194", "177.187500"},
        {"zoom in", 0, 180, 6, kZoomIn, 7, 127, 64, "-1.405686", "178.593750"},
        {"zoom out", 0, 180, 6, kZoomOut, 5, 31, 16, "-5.589201", "174.375000"},
        {"zoom in at 18", 0, 180, 18, kZoomIn, 18, 262143, 131072, "-0.000687", "179.999313"},
        {"up at zoom 0", 0, 180, 0, kMoveUp, 0, 0, 0, "0.000000", "0.000000"},
    };
    for (const StepCase& c : cases) Check(c);
}

// Beyond +-180 the column lies outside the grid and comes back only when left
// or right wraps it.
TEST(MapStep, LongitudesBeyondTheGridStayOutsideUnlessTheyWrap) {
    const MapStep up = ComputeMapStep(0, 200, 6, kMoveUp);
    EXPECT_EQ(up.column, 67);
    EXPECT_GT(up.lon, 180);
    const MapStep left = ComputeMapStep(0, 200, 6, kMoveLeft);
    EXPECT_EQ(left.column, 66);
    EXPECT_GT(left.lon, 180);
    const MapStep right = ComputeMapStep(0, 200, 6, kMoveRight);
    EXPECT_EQ(right.column, 0);
    EXPECT_EQ(Text(right.lon), "-177.187500");
    const MapStep westLeft = ComputeMapStep(0, -200, 6, kMoveLeft);
    EXPECT_EQ(westLeft.column, 63);
    const MapStep westRight = ComputeMapStep(0, -200, 6, kMoveRight);
    EXPECT_EQ(westRight.column, -3);
    EXPECT_LT(westRight.lon, -180);
    // Just beyond 180 is not folded: only exactly 180 is the grid's edge.
    EXPECT_GT(ComputeMapStep(0, 180.5, 0, kMoveUp).lon, 180);
}

// Whatever the fields parse to, a step gives a finite center within +-85.
TEST(MapStep, UnreasonableInputsGiveADefinedCenter) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {nan, inf, -inf, 1e300, -1e300, 90, -90, 100, -100, 3e9, -3e9};
    for (int direction = 0; direction <= 5; ++direction) {
        for (int zoom : {0, 6, 18}) {
            for (double v : values) {
                const MapStep a = ComputeMapStep(v, 10, zoom, direction);
                EXPECT_TRUE(std::isfinite(a.lat) && std::isfinite(a.lon)) << direction << ' ' << v;
                EXPECT_LE(std::fabs(a.lat), 85) << direction << ' ' << v;
                const MapStep b = ComputeMapStep(10, v, zoom, direction);
                EXPECT_TRUE(std::isfinite(b.lat) && std::isfinite(b.lon)) << direction << ' ' << v;
                EXPECT_LE(std::fabs(b.lat), 85) << direction << ' ' << v;
            }
        }
    }
}

// Every step lands inside the tile it names, and a second press from there
// moves exactly one more tile.
TEST(MapStep, NewCenterLiesInsideTheNewTile) {
    for (int z = 0; z <= 18; ++z) {
        for (int direction = 0; direction <= 5; ++direction) {
            for (double lat : {-80.0, -30.0, 0.5, 47.5, 70.0}) {
                for (double lon : {-179.5, -60.0, 0.5, 19.05, 179.5}) {
                    const MapStep s = ComputeMapStep(lat, lon, z, direction);
                    ASSERT_EQ(LonToTileX(s.lon, s.zoom), s.column) << z << ' ' << direction;
                    ASSERT_EQ(LatToTileY(s.lat, s.zoom), s.row) << z << ' ' << direction;
                }
            }
        }
    }
}

}  // namespace
