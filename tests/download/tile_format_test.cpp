// What a tile's body is and whether it is one whole image of it: the
// signatures, the names each format goes by, the --accept list, and the
// check of each format against whole samples and damaged ones. Portable: the
// same table runs against libjpeg-turbo and libwebp natively and against the
// Windows Imaging Component under wine, where WebP has no decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/tile_format.h"
#include "download/tile_validity.h"
#include "tests/support/image_samples.h"
#include "platform/image.h"

namespace {

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Check(TileFormat format, const std::string& body) { return CheckTileBody(format, U(body), body.size()); }


bool WebpHere() { return PlatformCanCheckImage(PlatformImageFormat::kWebp); }

// Offset of the first occurrence of marker code m (0xFF m) in a JPEG.
size_t MarkerAt(const std::string& jpeg, uint8_t m) {
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == m) return i;
    return std::string::npos;
}

// The first byte of the entropy-coded data of the first scan.
size_t ScanDataAt(const std::string& jpeg) {
    const size_t sos = MarkerAt(jpeg, 0xDA);
    return sos + 2 + ((static_cast<uint8_t>(jpeg[sos + 2]) << 8) | static_cast<uint8_t>(jpeg[sos + 3]));
}

}  // namespace

TEST(TileFormat, TheSignatureTellsTheFormat) {
    const struct {
        const char* name;
        std::string body;
        TileFormat format;
    } kCases[] = {
        {"PNG", samples::PngGrey3x2(), TileFormat::kPng},
        {"JPEG", samples::JpegBaseline(), TileFormat::kJpeg},
        {"JPEG, SOI and a marker only", std::string("\xFF\xD8\xFF", 3), TileFormat::kJpeg},
        {"WebP", samples::WebpLossy(), TileFormat::kWebp},
        {"empty", std::string(), TileFormat::kOther},
        {"HTML", "<!DOCTYPE html>", TileFormat::kOther},
        {"PNG signature cut", samples::PngGrey3x2().substr(0, 7), TileFormat::kOther},
        {"SOI without a marker", std::string("\xFF\xD8\x00\x00", 4), TileFormat::kOther},
        {"RIFF of another kind", std::string("RIFF\x04\x00\x00\x00WAVE", 12), TileFormat::kOther},
        {"RIFF cut before its kind", std::string("RIFF\x04\x00\x00\x00WEB", 11), TileFormat::kOther},
    };
    for (const auto& c : kCases) EXPECT_EQ(TileFormatOf(U(c.body), c.body.size()), c.format) << c.name;
}

TEST(TileFormat, EachFormatHasItsNameInEachPlace) {
    const struct {
        TileFormat format;
        const char* name;
        const char* title;
        const wchar_t* extension;
        const char* mbtiles;
        int pmtiles;
    } kCases[] = {
        {TileFormat::kPng, "png", "PNG", L".png", "png", 2},
        {TileFormat::kJpeg, "jpeg", "JPEG", L".jpg", "jpg", 3},
        {TileFormat::kWebp, "webp", "WebP", L".webp", "webp", 4},
    };
    for (const auto& c : kCases) {
        EXPECT_STREQ(TileFormatName(c.format), c.name);
        EXPECT_STREQ(TileFormatTitle(c.format), c.title);
        EXPECT_STREQ(TileFormatExtension(c.format), c.extension);
        EXPECT_STREQ(MbtilesFormatName(c.format), c.mbtiles);
        EXPECT_EQ(TileFormatOfMbtiles(c.mbtiles), c.format);
        EXPECT_EQ(PmtilesTileType(c.format), c.pmtiles);
        EXPECT_EQ(TileFormatOfPmtilesType(c.pmtiles), c.format);
    }
    EXPECT_EQ(TileFormatOfMbtiles("pbf"), TileFormat::kOther);
    EXPECT_EQ(TileFormatOfPmtilesType(1), TileFormat::kOther);  // vector tiles
}

TEST(TileFormat, AcceptListsReadOrAreRefused) {
    const TileFormats jpeg = TileFormatBit(TileFormat::kJpeg), webp = TileFormatBit(TileFormat::kWebp);
    const struct {
        const char* text;
        bool ok;
        TileFormats formats;
        const char* title;
    } kCases[] = {
        {"png", true, kTileFormatsPng, "PNG"},
        {"jpeg", true, jpeg, "JPEG"},
        {"webp,png", true, kTileFormatsPng | webp, "PNG and WebP"},
        {"png,jpeg,webp", true, kTileFormatsAll, "PNG, JPEG and WebP"},
        {"any", true, kTileFormatsAll, "PNG, JPEG and WebP"},
        {"", false, 0, ""},
        {"jpg", false, 0, ""},
        {"png,", false, 0, ""},
        {"png,png", false, 0, ""},
        {"PNG", false, 0, ""},
        {"any,png", false, 0, ""},
    };
    for (const auto& c : kCases) {
        TileFormats formats = 0;
        std::string error;
        EXPECT_EQ(ParseTileFormats(c.text, &formats, &error), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(formats, c.formats) << c.text;
        EXPECT_EQ(TileFormatsTitle(formats), c.title) << c.text;
    }
}

TEST(TileFormat, WholeImagesOfEveryKindPass) {
    const struct {
        const char* name;
        std::string body;
        TileFormat format;
    } kCases[] = {
        {"PNG", samples::PngGrey3x2(), TileFormat::kPng},
        {"JPEG baseline", samples::JpegBaseline(), TileFormat::kJpeg},
        {"JPEG progressive", samples::JpegProgressive(), TileFormat::kJpeg},
        {"JPEG grey with restart markers", samples::JpegGreyRestarts(), TileFormat::kJpeg},
        {"WebP lossy", samples::WebpLossy(), TileFormat::kWebp},
        {"WebP lossless", samples::WebpLossless(), TileFormat::kWebp},
        {"WebP with alpha", samples::WebpAlpha(), TileFormat::kWebp},
    };
    for (const auto& c : kCases) {
        const std::string expected = c.format != TileFormat::kWebp || WebpHere() ? "" : "invalid-webp-no-decoder";
        EXPECT_EQ(Check(c.format, c.body), expected) << c.name;
    }
}

TEST(TileFormat, DamagedJpegsAreRefused) {
    const std::string whole = samples::JpegBaseline();
    const size_t dqt = MarkerAt(whole, 0xDB), sof = MarkerAt(whole, 0xC0), dht = MarkerAt(whole, 0xC4);
    const size_t scan = ScanDataAt(whole);
    ASSERT_NE(dqt, std::string::npos);
    ASSERT_NE(sof, std::string::npos);
    ASSERT_NE(dht, std::string::npos);
    auto with = [&](size_t at, uint8_t value) {
        std::string b = whole;
        b[at] = static_cast<char>(value);
        return b;
    };
    auto tooWide = whole;
    tooWide[sof + 7] = '\x20';  // width 0x2010 = 8208
    const struct {
        const char* name;
        std::string body;
        const char* reason;
    } kCases[] = {
        {"zero-length", std::string(), "invalid-jpeg-damaged"},
        {"without EOI", whole.substr(0, whole.size() - 2), "invalid-jpeg-damaged"},
        {"cut in the scan", whole.substr(0, scan + 40), "invalid-jpeg-damaged"},
        {"cut in a table", whole.substr(0, dht + 10), "invalid-jpeg-damaged"},
        // A byte of the scan made 0xFF: a marker where data should be,
        // which a decoder can only resynchronise after.
        {"bit-flipped scan byte to a marker", with(scan + 20, 0xFF), "invalid-jpeg-damaged"},
        {"bit-flipped frame precision", with(sof + 4, whole[sof + 4] ^ 0x01), "invalid-jpeg-damaged"},
        {"a marker's 0xFF damaged", with(dqt, 0xFE), "invalid-jpeg-damaged"},
        {"a segment one byte too long", with(dht + 3, static_cast<uint8_t>(whole[dht + 3] + 1)), "invalid-jpeg-damaged"},
        {"a second SOI", with(dqt + 1, 0xD8), "invalid-jpeg-damaged"},
        {"bytes after EOI", whole + "xx", "invalid-jpeg-damaged"},
        {"wider than 4096", tooWide, "invalid-jpeg-too-large"},
        {"over 16 MiB", whole + std::string(16 * 1024 * 1024, '\0'), "invalid-jpeg-too-large"},
    };
    for (const auto& c : kCases) EXPECT_EQ(Check(TileFormat::kJpeg, c.body), c.reason) << c.name;
    // A cut anywhere, progressive or not.
    for (const std::string& sample : {whole, samples::JpegProgressive()})
        for (size_t n = 0; n < sample.size(); ++n)
            ASSERT_EQ(Check(TileFormat::kJpeg, sample.substr(0, n)), "invalid-jpeg-damaged") << "cut at " << n;
}

TEST(TileFormat, DamagedWebpsAreRefused) {
    if (!WebpHere()) {
        // No decoder: not one WebP passes, whole or not.
        EXPECT_EQ(Check(TileFormat::kWebp, samples::WebpLossy()), "invalid-webp-no-decoder");
        return;
    }
    for (const std::string& whole : {samples::WebpLossy(), samples::WebpLossless(), samples::WebpAlpha()}) {
        auto with = [&](size_t at, uint8_t value) {
            std::string b = whole;
            b[at] = static_cast<char>(value);
            return b;
        };
        const struct {
            const char* name;
            std::string body;
        } kCases[] = {
            {"RIFF size one more", with(4, static_cast<uint8_t>(whole[4] + 1))},
            {"RIFF size one less", with(4, static_cast<uint8_t>(whole[4] - 1))},
            {"bytes after the RIFF chunk", whole + "xx"},
            {"bit-flipped first chunk size", with(16, whole[16] ^ 0x40)},
            {"first chunk's name damaged", with(15, 'Q')},
            {"zero-length", std::string()},
        };
        for (const auto& c : kCases)
            EXPECT_EQ(Check(TileFormat::kWebp, c.body), "invalid-webp-damaged") << c.name << " of " << whole.substr(12, 4);
        for (size_t n = 0; n < whole.size(); ++n)
            ASSERT_EQ(Check(TileFormat::kWebp, whole.substr(0, n)), "invalid-webp-damaged") << "cut at " << n;
    }
}
