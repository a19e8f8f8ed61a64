// The near-distance and the optimal compressors against our inflater and
// the one-bit reference: inputs at the edges of the format (empty, one
// symbol, runs longer than a match, many blocks, every byte value, the
// farthest distance) and each set of distances give the input back; runs
// cost what runs should; the optimal parse is no larger than the search.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "png/deflate.h"
#include "png/deflate_near.h"
#include "png/deflate_optimal.h"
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

struct Input {
    const char* name;
    Bytes data;
};

const std::vector<Input>& Inputs() {
    static const std::vector<Input> inputs = [] {
        Bytes every;
        for (int i = 0; i < 256; ++i) every.push_back(static_cast<uint8_t>(i));
        // Random bytes, then the first 3000 of them again exactly 32768 back.
        Bytes far = Random(32768, 5);
        far.insert(far.end(), far.begin(), far.begin() + 3000);
        // Rows of 100 bytes, each the one above with a byte changed: matches
        // a row back, broken every row.
        Bytes rows = Random(100, 6);
        for (int r = 0; r < 300; ++r) {
            Bytes next(rows.end() - 100, rows.end());
            next[(r * 37) % 100] ^= 0x5A;
            rows.insert(rows.end(), next.begin(), next.end());
        }
        // Byte k appears fib(k) times, shuffled: an unlimited Huffman code
        // would be 24 bits deep; deflate allows 15.
        Bytes fib;
        uint32_t a = 1, b = 1;
        for (int k = 0; k < 25; ++k) {
            fib.insert(fib.end(), a, static_cast<uint8_t>(k * 9));
            const uint32_t c = a + b;
            a = b;
            b = c;
        }
        std::shuffle(fib.begin(), fib.end(), std::mt19937(8));
        return std::vector<Input>{
        {"empty", {}},
        {"one byte", {0x41}},
        {"two equal bytes", {7, 7}},
        {"three equal bytes", {7, 7, 7}},
        {"every byte value once", every},
        {"zeros 100k (runs far past 258)", Bytes(100000, 0)},
        {"random 70k (literals only)", Random(70000, 1)},
        {"four values 200k (many blocks)", Random(200000, 2, 4)},
            {"pixel runs", PixelRuns(90000, 3)},
            {"far repeat", far},
            {"rows a byte apart", rows},
            {"Fibonacci counts", fib},
        };
    }();
    return inputs;
}

}  // namespace

TEST(DeflateNear, GivesEveryInputBack) {
    const std::vector<std::vector<unsigned>> distanceSets = {
        {}, {1}, {3}, {1, 3}, {4, 1}, {257, 2}, {32768, 1}, {40000, 0, 1}};
    for (const auto& in : Inputs())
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

// A few literals go in the fixed codes, which need no header: the stream
// is no longer than the zlib header, those codes (8 bits for bytes below
// 144, 9 above, 7 for the end) and the Adler-32.
TEST(DeflateNear, ShortInputsTakeTheFixedCodes) {
    for (const Bytes& in : {Bytes{'t', 'i', 'l', 'e'}, Bytes{0xF0, 0x01, 0x90}, Random(40, 3)}) {
        size_t bits = 3 + 7;
        for (uint8_t b : in) bits += b < 144 ? 8 : 9;
        const size_t fixedSize = 2 + (bits + 7) / 8 + 4;
        EXPECT_EQ(DeflateCompressNear(in.data(), in.size(), nullptr, 0).size(), fixedSize) << in.size();
        EXPECT_EQ(DeflateCompressOptimal(in.data(), in.size()).size(), fixedSize) << in.size();
    }
}

// With and without distance hints, the optimal parse gives every input
// back, and is never more than a little larger than the search at level 9
// (within 1 %, and 16 bytes for the smallest).
TEST(DeflateOptimal, GivesEveryInputBackNoLargerThanTheSearch) {
    const std::vector<std::vector<unsigned>> hintSets = {{}, {100}, {101, 202}, {40000, 0, 1}};
    for (const auto& in : Inputs())
        for (const auto& h : hintSets) {
            const Bytes z = DeflateCompressOptimal(in.data.data(), in.data.size(), h.data(), h.size());
            EXPECT_EQ(Back(z, in.data), "") << in.name << " with " << h.size() << " hints";
            const Bytes search = DeflateCompress(in.data.data(), in.data.size(), kDeflateThorough);
            EXPECT_LE(z.size(), search.size() + search.size() / 100 + 16) << in.name << " with " << h.size() << " hints";
        }
}

// The row above as a hint finds what a short chain in a run cannot: rows
// of one value with a different byte at each row's same place.
TEST(DeflateOptimal, TheRowHintFindsTheRowAbove) {
    Bytes rows;
    for (int r = 0; r < 400; ++r) {
        Bytes row(257, 0);
        row[0] = 1;        // a filter byte
        row[100] = 200;    // a line crossing every row
        row[101 + r % 3] = 7;
        rows.insert(rows.end(), row.begin(), row.end());
    }
    const unsigned up = 257;
    const Bytes with = DeflateCompressOptimal(rows.data(), rows.size(), &up, 1);
    const Bytes without = DeflateCompressOptimal(rows.data(), rows.size());
    EXPECT_EQ(Back(with, rows), "");
    EXPECT_LT(with.size(), without.size());
}
