// What a run makes of a tile before it is stored, and the space files take
// on a card of clusters. The pixels of what comes out are read back by the
// decoder and compared with the pixels the test made.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "download/size_estimate.h"
#include "download/tile_convert.h"
#include "download/tile_validity.h"
#include "png/png_encoder.h"
#include "png/png_optimize.h"

namespace {

constexpr uint32_t kSide = 64;

// RGBA pixels: three flat colours in bands (few colours), or a gradient of
// kSide * kSide distinct colours (many).
std::vector<uint8_t> Bands() {
    static const uint8_t kColours[3][4] = {{200, 220, 240, 255}, {30, 120, 60, 255}, {250, 250, 250, 255}};
    std::vector<uint8_t> rgba(kSide * kSide * 4);
    for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t x = 0; x < kSide; ++x)
            for (int c = 0; c < 4; ++c) rgba[(y * kSide + x) * 4 + c] = kColours[(x / 8 + y / 16) % 3][c];
    return rgba;
}

std::vector<uint8_t> Gradient() {
    std::vector<uint8_t> rgba(kSide * kSide * 4);
    for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t x = 0; x < kSide; ++x) {
            uint8_t* p = &rgba[(y * kSide + x) * 4];
            p[0] = static_cast<uint8_t>(x * 4);
            p[1] = static_cast<uint8_t>(y * 4);
            p[2] = static_cast<uint8_t>((x + y) * 2);
            p[3] = 255;
        }
    return rgba;
}

// The pixels as an RGBA PNG stored without compression or filters: far
// larger than it needs to be.
std::string LoosePng(const std::vector<uint8_t>& rgba) {
    PngEncodeImage image;
    image.width = image.height = kSide;
    image.colorType = 6;
    image.rows = rgba.data();
    image.stride = kSide * 4;
    std::vector<uint8_t> out;
    EXPECT_EQ(PngEncode(image, {0, PngFilterChoice::kNone, PngDeflateMethod::kSearch}, &out), PngEncodeResult::kOk);
    return std::string(out.begin(), out.end());
}

std::vector<uint8_t> PixelsOf(const std::string& png) {
    PngRawImage raw;
    std::vector<uint8_t> rgba;
    if (!PngDecodeRaw(reinterpret_cast<const uint8_t*>(png.data()), png.size(), &raw) || raw.width != kSide ||
        raw.height != kSide || !PngRawToRgba8(raw, &rgba))
        rgba.clear();
    return rgba;
}

size_t ColoursOf(const std::vector<uint8_t>& rgba) {
    std::set<uint32_t> seen;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        seen.insert(uint32_t{rgba[i]} << 24 | uint32_t{rgba[i + 1]} << 16 | uint32_t{rgba[i + 2]} << 8 | rgba[i + 3]);
    return seen.size();
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return se == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

TEST(TileConvert, TheSpaceOnACardIsWholeClusters) {
    const struct {
        int64_t bytes, cluster, card;
    } cases[] = {
        {0, 32768, 0},          // an empty file takes no cluster
        {1, 32768, 32768},      {32767, 32768, 32768}, {32768, 32768, 32768},
        {32769, 32768, 65536},  {15000, 512, 15360},   {15360, 512, 15360},
        {100000, 4096, 102400}, {7, 1 << 20, 1 << 20},
    };
    for (const auto& c : cases) EXPECT_EQ(CardBytes(c.bytes, c.cluster), c.card) << c.bytes << " in " << c.cluster;
}

TEST(TileConvert, AGuessedOrSampledZoomOnTheCard) {
    ZoomEstimate guessed;
    guessed.tiles = 10;
    guessed.cluster = 4096;
    SettleZoomEstimate(&guessed);
    EXPECT_EQ(guessed.cardBytes, 10 * 16384);  // 15,000 bytes in four clusters of 4 KiB
    ZoomEstimate sampled;
    sampled.tiles = 9;
    sampled.measured = 3;
    sampled.sampleBytes = 3 * 1000;
    sampled.sampleCardBytes = 3 * 4096 + 4096;  // one of the three took two clusters
    sampled.cluster = 4096;
    SettleZoomEstimate(&sampled);
    EXPECT_EQ(sampled.bytes, 9000);
    EXPECT_EQ(sampled.cardBytes, 9 * 16384 / 3);
    EXPECT_EQ(EstimateCardTotal({guessed, sampled}), guessed.cardBytes + sampled.cardBytes);
}

TEST(TileConvert, OnlyToPngChangesAFormat) {
    TileConversion none, png, optimize;
    png.toPng = true;
    optimize.optimize = true;
    optimize.colors = 16;
    const struct {
        const TileConversion* conversion;
        TileFormat served, stored;
    } cases[] = {
        {&none, TileFormat::kJpeg, TileFormat::kJpeg},     {&png, TileFormat::kJpeg, TileFormat::kPng},
        {&png, TileFormat::kWebp, TileFormat::kPng},       {&png, TileFormat::kPng, TileFormat::kPng},
        {&optimize, TileFormat::kJpeg, TileFormat::kJpeg}, {&optimize, TileFormat::kWebp, TileFormat::kWebp},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StoredTileFormat(*c.conversion, c.served), c.stored) << TileFormatName(c.served);
    EXPECT_EQ(StoredTileFormats(png, kTileFormatsAll), kTileFormatsPng);
    EXPECT_EQ(StoredTileFormats(optimize, kTileFormatsAll), kTileFormatsAll);
}

TEST(TileConvert, APngTileKeptOptimizedOrQuantized) {
    const std::vector<uint8_t> bands = Bands(), gradient = Gradient();
    const std::string loose = LoosePng(bands), many = LoosePng(gradient);
    enum class Expect { kAsServed, kSamePixelsSmaller, kAtMost };
    const struct {
        const char* what;
        bool toPng, optimize;
        unsigned colors;
        const std::string* served;
        const std::vector<uint8_t>* pixels;
        Expect expect;
        double psnr;  // kAtMost: the least PSNR, 1.5 dB under what was measured (26.6, 24.0, 30.1 dB)
    } cases[] = {
        {"nothing asked", false, false, 0, &loose, &bands, Expect::kAsServed, 0},
        {"--to png keeps a PNG", true, false, 0, &loose, &bands, Expect::kAsServed, 0},
        {"--optimize", false, true, 0, &loose, &bands, Expect::kSamePixelsSmaller, 0},
        {"--to png --optimize", true, true, 0, &many, &gradient, Expect::kSamePixelsSmaller, 0},
        {"3 colours under --colors 4", false, false, 4, &loose, &bands, Expect::kAsServed, 0},
        {"3 colours under --colors 4 --optimize", false, true, 4, &loose, &bands, Expect::kSamePixelsSmaller, 0},
        {"3 colours under --colors 2", false, false, 2, &loose, &bands, Expect::kAtMost, 25.1},
        {"4096 colours under --colors 16", false, false, 16, &many, &gradient, Expect::kAtMost, 22.5},
        {"4096 colours under --colors 64", true, true, 64, &many, &gradient, Expect::kAtMost, 28.6},
    };
    for (const auto& c : cases) {
        TileConversion conversion;
        conversion.toPng = c.toPng;
        conversion.optimize = c.optimize;
        conversion.colors = c.colors;
        TileFormat format = TileFormat::kPng;
        std::string body = *c.served;
        ASSERT_EQ(ConvertTile(conversion, &format, &body), "") << c.what;
        EXPECT_EQ(format, TileFormat::kPng) << c.what;
        EXPECT_TRUE(CheckTile(body, kTileFormatsPng).Valid()) << c.what;
        const std::vector<uint8_t> pixels = PixelsOf(body);
        switch (c.expect) {
            case Expect::kAsServed: EXPECT_EQ(body, *c.served) << c.what; break;
            case Expect::kSamePixelsSmaller:
                EXPECT_EQ(pixels, *c.pixels) << c.what;
                EXPECT_LT(body.size(), c.served->size()) << c.what;
                break;
            case Expect::kAtMost:
                ASSERT_EQ(pixels.size(), c.pixels->size()) << c.what;
                EXPECT_LE(ColoursOf(pixels), c.colors) << c.what;
                EXPECT_GE(Psnr(pixels, *c.pixels), c.psnr) << c.what;
                EXPECT_LT(body.size(), c.served->size()) << c.what;
                break;
        }
    }
}

TEST(TileConvert, ATileThePlatformCannotDecodeIsAContentErrorAndStaysAsItWas) {
    // Bytes that begin as the format does and are no image of it.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200, '\x11');
    const std::string webp = std::string("RIFF\x0C\0\0\0WEBPVP8 ", 16) + std::string(8, '\x22');
    TileConversion png;
    png.toPng = true;
    // Where the platform has no WebP decoder (Windows without its codec) it says so.
    const bool webpDecodes = UncheckableTileFormats(TileFormatBit(TileFormat::kWebp)).empty();
    const struct {
        TileFormat format;
        const std::string* body;
        const char* fault;
    } cases[] = {
        {TileFormat::kJpeg, &jpeg, "invalid-jpeg-damaged"},
        {TileFormat::kWebp, &webp, webpDecodes ? "invalid-webp-damaged" : "invalid-webp-no-decoder"},
    };
    for (const auto& c : cases) {
        TileFormat format = c.format;
        std::string body = *c.body;
        EXPECT_EQ(ConvertTile(png, &format, &body), c.fault);
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(body, *c.body);
        // Without --to png the same bytes go on as they are (the check before judged them).
        TileConversion optimize;
        optimize.optimize = true;
        EXPECT_EQ(ConvertTile(optimize, &format, &body), "");
        EXPECT_EQ(body, *c.body);
    }
    // A PNG the encoder's side cannot read.
    TileConversion optimize;
    optimize.optimize = true;
    TileFormat format = TileFormat::kPng;
    std::string body = "\x89PNG\r\n\x1a\n";
    EXPECT_EQ(ConvertTile(optimize, &format, &body), "unconvertible-png");
}

}  // namespace
