// The one rule of a tile (CheckTile): a body of each format whole, cut, over
// each cap, with a wrong signature, taken by the run or not; the PNG
// signature and the size cap it rests on; and each sink judging the tiles it
// keeps by it, so that the skip and the repair of every sink agree with the
// answer rule. Portable: under wine WebP has no decoder.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "download/pmtiles_sink.h"
#include "download/tile_sink.h"
#include "download/tile_validity.h"
#include "platform/image.h"
#include "tests/support/image_samples.h"
#include "tests/support/paths.h"

namespace {

// The bytes of a literal, NULs included.
template <size_t N>
std::string B(const char (&text)[N]) {
    return std::string(text, N - 1);
}

const char kPng[] = "\x89PNG\r\n\x1a\n";


uint32_t Crc32(const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// GoodPng with its IHDR width made 4097, its CRC right: a header one pixel
// over the cap, which is refused before its image data is read.
std::string WidePng() {
    std::string png = samples::PngGrey3x2();
    png[16] = '\x00', png[17] = '\x00', png[18] = '\x10', png[19] = '\x01';
    const uint32_t crc = Crc32(png.substr(12, 17));
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return png;
}

// The baseline JPEG sample 8208 pixels wide (its frame header's width).
std::string WideJpeg() {
    std::string jpeg = samples::JpegBaseline();
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == 0xC0) {
            jpeg[i + 7] = '\x20';
            break;
        }
    return jpeg;
}

// The lossless WebP sample 4097 pixels wide: VP8L keeps width - 1 in the 14
// bits after its signature byte.
std::string WideWebp() {
    std::string webp = samples::WebpLossless();
    const size_t bits = webp.find("VP8L") + 9;
    const uint32_t width = 4097 - 1;
    webp[bits] = static_cast<char>(width & 0xFF);
    webp[bits + 1] = static_cast<char>((static_cast<uint8_t>(webp[bits + 1]) & 0xC0) | (width >> 8));
    return webp;
}

// Bytes of a whole image padded to size: over the size cap when size is.
std::string PaddedTo(const std::string& image, size_t size) { return image + std::string(size - image.size(), '\0'); }

bool WebpHere() { return PlatformCanCheckImage(PlatformImageFormat::kWebp); }

const TileFormats kPngOnly = kTileFormatsPng;
const TileFormats kJpegOnly = TileFormatBit(TileFormat::kJpeg);
const TileFormats kWebpOnly = TileFormatBit(TileFormat::kWebp);

}  // namespace

TEST(TileValidity, PngSignatureIsTheWholeEightBytes) {
    struct Case {
        std::string bytes;
        bool png;
    };
    const std::string sig = kPng;
    const Case cases[] = {
        {sig, true},
        {sig + B("\0\0\0\rIHDR"), true},
        {sig.substr(0, 7), false},
        {"", false},
        {"\x88PNG\r\n\x1a\n", false},
        {"\x89png\r\n\x1a\n", false},
        {B("\x89PNG\n\x1a\n\0"), false},  // line ends converted on the way
        {B("\xff\xd8\xff\xe0\x00\x10JFIF"), false},
        {B("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"), false},
        {"\xef\xbb\xbf<!DOCTYPE html>", false},
        {"\r\n \t<!DOCTYPE html>", false},
        {" " + sig, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TileFormatOf(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()) == TileFormat::kPng,
                  c.png)
            << testing::PrintToString(c.bytes);
}

TEST(TileValidity, BodyCapIsSixteenMegabytes) {
    EXPECT_FALSE(FetchBodyTooLarge(-1));  // not announced
    EXPECT_FALSE(FetchBodyTooLarge(0));
    EXPECT_FALSE(FetchBodyTooLarge(kFetchMaxBodyBytes));
    EXPECT_TRUE(FetchBodyTooLarge(kFetchMaxBodyBytes + 1));
    EXPECT_TRUE(FetchBodyTooLarge(1LL << 40));
    EXPECT_EQ(kFetchMaxBodyBytes, 16 * 1024 * 1024);
    EXPECT_EQ(kTileMaxSide, 4096u);
}

TEST(TileValidity, OneRuleForEveryFormatAndEveryCap) {
    const std::string png = samples::PngGrey3x2(), jpeg = samples::JpegBaseline(), webp = samples::WebpLossy();
    const size_t cap = static_cast<size_t>(kFetchMaxBodyBytes);
    // What a WebP case says where this platform has no decoder of WebP.
    const std::string noWebp = "invalid-webp-no-decoder";
    const struct {
        const char* name;
        std::string body;
        TileFormats accept;
        TileFormat format;
        std::string fault;
        bool cutShort;
    } kCases[] = {
        {"PNG whole", png, kPngOnly, TileFormat::kPng, "", false},
        {"PNG whole, any format taken", png, kTileFormatsAll, TileFormat::kPng, "", false},
        {"PNG not taken", png, kJpegOnly | kWebpOnly, TileFormat::kPng, "png-body", false},
        {"PNG cut before IEND", png.substr(0, png.size() - 5), kPngOnly, TileFormat::kPng, "invalid-png-truncated", true},
        {"PNG cut in IHDR", png.substr(0, 20), kPngOnly, TileFormat::kPng, "invalid-png-truncated", true},
        {"PNG with a CRC damaged", png.substr(0, 30) + "\xff" + png.substr(31), kPngOnly, TileFormat::kPng,
         "invalid-png-bad-crc", false},
        {"PNG over the pixel cap", WidePng(), kPngOnly, TileFormat::kPng, "invalid-png-too-large", false},
        // Bytes after IEND at the cap; over it the cap speaks first.
        {"PNG padded to the size cap", PaddedTo(png, cap), kPngOnly, TileFormat::kPng, "invalid-png-bad-structure",
         false},
        {"PNG padded over the size cap", PaddedTo(png, cap + 1), kPngOnly, TileFormat::kPng, "invalid-png-too-large",
         false},
        {"PNG signature damaged", "\x88" + png.substr(1), kTileFormatsAll, TileFormat::kOther, "invalid-png-not-png",
         false},

        {"JPEG whole", jpeg, kJpegOnly, TileFormat::kJpeg, "", false},
        {"JPEG not taken", jpeg, kPngOnly, TileFormat::kJpeg, "jpeg-body", false},
        {"JPEG cut", jpeg.substr(0, jpeg.size() / 2), kJpegOnly, TileFormat::kJpeg, "invalid-jpeg-damaged", false},
        {"JPEG over the pixel cap", WideJpeg(), kJpegOnly, TileFormat::kJpeg, "invalid-jpeg-too-large", false},
        {"JPEG padded to the size cap", PaddedTo(jpeg, cap), kJpegOnly, TileFormat::kJpeg, "invalid-jpeg-damaged",
         false},
        {"JPEG padded over the size cap", PaddedTo(jpeg, cap + 1), kJpegOnly, TileFormat::kJpeg,
         "invalid-jpeg-too-large", false},
        {"JPEG signature damaged", "\xFF\xD9" + jpeg.substr(2), kTileFormatsAll, TileFormat::kOther,
         "invalid-png-not-png", false},

        {"WebP whole", webp, kWebpOnly, TileFormat::kWebp, WebpHere() ? "" : noWebp, false},
        {"WebP not taken", webp, kPngOnly | kJpegOnly, TileFormat::kWebp, "webp-body", false},
        {"WebP cut", webp.substr(0, webp.size() - 3), kWebpOnly, TileFormat::kWebp, "invalid-webp-damaged", false},
        {"WebP over the pixel cap", WideWebp(), kWebpOnly, TileFormat::kWebp,
         WebpHere() ? "invalid-webp-too-large" : noWebp, false},
        {"WebP padded over the size cap", PaddedTo(webp, cap + 1), kWebpOnly, TileFormat::kWebp,
         "invalid-webp-too-large", false},
        {"WebP signature damaged", webp.substr(0, 8) + "WEBQ" + webp.substr(12), kTileFormatsAll, TileFormat::kOther,
         "invalid-png-not-png", false},

        {"empty", std::string(), kTileFormatsAll, TileFormat::kOther, "invalid-png-not-png", false},
        {"an HTML page", "<!DOCTYPE html><html></html>", kTileFormatsAll, TileFormat::kOther, "invalid-png-not-png",
         false},
        {"nothing taken", png, 0, TileFormat::kPng, "png-body", false},
    };
    for (const auto& c : kCases) {
        const TileCheck check = CheckTile(c.body, c.accept);
        EXPECT_EQ(check.format, c.format) << c.name;
        EXPECT_EQ(check.fault, c.fault) << c.name;
        EXPECT_EQ(check.Valid(), c.fault.empty()) << c.name;
        EXPECT_EQ(check.cutShort, c.cutShort) << c.name;
    }
}

namespace {

// Bodies a sink is handed as if checked, and how the sink must judge each
// once it reads them back; the archive's one format is PNG (its first).
struct Kept {
    const char* name;
    std::string body;
    StoredTile expected;
};

std::vector<Kept> KeptBodies() {
    const std::string png = samples::PngGrey3x2();
    return {
        {"a whole PNG", png, StoredTile::kValid},
        {"a PNG cut short", png.substr(0, png.size() - 5), StoredTile::kInvalid},
        {"a PNG with a CRC damaged", png.substr(0, 30) + "\xff" + png.substr(31), StoredTile::kInvalid},
        {"a PNG over the pixel cap", WidePng(), StoredTile::kInvalid},
        {"a JPEG, not of the archive's format", samples::JpegBaseline(), StoredTile::kInvalid},
        {"text", "no tile", StoredTile::kInvalid},
    };
}

TileRef KeptTile(size_t i) { return TileRef{4, static_cast<int>(i), 3}; }

// The bodies through a sink of kind, then judged by a sink opened anew on
// what it kept (so that nothing is known but the bytes).
void ExpectKeptTilesJudgedByTheRule(TileSinkKind kind, bool finish) {
    testpaths::TempDir dir;
    const std::vector<Kept> bodies = KeptBodies();
    const CString target = CString::FromUtf8(dir.path() + (kind == TileSinkKind::kMbtiles ? "/k.mbtiles" : "/k.pmtiles"));
    ArchiveInfo info;
    info.minZoom = info.maxZoom = 4;
    std::string error;
    {
        std::unique_ptr<TileSink> sink = OpenArchiveSink(kind, target, info, &error);
        ASSERT_NE(sink, nullptr) << error;
        ASSERT_EQ(sink->Admit(TileFormat::kPng), "");
        for (size_t i = 0; i < bodies.size(); ++i) ASSERT_TRUE(sink->Store(KeptTile(i), bodies[i].body));
        ASSERT_TRUE(finish ? sink->Finish(true, &error) : sink->CommitPending(&error)) << error;
    }
    std::unique_ptr<TileSink> sink = OpenArchiveSink(kind, target, info, &error);
    ASSERT_NE(sink, nullptr) << error;
    for (size_t i = 0; i < bodies.size(); ++i)
        EXPECT_EQ(static_cast<int>(sink->Check(KeptTile(i))), static_cast<int>(bodies[i].expected)) << bodies[i].name;
    EXPECT_EQ(static_cast<int>(sink->Check(KeptTile(bodies.size()))), static_cast<int>(StoredTile::kMissing));
}

}  // namespace

TEST(TileValidity, TheTreeJudgesItsFilesByTheRule) {
    testpaths::TempDir dir;
    const std::vector<Kept> bodies = KeptBodies();
    FolderTileSink sink(CString::FromUtf8(dir.path() + "/"), false, false, kTileFormatsPng, 0);
    sink.BeginZoom(4);
    ASSERT_NE(static_cast<int>(sink.BeginColumn(4, 0)), static_cast<int>(TileSink::Column::kUnwritable));
    for (size_t i = 0; i < bodies.size(); ++i) {
        sink.BeginColumn(4, static_cast<int>(i));
        // Each at the PNG's name, whatever it holds: a JPEG there is no PNG tile.
        std::ofstream(sink.Location(KeptTile(i)).ToUtf8(), std::ios::binary) << bodies[i].body;
    }
    for (size_t i = 0; i < bodies.size(); ++i)
        EXPECT_EQ(static_cast<int>(sink.Check(KeptTile(i))), static_cast<int>(bodies[i].expected)) << bodies[i].name;
    // Over the size cap: never read further than a tile can be.
    std::ofstream(sink.Location(KeptTile(0)).ToUtf8(), std::ios::binary)
        << PaddedTo(samples::PngGrey3x2(), static_cast<size_t>(kFetchMaxBodyBytes) + 1);
    EXPECT_EQ(static_cast<int>(sink.Check(KeptTile(0))), static_cast<int>(StoredTile::kInvalid));
    EXPECT_EQ(static_cast<int>(sink.Check(KeptTile(bodies.size()))), static_cast<int>(StoredTile::kMissing));
}

TEST(TileValidity, EveryArchiveJudgesItsTilesByTheRule) {
    const struct {
        const char* name;
        TileSinkKind kind;
        bool finish;
    } kCases[] = {
        {"an MBTiles file", TileSinkKind::kMbtiles, false},
        {"a PMTiles sidecar", TileSinkKind::kPmtiles, false},
        {"a finished PMTiles archive", TileSinkKind::kPmtiles, true},
    };
    for (const auto& c : kCases) {
        if (!TileSinkAvailable(c.kind)) continue;  // no SQLite in this build
        SCOPED_TRACE(c.name);
        ExpectKeptTilesJudgedByTheRule(c.kind, c.finish);
    }
}
