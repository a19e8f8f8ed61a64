// ShowTilePreview through the scripted dialog: the decoded tile reaches
// IDC_PREVIEW, the replaced bitmap is deleted, every failure is silent and
// leaves the previous tile, and the file is closed when the call returns.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "app/main_dlg.h"
#include "platform/scripted/testing.h"
#include "png/png_internal.h"
#include "res/resource.h"
#include "tests/png/bitmap_probe.h"
#include "tests/png/png_builder.h"
#include "tests/support/paths.h"

using namespace pngtest;

namespace {

int OpenFiles() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// The process's peak resident memory so far, in KB.
long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// What AddressSanitizer adds to the resident memory for a new block of this
// many bytes: the block's shadow, one byte per eight, written when the block
// is handed out.
long ShadowKb(uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(bytes / 8 / 1024);
#else
    (void)bytes;
    return 0;
#endif
}

// ThreadSanitizer's allocator clears every new block itself, touching all of
// it, so there the time and memory of a huge decode say nothing of ours.
#if defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorTouchesNewBlocks = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kAllocatorTouchesNewBlocks = true;
#else
constexpr bool kAllocatorTouchesNewBlocks = false;
#endif
#else
constexpr bool kAllocatorTouchesNewBlocks = false;
#endif

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Tiny files declaring huge images, as a tile server can send them for every
// preview (or as they may lie in the save folder already). Believed, they
// cost 4.3 GB, 2 GB and 1 GB and seconds each.
struct Declared {
    const char* name;
    uint32_t width, height;
    uint8_t bitDepth, colorType, interlace;
    size_t fileBytes;
};
const Declared kHugeDeclared[] = {
    {"8-bit palette, 65535 x 65535", 65535, 65535, 8, 3, 0, 848},
    {"8-bit RGBA, 16384 x 16384", 16384, 16384, 8, 6, 0, 68},
    {"1-bit grey Adam7, 1600000 x 2684", 1600000, 2684, 1, 0, 1, 68},
};

class PngPreview : public testing::Test {
protected:
    void SetUp() override {
        scripted::Reset();
        ASSERT_TRUE(dlg.Create());
        img.colorType = 3;
        img.bitDepth = 8;
        img.width = img.height = 256;
        for (unsigned i = 0; i < 200; ++i) img.palette.insert(img.palette.end(), {uint8_t(i), uint8_t(i / 2), uint8_t(255 - i)});
        rows = PatternRows(img, 5);
        tile = dir.path() + "/tile.png";
        Write(tile, MakePng(img, rows, 5, Deflate::Dynamic));
    }
    void TearDown() override { scripted::Reset(); }
    static void Write(const std::string& path, const Bytes& data) {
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
    EXPECT_EQ(scripted::ShownBitmap(dlg, IDC_PREVIEW), nullptr);
    const int live = scripted::LiveBitmapCount();
    const int files = OpenFiles();
    dlg.ShowTilePreview(Wide(tile));
    EXPECT_EQ(OpenFiles(), files);  // closed again
    HBITMAP first = scripted::ShownBitmap(dlg, IDC_PREVIEW);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(scripted::LiveBitmapCount(), live + 1);
    const scripted::Bitmap* b = scripted::InspectBitmap(first);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->deviceDependent);  // a DIB section
    EXPECT_EQ(+b->info.bmiHeader.biHeight, -256);
    const std::vector<uint32_t> px = ProbeRgb(first, 256, 256);
    ASSERT_EQ(px.size(), 256u * 256u);
    for (uint32_t y = 0; y < 256; y += 15)
        for (uint32_t x = 0; x < 256; x += 7) ASSERT_EQ(px[y * 256 + x], DisplayRgb(img, rows, x, y));

    // The next tile replaces it; the old bitmap is deleted.
    dlg.ShowTilePreview(Wide(tile));
    HBITMAP second = scripted::ShownBitmap(dlg, IDC_PREVIEW);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(scripted::InspectBitmap(first) == nullptr || first == second, true);
    EXPECT_EQ(scripted::LiveBitmapCount(), live + 1);
    EXPECT_TRUE(scripted::ShownMessages().empty());
}

TEST_F(PngPreview, FailuresAreSilentAndKeepThePreviousTile) {
    dlg.ShowTilePreview(Wide(tile));
    HBITMAP shown = scripted::ShownBitmap(dlg, IDC_PREVIEW);
    ASSERT_NE(shown, nullptr);
    const int live = scripted::LiveBitmapCount();

    const std::string page = dir.path() + "/page.png";
    std::ofstream(page) << "<!DOCTYPE html><html><body>Not here</body></html>";
    Bytes damaged = MakePng(img, rows, 4, Deflate::Fixed);
    damaged[damaged.size() - 20] ^= 0x10;  // inside the last IDAT: a CRC error
    const std::string broken = dir.path() + "/broken.png";
    Write(broken, damaged);
    mkdir((dir.path() + "/folder.png").c_str(), 0777);

    for (const std::string& path : {dir.path() + "/missing.png", page, broken, dir.path() + "/folder.png"}) {
        SCOPED_TRACE(path);
        const int files = OpenFiles();
        dlg.ShowTilePreview(Wide(path));
        EXPECT_EQ(scripted::ShownBitmap(dlg, IDC_PREVIEW), shown);
        EXPECT_EQ(scripted::LiveBitmapCount(), live);
        EXPECT_EQ(OpenFiles(), files);
    }
    EXPECT_TRUE(scripted::ShownMessages().empty());
}

// The path goes to the file as wide text: a save folder outside the 8-bit
// code page and a tile deeper than 260 characters show like any other.
TEST_F(PngPreview, TilesUnderAnyFolderNameAndDepth) {
    std::string deep = dir.path() + "/\u041a\u0430\u0440\u0442\u044b-\u5730\u56f3";  // "Карты-地図"
    mkdir(deep.c_str(), 0777);
    const std::string shallow = deep + "/359.png";
    Write(shallow, MakePng(img, rows, 5, Deflate::Dynamic));
    while (deep.size() < 300) {
        deep += "/folder-with-a-long-name";
        mkdir(deep.c_str(), 0777);
    }
    const std::string longPath = deep + "/359.png";
    Write(longPath, MakePng(img, rows, 0, Deflate::Stored));
    ASSERT_GT(Wide(longPath).GetLength(), 300);

    HBITMAP previous = nullptr;
    for (const std::string& path : {shallow, longPath}) {
        SCOPED_TRACE(path);
        const int files = OpenFiles();
        dlg.ShowTilePreview(Wide(path));
        EXPECT_EQ(OpenFiles(), files);
        HBITMAP shown = scripted::ShownBitmap(dlg, IDC_PREVIEW);
        ASSERT_NE(shown, nullptr);
        EXPECT_NE(shown, previous);
        const std::vector<uint32_t> px = ProbeRgb(shown, 256, 256);
        ASSERT_EQ(px.size(), 256u * 256u);
        for (uint32_t y = 0; y < 256; y += 15)
            for (uint32_t x = 0; x < 256; x += 7) ASSERT_EQ(px[y * 256 + x], DisplayRgb(img, rows, x, y));
        previous = shown;
    }
}

// The caps are far above any tile and refuse on the pixel count or on the
// size of the filtered data, whichever is exceeded.
TEST(PngPreviewLimits, CapsOnPixelsAndRawSize) {
    struct Case {
        uint32_t width, height;
        uint8_t bitDepth, colorType, interlace;
        bool fits;
    };
    const Case cases[] = {
        {256, 256, 8, 6, 0, true},       // a tile
        {512, 512, 16, 6, 1, true},      // a large high-resolution tile, 16-bit, interlaced
        {4096, 4096, 8, 3, 0, true},     // the pixel cap itself
        {4097, 4096, 8, 3, 0, false},    // one column more
        {4096, 4097, 1, 0, 1, false},    // one row more, whatever the depth
        {2800, 2800, 16, 6, 0, true},    // 62.7 MB of filtered data
        {2900, 2900, 16, 6, 0, false},   // 67.3 MB: the raw-size cap, under the pixel cap
        {1600000, 1, 16, 6, 0, true},    // the widest row: 1.6 M pixels, 12.8 MB
        {1600000, 11, 1, 0, 0, false},   // 17.6 M pixels, though of 1 bit
        {1, 1600000, 8, 0, 0, true},     // the tallest column: 1.6 M pixels, 3.2 MB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " depth " << int(c.bitDepth) << " type "
                                        << int(c.colorType) << " interlace " << int(c.interlace));
        const Bytes file = DeclaredOnlyPng(c.width, c.height, c.bitDepth, c.colorType, c.interlace);
        PngImage im;
        PngInit(&im);
        ASSERT_TRUE(PngLoadMemory(&im, file.data(), static_cast<uint32_t>(file.size())));
        EXPECT_EQ(PngPreviewFits(&im), c.fits);
        PngFree(&im);
    }
}

TEST_F(PngPreview, HugeDeclaredImagesAreRefusedBeforeAnythingIsAllocated) {
    dlg.ShowTilePreview(Wide(tile));
    HBITMAP shown = scripted::ShownBitmap(dlg, IDC_PREVIEW);
    ASSERT_NE(shown, nullptr);
    const int live = scripted::LiveBitmapCount();
    int n = 0;
    for (const Declared& d : kHugeDeclared) {
        SCOPED_TRACE(d.name);
        const Bytes file = DeclaredOnlyPng(d.width, d.height, d.bitDepth, d.colorType, d.interlace);
        EXPECT_EQ(file.size(), d.fileBytes);
        const std::string path = dir.path() + "/huge" + std::to_string(n++) + ".png";
        Write(path, file);
        const long before = PeakRssKb();
        const auto start = std::chrono::steady_clock::now();
        dlg.ShowTilePreview(Wide(path));
        // Generous bounds: refusing takes microseconds and a few KB; believing
        // the header took seconds and gigabytes.
        EXPECT_LT(SecondsSince(start), 2.0);
        EXPECT_LT(PeakRssKb() - before, 8 * 1024) << "KB more at the peak";
        EXPECT_EQ(scripted::ShownBitmap(dlg, IDC_PREVIEW), shown);
        EXPECT_EQ(scripted::LiveBitmapCount(), live);
    }
    EXPECT_TRUE(scripted::ShownMessages().empty());
}

// The decoder itself keeps its usual results for them: the empty stream
// decodes, and exhausted input would read as zeros. Its cleared block is
// not cleared a second time, so the decode touches almost none of it.
TEST(PngDecodeHuge, AnEmptyStreamTouchesNoMoreThanItWrites) {
    for (const Declared& d : kHugeDeclared) {
        SCOPED_TRACE(d.name);
        const Bytes file = DeclaredOnlyPng(d.width, d.height, d.bitDepth, d.colorType, d.interlace);
        PngImage im;
        PngInit(&im);
        ASSERT_TRUE(PngLoadMemory(&im, file.data(), static_cast<uint32_t>(file.size())));
        const uint64_t raw = PngRawSize(&im);
        ASSERT_GT(raw, uint64_t{500} << 20);
        const long before = PeakRssKb();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(PngDecode(&im));
        if (!kAllocatorTouchesNewBlocks) {
            EXPECT_LT(SecondsSince(start), 2.0);
            EXPECT_LT(PeakRssKb() - before, 8 * 1024 + ShadowKb(raw)) << "KB more at the peak";
        }
        EXPECT_EQ(static_cast<uint64_t>(im.pixelDataSize), raw);
        EXPECT_EQ(im.pixelData[0], 0);
        EXPECT_EQ(im.pixelData[raw - 1], 0);
        PngFree(&im);
    }
}

TEST_F(PngPreview, FilesAboveTheCapAreNotRead) {
    dlg.ShowTilePreview(Wide(tile));
    HBITMAP shown = scripted::ShownBitmap(dlg, IDC_PREVIEW);
    ASSERT_NE(shown, nullptr);
    // The PNG signature and zeros, one byte over the cap: what an endless
    // body leaves. Written in pieces, so that the test itself holds no copy.
    const std::string path = dir.path() + "/endless.png";
    {
        std::ofstream out(path, std::ios::binary);
        const Bytes signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
        out.write(reinterpret_cast<const char*>(signature.data()), 8);
        const std::string zeros(1 << 16, '\0');
        for (uint32_t left = kPreviewMaxFileBytes + 1 - 8; left > 0;) {
            const uint32_t n = left < zeros.size() ? left : static_cast<uint32_t>(zeros.size());
            out.write(zeros.data(), n);
            left -= n;
        }
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(static_cast<uint64_t>(st.st_size), uint64_t{kPreviewMaxFileBytes} + 1);
    const long before = PeakRssKb();
    dlg.ShowTilePreview(Wide(path));
    EXPECT_LT(PeakRssKb() - before, 8 * 1024) << "KB more at the peak";
    EXPECT_EQ(scripted::ShownBitmap(dlg, IDC_PREVIEW), shown);
}

TEST_F(PngPreview, RealTilesOfTheCorpus) {
    const std::string corpus = testpaths::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus in this checkout";
    for (const char* rel : {"/tiles/osm-mapnik-z18-p8/18/233819/100257.png", "/tiles/natural-earth-rgba/3/3/6.png",
                            "/tiles/world-lowbit-p1p4/3/3/3.png"}) {
        dlg.ShowTilePreview(Wide(corpus + rel));
        HBITMAP b = scripted::ShownBitmap(dlg, IDC_PREVIEW);
        ASSERT_NE(b, nullptr) << rel;
        const scripted::Bitmap* view = scripted::InspectBitmap(b);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(+view->info.bmiHeader.biWidth, 256);
        EXPECT_EQ(+view->info.bmiHeader.biHeight, -256);
    }
}
