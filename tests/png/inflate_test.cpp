// The inflater against hand-built streams (one row per wrong field) and
// against the one-bit-at-a-time reference, which must agree on every
// stream: success, bytes produced and every byte of the output buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "png/png_internal.h"
#include "tests/png/oracle_inflate.h"
#include "tests/png/png_builder.h"

using namespace pngtest;

namespace {

struct Outcome {
    int ok;
    size_t produced;
    Bytes buffer;
    PngInflateResult result;  // the fast inflater's only
};

Outcome RunFast(const Bytes& z, size_t outSize) {
    Outcome o{0, 0, Bytes(outSize + 1, 0), PNG_INFLATE_OK};
    std::vector<uint8_t> file = WrapAsIdat(z.data(), z.size());
    const PngImage image = RecordOver(file);
    PngIdatReader reader;
    PngIdatStart(&reader, &image);
    o.ok = PngInflateInto(&reader, o.buffer.data(), outSize, &o.produced, &o.result);
    return o;
}

Outcome RunOracle(const Bytes& z, size_t outSize) {
    Outcome o{0, 0, Bytes(outSize + 1, 0), PNG_INFLATE_OK};
    o.ok = OracleInflateBlock(z.data(), z.size(), o.buffer.data(), outSize, &o.produced);
    return o;
}

// Both inflaters, compared; returns the fast one's outcome.
Outcome RunBoth(const Bytes& z, size_t outSize) {
    const Outcome fast = RunFast(z, outSize);
    const Outcome ref = RunOracle(z, outSize);
    EXPECT_EQ(fast.ok, ref.ok);
    EXPECT_EQ(fast.ok != 0, fast.result == PNG_INFLATE_OK);
    if (fast.ok && ref.ok) {
        EXPECT_EQ(fast.produced, ref.produced);
        EXPECT_EQ(fast.buffer, ref.buffer);
    }
    // Nothing is ever written past the buffer.
    EXPECT_EQ(fast.buffer[outSize], 0);
    return fast;
}

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Literal 'A' (65) and end of block, one bit each.
std::vector<uint8_t> TwoCodeLit(unsigned hlit = 257) {
    std::vector<uint8_t> lit(hlit, 0);
    lit[65] = 1;
    lit[256] = 1;
    return lit;
}

const std::vector<uint8_t> kFixedLit = [] {
    std::vector<uint8_t> l(288);
    for (unsigned s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return l;
}();

void FixedLiteral(BitWriter& w, unsigned sym) { Emit(w, kFixedLit, sym); }
// Length symbol with extra bits, then a fixed distance symbol (5 bits) with extra bits.
void FixedMatch(BitWriter& w, unsigned lenSym, unsigned lenExtra, unsigned lenBits, unsigned distSym,
                unsigned distExtra, unsigned distBits) {
    Emit(w, kFixedLit, lenSym);
    w.Bits(lenExtra, lenBits);
    w.Code(distSym, 5);
    w.Bits(distExtra, distBits);
}

Bytes Finish(BitWriter& w, const Bytes& data) {
    ZlibTrailer(w, data);
    return w.Finish();
}

struct Case {
    const char* name;
    std::function<Bytes()> stream;
    size_t outSize;
    PngInflateResult result;  // why the stream ends: PNG_INFLATE_OK for success
    const char* expected;     // output on success (null: not checked)
};

// A stream with the given two header bytes and one empty final stored block.
std::function<Bytes()> HeaderThenEmptyBlock(uint32_t cmf, uint32_t flg) {
    return [cmf, flg] {
        BitWriter w;
        w.Bits(cmf, 8);
        w.Bits(flg, 8);
        WriteStoredBlock(w, nullptr, 0, true);
        return Finish(w, {});
    };
}

std::vector<Case> Cases() {
    std::vector<Case> c;
    c.push_back({"stored block", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     const Bytes d = Text("hello");
                     WriteStoredBlock(w, d.data(), d.size(), true);
                     return Finish(w, d);
                 }, 8, PNG_INFLATE_OK, "hello"});
    c.push_back({"final stored block of LEN 0, Adler-32 of nothing", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     WriteStoredBlock(w, nullptr, 0, true);
                     return Finish(w, {});
                 }, 8, PNG_INFLATE_OK, ""});
    c.push_back({"stored LEN 0 then stored data", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     WriteStoredBlock(w, nullptr, 0, false);
                     const Bytes d = Text("ab");
                     WriteStoredBlock(w, d.data(), 2, true);
                     return Finish(w, d);
                 }, 2, PNG_INFLATE_OK, "ab"});
    c.push_back({"stored NLEN not the complement of LEN", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     w.Bits(1, 1);
                     w.Bits(0, 2);
                     w.AlignToByte();
                     w.Bits(2, 16);
                     w.Bits(0xFFFC, 16);  // should be 0xFFFD
                     w.Byte('a');
                     w.Byte('b');
                     return Finish(w, Text("ab"));
                 }, 8, PNG_INFLATE_STORED_NLEN, nullptr});
    c.push_back({"stored block longer than the space left", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     const Bytes d = Text("hello");
                     WriteStoredBlock(w, d.data(), d.size(), true);
                     return Finish(w, d);
                 }, 4, PNG_INFLATE_STORED_ROOM, nullptr});
    c.push_back({"block type 3", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     w.Bits(1, 1);
                     w.Bits(3, 2);
                     return Finish(w, {});
                 }, 8, PNG_INFLATE_BLOCK_TYPE, nullptr});
    c.push_back({"compression method 7", HeaderThenEmptyBlock(0x77, 0x09), 8, PNG_INFLATE_METHOD, nullptr});
    c.push_back({"window size field 8", HeaderThenEmptyBlock(0x88, 0x98), 8, PNG_INFLATE_WINDOW, nullptr});
    c.push_back({"preset dictionary flag", HeaderThenEmptyBlock(0x78, 0xBB), 8, PNG_INFLATE_DICTIONARY, nullptr});
    c.push_back({"header check value wrong, method 8", [] {
                     BitWriter w;
                     w.Bits(0x78, 8);
                     w.Bits(0x00, 8);
                     const Bytes d = Text("x");
                     WriteStoredBlock(w, d.data(), 1, true);
                     return Finish(w, d);
                 }, 1, PNG_INFLATE_HEADER_CHECK, nullptr});
    c.push_back({"fixed: distance 1, length 258 repeats the last byte", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     w.Bits(1, 1);
                     w.Bits(1, 2);
                     FixedLiteral(w, 'z');
                     FixedMatch(w, 285, 0, 0, 0, 0, 0);
                     FixedLiteral(w, 256);
                     return Finish(w, Bytes(259, 'z'));
                 }, 259, PNG_INFLATE_OK, nullptr});
    c.push_back({"fixed: distance reaching before the first byte", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     w.Bits(1, 1);
                     w.Bits(1, 2);
                     FixedLiteral(w, 'a');
                     FixedMatch(w, 257, 0, 0, 1, 0, 0);  // length 3, distance 2
                     FixedLiteral(w, 256);
                     return Finish(w, Text("aaaa"));
                 }, 16, PNG_INFLATE_DISTANCE, nullptr});
    c.push_back({"fixed: literal into a full buffer", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     w.Bits(1, 1);
                     w.Bits(1, 2);
                     for (char ch : std::string("abcde")) FixedLiteral(w, static_cast<uint8_t>(ch));
                     FixedLiteral(w, 256);
                     return Finish(w, Text("abcde"));
                 }, 4, PNG_INFLATE_OUTPUT_FULL, nullptr});
    c.push_back({"fixed: the same stream fits a buffer one byte longer", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     w.Bits(1, 1);
                     w.Bits(1, 2);
                     for (char ch : std::string("abcde")) FixedLiteral(w, static_cast<uint8_t>(ch));
                     FixedLiteral(w, 256);
                     return Finish(w, Text("abcde"));
                 }, 5, PNG_INFLATE_OK, "abcde"});
    c.push_back({"fixed: match running past the end", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     w.Bits(1, 1);
                     w.Bits(1, 2);
                     FixedLiteral(w, 'a');
                     FixedMatch(w, 264, 0, 0, 0, 0, 0);  // length 10, distance 1
                     FixedLiteral(w, 256);
                     return Finish(w, Bytes(11, 'a'));
                 }, 10, PNG_INFLATE_MATCH_ROOM, nullptr});
    c.push_back({"fixed: length with extra bits and distance with extra bits", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     w.Bits(1, 1);
                     w.Bits(1, 2);
                     for (char ch : std::string("abcdefgh")) FixedLiteral(w, static_cast<uint8_t>(ch));
                     FixedMatch(w, 266, 1, 1, 5, 1, 1);  // length 14, distance 8
                     FixedLiteral(w, 256);
                     return Finish(w, Text("abcdefghabcdefghabcdef"));
                 }, 22, PNG_INFLATE_OK, "abcdefghabcdefghabcdef"});
    c.push_back({"fixed: literal/length symbol 286", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     w.Bits(1, 1);
                     w.Bits(1, 2);
                     FixedLiteral(w, 'a');
                     FixedLiteral(w, 286);
                     return Finish(w, Text("a"));
                 }, 8, PNG_INFLATE_LITLEN_SYMBOL, nullptr});
    c.push_back({"fixed: distance symbol 30", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     w.Bits(1, 1);
                     w.Bits(1, 2);
                     FixedLiteral(w, 'a');
                     FixedMatch(w, 257, 0, 0, 30, 0, 0);
                     FixedLiteral(w, 256);
                     return Finish(w, Text("aaaa"));
                 }, 8, PNG_INFLATE_DIST_SYMBOL, nullptr});
    c.push_back({"wrong Adler-32", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     const Bytes d = Text("abc");
                     WriteStoredBlock(w, d.data(), 3, true);
                     return Finish(w, Text("abd"));
                 }, 3, PNG_INFLATE_ADLER, nullptr});
    c.push_back({"stream cut off inside the trailer", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     const Bytes d = Text("abc");
                     WriteStoredBlock(w, d.data(), 3, true);
                     Bytes z = Finish(w, d);
                     z.resize(z.size() - 2);
                     return z;
                 }, 3, PNG_INFLATE_TRUNCATED, nullptr});
    c.push_back({"bytes after the Adler-32 are ignored", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     const Bytes d = Text("abc");
                     WriteStoredBlock(w, d.data(), 3, true);
                     Bytes z = Finish(w, d);
                     z.insert(z.end(), {1, 2, 3, 4, 5});
                     return z;
                 }, 3, PNG_INFLATE_OK, "abc"});
    c.push_back({"short stream into a larger buffer", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     WriteFixedBlock(w, Tokenize(Text("abcabcabc")), true);
                     return Finish(w, Text("abcabcabc"));
                 }, 100, PNG_INFLATE_OK, "abcabcabc"});
    c.push_back({"dynamic: HLIT 286 and HDIST 30, the largest sets", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     const Bytes d = Text("tile tile tile tile");
                     WriteDynamicBlock(w, Tokenize(d), true, 286, 30);
                     return Finish(w, d);
                 }, 19, PNG_INFLATE_OK, "tile tile tile tile"});
    c.push_back({"dynamic: HLIT 288, lengths for symbols 286 and 287", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     const Bytes d = Text("tile tile tile tile");
                     WriteDynamicBlock(w, Tokenize(d), true, 288, 30);
                     return Finish(w, d);
                 }, 19, PNG_INFLATE_TOO_MANY_CODES, nullptr});
    c.push_back({"dynamic: HDIST 31, a length for distance symbol 30", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     const Bytes d = Text("tile tile tile tile");
                     WriteDynamicBlock(w, Tokenize(d), true, 286, 31);
                     return Finish(w, d);
                 }, 19, PNG_INFLATE_TOO_MANY_CODES, nullptr});
    c.push_back({"dynamic: repeat code 16 with no length before it", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     DynamicHeader(w, true, TwoCodeLit(), {0},
                                   {{16, 0, 2}, {18, 51, 7}, {1, 0, 0}, {18, 127, 7}, {18, 41, 7}, {1, 0, 0}, {0, 0, 0}});
                     w.Code(0, 1);  // 'A'
                     w.Code(1, 1);  // end of block
                     return Finish(w, Text("A"));
                 }, 1, PNG_INFLATE_REPEAT_NOTHING, nullptr});
    c.push_back({"dynamic: repeat code 16 after a first length 0", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     DynamicHeader(w, true, TwoCodeLit(), {0},
                                   {{0, 0, 0}, {16, 0, 2}, {18, 50, 7}, {1, 0, 0}, {18, 127, 7}, {18, 41, 7}, {1, 0, 0}, {0, 0, 0}});
                     w.Code(0, 1);  // 'A'
                     w.Code(1, 1);  // end of block
                     return Finish(w, Text("A"));
                 }, 1, PNG_INFLATE_OK, "A"});
    c.push_back({"dynamic: repeat running past HLIT + HDIST", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     DynamicHeader(w, true, TwoCodeLit(), {0},
                                   {{17, 0, 3}, {18, 51, 7}, {1, 0, 0}, {18, 127, 7}, {18, 41, 7}, {1, 0, 0}, {17, 0, 3}});
                     w.Code(0, 1);
                     w.Code(1, 1);
                     return Finish(w, Text("A"));
                 }, 1, PNG_INFLATE_REPEAT, nullptr});
    c.push_back({"dynamic: over-subscribed code-length code", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     std::vector<uint8_t> cl(19, 0);
                     cl[0] = cl[1] = cl[18] = 1;
                     DynamicHeader(w, true, TwoCodeLit(), {0}, {{18, 127, 7}}, cl);
                     return Finish(w, Text("A"));
                 }, 1, PNG_INFLATE_CODELEN_SET, nullptr});
    c.push_back({"dynamic: over-subscribed literal/length code", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     std::vector<uint8_t> lit = TwoCodeLit();
                     lit[66] = 1;
                     DynamicHeader(w, true, lit, {0});
                     w.Code(0, 1);
                     w.Code(1, 1);
                     return Finish(w, Text("A"));
                 }, 1, PNG_INFLATE_LITLEN_SET, nullptr});
    c.push_back({"dynamic: incomplete literal/length code, used within its codes", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     std::vector<uint8_t> lit = TwoCodeLit();
                     lit[256] = 2;  // 'A' 0, end 10, code 11 unused
                     DynamicHeader(w, true, lit, {0});
                     w.Code(0, 1);
                     w.Code(2, 2);
                     return Finish(w, Text("A"));
                 }, 1, PNG_INFLATE_LITLEN_SET, nullptr});
    c.push_back({"dynamic: the end code alone, of 1 bit", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     std::vector<uint8_t> lit(257, 0);
                     lit[256] = 1;
                     DynamicHeader(w, true, lit, {0});
                     w.Code(0, 1);
                     return Finish(w, {});
                 }, 4, PNG_INFLATE_OK, ""});
    c.push_back({"dynamic: the unused code of a set of one 1-bit code", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     std::vector<uint8_t> lit(257, 0);
                     lit[256] = 1;
                     DynamicHeader(w, true, lit, {0});
                     w.Code(1, 1);
                     return Finish(w, {});
                 }, 4, PNG_INFLATE_LITLEN_CODE, nullptr});
    c.push_back({"dynamic: no distance codes, a length code read", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     std::vector<uint8_t> lit = TwoCodeLit(258);
                     lit[256] = 2;
                     lit[257] = 2;
                     DynamicHeader(w, true, lit, {0});
                     w.Code(0, 1);  // 'A'
                     w.Code(3, 2);  // length 3
                     w.Bits(0, 15);
                     return Finish(w, Text("AAAA"));
                 }, 8, PNG_INFLATE_DIST_CODE, nullptr});
    c.push_back({"dynamic: HDIST 32, distance symbol 30 in the set", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     std::vector<uint8_t> lit = TwoCodeLit(258);
                     lit[256] = 2;
                     lit[257] = 2;
                     std::vector<uint8_t> dist(32, 0);
                     dist[0] = 1;
                     dist[30] = 1;
                     DynamicHeader(w, true, lit, dist);
                     w.Code(0, 1);
                     w.Code(3, 2);
                     w.Code(1, 1);  // distance symbol 30
                     w.Code(2, 2);
                     return Finish(w, Text("AAAA"));
                 }, 8, PNG_INFLATE_TOO_MANY_CODES, nullptr});
    c.push_back({"dynamic: HLIT 288, symbol 286 in the set", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     std::vector<uint8_t> lit = TwoCodeLit(288);
                     lit[256] = 2;
                     lit[286] = 2;
                     DynamicHeader(w, true, lit, {0});
                     w.Code(0, 1);
                     w.Code(3, 2);  // 286
                     return Finish(w, Text("A"));
                 }, 8, PNG_INFLATE_TOO_MANY_CODES, nullptr});
    c.push_back({"dynamic: long codes (15 bits) through the subtables", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     // Lengths 1, 2, ..., 14, 15, 15 for symbols 0..15: a complete code.
                     std::vector<uint8_t> lit(257, 0);
                     for (unsigned s = 0; s < 15; ++s) lit[s] = static_cast<uint8_t>(s + 1);
                     lit[256] = 15;
                     DynamicHeader(w, true, lit, {0});
                     Bytes d;
                     for (unsigned s = 0; s < 15; ++s) {
                         Emit(w, lit, s);
                         d.push_back(static_cast<uint8_t>(s));
                     }
                     Emit(w, lit, 256);
                     return Finish(w, d);
                 }, 15, PNG_INFLATE_OK, nullptr});
    c.push_back({"dynamic: incomplete code-length code", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     w.Bits(1, 1);
                     w.Bits(2, 2);
                     w.Bits(0, 5);   // HLIT 257
                     w.Bits(0, 5);   // HDIST 1
                     w.Bits(15, 4);  // HCLEN 19
                     // Symbols 1 and 18 with 2 bits each (codes 00, 01); 10 and 11 unused.
                     std::vector<uint8_t> cl(19, 0);
                     cl[1] = cl[18] = 2;
                     static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
                     for (uint8_t s : order) w.Bits(cl[s], 3);
                     w.Code(3, 2);
                     return Finish(w, {});
                 }, 8, PNG_INFLATE_CODELEN_SET, nullptr});
    c.push_back({"dynamic: over-subscribed distance code", [] {
                     BitWriter w;
                     ZlibHeader(w);
                     DynamicHeader(w, true, TwoCodeLit(), {1, 1, 1});
                     w.Code(0, 1);
                     w.Code(1, 1);
                     return Finish(w, Text("A"));
                 }, 1, PNG_INFLATE_DIST_SET, nullptr});
    c.push_back({"empty input", [] { return Bytes{}; }, 8, PNG_INFLATE_METHOD, nullptr});
    return c;
}

}  // namespace

TEST(PngInflate, HandBuiltStreams) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Bytes z = c.stream();
        const Outcome o = RunBoth(z, c.outSize);
        EXPECT_EQ(o.result, c.result);
        if (o.ok && c.expected) {
            EXPECT_EQ(o.produced, std::strlen(c.expected));
            EXPECT_EQ(0, std::memcmp(o.buffer.data(), c.expected, std::strlen(c.expected)));
        }
        if (o.ok) {
            // Bytes behind the end of the stream are not written.
            for (size_t i = o.produced; i < c.outSize; ++i) ASSERT_EQ(o.buffer[i], 0) << "byte " << i;
        }
    }
}

// Behind the data the inflater clears only the bytes its fast match copies
// may have used: a cleared block stays cleared, and the rest of a block is
// not touched (clearing a huge cleared block again touches all its pages).
TEST(PngInflate, WritesNothingBehindTheDataButTheCopySlack) {
    const Bytes data = Text("abcabcabcabcabcabc");  // three literals and a match of distance 3
    BitWriter w;
    ZlibHeader(w);
    WriteFixedBlock(w, Tokenize(data), true);
    const Bytes z = Finish(w, data);
    for (size_t size : {size_t{1000}, data.size() + 2, data.size()}) {
        SCOPED_TRACE(size);
        Bytes out(size, 0xAB);
        std::vector<uint8_t> file = WrapAsIdat(z.data(), z.size());
        const PngImage image = RecordOver(file);
        PngIdatReader reader;
        PngIdatStart(&reader, &image);
        size_t produced = 0;
        ASSERT_TRUE(PngInflateInto(&reader, out.data(), out.size(), &produced));
        ASSERT_EQ(produced, data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        const size_t slackEnd = std::min(size, data.size() + kPngCopySlack);
        for (size_t i = data.size(); i < slackEnd; ++i) ASSERT_EQ(out[i], 0) << i;
        for (size_t i = slackEnd; i < size; ++i) ASSERT_EQ(out[i], 0xAB) << i;
    }
}

TEST(PngInflate, LongMatchRepeatsByte) {
    BitWriter w;
    ZlibHeader(w);
    w.Bits(1, 1);
    w.Bits(1, 2);
    FixedLiteral(w, 'q');
    FixedMatch(w, 285, 0, 0, 0, 0, 0);
    FixedLiteral(w, 256);
    const Bytes z = Finish(w, Bytes(259, 'q'));
    const Outcome o = RunBoth(z, 259);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(Bytes(o.buffer.begin(), o.buffer.begin() + 259), Bytes(259, 'q'));
}

TEST(PngInflate, EveryEncodingOfLargeDataAgrees) {
    Bytes data(200000);
    std::mt19937 rng(7);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (i % 977 < 300) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(data[i > 31 ? i - 31 : 0] + (i & 3));
    for (Deflate mode : {Deflate::Stored, Deflate::Fixed, Deflate::Dynamic, Deflate::Mixed}) {
        const Bytes z = Zlib(data, mode);
        const Outcome o = RunBoth(z, data.size());
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.produced, data.size());
        EXPECT_EQ(0, std::memcmp(o.buffer.data(), data.data(), data.size()));
        // One byte short: fails at the first byte that does not fit.
        EXPECT_FALSE(RunBoth(z, data.size() - 1).ok);
    }
}

// Damaged streams of every kind: the two inflaters agree byte for byte.
TEST(PngInflate, MutatedStreamsAgreeWithReference) {
    std::mt19937 rng(12345);
    std::vector<Bytes> seeds;
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
    for (Deflate mode : {Deflate::Stored, Deflate::Fixed, Deflate::Dynamic, Deflate::Mixed}) seeds.push_back(Zlib(data, mode));
    int successes = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        Bytes z = seeds[static_cast<size_t>(iter) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % z.size();
            switch (rng() % 4) {
                case 0: z[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 1: z[at] = static_cast<uint8_t>(rng()); break;
                case 2: z.resize(at + 1); break;
                default: z.insert(z.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
            }
        }
        const size_t outSize = data.size() + (rng() % 3 == 0 ? 0 : rng() % 64) - (rng() % 5 == 0 ? 16 : 0);
        SCOPED_TRACE(iter);
        const Outcome o = RunBoth(z, outSize);
        successes += o.ok;
        if (HasFailure()) break;
    }
    // Some damage (in the trailer's neighbourhood, in stored data) goes
    // undetected only when the Adler-32 still matches; most is caught.
    EXPECT_LT(successes, 4000);
}
