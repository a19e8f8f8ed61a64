// The tile preview in the real dialog: ShowTilePreview on a real tile file
// shows it in IDC_PREVIEW one to one, whole, with its border around it;
// the shown pixels equal the decoded image. Saves a screenshot of the
// dialog (preview_dialog.png in the build folder). A download run, whose
// worker leaves the preview to the dialog, ends with its last tile shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/main_dlg.h"
#include "geo/tile_math.h"
#include "platform/app.h"
#include "platform/file.h"
#include "png/png_image.h"
#include "res/resource.h"
#include "tests/png/bitmap_probe.h"
#include "tests/png/png_builder.h"
#include "tests/support/paths.h"
#include "tests/support/tileserver.h"
#include "tests/wine/gui_support.h"
#include "tests/wine/main_dialog_fixture.h"

namespace {

// 0xRRGGBB pixels of a w x h area of dc at x, y.
std::vector<uint32_t> Capture(HDC dc, int x, int y, int w, int h) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP section = ::CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC mem = ::CreateCompatibleDC(dc);
    HGDIOBJ old = ::SelectObject(mem, section);
    ::BitBlt(mem, 0, 0, w, h, dc, x, y, SRCCOPY);
    ::GdiFlush();
    std::vector<uint32_t> px(static_cast<const uint32_t*>(bits), static_cast<const uint32_t*>(bits) + w * h);
    for (uint32_t& p : px) p &= 0xFFFFFF;
    ::SelectObject(mem, old);
    ::DeleteDC(mem);
    ::DeleteObject(section);
    return px;
}

// The pixels as a plain RGB PNG file, for the eye.
bool SavePng(const std::string& path, const std::vector<uint32_t>& px, int w, int h) {
    pngtest::RawImage image;
    image.width = static_cast<uint32_t>(w);
    image.height = static_cast<uint32_t>(h);
    image.colorType = 2;
    std::vector<pngtest::Bytes> rows(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t p = px[static_cast<size_t>(y) * w + x];
            rows[static_cast<size_t>(y)].insert(rows[static_cast<size_t>(y)].end(),
                                                {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
        }
    const pngtest::Bytes png = pngtest::MakePng(image, rows, 0, pngtest::Deflate::Stored);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    return std::fclose(f) == 0 && written;
}

// A 256 x 256 RGB image for a tile.
pngtest::RawImage RgbTileImage() {
    pngtest::RawImage img;
    img.colorType = 2;
    img.width = img.height = 256;
    return img;
}

// A new file at path holding bytes; false when it cannot be made.
bool WriteNewFile(const CString& path, const pngtest::Bytes& bytes) {
    CFile f;
    if (!f.Open(path, CFile::modeCreate | CFile::modeWrite)) return false;
    f.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    f.Close();
    return true;
}

class PreviewGui : public gui::MainDialogFixture {
protected:
    // The pixels of the tile file as the decoder makes them.
    std::vector<uint32_t> Decoded(const std::string& path) const {
        PngImage image;
        PngInit(&image);
        HBITMAP bitmap = nullptr;
        if (PngLoadFile(&image, path.c_str()) && PngDecode(&image))
            bitmap = PngCreateBitmap(&image, hwnd, PNG_FORMAT_DEFAULT, 0);
        PngFree(&image);
        if (bitmap == nullptr) return {};
        std::vector<uint32_t> px = pngtest::ProbeRgb(bitmap, 256, 256);
        ::DeleteObject(bitmap);
        return px;
    }
};

}  // namespace

TEST_F(PreviewGui, RealTileShowsOneToOneWithItsBorder) {
    const std::string corpus = testpaths::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus in this checkout";
    const std::string tile = corpus + "/tiles/osm-mapnik-z18-p8/18/233819/100257.png";
    const std::string second = corpus + "/tiles/natural-earth-rgba/3/3/6.png";

    // The decoder's own picture of the tile, as the reference.
    const std::vector<uint32_t> want = Decoded(tile);
    ASSERT_EQ(want.size(), 256u * 256u);

    EXPECT_EQ(ShownPreview(), nullptr);
    dlg.ShowTilePreview(CString::FromUtf8(tile));
    HWND preview = ::GetDlgItem(hwnd, IDC_PREVIEW);
    ::RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    gui::PumpFor(100);
    HBITMAP first = ShownPreview();
    ASSERT_NE(first, nullptr);

    // Whole and one to one: the client area is the tile's size.
    RECT client = {};
    ::GetClientRect(preview, &client);
    EXPECT_EQ(client.right, 256);
    EXPECT_EQ(client.bottom, 256);
    // A border on every side.
    RECT window = {};
    ::GetWindowRect(preview, &window);
    POINT origin = {0, 0};
    ::ClientToScreen(preview, &origin);
    EXPECT_GT(origin.x, window.left);
    EXPECT_GT(origin.y, window.top);
    EXPECT_GT(window.right, origin.x + 256);
    EXPECT_GT(window.bottom, origin.y + 256);

    HDC dc = ::GetDC(preview);
    const std::vector<uint32_t> shown = Capture(dc, 0, 0, 256, 256);
    ::ReleaseDC(preview, dc);
    int wrong = 0;
    for (size_t i = 0; i < shown.size(); ++i) wrong += shown[i] != want[i];
    EXPECT_EQ(wrong, 0) << "pixels differing from the decoded tile";

    // A screenshot of the whole dialog for the eye.
    RECT dialog = {};
    ::GetWindowRect(hwnd, &dialog);
    HDC screen = ::GetDC(nullptr);
    const int w = dialog.right - dialog.left, h = dialog.bottom - dialog.top;
    const std::vector<uint32_t> shot = Capture(screen, dialog.left, dialog.top, w, h);
    ::ReleaseDC(nullptr, screen);
    EXPECT_TRUE(SavePng(std::string(VEXLOR_BINARY_DIR) + "/preview_dialog.png", shot, w, h));

    // The next tile replaces it and the old bitmap is deleted; a failure
    // leaves the shown tile as it is.
    dlg.ShowTilePreview(CString::FromUtf8(second));
    HBITMAP next = ShownPreview();
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, first);
    EXPECT_EQ(::GetObjectType(first), 0u) << "the replaced bitmap is deleted";
    dlg.ShowTilePreview(CString::FromUtf8(corpus + "/tiles/missing.png"));
    EXPECT_EQ(ShownPreview(), next);
    // The file is closed again: it can be opened without sharing.
    HANDLE f = ::CreateFileA(second.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(f, INVALID_HANDLE_VALUE);
    if (f != INVALID_HANDLE_VALUE) ::CloseHandle(f);
}

// A save folder whose name the 8-bit code page cannot hold, and a tile more
// than 260 characters deep: the real dialog shows both tiles.
TEST_F(PreviewGui, TilesUnderAWideFolderNameAndADeepPath) {
    testpaths::TempDir dir;
    const pngtest::RawImage img = RgbTileImage();
    const std::vector<pngtest::Bytes> rows = pngtest::PatternRows(img, 9);
    const pngtest::Bytes png = pngtest::MakePng(img, rows, 4, pngtest::Deflate::Dynamic);

    CString folder = CString::FromUtf8(dir.path()) + L"\\\u041a\u0430\u0440\u0442\u044b-\u5730\u56f3";  // "Карты-地図"
    ASSERT_TRUE(PlatformCreateDirectory(folder));
    ASSERT_FALSE(PlatformFitsAnsi(folder));
    const CString shallow = folder + L"\\359.png";
    CString deep = folder;
    while (deep.GetLength() < 300) {
        deep += L"\\folder-with-a-long-name";
        ASSERT_TRUE(PlatformCreateDirectory(deep));
    }
    const CString deepTile = deep + L"\\359.png";
    for (const CString& path : {shallow, deepTile}) ASSERT_TRUE(WriteNewFile(path, png));

    HBITMAP previous = ShownPreview();
    for (const CString& path : {shallow, deepTile}) {
        SCOPED_TRACE(path.ToUtf8());
        dlg.ShowTilePreview(path);
        gui::PumpFor(50);
        HBITMAP shown = ShownPreview();
        ASSERT_NE(shown, nullptr);
        EXPECT_NE(shown, previous);
        const std::vector<uint32_t> px = pngtest::ProbeRgb(shown, 256, 256);
        ASSERT_EQ(px.size(), 256u * 256u);
        int wrong = 0;
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 0; x < 256; ++x) wrong += px[y * 256 + x] != pngtest::DisplayRgb(img, rows, x, y);
        EXPECT_EQ(wrong, 0);
        previous = shown;
    }
}

// Tiny files declaring huge images (848 bytes for 65535 x 65535 with a
// palette, 68 for 16384 x 16384 RGBA and for 1600000 x 2684 at 1 bit,
// interlaced): the real dialog refuses them at once and keeps its tile.
TEST_F(PreviewGui, HugeDeclaredImagesAreRefusedAtOnce) {
    testpaths::TempDir dir;
    const pngtest::RawImage img = RgbTileImage();
    const std::vector<pngtest::Bytes> rows = pngtest::PatternRows(img, 3);
    const pngtest::Bytes good = pngtest::MakePng(img, rows, 1, pngtest::Deflate::Fixed);
    const pngtest::Bytes huge[] = {pngtest::DeclaredOnlyPng(65535, 65535, 8, 3), pngtest::DeclaredOnlyPng(16384, 16384, 8, 6),
                                   pngtest::DeclaredOnlyPng(1600000, 2684, 1, 0, 1)};
    int n = 0;
    for (const pngtest::Bytes& file : {good, huge[0], huge[1], huge[2]})
        ASSERT_TRUE(WriteNewFile(CString::FromUtf8(dir.path() + "\\" + std::to_string(n++) + ".png"), file));
    dlg.ShowTilePreview(CString::FromUtf8(dir.path() + "\\0.png"));
    HBITMAP shown = ShownPreview();
    ASSERT_NE(shown, nullptr);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const DWORD start = ::GetTickCount();
        dlg.ShowTilePreview(CString::FromUtf8(dir.path() + "\\" + std::to_string(i) + ".png"));
        EXPECT_LT(::GetTickCount() - start, 2000u) << "ms; believing the header took seconds";
        EXPECT_EQ(ShownPreview(), shown);
    }
}

TEST_F(PreviewGui, DownloadRunEndsWithItsLastTileInThePreview) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    testpaths::TempDir dir;
    gui::Answerer answerer;  // a failure's message box must not stop the pump
    const int zoom = 2;
    // The settings file, written when the dialog goes, goes to the test's
    // folder: in the working directory it would hand the folder to the next test.
    dlg.m_strWorkDir = CString::FromUtf8(dir.path() + "\\");
    dlg.m_strSavePath = CString::FromUtf8(dir.path() + "\\");
    TypeArea(server.BaseUrlW(), L"0", L"170", L"12000", zoom);
    dlg.OnStart();
    ASSERT_TRUE(dlg.m_bBusy);
    ASSERT_TRUE(gui::PumpUntil([&] { return !dlg.m_bBusy; }, 60000));
    gui::PumpFor(200);
    EXPECT_TRUE(answerer.Shown().empty());
    ASSERT_GT(dlg.m_nTileCount, 4);
    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), CString(std::to_wstring(dlg.m_nTileCount).c_str()));

    // The worker walks column by column: the last tile is the bottom one of the last column.
    const int lastRow = std::min(dlg.m_nMaxY, GridSize(zoom) - 1);
    const std::string last = dir.path() + "\\" + std::to_string(zoom) + "\\" +
                             std::to_string(WrapColumn(dlg.m_nMaxX, zoom)) + "\\" + std::to_string(lastRow) + ".png";
    const std::vector<uint32_t> want = Decoded(last);
    ASSERT_EQ(want.size(), 256u * 256u) << last;
    ASSERT_NE(ShownPreview(), nullptr);
    EXPECT_EQ(pngtest::ProbeRgb(ShownPreview(), 256, 256), want) << "the preview is not the last tile " << last;
    dlg.DestroyWindow();
}
