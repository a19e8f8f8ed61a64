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
#include "tests/png/inflate_support.h"
#include "tests/png/oracle_inflate.h"
#include "tests/png/png_builder.h"

using namespace pngtest;

namespace {

// What one inflater made of a stream. RunOracle leaves result at PNG_INFLATE_OK even when it
// fails, so the reason for a failure has to come from RunFast.
struct Outcome {
    int ok;
    size_t produced;
    Bytes buffer;
    PngInflateResult result;  // the fast inflater's only
};

Outcome RunFast(const Bytes& z, size_t outSize) {
    // The buffer has one byte more than the inflater is told of. It starts at 0 and serves RunBoth
    // as a guard against writes past outSize.
    Outcome o{0, 0, Bytes(outSize + 1, 0), PNG_INFLATE_OK};
    const WholeRun r = InflateWhole(z, o.buffer.data(), outSize);
    o.ok = r.ok;
    o.produced = r.produced;
    o.result = r.result;
    return o;
}

Outcome RunOracle(const Bytes& z, size_t outSize) {
    Outcome o{0, 0, Bytes(outSize + 1, 0), PNG_INFLATE_OK};
    // The reference takes the zlib bytes directly, without the IDAT wrapping that InflateWhole
    // adds.
    o.ok = OracleInflateBlock(z.data(), z.size(), o.buffer.data(), outSize, &o.produced);
    return o;
}

// Both inflaters, compared; returns the fast one's outcome.
Outcome RunBoth(const Bytes& z, size_t outSize) {
    const Outcome fast = RunFast(z, outSize);
    const Outcome ref = RunOracle(z, outSize);
    EXPECT_EQ(fast.ok, ref.ok);
    // The return value and the result must tell the same story: success goes with PNG_INFLATE_OK
    // and failure with some other result.
    EXPECT_EQ(fast.ok != 0, fast.result == PNG_INFLATE_OK);
    // After a failure the two may have stopped at different points, so produced and the buffers
    // are compared on success alone.
    if (fast.ok && ref.ok) {
        EXPECT_EQ(fast.produced, ref.produced);
        // This compares whole buffers, not just the produced bytes. Both started as zeros, so
        // whatever a fast copy wrote behind the data must be 0 again by now.
        EXPECT_EQ(fast.buffer, ref.buffer);
    }
    // Nothing is ever written past the buffer.
    EXPECT_EQ(fast.buffer[outSize], 0);
    return fast;
}

// One row of the table, filled by position. expected is a C string measured with strlen, so output
// that holds a zero byte can't be given here and needs null.
struct Case {
    const char* name;
    Bytes stream;
    size_t outSize;
    PngInflateResult result;  // why the stream ends: PNG_INFLATE_OK for success
    const char* expected;     // output on success (null: not checked)
};

// One final stored block of data.
Bytes Stored(const Bytes& data) {
    return ZlibStream([&](BitWriter& w) { WriteStoredBlock(w, data.data(), data.size(), true); }, data);
}

// A final stored block of 2 bytes whose NLEN is not the complement of LEN.
Bytes StoredWithWrongNlen() {
    return ZlibStream(
        [](BitWriter& w) {
            // The final bit, then block type 0 in two bits. LEN has to start on a byte boundary,
            // hence the alignment. The data and its Adler-32 are right, which leaves NLEN as the
            // one wrong field.
            w.Bits(1, 1);
            w.Bits(0, 2);
            w.AlignToByte();
            w.Bits(2, 16);
            w.Bits(0xFFFC, 16);  // should be 0xFFFD
            w.Byte('a');
            w.Byte('b');
        },
        Text("ab"));
}

Bytes Behind(Bytes b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return b;
}

// The literals of text, one after another.
std::function<void(BitWriter&)> Literals(const char* text) {
    // The function returned keeps the pointer, not a copy, so text must outlive it; string
    // literals do. It sends no end code, which the caller has to add.
    return [text](BitWriter& w) {
        // The cast keeps a char above 127 from turning into a huge symbol number where char is
        // signed.
        for (const char* p = text; *p != 0; ++p) FixedLiteral(w, static_cast<uint8_t>(*p));
    };
}

// 'A' (0), end of block (10) and length symbol 257 (11) in an alphabet of
// hlit symbols: a complete code that sends "A" and then a match of 3.
std::vector<uint8_t> LitWithLength3(unsigned hlit) {
    // hlit must be at least 258, as symbol 257 gets a length. The set is complete: 1/2 + 1/4 + 1/4
    // = 1. Codes of equal length go up with the symbol, so 256 is 10 and 257 is 11.
    std::vector<uint8_t> lit = TwoCodeLit(hlit);
    lit[256] = 2;
    lit[257] = 2;
    return lit;
}

// The literals 'A' and the end of a dynamic block coded by TwoCodeLit().
void AThenEnd(BitWriter& w) {
    // Both codes have 1 bit, and the lower symbol gets the lower code: 'A' is 0 and 256 is 1.
    w.Code(0, 1);  // 'A'
    w.Code(1, 1);  // end of block
}

std::vector<Case> Cases() {
    // Static because a row keeps the c_str() pointer, which must stay valid after this function
    // returns. The 259 bytes are one literal and a match of 258.
    static const std::string kRunOfZ(259, 'z');
    const Bytes tile = Text("tile tile tile tile");
    // A set of a single 1-bit code uses half of the code space. It is the one kind of incomplete
    // set that the rows below expect to be taken.
    const std::vector<uint8_t> endAlone = [] {
        std::vector<uint8_t> lit(257, 0);
        lit[256] = 1;
        return lit;
    }();
    std::vector<Case> c;
    // Stored blocks, the zlib header and the trailer.
    c.push_back({"stored block", Stored(Text("hello")), 8, PNG_INFLATE_OK, "hello"});
    c.push_back({"final stored block of LEN 0, Adler-32 of nothing", Stored({}), 8, PNG_INFLATE_OK, ""});
    // The first block is empty and not final, so the inflater must go on to the next block header
    // instead of ending there. The output size of 2 leaves no spare room.
    c.push_back({"stored LEN 0 then stored data", ZlibStream([](BitWriter& w) {
                     WriteStoredBlock(w, nullptr, 0, false);
                     WriteStoredBlock(w, reinterpret_cast<const uint8_t*>("ab"), 2, true);
                 }, Text("ab")), 2, PNG_INFLATE_OK, "ab"});
    c.push_back({"stored NLEN not the complement of LEN", StoredWithWrongNlen(), 8, PNG_INFLATE_STORED_NLEN, nullptr});
    c.push_back({"stored block longer than the space left", Stored(Text("hello")), 4, PNG_INFLATE_STORED_ROOM, nullptr});
    c.push_back({"block type 3", ZlibStream([](BitWriter& w) {
                     w.Bits(1, 1);
                     w.Bits(3, 2);
                 }, {}), 8, PNG_INFLATE_BLOCK_TYPE, nullptr});
    // 0x7709 is 31 * 983, so the header check holds and the method in the low four bits is the one
    // thing wrong.
    c.push_back({"compression method 7", StoredUnder(0x77, 0x09, {}), 8, PNG_INFLATE_METHOD, nullptr});
    // 0x8898 is 31 * 1128 and the method is 8, so the window field in the high four bits must
    // cause the refusal.
    c.push_back({"window size field 8", StoredUnder(0x88, 0x98, {}), 8, PNG_INFLATE_WINDOW, nullptr});
    // 0x78BB is 31 * 997, so the check holds; bit 5 of the second byte asks for the dictionary.
    c.push_back({"preset dictionary flag", StoredUnder(0x78, 0xBB, {}), 8, PNG_INFLATE_DICTIONARY, nullptr});
    // 0x7800 leaves 30 when divided by 31. Method, window and dictionary flag are all acceptable,
    // so the check value alone decides.
    c.push_back({"header check value wrong, method 8", StoredUnder(0x78, 0x00, Text("x")), 1, PNG_INFLATE_HEADER_CHECK,
                 nullptr});
    // The block holds "abc" but the trailer is computed over "abd". The data decodes in full and
    // the error shows at the very end.
    c.push_back({"wrong Adler-32", ZlibStream([](BitWriter& w) {
                     WriteStoredBlock(w, reinterpret_cast<const uint8_t*>("abc"), 3, true);
                 }, Text("abd")), 3, PNG_INFLATE_ADLER, nullptr});
    // The trailer has 4 bytes. Dropping 2 keeps the block whole, so the data is complete and the
    // checksum is not.
    c.push_back({"stream cut off inside the trailer", Cut(Stored(Text("abc")), 2), 3, PNG_INFLATE_TRUNCATED, nullptr});
    c.push_back({"bytes after the Adler-32 are ignored", Behind(Stored(Text("abc")), {1, 2, 3, 4, 5}), 3, PNG_INFLATE_OK,
                 "abc"});

    // Fixed blocks.
    c.push_back({"fixed: distance 1, length 258 repeats the last byte", FixedStream([](BitWriter& w) {
                     FixedLiteral(w, 'z');
                     FixedMatch(w, 285, 0, 0, 0, 0, 0);
                     FixedLiteral(w, 256);
                 }, Bytes(259, 'z')), 259, PNG_INFLATE_OK, kRunOfZ.c_str()});
    // One byte is out when the match asks for distance 2, so its source would start one byte
    // before the output.
    c.push_back({"fixed: distance reaching before the first byte", FixedStream([](BitWriter& w) {
                     FixedLiteral(w, 'a');
                     FixedMatch(w, 257, 0, 0, 1, 0, 0);  // length 3, distance 2
                     FixedLiteral(w, 256);
                 }, Text("aaaa")), 16, PNG_INFLATE_DISTANCE, nullptr});
    const Bytes fiveLiterals = FixedStream([](BitWriter& w) {
        Literals("abcde")(w);
        FixedLiteral(w, 256);
    }, Text("abcde"));
    c.push_back({"fixed: literal into a full buffer", fiveLiterals, 4, PNG_INFLATE_OUTPUT_FULL, nullptr});
    c.push_back({"fixed: the same stream fits a buffer one byte longer", fiveLiterals, 5, PNG_INFLATE_OK, "abcde"});
    // One literal and a match of 10 need 11 bytes where there are 10. The result differs from that
    // of a literal that doesn't fit.
    c.push_back({"fixed: match running past the end", FixedStream([](BitWriter& w) {
                     FixedLiteral(w, 'a');
                     FixedMatch(w, 264, 0, 0, 0, 0, 0);  // length 10, distance 1
                     FixedLiteral(w, 256);
                 }, Bytes(11, 'a')), 10, PNG_INFLATE_MATCH_ROOM, nullptr});
    // Symbol 266 starts at length 13 and its extra bit makes it 14; distance symbol 5 starts at 7
    // and becomes 8. With the 8 literals that gives 22 bytes, and the match overlaps its own
    // output.
    c.push_back({"fixed: length with extra bits and distance with extra bits", FixedStream([](BitWriter& w) {
                     Literals("abcdefgh")(w);
                     FixedMatch(w, 266, 1, 1, 5, 1, 1);  // length 14, distance 8
                     FixedLiteral(w, 256);
                 }, Text("abcdefghabcdefghabcdef")), 22, PNG_INFLATE_OK, "abcdefghabcdefghabcdef"});
    // The fixed code gives 286 a code, but the format gives it no length. The error is therefore
    // found after decoding the symbol, not while building the code.
    c.push_back({"fixed: literal/length symbol 286", FixedStream([](BitWriter& w) {
                     FixedLiteral(w, 'a');
                     FixedLiteral(w, 286);
                 }, Text("a")), 8, PNG_INFLATE_LITLEN_SYMBOL, nullptr});
    c.push_back({"fixed: distance symbol 30", FixedStream([](BitWriter& w) {
                     FixedLiteral(w, 'a');
                     FixedMatch(w, 257, 0, 0, 30, 0, 0);
                     FixedLiteral(w, 256);
                 }, Text("aaaa")), 8, PNG_INFLATE_DIST_SYMBOL, nullptr});
    c.push_back({"short stream into a larger buffer", ZlibStream([](BitWriter& w) {
                     WriteFixedBlock(w, Tokenize(Text("abcabcabc")), true);
                 }, Text("abcabcabc")), 100, PNG_INFLATE_OK, "abcabcabc"});

    // Dynamic blocks: the sizes of the sets.
    c.push_back({"dynamic: HLIT 286 and HDIST 30, the largest sets", ZlibStream([&](BitWriter& w) {
                     WriteDynamicBlock(w, Tokenize(tile), true, 286, 30);
                 }, tile), 19, PNG_INFLATE_OK, "tile tile tile tile"});
    // The header field can express up to 288 symbols, but zlib takes no more than 286, and no more
    // than 30 for distances. The next rows go past one limit at a time.
    c.push_back({"dynamic: HLIT 288, lengths for symbols 286 and 287", ZlibStream([&](BitWriter& w) {
                     WriteDynamicBlock(w, Tokenize(tile), true, 288, 30);
                 }, tile), 19, PNG_INFLATE_TOO_MANY_CODES, nullptr});
    c.push_back({"dynamic: HDIST 31, a length for distance symbol 30", ZlibStream([&](BitWriter& w) {
                     WriteDynamicBlock(w, Tokenize(tile), true, 286, 31);
                 }, tile), 19, PNG_INFLATE_TOO_MANY_CODES, nullptr});
    // Distance symbols 0 and 30 with 1 bit each make a complete set, so the refusal comes from the
    // count of 32 and not from the lengths.
    c.push_back({"dynamic: HDIST 32, distance symbol 30 in the set", DynamicStream(LitWithLength3(258), [] {
                     std::vector<uint8_t> dist(32, 0);
                     dist[0] = 1;
                     dist[30] = 1;
                     return dist;
                 }(), [](BitWriter& w) {
                     w.Code(0, 1);
                     w.Code(3, 2);
                     w.Code(1, 1);  // distance symbol 30
                     w.Code(2, 2);
                 }, Text("AAAA")), 8, PNG_INFLATE_TOO_MANY_CODES, nullptr});
    // 'A', the end code and 286 make a complete set here too, which again leaves the count as the
    // reason.
    c.push_back({"dynamic: HLIT 288, symbol 286 in the set", DynamicStream([] {
                     std::vector<uint8_t> lit = TwoCodeLit(288);
                     lit[256] = 2;
                     lit[286] = 2;
                     return lit;
                 }(), {0}, [](BitWriter& w) {
                     w.Code(0, 1);
                     w.Code(3, 2);  // 286
                 }, Text("A")), 8, PNG_INFLATE_TOO_MANY_CODES, nullptr});

    // Dynamic blocks: the code-length sequence.
    c.push_back({"dynamic: repeat code 16 with no length before it",
                 DynamicStream(TwoCodeLit(), {0}, AThenEnd, Text("A"), TwoCodeSeq({{16, 0, 2}}, 0)), 1,
                 PNG_INFLATE_REPEAT_NOTHING, nullptr});
    // A length of 0 is a length that can be repeated. The lead sends 1 + 3 = 4 zeros, and
    // TwoCodeSeq then adds the 61 still needed before 'A'.
    c.push_back({"dynamic: repeat code 16 after a first length 0",
                 DynamicStream(TwoCodeLit(), {0}, AThenEnd, Text("A"), TwoCodeSeq({{0, 0, 0}, {16, 0, 2}}, 0)), 1,
                 PNG_INFLATE_OK, "A"});
    c.push_back({"dynamic: repeat running past HLIT + HDIST", DynamicStream(TwoCodeLit(), {0}, AThenEnd, Text("A"), [] {
                     std::vector<ClStep> s = TwoCodeSeq({{17, 0, 3}}, 0);
                     // The last step was the one distance length. A 17 in its place gives at least
                     // 3 zeros, so the sequence comes to 260 lengths where HLIT + HDIST is 258.
                     s.back() = {17, 0, 3};
                     return s;
                 }()), 1, PNG_INFLATE_REPEAT, nullptr});

    // Dynamic blocks: sets that zlib refuses, and the ones it takes.
    c.push_back({"dynamic: over-subscribed code-length code", DynamicStream(TwoCodeLit(), {0}, [](BitWriter&) {}, Text("A"),
                 {{18, 127, 7}}, [] {
                     std::vector<uint8_t> cl(19, 0);
                     // Three codes of 1 bit need 3/2 of the code space.
                     cl[0] = cl[1] = cl[18] = 1;
                     return cl;
                 }()), 1, PNG_INFLATE_CODELEN_SET, nullptr});
    // Written bit by bit so that the block header is spelled out in full. Two codes of 2 bits fill
    // half of the code space, and the set must be refused for that.
    c.push_back({"dynamic: incomplete code-length code", ZlibStream([](BitWriter& w) {
                     w.Bits(1, 1);
                     w.Bits(2, 2);
                     w.Bits(0, 5);   // HLIT 257
                     w.Bits(0, 5);   // HDIST 1
                     w.Bits(15, 4);  // HCLEN 19
                     // Symbols 1 and 18 with 2 bits each (codes 00, 01); 10 and 11 unused.
                     std::vector<uint8_t> cl(19, 0);
                     cl[1] = cl[18] = 2;
                     // The format sends the code-length lengths in this order, while cl is indexed
                     // by symbol. In another order the two lengths would land on other symbols.
                     static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
                     for (uint8_t s : order) w.Bits(cl[s], 3);
                     w.Code(3, 2);
                 }, {}), 8, PNG_INFLATE_CODELEN_SET, nullptr});
    c.push_back({"dynamic: over-subscribed literal/length code", DynamicStream([] {
                     std::vector<uint8_t> lit = TwoCodeLit();
                     // Symbol 66 becomes a third code of 1 bit, which oversubscribes the set.
                     lit[66] = 1;
                     return lit;
                 }(), {0}, AThenEnd, Text("A")), 1, PNG_INFLATE_LITLEN_SET, nullptr});
    // The codes fill 1/2 + 1/4 of the space. The block never sends the unused code, yet the set is
    // refused when it is built.
    c.push_back({"dynamic: incomplete literal/length code, used within its codes", DynamicStream([] {
                     std::vector<uint8_t> lit = TwoCodeLit();
                     lit[256] = 2;  // 'A' 0, end 10, code 11 unused
                     return lit;
                 }(), {0}, [](BitWriter& w) {
                     w.Code(0, 1);
                     w.Code(2, 2);
                 }, Text("A")), 1, PNG_INFLATE_LITLEN_SET, nullptr});
    c.push_back({"dynamic: the end code alone, of 1 bit",
                 DynamicStream(endAlone, {0}, [](BitWriter& w) { w.Code(0, 1); }, {}), 4, PNG_INFLATE_OK, ""});
    // Same set as the row before, but the bit sent is the one without a symbol. The set passes and
    // the failure comes while decoding, hence a different result.
    c.push_back({"dynamic: the unused code of a set of one 1-bit code",
                 DynamicStream(endAlone, {0}, [](BitWriter& w) { w.Code(1, 1); }, {}), 4, PNG_INFLATE_LITLEN_CODE,
                 nullptr});
    // A block without distance codes is fine until a match needs one. The 15 zero bits, the
    // longest a code can be, stand where the distance code would be.
    c.push_back({"dynamic: no distance codes, a length code read", DynamicStream(LitWithLength3(258), {0}, [](BitWriter& w) {
                     w.Code(0, 1);  // 'A'
                     w.Code(3, 2);  // length 3
                     w.Bits(0, 15);
                 }, Text("AAAA")), 8, PNG_INFLATE_DIST_CODE, nullptr});
    // The block holds no match, but its distance set is still checked before the first symbol is
    // decoded.
    c.push_back({"dynamic: over-subscribed distance code", DynamicStream(TwoCodeLit(), {1, 1, 1}, AThenEnd, Text("A")), 1,
                 PNG_INFLATE_DIST_SET, nullptr});
    // The second code of 15 bits belongs to the end code, 256. The output is the bytes 0 to 14; it
    // starts with a zero byte, so expected is null, and the Adler-32 and the reference check the
    // bytes instead.
    c.push_back({"dynamic: long codes (15 bits) through the subtables", [] {
                     // Lengths 1, 2, ..., 14, 15, 15 for symbols 0..15: a complete code.
                     std::vector<uint8_t> lit(257, 0);
                     for (unsigned s = 0; s < 15; ++s) lit[s] = static_cast<uint8_t>(s + 1);
                     lit[256] = 15;
                     Bytes d;
                     for (unsigned s = 0; s < 15; ++s) d.push_back(static_cast<uint8_t>(s));
                     return DynamicStream(lit, {0}, [&](BitWriter& w) {
                         for (unsigned s = 0; s < 15; ++s) Emit(w, lit, s);
                         Emit(w, lit, 256);
                     }, d);
                 }(), 15, PNG_INFLATE_OK, nullptr});
    // There is no header to read. The row pins the result for that as PNG_INFLATE_METHOD, not
    // PNG_INFLATE_TRUNCATED.
    c.push_back({"empty input", Bytes{}, 8, PNG_INFLATE_METHOD, nullptr});
    return c;
}

}  // namespace

TEST(PngInflate, HandBuiltStreams) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Outcome o = RunBoth(c.stream, c.outSize);
        EXPECT_EQ(o.result, c.result);
        // A failed stream has no output to check, and neither has a row with null in expected;
        // RunBoth has compared that one with the reference already.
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
    const Bytes z = ZlibStream([&](BitWriter& w) { WriteFixedBlock(w, Tokenize(data), true); }, data);
    // Plenty of room, room for 2 more bytes, and an exact fit. The last two have less room behind
    // the data, so the slack must be clipped to the buffer.
    for (size_t size : {size_t{1000}, data.size() + 2, data.size()}) {
        SCOPED_TRACE(size);
        // A fill other than 0 tells a byte that was cleared from one that was not touched.
        Bytes out(size, 0xAB);
        const WholeRun r = InflateWhole(z, out.data(), out.size());
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.produced, data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        // For the exact fit this equals data.size(), and neither loop below has anything to check.
        const size_t slackEnd = std::min(size, data.size() + kPngCopySlack);
        for (size_t i = data.size(); i < slackEnd; ++i) ASSERT_EQ(out[i], 0) << i;
        for (size_t i = slackEnd; i < size; ++i) ASSERT_EQ(out[i], 0xAB) << i;
    }
}

TEST(PngInflate, EveryEncodingOfLargeDataAgrees) {
    Bytes data(200000);
    std::mt19937 rng(7);
    // In each run of 977 bytes the first 300 are random and resist matching; the other 677 follow
    // the byte 31 places back, plus 0 to 3. At 200000 bytes the data exceeds both the 32 KB window
    // and the 65535 bytes one stored block can hold.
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
    // The seed is fixed, so an iteration number from a failure message leads to the same stream on
    // the next run.
    std::mt19937 rng(12345);
    std::vector<Bytes> seeds;
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
    for (Deflate mode : {Deflate::Stored, Deflate::Fixed, Deflate::Dynamic, Deflate::Mixed}) seeds.push_back(Zlib(data, mode));
    // Some successes are expected: an edit can replace a byte by itself or cut after the last
    // byte, and bytes behind the trailer are ignored.
    int successes = 0;
    int damageFound = 0;  // failures for a reason other than the output's size
    for (int iter = 0; iter < 4000; ++iter) {
        // Damage works on its own copy, so the seed streams stay whole. The four kinds take turns,
        // 1000 iterations each, with 1 to 4 edits.
        const Bytes z = Damage(seeds[static_cast<size_t>(iter) % seeds.size()], rng, 4);
        const size_t outSize = OutputSizeNear(data.size(), rng);
        SCOPED_TRACE(iter);
        const Outcome o = RunBoth(z, outSize);
        successes += o.ok;
        // A stream that merely ran out of room says nothing about its damage, so it is left out of
        // this count.
        damageFound += !o.ok && !IsRoomResult(o.result);
        // Stop at the first disagreement, or thousands of iterations could each add their own
        // failure output.
        if (HasFailure()) break;
    }
    // Some damage (in the trailer's neighbourhood, in stored data) goes
    // undetected only when the Adler-32 still matches; most is caught.
    EXPECT_LT(successes, 4000);
    // Guards the test itself: if the damage were seldom noticed, agreement between the inflaters
    // would prove little.
    EXPECT_GT(damageFound, 4000 / 2);
}
