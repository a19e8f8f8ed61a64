// Where each tile is filed and what is asked of the server for it.
#include <gtest/gtest.h>

#include "download/tile_paths.h"
#include "tests/support/platform_path.h"

namespace {

TEST(TilePaths, FolderFileAndUrlTexts) {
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
