// Where the worker files each tile and what it asks the server for.
#include <gtest/gtest.h>

#include <set>

#include "download/worker_plan.h"
#include "tests/support/platform_path.h"

namespace {

// Checks the numbers and texts that decide where a tile is filed and fetched: the grid width of a
// zoom, the folding of a column into that grid, and the folder, file and URL strings. The window
// test builds on the first two, taking its bounds from GridSize and passing each column through
// WrapColumn.
TEST(WorkerPlan, GridSizeIsTwoToTheZoom) {
    EXPECT_EQ(GridSize(0), 1);
    EXPECT_EQ(GridSize(1), 2);
    EXPECT_EQ(GridSize(6), 64);
    EXPECT_EQ(GridSize(18), 262144);
}

TEST(WorkerPlan, ColumnsFoldOnceIntoTheGrid) {
    struct Case {
        int x, zoom, wrapped;
    };
    // One added or subtracted grid width settles each case: at zoom 2 the width is 4, so -1
    // becomes 3, 5 becomes 1 and -4, the lowest, becomes 0.
    const Case cases[] = {
        {-1, 2, 3}, {0, 2, 0}, {3, 2, 3}, {4, 2, 0}, {5, 2, 1}, {-4, 2, 0},
        {0, 0, 0},  {-1, 0, 0}, {1, 0, 0},                       // zoom 0: one column
        {-1, 18, 262143}, {262144, 18, 0}, {262143, 18, 262143}, {-131072, 18, 131072},
        {64, 6, 0},  // longitude 180 gives column 2^z
    };
    for (const Case& c : cases) EXPECT_EQ(WrapColumn(c.x, c.zoom), c.wrapped) << c.x << " at zoom " << c.zoom;
}

TEST(WorkerPlan, AWholeWindowAroundAnyCenterVisitsEveryColumnOnce) {
    // The widest window Calculate makes: 2^z columns around a center 0 .. 2^z.
    for (int zoom = 0; zoom <= 5; ++zoom) {
        const int n = GridSize(zoom);
        for (int center = 0; center <= n; ++center) {
            std::set<int> seen;
            // The bounds span (n - 1) / 2 + n / 2 + 1 = n columns for odd and even n. With n = 4
            // and center 4 they are 3 to 6, which fold to 3, 0, 1, 2.
            for (int x = center - (n - 1) / 2; x <= center + n / 2; ++x) {
                const int xw = WrapColumn(x, zoom);
                EXPECT_GE(xw, 0);
                EXPECT_LT(xw, n);
                seen.insert(xw);
            }
            // n distinct values, all within 0 to n - 1, mean that no column is missing or
            // repeated.
            EXPECT_EQ(static_cast<int>(seen.size()), n) << "zoom " << zoom << " center " << center;
        }
    }
}

TEST(WorkerPlan, FolderFileAndUrlTexts) {
    const CString save = PlatformPath(L"C:\\tiles\\");
    EXPECT_EQ(ZoomFolder(save, 15), PlatformPath(L"C:\\tiles\\15"));
    EXPECT_EQ(ColumnFolder(save, 15, 17600), PlatformPath(L"C:\\tiles\\15\\17600"));
    EXPECT_EQ(TilePath(save, 15, 17600, 11000), PlatformPath(L"C:\\tiles\\15\\17600\\11000.png"));
    EXPECT_EQ(TileUrl(L"http://127.0.0.1:8080/Tiles/tile/", 15, 17600, 11000),
              L"http://127.0.0.1:8080/Tiles/tile/15/17600/11000.png");
    EXPECT_EQ(TilePath(PlatformPath(L"D:\\"), 0, 0, 0), PlatformPath(L"D:\\0\\0\\0.png"));
    EXPECT_EQ(TileUrl(L"http://h/", 0, 0, 0), L"http://h/0/0/0.png");
    // Percent signs and non-ASCII names pass through untouched.
    EXPECT_EQ(TilePath(PlatformPath(L"E:\\100%d\\\x041A\\"), 3, 2, 1), PlatformPath(L"E:\\100%d\\\x041A\\3\\2\\1.png"));
    EXPECT_EQ(ColumnFolder(PlatformPath(L"E:\\%s\\"), 3, 2), PlatformPath(L"E:\\%s\\3\\2"));
}

}  // namespace
