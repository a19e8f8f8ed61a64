// The lossless search and the quantizer: the form each kind of tile takes,
// the same pixels back, never larger than the input, and the quantizer's
// quality and exactness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "png/png_encoder.h"
#include "png/png_optimize.h"
#include "png/verify.h"
#include "tests/png/png_builder.h"
#include "tests/support/paths.h"

using namespace pngtest;

namespace {

using Rgba = std::vector<uint8_t>;

Rgba Fill(uint32_t w, uint32_t h, const std::function<uint32_t(uint32_t x, uint32_t y)>& colour) {
    Rgba out(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t c = colour(x, y);
            uint8_t* p = &out[4 * (size_t{y} * w + x)];
            p[0] = static_cast<uint8_t>(c >> 24);
            p[1] = static_cast<uint8_t>(c >> 16);
            p[2] = static_cast<uint8_t>(c >> 8);
            p[3] = static_cast<uint8_t>(c);
        }
    return out;
}

Rgba DecodeRgba8(const Bytes& file) {
    PngRawImage raw;
    Rgba out;
    if (!PngDecodeRaw(file.data(), file.size(), &raw) || !PngRawToRgba8(raw, &out)) return {};
    return out;
}

Bytes ReadBytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

uint32_t Hash(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7FEB352Du;
    v ^= v >> 15;
    v *= 0x846CA68Bu;
    return v ^ (v >> 16);
}

// PSNR of got against want over every RGBA sample; a pixel transparent in
// both counts as equal whatever its colour.
double Psnr(const Rgba& want, const Rgba& got) {
    double sum = 0;
    for (size_t i = 0; i + 3 < want.size(); i += 4) {
        if (want[i + 3] == 0 && got[i + 3] == 0) continue;
        for (int c = 0; c < 4; ++c) {
            const double d = double(want[i + c]) - double(got[i + c]);
            sum += d * d;
        }
    }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / double(want.size())));
}

size_t Colours(const Rgba& rgba) {
    std::set<uint32_t> s;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        s.insert((uint32_t{rgba[i]} << 24) | (uint32_t{rgba[i + 1]} << 16) | (uint32_t{rgba[i + 2]} << 8) | rgba[i + 3]);
    return s.size();
}

}  // namespace

// Each kind of tile takes the form that holds it in the fewest bits, and
// shows the same pixels.
TEST(PngOptimize, EachKindOfTileTakesItsSmallestForm) {
    const struct {
        const char* name;
        std::function<uint32_t(uint32_t, uint32_t)> colour;
        uint8_t colorType, bitDepth;
        bool trns;
    } cases[] = {
        {"sea: one opaque colour", [](uint32_t, uint32_t) { return 0xAAD3DFFFu; }, 3, 1, false},
        {"black and white", [](uint32_t x, uint32_t y) { return ((x ^ y) & 8) ? 0xFFFFFFFFu : 0x000000FFu; }, 0, 1,
         false},
        {"four greys of a 2-bit ramp", [](uint32_t x, uint32_t) { return (x / 64) * 0x55555500u | 0xFF; }, 0, 2, false},
        {"sixteen greys of a 4-bit ramp", [](uint32_t x, uint32_t) { return (x / 16) * 0x11111100u | 0xFF; }, 0, 4,
         false},
        {"three colours", [](uint32_t x, uint32_t) { return x < 80 ? 0xFF0000FFu : x < 160 ? 0x00FF00FFu : 0x0000FFFFu; },
         3, 2, false},
        {"twelve colours, one transparent",
         [](uint32_t x, uint32_t y) { return y < 16 ? 0u : (Hash(x / 32 + y / 64 * 8) % 11 + 1) * 0x15131100u | 0xFF; }, 3,
         4, true},
        {"more than 256 colours, opaque", [](uint32_t x, uint32_t y) { return (x << 24) | (y << 16) | 0x4000FFu; }, 2, 8,
         false},
        {"more than 256 colours, one key colour transparent",
         [](uint32_t x, uint32_t y) { return x < 10 ? 0x01020300u : (x << 24) | (y << 16) | 0x4000FFu; }, 2, 8, true},
        {"more than 256 colours, soft alpha", [](uint32_t x, uint32_t y) { return (x << 24) | (y << 16) | (x ^ y); }, 6, 8,
         false},
        {"grey with soft alpha", [](uint32_t x, uint32_t y) { return (x & 0xFF) * 0x01010100u | (y & 0xFF); }, 4, 8,
         false},
    };
    for (const auto& c : cases) {
        const Rgba rgba = Fill(256, 256, c.colour);
        const Bytes file = PngOptimizeRgba(rgba.data(), 256, 256);
        ASSERT_EQ(PngVerify(file.data(), file.size()), PNG_VERIFY_OK) << c.name;
        PngRawImage raw;
        ASSERT_TRUE(PngDecodeRaw(file.data(), file.size(), &raw)) << c.name;
        EXPECT_EQ(raw.colorType, c.colorType) << c.name;
        EXPECT_EQ(raw.bitDepth, c.bitDepth) << c.name;
        EXPECT_EQ(!raw.trns.empty(), c.trns) << c.name;
        EXPECT_TRUE(DecodeRgba8(file) == rgba) << c.name << ": pixels differ";
    }
}

// A uniform tile's file is no larger than any other exact form of it: grey,
// palette, truecolour, each depth, every filter, compressed thoroughly.
TEST(PngOptimize, UniformTilesBecomeTheSmallestFile) {
    for (uint32_t colour : {0xAAD3DFFFu, 0x000000FFu, 0xFFFFFFFFu, 0x777777FFu, 0x00000000u, 0x12345600u}) {
        const Rgba rgba = Fill(256, 256, [&](uint32_t, uint32_t) { return colour; });
        const Bytes best = PngOptimizeRgba(rgba.data(), 256, 256);
        ASSERT_TRUE(DecodeRgba8(best) == rgba) << std::hex << colour;
        const uint8_t r = colour >> 24, g = colour >> 16, b = colour >> 8, a = colour & 0xFF;
        struct Form {
            uint8_t type, depth;
            Bytes pixel, palette, trns;
        };
        std::vector<Form> forms;
        for (uint8_t depth : {1, 2, 4, 8})
            forms.push_back({3, depth, {0}, {r, g, b}, a == 255 ? Bytes{} : Bytes{a}});
        if (a == 255 || a == 0) {
            forms.push_back({2, 8, {r, g, b}, {}, a ? Bytes{} : Bytes{0, r, 0, g, 0, b}});
            if (r == g && g == b) {
                for (uint8_t depth : {1, 2, 4, 8}) {
                    const unsigned step = 255 / ((1u << depth) - 1);
                    if (r % step) continue;
                    const uint8_t v = static_cast<uint8_t>(r / step);
                    forms.push_back({0, depth, {static_cast<uint8_t>(depth == 8 ? v : v << (8 - depth))}, {},
                                     a ? Bytes{} : Bytes{0, v}});
                }
            }
        }
        forms.push_back({6, 8, {r, g, b, a}, {}, {}});
        for (const Form& f : forms) {
            const size_t rowBytes = f.depth < 8 ? (256 * f.depth + 7) / 8 : 256 * f.pixel.size();
            Bytes rows;
            for (uint32_t i = 0; i < 256; ++i) {
                if (f.depth < 8) {
                    // Every pixel of the row the same sub-byte value.
                    uint8_t byte = 0;
                    for (unsigned k = 0; k < 8u / f.depth; ++k) byte |= static_cast<uint8_t>(f.pixel[0] >> (k * f.depth));
                    rows.insert(rows.end(), rowBytes, byte);
                } else {
                    for (uint32_t x = 0; x < 256; ++x) rows.insert(rows.end(), f.pixel.begin(), f.pixel.end());
                }
            }
            PngEncodeImage v;
            v.width = v.height = 256;
            v.colorType = f.type;
            v.bitDepth = f.depth;
            v.rows = rows.data();
            v.stride = rowBytes;
            v.palette = f.palette.empty() ? nullptr : f.palette.data();
            v.paletteCount = static_cast<unsigned>(f.palette.size() / 3);
            v.trns = f.trns.empty() ? nullptr : f.trns.data();
            v.trnsSize = f.trns.size();
            PngEncodeOptions o;
            o.level = 9;
            o.filter = PngFilterChoice::kTrials;
            Bytes other;
            ASSERT_EQ(PngEncode(v, o, &other), PngEncodeResult::kOk);
            ASSERT_TRUE(DecodeRgba8(other) == rgba);  // the form really holds the tile
            EXPECT_LE(best.size(), other.size()) << std::hex << colour << " type " << int(f.type) << " depth "
                                                 << int(f.depth);
        }
    }
}

// A file the search cannot beat is kept byte for byte; what it can beat
// loses its ancillary chunks.
TEST(PngOptimize, KeepsTheInputWhenItIsSmallerAndDropsAncillaryChunks) {
    const Rgba rgba = Fill(256, 256, [](uint32_t x, uint32_t y) { return (x << 24) | (y << 16) | ((x * y) & 0xFF00) | 0xFF; });
    const Bytes thorough = PngOptimizeRgba(rgba.data(), 256, 256);
    PngOptimizeOptions fast;
    fast.level = 1;
    ASSERT_LT(thorough.size(), PngOptimizeRgba(rgba.data(), 256, 256, fast).size());
    Bytes out;
    ASSERT_TRUE(PngOptimize(thorough.data(), thorough.size(), &out, fast));
    EXPECT_TRUE(out == thorough) << "the input was smaller and should have been kept";

    // The same file with a large text chunk after IHDR: it goes, the rest stays.
    const size_t afterIhdr = 8 + 25;
    Bytes texted(thorough.begin(), thorough.begin() + afterIhdr);
    const Bytes text = ChunkBytes({"tEXt", Bytes(3000, 'a')});
    texted.insert(texted.end(), text.begin(), text.end());
    texted.insert(texted.end(), thorough.begin() + afterIhdr, thorough.end());
    ASSERT_TRUE(PngOptimize(texted.data(), texted.size(), &out, fast));
    EXPECT_TRUE(out == thorough) << "the ancillary chunk should have gone";
}

// PngSuite and a sample of the corpus tiles: the output shows the input's
// pixels at 16 bits, verifies, and is never larger.
TEST(PngOptimize, SamePixelsAndNeverLargerOnPngSuiteAndTiles) {
    const std::string corpus = testpaths::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus in this checkout";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(corpus) / "pngsuite"))
        if (e.path().extension() == ".png" && e.path().filename().string()[0] != 'x') files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::filesystem::path> tiles;
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::u8path(corpus) / "tiles"))
        if (e.path().extension() == ".png") tiles.push_back(e.path());
    std::sort(tiles.begin(), tiles.end());
    for (size_t i = 0; i < tiles.size(); i += 12) files.push_back(tiles[i]);
    uint64_t in = 0, outTotal = 0;
    int decoded = 0;
    for (const auto& path : files) {
        const Bytes file = ReadBytes(path);
        PngRawImage raw;
        if (!PngDecodeRaw(file.data(), file.size(), &raw)) continue;
        ++decoded;
        Bytes out;
        ASSERT_TRUE(PngOptimize(file.data(), file.size(), &out)) << path.filename().string();
        EXPECT_EQ(PngVerify(out.data(), out.size()), PNG_VERIFY_OK) << path.filename().string();
        EXPECT_LE(out.size(), file.size()) << path.filename().string();
        PngRawImage back;
        ASSERT_TRUE(PngDecodeRaw(out.data(), out.size(), &back)) << path.filename().string();
        EXPECT_TRUE(PngRawToRgba16(back) == PngRawToRgba16(raw)) << path.filename().string() << ": pixels differ";
        in += file.size();
        outTotal += out.size();
    }
    EXPECT_GE(decoded, 161 + 75);
    EXPECT_LT(outTotal, in);
}

// Tiles of at most N colours come back exact, whatever N allows.
TEST(PngQuantize, ExactWhenTheColoursFit) {
    const struct {
        const char* name;
        unsigned colors;
        std::function<uint32_t(uint32_t, uint32_t)> colour;
    } cases[] = {
        {"two colours into 2", 2, [](uint32_t x, uint32_t) { return x < 100 ? 0x102030FFu : 0xF0E0D0FFu; }},
        {"sixteen with transparent ones into 16", 16,
         [](uint32_t x, uint32_t y) { return (Hash(x / 64 + y / 64 * 4) % 16) * 0x10203010u; }},
        {"two hundred into 256", 256, [](uint32_t x, uint32_t y) { return ((x + y * 256) % 200) * 0x01030500u | 0xFF; }},
        {"two transparent colours into 2", 2, [](uint32_t x, uint32_t) { return x < 50 ? 0xFF000000u : 0x00FF0000u; }},
    };
    for (const auto& c : cases) {
        const Rgba rgba = Fill(256, 256, c.colour);
        ASSERT_LE(Colours(rgba), c.colors) << c.name;
        const Bytes file = PngQuantizeRgba(rgba.data(), 256, 256, c.colors);
        EXPECT_TRUE(DecodeRgba8(file) == rgba) << c.name << ": not exact";
    }
}

// Error diffusion keeps a smooth ramp's local mean where the nearest
// colour alone would band it: a grey ramp in 4 colours, over each 16-pixel
// column strip that lies about midway between two of the output's greys
// (where every sample's nearest grey is the lower or the upper one, so a
// plain mapping is 16 to 32 levels off), the mean stays within 8 levels.
TEST(PngQuantize, DitheringKeepsTheLocalMeanOfAGradient) {
    const Rgba rgba = Fill(256, 64, [](uint32_t x, uint32_t) { return x * 0x01010100u | 0xFF; });
    const Bytes file = PngQuantizeRgba(rgba.data(), 256, 64, 4);
    const Rgba got = DecodeRgba8(file);
    ASSERT_EQ(got.size(), rgba.size());
    ASSERT_LE(Colours(got), 4u);
    std::set<int> greys;
    for (size_t i = 0; i < got.size(); i += 4) greys.insert(got[i]);
    std::vector<int> levels(greys.begin(), greys.end());
    int checked = 0;
    for (uint32_t strip = 0; strip < 16; ++strip) {
        double want = 0, have = 0;
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = strip * 16; x < strip * 16 + 16; ++x) {
                want += rgba[4 * (y * 256 + x)];
                have += got[4 * (y * 256 + x)];
            }
        want /= 1024;
        have /= 1024;
        for (size_t k = 1; k < levels.size(); ++k) {
            const double mid = (levels[k - 1] + levels[k]) / 2.0;
            if (std::fabs(want - mid) <= 16 && levels[k] - levels[k - 1] >= 48) {
                EXPECT_NEAR(have, want, 8.0) << "strip " << strip << " between " << levels[k - 1] << " and " << levels[k];
                ++checked;
            }
        }
    }
    EXPECT_GE(checked, 4);
}

// Quality on the corpus's truecolour tiles (every sixth of the 199): each
// tile's PSNR at 256, 64 and 16 colours stays above the bound measured on
// all of them (the lowest seen was 45.1, 40.5 and 35.0 dB; a decibel less),
// the mean at 256 above that of the sample (59.7 dB) less one, and the
// palette holds at most N colours.
TEST(PngQuantize, WithinItsMeasuredQualityOnCorpusTiles) {
    const std::string corpus = testpaths::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus in this checkout";
    std::vector<std::filesystem::path> tiles;
    for (const char* set : {"natural-earth-rgba", "usdebt-rgba"})
        for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::u8path(corpus) / "tiles" / set))
            if (e.path().extension() == ".png") tiles.push_back(e.path());
    std::sort(tiles.begin(), tiles.end());
    const struct {
        unsigned colors;
        double bound;
    } levels[] = {{256, 44.1}, {64, 39.5}, {16, 34.0}};
    int measured = 0;
    double sum256 = 0;
    for (size_t i = 0; i < tiles.size(); i += 6) {
        const Bytes file = ReadBytes(tiles[i]);
        const Rgba rgba = DecodeRgba8(file);
        ASSERT_FALSE(rgba.empty()) << tiles[i].filename().string();
        PngRawImage raw;
        ASSERT_TRUE(PngDecodeRaw(file.data(), file.size(), &raw));
        for (const auto& level : levels) {
            Bytes out;
            ASSERT_TRUE(PngQuantize(file.data(), file.size(), level.colors, &out));
            const Rgba got = DecodeRgba8(out);
            ASSERT_EQ(got.size(), rgba.size());
            EXPECT_LE(Colours(got), level.colors);
            const double psnr = Psnr(rgba, got);
            if (level.colors == 256) sum256 += psnr;
            EXPECT_GE(psnr, level.bound) << tiles[i].u8string() << " at " << level.colors << " colours";
        }
        ++measured;
    }
    ASSERT_GE(measured, 30);
    EXPECT_GE(sum256 / measured, 58.7);
}

// The same pixels give the same files on every platform: the size and
// CRC-32 of what the native build wrote, for the lossless search (palette,
// truecolour with the optimal parse and the near matches) and the
// quantizer (its float arithmetic too).
TEST(PngOptimize, SameBytesOnEveryPlatform) {
    const Rgba palette = Fill(256, 256, [](uint32_t x, uint32_t y) { return (Hash(x / 16 + y / 16 * 16) % 40) * 0x05030700u | 0xFF; });
    const Rgba relief = Fill(256, 256, [](uint32_t x, uint32_t y) {
        const uint32_t v = (x * 3 + y * 5 + (Hash(x * 7 + y * 1031) & 7)) & 0xFF;
        return (v << 24) | ((v / 2 + 60) << 16) | ((255 - v) << 8) | 0xFF;
    });
    const Rgba soft = Fill(256, 256, [](uint32_t x, uint32_t y) { return (x << 24) | (y << 16) | ((x + y) << 8 & 0xFF00) | (x ^ y); });
    const struct {
        const char* name;
        Bytes file;
        size_t size;
        uint32_t crc;
    } cases[] = {
        {"palette, lossless", PngOptimizeRgba(palette.data(), 256, 256), 900, 3357379524u},
        {"relief, lossless", PngOptimizeRgba(relief.data(), 256, 256), 54060, 3215257913u},
        {"soft alpha, 64 colours", PngQuantizeRgba(soft.data(), 256, 256, 64), 10366, 1910294144u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.file.size(), c.size) << c.name;
        EXPECT_EQ(RefCrc32(c.file.data(), c.file.size()), c.crc) << c.name;
    }
}
