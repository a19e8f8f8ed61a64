// The quadkey and the bounds of a tile, each against a computation of its own
// here: the quadkey from the interleaved bits of the column and row written
// in base 4, the bounds from the Mercator formulas in long double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "geo/tile_text.h"

namespace {

// The Morton code of (x, y), y's bits above x's, written as z digits of base 4.
std::string MortonQuadkey(int z, long long x, long long y) {
    unsigned long long code = 0;
    for (int bit = 0; bit < z; ++bit) {
        code |= ((static_cast<unsigned long long>(x) >> bit) & 1ULL) << (2 * bit);
        code |= ((static_cast<unsigned long long>(y) >> bit) & 1ULL) << (2 * bit + 1);
    }
    std::string digits(static_cast<size_t>(z), '0');
    for (int i = z - 1; i >= 0; --i, code >>= 2) digits[static_cast<size_t>(i)] = static_cast<char>('0' + (code & 3));
    return digits;
}

std::vector<double> Numbers(const std::string& text) {
    std::vector<double> values;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        values.push_back(std::strtod(text.substr(start, comma - start).c_str(), nullptr));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return values;
}

struct Tile {
    int z;
    long long x, y;
};
// Corners, middles and odd places from zoom 0 to 22.
const Tile kTiles[] = {{0, 0, 0},       {1, 0, 0},         {1, 1, 1},          {3, 3, 5},
                       {10, 566, 358},  {14, 9057, 5728},  {16, 35210, 21493}, {18, 140994, 92283},
                       {19, 262143, 0}, {20, 1048575, 1048575}, {21, 1048576, 1048577}, {22, 2287413, 1493981},
                       {22, 0, 4194303}, {22, 4194303, 0}};

}  // namespace

TEST(TileText, QuadkeyIsTheInterleavedBitsInBaseFour) {
    // The example of the quadkey's own description: level 3, tile 3,5.
    EXPECT_EQ(TileQuadkey(3, 3, 5), "213");
    EXPECT_EQ(TileQuadkey(0, 0, 0), "");
    for (const Tile& t : kTiles) {
        const std::string key = TileQuadkey(t.z, static_cast<int>(t.x), static_cast<int>(t.y));
        EXPECT_EQ(key, MortonQuadkey(t.z, t.x, t.y)) << t.z << "/" << t.x << "/" << t.y;
        EXPECT_EQ(key.size(), static_cast<size_t>(t.z));
    }
}

TEST(TileText, BoundsInMetresAndDegrees) {
    // Exact texts where the edges are the world's own.
    EXPECT_EQ(TileBboxMetres(0, 0, 0), "-20037508.342789244,-20037508.342789244,20037508.342789244,20037508.342789244");
    EXPECT_EQ(TileBboxMetres(1, 0, 0), "-20037508.342789244,0,0,20037508.342789244");
    EXPECT_EQ(TileBboxMetres(1, 1, 1), "0,-20037508.342789244,20037508.342789244,0");
    EXPECT_EQ(TileBboxDegrees(1, 1, 0), "0,0,180,85.0511287798066");
    EXPECT_EQ(TileBboxDegrees(0, 0, 0), "-180,-85.0511287798066,180,85.0511287798066");

    const long double pi = 3.141592653589793238462643383279502884L;
    const long double radius = 6378137.0L;
    for (const Tile& t : kTiles) {
        const long double n = std::ldexp(1.0L, t.z);
        const long double size = 2 * pi * radius / n;
        // The y axis points north: row 0 is at the top.
        const long double metres[4] = {-pi * radius + t.x * size, pi * radius - (t.y + 1) * size,
                                       -pi * radius + (t.x + 1) * size, pi * radius - t.y * size};
        const std::vector<double> m = Numbers(TileBboxMetres(t.z, static_cast<int>(t.x), static_cast<int>(t.y)));
        ASSERT_EQ(m.size(), 4u);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(m[i], static_cast<double>(metres[i]), 1e-6) << t.z << "/" << t.x << "/" << t.y;

        const auto lat = [&](long double row) { return std::atan(std::sinh(pi * (1 - 2 * row / n))) * 180 / pi; };
        const long double degrees[4] = {t.x / n * 360 - 180, lat(t.y + 1), (t.x + 1) / n * 360 - 180, lat(t.y)};
        const std::vector<double> d = Numbers(TileBboxDegrees(t.z, static_cast<int>(t.x), static_cast<int>(t.y)));
        ASSERT_EQ(d.size(), 4u);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(d[i], static_cast<double>(degrees[i]), 1e-11) << t.z << "/" << t.x << "/" << t.y;
        // West below east, south below north.
        EXPECT_LT(m[0], m[2]);
        EXPECT_LT(m[1], m[3]);
        EXPECT_LT(d[1], d[3]);
    }
}

TEST(TileText, ShortestDecimalReadsBackWithoutAnExponent) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {180, "180"},
        {-20037508.342789244, "-20037508.342789244"},
        {0.5, "0.5"},
        {360.0 / 4194304, "0.0000858306884765625"},
        {-9.554628535647032, "-9.554628535647032"},
    };
    for (const Case& c : cases) EXPECT_EQ(ShortestDecimal(c.value), c.text) << c.value;
}
