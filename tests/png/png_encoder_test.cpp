// The encoder: every colour type and depth through our verifier and
// decoder, the per-row filter heuristic, what it refuses, and the same
// bytes on every platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "png/png_encoder.h"
#include "png/png_optimize.h"
#include "png/verify.h"
#include "tests/png/png_builder.h"

using namespace pngtest;

namespace {

struct Pair {
    uint8_t colorType, bitDepth;
};
const Pair kPairs[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                       {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

const PngFilterChoice kChoices[] = {PngFilterChoice::kNone,  PngFilterChoice::kSub,   PngFilterChoice::kUp,
                                    PngFilterChoice::kAverage, PngFilterChoice::kPaeth, PngFilterChoice::kMinSum,
                                    PngFilterChoice::kTrials};

// An image of the pair with pattern rows, a palette for type 3 and, where
// the type takes one, a tRNS.
struct Sample {
    RawImage raw;
    Bytes rows;  // packed, rowBytes each
    size_t rowBytes = 0;
    Bytes trns;
    PngEncodeImage View() const {
        PngEncodeImage v;
        v.width = raw.width;
        v.height = raw.height;
        v.colorType = raw.colorType;
        v.bitDepth = raw.bitDepth;
        v.rows = rows.data();
        v.stride = rowBytes;
        if (raw.colorType == 3) {
            v.palette = raw.palette.data();
            v.paletteCount = static_cast<unsigned>(raw.palette.size() / 3);
        }
        v.trns = trns.empty() ? nullptr : trns.data();
        v.trnsSize = trns.size();
        return v;
    }
};

// noisy: samples of a few small values at random instead of the pattern,
// so that the predictors meet ties (Paeth's order of a, b, c matters).
Sample MakeSample(Pair p, uint32_t w, uint32_t h, uint32_t seed, bool noisy = false) {
    Sample s;
    s.raw.width = w;
    s.raw.height = h;
    s.raw.colorType = p.colorType;
    s.raw.bitDepth = p.bitDepth;
    if (p.colorType == 3) {
        const unsigned entries = p.bitDepth == 8 ? 200 : (1u << p.bitDepth) - 1;  // not always full
        for (unsigned i = 0; i < entries; ++i) {
            s.raw.palette.push_back(static_cast<uint8_t>(i * 37));
            s.raw.palette.push_back(static_cast<uint8_t>(255 - i * 11));
            s.raw.palette.push_back(static_cast<uint8_t>(i * 5 + 3));
        }
        s.trns = {0, 128};
        s.trns.resize(std::min<size_t>(2, entries));
    } else if (p.colorType == 0) {
        s.trns = {0, static_cast<uint8_t>(p.bitDepth == 1 ? 1 : 2)};
    } else if (p.colorType == 2) {
        s.trns = {0, 7, 0, 8, 0, 9};
    }
    const std::vector<Bytes> rows = PatternRows(s.raw, seed);
    s.rowBytes = rows[0].size();
    for (const Bytes& r : rows) s.rows.insert(s.rows.end(), r.begin(), r.end());
    if (noisy && p.colorType != 3) {
        std::mt19937 rng(seed);
        for (uint8_t& b : s.rows) b = static_cast<uint8_t>(rng() % 5);
    }
    // Sub-byte rows end in padding bits no decoder keeps: zero them.
    const unsigned bits = BitsPerPixel(s.raw);
    const unsigned used = (w * bits) % 8;
    if (used != 0)
        for (uint32_t y = 0; y < h; ++y) s.rows[y * s.rowBytes + s.rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> used);
    return s;
}

std::string Name(Pair p, PngFilterChoice c) {
    return "type " + std::to_string(p.colorType) + " depth " + std::to_string(p.bitDepth) + " filter choice " +
           std::to_string(static_cast<int>(c));
}

}  // namespace

// Every pair, odd sizes (rows ending inside a byte), every filter choice,
// smooth and noisy samples: the file verifies and decodes back to the same rows, palette and tRNS.
TEST(PngEncoder, EveryTypeAndDepthRoundTrips) {
    const struct {
        uint32_t w, h;
    } sizes[] = {{1, 1}, {7, 5}, {33, 17}};
    for (const Pair& p : kPairs)
        for (const auto& size : sizes)
            for (PngFilterChoice c : kChoices)
                for (bool noisy : {false, true}) {
                const Sample s = MakeSample(p, size.w, size.h, size.w * 31 + p.colorType, noisy);
                PngEncodeOptions o;
                o.filter = c;
                Bytes file;
                const std::string name = Name(p, c) + " " + std::to_string(size.w) + "x" + std::to_string(size.h) +
                                         (noisy ? " noisy" : "");
                ASSERT_EQ(PngEncode(s.View(), o, &file), PngEncodeResult::kOk) << name;
                EXPECT_EQ(PngVerify(file.data(), file.size()), PNG_VERIFY_OK) << name;
                PngRawImage back;
                ASSERT_TRUE(PngDecodeRaw(file.data(), file.size(), &back)) << name;
                EXPECT_EQ(back.width, size.w) << name;
                EXPECT_EQ(back.height, size.h) << name;
                EXPECT_EQ(back.colorType, p.colorType) << name;
                EXPECT_EQ(back.bitDepth, p.bitDepth) << name;
                EXPECT_EQ(back.rows, s.rows) << name;
                EXPECT_EQ(back.palette, s.raw.palette) << name;
                EXPECT_EQ(back.trns, s.trns) << name;
                }
}

// Rows the stride leaves room after: only rowBytes of each are read.
TEST(PngEncoder, ReadsRowsThroughTheStride) {
    const Sample s = MakeSample({2, 8}, 9, 4, 3);
    Bytes wide;
    const size_t stride = s.rowBytes + 5;
    for (uint32_t y = 0; y < 4; ++y) {
        wide.insert(wide.end(), s.rows.begin() + y * s.rowBytes, s.rows.begin() + (y + 1) * s.rowBytes);
        wide.insert(wide.end(), 5, 0xEE);
    }
    PngEncodeImage v = s.View();
    v.rows = wide.data();
    v.stride = stride;
    Bytes file;
    ASSERT_EQ(PngEncode(v, {}, &file), PngEncodeResult::kOk);
    PngRawImage back;
    ASSERT_TRUE(PngDecodeRaw(file.data(), file.size(), &back));
    EXPECT_EQ(back.rows, s.rows);
}

// The heuristic's choice per row: each case is a row under a row above it
// (8-bit grey, or RGB where the byte distance matters) made so that one
// filter's output has the least sum of absolute signed values.
TEST(PngEncoder, MinSumPicksTheFilterOfLeastSum) {
    const struct {
        const char* name;
        uint8_t colorType;
        Bytes above, row;
        uint8_t expected;
    } cases[] = {
        // 200 reads as -56: unfiltered is least, every predictor adds to it.
        {"alternating 0 and 200 under flat 100", 0, {100, 100, 100, 100, 100, 100, 100, 100},
         {0, 200, 0, 200, 0, 200, 0, 200}, 0},
        {"a ramp under alternating values", 0, {50, 0, 50, 0, 50, 0, 50, 0}, {10, 20, 30, 40, 50, 60, 70, 80}, 1},
        {"the row above plus one", 0, {13, 200, 7, 150, 90, 3, 250, 60}, {14, 201, 8, 151, 91, 4, 251, 61}, 2},
        // Each sample is the mean of its left and upper neighbours.
        {"means of left and up", 0, {10, 20, 30, 40, 50, 60, 70, 80}, {5, 12, 21, 30, 40, 50, 60, 70}, 3},
        // Up on the left half, left on the flat right half: Paeth predicts
        // all but one sample.
        {"up then left", 0, {10, 20, 30, 40, 43, 43, 43, 43}, {10, 20, 30, 40, 40, 40, 40, 40}, 4},
        // Whole pixels repeat: Sub at three bytes' distance is exact after
        // the first pixel (at one byte's, unfiltered would be least).
        {"repeated RGB pixels", 2, Bytes(12, 0), {10, 100, 200, 10, 100, 200, 10, 100, 200, 10, 100, 200}, 1},
    };
    for (const auto& c : cases) {
        Bytes rows = c.above;
        rows.insert(rows.end(), c.row.begin(), c.row.end());
        PngEncodeImage v;
        v.colorType = c.colorType;
        v.bitDepth = 8;
        v.width = static_cast<uint32_t>(c.row.size() / (c.colorType == 2 ? 3 : 1));
        v.height = 2;
        v.rows = rows.data();
        v.stride = c.row.size();
        const Bytes chosen = PngMinSumFilters(v);
        ASSERT_EQ(chosen.size(), 2u) << c.name;
        EXPECT_EQ(chosen[1], c.expected) << c.name;
        // And the file made with those choices gives the rows back.
        Bytes file;
        ASSERT_EQ(PngEncode(v, {}, &file), PngEncodeResult::kOk) << c.name;
        PngRawImage back;
        ASSERT_TRUE(PngDecodeRaw(file.data(), file.size(), &back)) << c.name;
        EXPECT_EQ(back.rows, rows) << c.name;
    }
}

// The thorough choice is never larger than any single filter's file.
TEST(PngEncoder, TrialsAreNoLargerThanAnySingleFilter) {
    for (const Pair& p : {Pair{0, 8}, Pair{2, 8}, Pair{3, 4}, Pair{6, 16}}) {
        const Sample s = MakeSample(p, 64, 64, 9);
        PngEncodeOptions o;
        o.filter = PngFilterChoice::kTrials;
        Bytes best;
        ASSERT_EQ(PngEncode(s.View(), o, &best), PngEncodeResult::kOk);
        for (PngFilterChoice c : {PngFilterChoice::kNone, PngFilterChoice::kMinSum, PngFilterChoice::kPaeth,
                                  PngFilterChoice::kUp}) {
            o.filter = c;
            Bytes one;
            ASSERT_EQ(PngEncode(s.View(), o, &one), PngEncodeResult::kOk);
            EXPECT_LE(best.size(), one.size()) << Name(p, c);
        }
    }
}

// What the encoder refuses, one case for each way an image can be wrong.
TEST(PngEncoder, RefusesImagesPngCannotHold) {
    const Sample grey = MakeSample({0, 8}, 4, 4, 1);
    const Sample pal = MakeSample({3, 2}, 4, 4, 1);  // 3 entries at 2 bits
    const Bytes fivePalette(15, 9);
    const Bytes key1 = {0, 1};
    const Bytes key4 = {0, 4};
    const Bytes index3 = {0xC0, 0, 0, 0};  // index 3 of a 3-entry palette
    const Bytes longTrns(4, 0);
    struct Case {
        const char* name;
        PngEncodeImage image;
        PngEncodeResult expected;
    };
    std::vector<Case> cases;
    auto with = [&](const char* name, const Sample& s, auto change, PngEncodeResult expected) {
        PngEncodeImage v = s.View();
        change(v);
        cases.push_back({name, v, expected});
    };
    with("no width", grey, [](PngEncodeImage& v) { v.width = 0; }, PngEncodeResult::kBadHeader);
    with("height past 2^31 - 1", grey, [](PngEncodeImage& v) { v.height = 0x80000000u; }, PngEncodeResult::kBadHeader);
    with("colour type 1", grey, [](PngEncodeImage& v) { v.colorType = 1; }, PngEncodeResult::kBadHeader);
    with("grey at 3 bits", grey, [](PngEncodeImage& v) { v.bitDepth = 3; }, PngEncodeResult::kBadHeader);
    with("RGB at 4 bits", grey, [](PngEncodeImage& v) { v.colorType = 2; v.bitDepth = 4; v.trnsSize = 0; },
         PngEncodeResult::kBadHeader);
    with("no rows", grey, [](PngEncodeImage& v) { v.rows = nullptr; }, PngEncodeResult::kBadHeader);
    with("stride shorter than a row", grey, [](PngEncodeImage& v) { v.stride = 3; }, PngEncodeResult::kBadHeader);
    with("palette type without a palette", pal, [](PngEncodeImage& v) { v.palette = nullptr; v.paletteCount = 0; },
         PngEncodeResult::kBadPalette);
    with("five entries at 2 bits", pal, [&](PngEncodeImage& v) { v.palette = fivePalette.data(); v.paletteCount = 5; },
         PngEncodeResult::kBadPalette);
    with("a palette for grey", grey, [&](PngEncodeImage& v) { v.palette = fivePalette.data(); v.paletteCount = 5; },
         PngEncodeResult::kBadPalette);
    with("an index past the palette", pal, [&](PngEncodeImage& v) { v.rows = index3.data(); v.stride = 1; v.height = 4; },
         PngEncodeResult::kBadIndex);
    with("a grey key of one byte", grey, [&](PngEncodeImage& v) { v.trns = key1.data(); v.trnsSize = 1; },
         PngEncodeResult::kBadTrns);
    with("a key too large for 2 bits", grey,
         [&](PngEncodeImage& v) { v.bitDepth = 2; v.stride = 1; v.trns = key4.data(); v.trnsSize = 2; },
         PngEncodeResult::kBadTrns);
    with("tRNS for RGBA", grey, [&](PngEncodeImage& v) { v.colorType = 6; v.stride = 16; v.height = 1; v.trns = key1.data(); v.trnsSize = 2; },
         PngEncodeResult::kBadTrns);
    with("more alphas than entries", pal, [&](PngEncodeImage& v) { v.trns = longTrns.data(); v.trnsSize = 4; },
         PngEncodeResult::kBadTrns);
    for (const Case& c : cases) {
        Bytes out = {1, 2, 3};
        const PngEncodeResult r = PngEncode(c.image, {}, &out);
        EXPECT_EQ(r, c.expected) << c.name << ": " << PngEncodeResultName(r);
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

// The same image gives the same file on every platform: the size and CRC-32
// of the files the native build wrote.
TEST(PngEncoder, SameBytesOnEveryPlatform) {
    const struct {
        Pair pair;
        PngFilterChoice choice;
        size_t size;
        uint32_t crc;
    } cases[] = {
        {{2, 8}, PngFilterChoice::kMinSum, 5510, 2380240319u},
        {{3, 4}, PngFilterChoice::kTrials, 1027, 61269147u},
        {{6, 16}, PngFilterChoice::kPaeth, 9609, 1019108933u},
    };
    for (const auto& c : cases) {
        const Sample s = MakeSample(c.pair, 64, 48, 5);
        PngEncodeOptions o;
        o.filter = c.choice;
        Bytes file;
        ASSERT_EQ(PngEncode(s.View(), o, &file), PngEncodeResult::kOk);
        EXPECT_EQ(file.size(), c.size) << Name(c.pair, c.choice);
        EXPECT_EQ(RefCrc32(file.data(), file.size()), c.crc) << Name(c.pair, c.choice);
    }
}
