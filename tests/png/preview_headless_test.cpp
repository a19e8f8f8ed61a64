// ShowTilePreview through the headless dialog: the decoded tile reaches
// IDC_PREVIEW, the replaced bitmap is deleted, every failure is silent and
// leaves the previous tile, and the file is closed when the call returns.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "app/MainDlg.h"
#include "platform/headless/testing.h"
#include "png/PngInternal.h"
#include "res/resource.h"
#include "tests/png/bitmap_probe.h"
#include "tests/png/png_builder.h"
#include "tests/support/paths.h"

using namespace pngtest;

namespace {

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor that opendir
// itself holds. These extras are the same on every call, so a result has meaning only when
// compared with another one.
int OpenFiles() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Gives each test its own dialog, temporary folder and valid 256 x 256 palette tile. The image and
// its rows stay available as the reference for pixel checks and as the source for further files.
// TearDown resets the headless state while dlg still exists, since members are destroyed after it.
class PngPreview : public testing::Test {
protected:
    void SetUp() override {
        headless::Reset();
        // A fatal failure here makes the test framework skip the test body, so no test runs on a
        // dialog that was not created.
        ASSERT_TRUE(dlg.Create());
        img.colorType = 3;
        img.bitDepth = 8;
        img.width = img.height = 256;
        // Appends 200 RGB triples, 600 bytes in all; entry 10, for example, is (10, 5, 245). The
        // three channels differ in most entries, so swapped channels would show up in the pixel
        // comparison.
        for (unsigned i = 0; i < 200; ++i) img.palette.insert(img.palette.end(), {uint8_t(i), uint8_t(i / 2), uint8_t(255 - i)});
        rows = PatternRows(img, 5);
        tile = dir.path() + "/tile.png";
        Write(tile, MakePng(img, rows, 5, Deflate::Dynamic));
    }
    void TearDown() override { headless::Reset(); }
    static void Write(const std::string& path, const Bytes& data) {
        // The stream is a temporary destroyed at the end of this statement, so the data is flushed
        // and the file closed before the dialog opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
    }
    CString Wide(const std::string& path) { return CString::FromUtf8(path); }

    testpaths::TempDir dir;
    CMainDlg dlg;
    RawImage img;
    std::vector<Bytes> rows;
    std::string tile;
};

}  // namespace

TEST_F(PngPreview, ShowsTheTileAndReplacesThePreviousOne) {
    EXPECT_EQ(headless::ShownBitmap(dlg, IDC_PREVIEW), nullptr);
    const int live = headless::LiveBitmapCount();
    const int files = OpenFiles();
    dlg.ShowTilePreview(Wide(tile));
    EXPECT_EQ(OpenFiles(), files);  // closed again
    HBITMAP first = headless::ShownBitmap(dlg, IDC_PREVIEW);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(headless::LiveBitmapCount(), live + 1);
    const headless::Bitmap* b = headless::InspectBitmap(first);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->deviceDependent);  // a DIB section
    // A negative height marks a top-down bitmap, whose first row in memory is the top of the
    // image. The unary plus hands the macro a copy of the value instead of a reference to the
    // header field.
    EXPECT_EQ(+b->info.bmiHeader.biHeight, -256);
    const std::vector<uint32_t> px = ProbeRgb(first, 256, 256);
    ASSERT_EQ(px.size(), 256u * 256u);
    // The steps sample 18 rows by 37 columns, 666 pixels. Row 255 is included because 15 * 17 =
    // 255; the last column sampled is 252.
    for (uint32_t y = 0; y < 256; y += 15)
        for (uint32_t x = 0; x < 256; x += 7) ASSERT_EQ(px[y * 256 + x], DisplayRgb(img, rows, x, y));

    // The next tile replaces it; the old bitmap is deleted.
    dlg.ShowTilePreview(Wide(tile));
    HBITMAP second = headless::ShownBitmap(dlg, IDC_PREVIEW);
    ASSERT_NE(second, nullptr);
    // A new bitmap may get the handle value of the deleted one, so equal handles are accepted too.
    // The live count below then shows that just one bitmap remains.
    EXPECT_EQ(headless::InspectBitmap(first) == nullptr || first == second, true);
    EXPECT_EQ(headless::LiveBitmapCount(), live + 1);
    EXPECT_TRUE(headless::ShownMessages().empty());
}

TEST_F(PngPreview, FailuresAreSilentAndKeepThePreviousTile) {
    dlg.ShowTilePreview(Wide(tile));
    HBITMAP shown = headless::ShownBitmap(dlg, IDC_PREVIEW);
    ASSERT_NE(shown, nullptr);
    const int live = headless::LiveBitmapCount();

    const std::string page = dir.path() + "/page.png";
    std::ofstream(page) << "<!DOCTYPE html><html><body>Not here</body></html>";
    Bytes damaged = MakePng(img, rows, 4, Deflate::Fixed);
    // The file ends with the 12-byte IEND chunk, preceded by the 4-byte CRC of the last IDAT.
    // Offset 20 from the end is therefore the fourth byte from the end of that chunk's data, and
    // the flipped bit no longer matches the stored CRC.
    damaged[damaged.size() - 20] ^= 0x10;  // inside the last IDAT: a CRC error
    const std::string broken = dir.path() + "/broken.png";
    Write(broken, damaged);
    // A directory with a tile's name exists, unlike the missing file, yet cannot be read as one.
    mkdir((dir.path() + "/folder.png").c_str(), 0777);

    for (const std::string& path : {dir.path() + "/missing.png", page, broken, dir.path() + "/folder.png"}) {
        SCOPED_TRACE(path);
        const int files = OpenFiles();
        dlg.ShowTilePreview(Wide(path));
        // The same handle with an unchanged live count means that the old tile stayed and the
        // failed attempt left no extra bitmap behind.
        EXPECT_EQ(headless::ShownBitmap(dlg, IDC_PREVIEW), shown);
        EXPECT_EQ(headless::LiveBitmapCount(), live);
        EXPECT_EQ(OpenFiles(), files);
    }
    EXPECT_TRUE(headless::ShownMessages().empty());
}

// The path goes to the file as wide text: a save folder outside the 8-bit
// code page and a tile deeper than 260 characters show like any other.
TEST_F(PngPreview, TilesUnderAnyFolderNameAndDepth) {
    std::string deep = dir.path() + "/\u041a\u0430\u0440\u0442\u044b-\u5730\u56f3";  // "Карты-地図"
    mkdir(deep.c_str(), 0777);
    const std::string shallow = deep + "/359.png";
    Write(shallow, MakePng(img, rows, 5, Deflate::Dynamic));
    // mkdir creates one level at a time, so every step of the growing path is made before the next
    // is appended.
    while (deep.size() < 300) {
        deep += "/folder-with-a-long-name";
        mkdir(deep.c_str(), 0777);
    }
    const std::string longPath = deep + "/359.png";
    Write(longPath, MakePng(img, rows, 0, Deflate::Stored));
    // Measures wide characters, whereas the loop counts UTF-8 bytes: the non-Latin folder name
    // takes 17 bytes but 8 characters.
    ASSERT_GT(Wide(longPath).GetLength(), 300);

    HBITMAP previous = nullptr;
    for (const std::string& path : {shallow, longPath}) {
        SCOPED_TRACE(path);
        const int files = OpenFiles();
        dlg.ShowTilePreview(Wide(path));
        EXPECT_EQ(OpenFiles(), files);
        HBITMAP shown = headless::ShownBitmap(dlg, IDC_PREVIEW);
        ASSERT_NE(shown, nullptr);
        // Both files hold the same image, so the pixel check alone could not tell a newly loaded
        // tile from the one left by the first pass. The changed handle does.
        EXPECT_NE(shown, previous);
        const std::vector<uint32_t> px = ProbeRgb(shown, 256, 256);
        ASSERT_EQ(px.size(), 256u * 256u);
        for (uint32_t y = 0; y < 256; y += 15)
            for (uint32_t x = 0; x < 256; x += 7) ASSERT_EQ(px[y * 256 + x], DisplayRgb(img, rows, x, y));
        previous = shown;
    }
}

TEST_F(PngPreview, RealTilesOfTheCorpus) {
    const std::string corpus = testpaths::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus in this checkout";
    // There are no reference pixels for these files here, so the checks cover the size and the
    // top-down orientation.
    for (const char* rel : {"/tiles/osm-mapnik-z18-p8/18/233819/100257.png", "/tiles/natural-earth-rgba/3/3/6.png",
                            "/tiles/world-lowbit-p1p4/3/3/3.png"}) {
        dlg.ShowTilePreview(Wide(corpus + rel));
        HBITMAP b = headless::ShownBitmap(dlg, IDC_PREVIEW);
        ASSERT_NE(b, nullptr) << rel;
        const headless::Bitmap* view = headless::InspectBitmap(b);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(+view->info.bmiHeader.biWidth, 256);
        EXPECT_EQ(+view->info.bmiHeader.biHeight, -256);
    }
}
