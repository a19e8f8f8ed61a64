// The near-distance compressor against our inflater and the one-bit
// reference: inputs at the edges of the format (empty, one symbol, runs
// longer than a match, many blocks, every byte value) and each set of
// distances give the input back; runs cost what runs should.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "png/deflate_near.h"
#include "png/png_internal.h"
#include "tests/png/oracle_inflate.h"
#include "tests/png/png_builder.h"

using namespace pngtest;

namespace {

// "" when both inflaters give want back exactly from zlib.
std::string Back(const Bytes& zlib, const Bytes& want) {
    Bytes fast(want.size() + 1 + kPngCopySlack, 0), slow(want.size() + 1, 0);
    size_t fastN = 0, slowN = 0;
    if (!FastInflateBlock(zlib.data(), zlib.size(), fast.data(), fast.size(), &fastN)) return "the inflater refused it";
    if (!OracleInflateBlock(zlib.data(), zlib.size(), slow.data(), slow.size(), &slowN))
        return "the reference inflater refused it";
    if (fastN != want.size() || !std::equal(want.begin(), want.end(), fast.begin())) return "the inflater differs";
    if (slowN != want.size() || !std::equal(want.begin(), want.end(), slow.begin())) return "the reference differs";
    return "";
}

Bytes Random(size_t n, uint32_t seed, unsigned range = 256) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % range);
    return b;
}

// Filtered-looking rows: runs of pixels of 3 bytes with small noise.
Bytes PixelRuns(size_t pixels, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    uint8_t px[3] = {10, 20, 30};
    while (b.size() < pixels * 3) {
        if (rng() % 7 == 0)
            for (auto& c : px) c = static_cast<uint8_t>(rng());
        const size_t run = 1 + rng() % 40;
        for (size_t i = 0; i < run; ++i) b.insert(b.end(), px, px + 3);
        if (rng() % 3 == 0) b.push_back(static_cast<uint8_t>(rng() % 4));
    }
    return b;
}

}  // namespace

TEST(DeflateNear, GivesEveryInputBack) {
    Bytes every;
    for (int i = 0; i < 256; ++i) every.push_back(static_cast<uint8_t>(i));
    const struct {
        const char* name;
        Bytes data;
    } inputs[] = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"two equal bytes", {7, 7}},
        {"three equal bytes", {7, 7, 7}},
        {"every byte value once", every},
        {"zeros 100k (runs far past 258)", Bytes(100000, 0)},
        {"random 70k (literals only)", Random(70000, 1)},
        {"four values 200k (many blocks)", Random(200000, 2, 4)},
        {"pixel runs", PixelRuns(90000, 3)},
    };
    const std::vector<std::vector<unsigned>> distanceSets = {
        {}, {1}, {3}, {1, 3}, {4, 1}, {257, 2}, {32768, 1}, {40000, 0, 1}};
    for (const auto& in : inputs)
        for (const auto& d : distanceSets) {
            const Bytes z = DeflateCompressNear(in.data.data(), in.data.size(), d.data(), d.size());
            EXPECT_EQ(Back(z, in.data), "") << in.name << " with " << d.size() << " distances";
        }
}

// A run of one byte costs a few bytes whatever its length; the same run
// without distances to match at is coded by literals alone, at about a bit
// each.
TEST(DeflateNear, RunsCostWhatRunsShould) {
    const Bytes zeros(65536, 0);
    const unsigned one = 1;
    const Bytes z = DeflateCompressNear(zeros.data(), zeros.size(), &one, 1);
    EXPECT_LT(z.size(), 200u);
    const Bytes lit = DeflateCompressNear(zeros.data(), zeros.size(), nullptr, 0);
    EXPECT_GT(lit.size(), 65536u / 8);
    EXPECT_LT(lit.size(), 65536u / 8 + 100);
    // Pixel runs: the pixel's distance beats the byte's.
    const Bytes runs = PixelRuns(60000, 4);
    const unsigned three = 3;
    EXPECT_LT(DeflateCompressNear(runs.data(), runs.size(), &three, 1).size(),
              DeflateCompressNear(runs.data(), runs.size(), &one, 1).size());
}
