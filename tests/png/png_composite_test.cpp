// Drawing one RGBA layer over another (straight alpha, "over"): known
// pixels, and every alpha pair against the rule computed in real numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "png/png_composite.h"

namespace {

struct Px {
    uint8_t r, g, b, a;
};

struct Case {
    const char* what;
    Px base, over, want;
};

// Worked by hand from a = As + Ab (1 - As), C = (Cs As + Cb Ab (1 - As)) / a.
const Case kCases[] = {
    {"clear over leaves the base", {10, 20, 30, 200}, {255, 255, 255, 0}, {10, 20, 30, 200}},
    {"opaque over replaces", {10, 20, 30, 200}, {1, 2, 3, 255}, {1, 2, 3, 255}},
    {"over a clear base keeps its own colour", {0, 0, 0, 0}, {100, 150, 200, 77}, {100, 150, 200, 77}},
    // (255*128 + 0*127)/255 = 128 of red; alpha 255.
    {"half red over opaque black", {0, 0, 0, 255}, {255, 0, 0, 128}, {128, 0, 0, 255}},
    // alpha (255*128 + 128*127)/255 = 191.75 -> 192; red
    // 255*255*128 / (255*128 + 128*127) = 170.22 -> 170; blue 84.78 -> 85.
    {"half red over half blue", {0, 0, 255, 128}, {255, 0, 0, 128}, {170, 0, 85, 192}},
    // (200*51 + 100*204)/255 = 120 exactly.
    {"a fifth over opaque grey", {100, 100, 100, 255}, {200, 200, 200, 51}, {120, 120, 120, 255}},
    {"both clear stays clear", {9, 9, 9, 0}, {0, 0, 0, 0}, {9, 9, 9, 0}},
};

TEST(PngComposite, KnownPixels) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        uint8_t base[4] = {c.base.r, c.base.g, c.base.b, c.base.a};
        const uint8_t over[4] = {c.over.r, c.over.g, c.over.b, c.over.a};
        PngCompositeOver(base, over, 1);
        EXPECT_EQ(base[0], c.want.r);
        EXPECT_EQ(base[1], c.want.g);
        EXPECT_EQ(base[2], c.want.b);
        EXPECT_EQ(base[3], c.want.a);
    }
}

// The rule in doubles, rounded to nearest; exact halves (where a double may
// land either side) are not compared.
bool RealOver(double cs, double as, double cb, double ab, double* c, double* a) {
    const double s = as / 255, b = ab / 255;
    const double out = s + b * (1 - s);
    *a = out * 255;
    *c = out == 0 ? 0 : (cs * s + cb * b * (1 - s)) / out;
    return true;
}

bool NearHalf(double v) { return std::fabs(v - std::floor(v) - 0.5) < 1e-6; }

TEST(PngComposite, EveryAlphaPairMatchesTheRealRule) {
    // A colour pair per alpha pair, varied so that every channel sees many.
    std::vector<uint8_t> base, over;
    for (int as = 0; as < 256; ++as)
        for (int ab = 0; ab < 256; ++ab) {
            const uint8_t cs = static_cast<uint8_t>(as * 7 + ab * 3), cb = static_cast<uint8_t>(ab * 5 + 11);
            over.insert(over.end(), {cs, static_cast<uint8_t>(255 - cs), 0, static_cast<uint8_t>(as)});
            base.insert(base.end(), {cb, 0, static_cast<uint8_t>(255 - cb), static_cast<uint8_t>(ab)});
        }
    const std::vector<uint8_t> before = base;
    PngCompositeOver(base.data(), over.data(), base.size() / 4);
    int compared = 0;
    for (size_t p = 0; p < base.size() / 4; ++p) {
        const uint8_t* s = &over[p * 4];
        const uint8_t* b = &before[p * 4];
        const uint8_t* got = &base[p * 4];
        double a = 0;
        for (int ch = 0; ch < 3; ++ch) {
            double c = 0;
            RealOver(s[ch], s[3], b[ch], b[3], &c, &a);
            if (a == 0) {
                // Nothing drawn and nothing there: the base stays as it was.
                ASSERT_EQ(got[ch], b[ch]) << "pixel " << p;
                continue;
            }
            if (NearHalf(c)) continue;
            ASSERT_EQ(got[ch], static_cast<int>(std::floor(c + 0.5))) << "pixel " << p << " channel " << ch;
            ++compared;
        }
        if (!NearHalf(a)) ASSERT_EQ(got[3], static_cast<int>(std::floor(a + 0.5))) << "pixel " << p;
    }
    EXPECT_GT(compared, 150000);
}

TEST(PngComposite, FullyTransparent) {
    const std::vector<uint8_t> clear = {255, 255, 255, 0, 1, 2, 3, 0};
    const std::vector<uint8_t> oneDot = {255, 255, 255, 0, 1, 2, 3, 1};
    EXPECT_TRUE(PngFullyTransparent(clear.data(), 2));
    EXPECT_FALSE(PngFullyTransparent(oneDot.data(), 2));
}

}  // namespace
