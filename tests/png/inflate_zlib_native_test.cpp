// The inflater against zlib on streams built to sit on the edges of the
// format: each row says whether zlib accepts the stream, and the
// whole-buffer inflater, the streaming one and the reference inflater must
// all give zlib's verdict, and zlib's bytes where it accepts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "png/png_internal.h"
#include "tests/png/inflate_support.h"
#include "tests/png/oracle_inflate.h"
#include "tests/png/png_builder.h"
#include "tests/png/reference/strict_readers.h"

using namespace pngtest;

namespace {

// The common form in which four inflaters are compared. ok and out take part in the comparison;
// why is there for the failure message, and Reference leaves it empty.
struct Verdict {
    bool ok = false;
    Bytes out;
    std::string why;  // zlib's message, or our result number
};

// zlib with the whole output block at once, as PngInflateInto has it.
Verdict Zlib1Shot(const Bytes& z, size_t outSize) {
    Verdict v;
    Bytes out(outSize + 1);
    const ZlibWhole r = ZlibInflateWhole(z.data(), z.size(), out.data(), outSize);
    // Z_STREAM_END means that zlib saw the end of the stream and its checksum. Other codes count
    // as a refusal, even those that just mean more input or more output room is needed.
    v.ok = r.code == Z_STREAM_END;
    v.why = r.message.empty() ? "result " + std::to_string(r.code) : r.message;
    // Cut to what was produced, so that comparing out later covers the length as well as the
    // bytes.
    out.resize(r.produced);
    v.out = out;
    return v;
}

Verdict Whole(const Bytes& z, size_t outSize) {
    Verdict v;
    // The buffer is larger than needed by kPngCopySlack, but the inflater is told outSize, so the
    // room limit is the same as for zlib.
    Bytes out(outSize + kPngCopySlack, 0);
    const WholeRun r = InflateWhole(z, out.data(), outSize);
    v.ok = r.ok != 0;
    v.why = "result " + std::to_string(r.result);
    v.out.assign(out.begin(), out.begin() + static_cast<long>(r.produced));
    return v;
}

// The sink given to InflateStreamed. context is the Bytes that Streamed owns, and the pieces are
// joined in the order of the calls.
int Append(void* context, const uint8_t* data, size_t count) {
    Bytes& b = *static_cast<Bytes*>(context);
    b.insert(b.end(), data, data + count);
    return 1;
}

Verdict Streamed(const Bytes& z, size_t outSize) {
    Verdict v;
    Bytes sent;
    const StreamRun r = InflateStreamed(z, outSize, kPngInflateStreamMin, Append, &sent);
    v.ok = r.ok != 0;
    v.why = "result " + std::to_string(r.result);
    // The Adler-32 comes after the data, so pieces may have reached the sink before a failure is
    // known. They are dropped, and out stays empty for a refused stream.
    if (v.ok) v.out = sent;
    return v;
}

Verdict Reference(const Bytes& z, size_t outSize) {
    Verdict v;
    Bytes out(outSize + 1, 0);
    size_t produced = 0;
    v.ok = OracleInflateBlock(z.data(), z.size(), out.data(), outSize, &produced) != 0;
    v.out.assign(out.begin(), out.begin() + static_cast<long>(produced));
    return v;
}

// 'A' (0), end of block (10) and length symbol 257 (11): a complete code
// that can send "A" and then a match of 3.
std::vector<uint8_t> LitWithLength3(unsigned hlit = 258) {
    // hlit must be at least 258, since 257 gets a length. Codes of the same length rise with the
    // symbol, so the callers can write 2 for the end and 3 for the match, in 2 bits each.
    std::vector<uint8_t> lit(hlit, 0);
    lit['A'] = 1;
    lit[256] = 2;
    lit[257] = 2;
    return lit;
}

// One dynamic block: "A", then, when matchCode has a length, a match of 3
// at distance 1 sent with that distance code; then the end.
Bytes DynamicAMatch(const std::vector<uint8_t>& dist, unsigned matchCode, unsigned matchLength,
                    std::vector<ClStep> seq = {}) {
    return DynamicStream(LitWithLength3(), dist, [&](BitWriter& w) {
        w.Code(0, 1);  // 'A'
        // A matchLength of 0 means no match at all; matchCode is then ignored and the checksum is
        // taken over "A" instead of "AAAA". Length symbol 257 has no extra bits, so the distance
        // code follows directly.
        if (matchLength > 0) {
            w.Code(3, 2);  // length 3
            w.Code(matchCode, matchLength);
        }
        w.Code(2, 2);  // end of block
    }, matchLength > 0 ? Text("AAAA") : Text("A"), std::move(seq));
}

// "A" in a dynamic block whose HLIT + HDIST lengths are sent as seq.
Bytes DynamicA(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist, std::vector<ClStep> seq = {},
               std::vector<uint8_t> cl = {}) {
    return DynamicStream(lit, dist, [&](BitWriter& w) {
        // Emit works out the codes from lit, so a row can change the lengths and the symbols still
        // match them. lit must give a length to both 'A' and 256.
        Emit(w, lit, 'A');
        Emit(w, lit, 256);
    }, Text("A"), std::move(seq), std::move(cl));
}

// One row of the table. zlibAccepts is a claim that the test checks against zlib itself before it
// judges the other inflaters.
struct Case {
    const char* name;
    Bytes stream;
    size_t outSize;
    bool zlibAccepts;
};

std::vector<Case> Cases() {
    // Used whole and with the last byte cut off. An inflater that took missing input for zeros
    // would find a matching checksum in the cut stream and accept it.
    const Bytes ff{0xFF};  // Adler-32 0x01000100: its last byte is 0
    return {
        // The code-length sequence.
        {"16 as the first code length, nothing to repeat", DynamicA(TwoCodeLit(), {1}, TwoCodeSeq({{16, 0, 2}}, 1)), 1, false},
        {"16 repeating a first length 0", DynamicA(TwoCodeLit(), {1}, TwoCodeSeq({{0, 0, 0}, {16, 0, 2}}, 1)), 1, true},
        {"16 repeating a length from the literal part into the distances", DynamicAMatch({2, 2, 2, 2}, 0, 2, [] {
             // 'A' 1 bit; 256, 257 and the four distances 2 bits, the last five by one 16.
             return std::vector<ClStep>{{18, 54, 7}, {1, 0, 0}, {18, 127, 7}, {18, 41, 7}, {2, 0, 0}, {16, 2, 2}};
         }()), 4, true},
        {"17 as the first code length", DynamicA(TwoCodeLit(), {1}, TwoCodeSeq({{17, 0, 3}}, 1)), 1, true},
        {"17 running past HLIT + HDIST", DynamicA(TwoCodeLit(), {1}, [] {
             std::vector<ClStep> s = TwoCodeSeq({}, 1);
             // The step replaced was the single distance length. A 17 gives at least 3 zeros, so
             // 257 + 3 = 260 lengths are sent where the header announced 258.
             s.back() = {17, 0, 3};
             return s;
         }()), 1, false},
        {"18 running past HLIT + HDIST", DynamicA(TwoCodeLit(), {1}, [] {
             std::vector<ClStep> s = TwoCodeSeq({}, 1);
             // The shortest 18 gives 11 zeros, where one length is left.
             s.back() = {18, 0, 7};
             return s;
         }()), 1, false},
        {"18 ending exactly at HLIT + HDIST", DynamicA(TwoCodeLit(268), {0}, [] {
             // HLIT + HDIST is 268 + 1 = 269 here. The steps up to the end code give 257 lengths,
             // so one run has to cover the last 12, across the border between the two sets.
             std::vector<ClStep> s = TwoCodeSeq({}, 1);
             s.pop_back();              // the distance length
             s.push_back({18, 1, 7});  // 257 .. 267 and the one distance: 12 zeros
             return s;
         }()), 1, true},
        // The code-length code.
        {"code-length code without codes", DynamicA(TwoCodeLit(), {1}, {}, std::vector<uint8_t>(19, 0)), 1, false},
        {"code-length code incomplete (19 codes of 5 bits)", DynamicA(TwoCodeLit(), {1}, {}, std::vector<uint8_t>(19, 5)),
         1, false},
        {"code-length code over-subscribed", DynamicA(TwoCodeLit(), {1}, {}, std::vector<uint8_t>(19, 4)), 1, false},

        // The literal/length code.
        {"literal/length code incomplete ('A' 1 bit, end 2 bits)", DynamicA([] {
             std::vector<uint8_t> l = TwoCodeLit();
             // 1/2 + 1/4 leaves a quarter of the code space unused. The stream sends no unused
             // code, so the set alone is at fault.
             l[256] = 2;
             return l;
         }(), {1}), 1, false},
        {"literal/length code of the end code alone, 1 bit", DynamicStream([] {
             std::vector<uint8_t> lit(257, 0);
             // One code of 1 bit is incomplete as well, but zlib lets this single case pass.
             lit[256] = 1;
             return lit;
         }(), {0}, [](BitWriter& w) { w.Code(0, 1); }, {}), 1, true},
        {"literal/length code without the end code", DynamicStream([] {
             std::vector<uint8_t> lit(257, 0);
             // 'A' and 'B' make a complete set, so the missing end code is the one reason to
             // refuse it. The output size of 8 leaves room, which rules out a room error.
             lit['A'] = lit['B'] = 1;
             return lit;
         }(), {0}, [](BitWriter& w) { w.Code(0, 1); }, Text("A")), 8, false},
        {"literal/length code over-subscribed", DynamicA([] {
             std::vector<uint8_t> l = TwoCodeLit();
             // A third code of 1 bit next to 'A' and the end code: 3/2 of the code space.
             l['B'] = 1;
             return l;
         }(), {1}), 1, false},
        {"HLIT 286", DynamicA(TwoCodeLit(286), {1}), 1, true},
        {"HLIT 287", DynamicA(TwoCodeLit(287), {1}), 1, false},
        {"HLIT 288", DynamicA(TwoCodeLit(288), {1}), 1, false},

        // The distance code.
        {"distance code of one code of 1 bit, used", DynamicAMatch({1}, 0, 1), 4, true},
        {"distance code of one code of 1 bit, its unused code read", DynamicAMatch({1}, 1, 1), 4, false},
        {"distance code incomplete (1 and 2 bits)", DynamicAMatch({1, 2}, 0, 1), 4, false},
        {"distance code without codes, literals only", DynamicAMatch({0}, 0, 0), 1, true},
        {"distance code without codes, a match", DynamicAMatch({0}, 0, 1), 4, false},
        {"distance code over-subscribed", DynamicAMatch({1, 1, 1}, 0, 1), 4, false},
        {"HDIST 30", DynamicAMatch([] {
             std::vector<uint8_t> d(30, 0);
             // A complete pair that ends at 29, the last distance symbol with a meaning. The match
             // uses code 0, which is distance 1.
             d[0] = d[29] = 1;
             return d;
         }(), 0, 1), 4, true},
        {"HDIST 31", DynamicAMatch([] {
             std::vector<uint8_t> d(31, 0);
             // A single code of 1 bit is accepted in a smaller set, as the first distance row
             // shows, so here the count of 31 must cause the refusal.
             d[0] = 1;
             return d;
         }(), 0, 1), 4, false},
        {"HDIST 32", DynamicAMatch([] {
             std::vector<uint8_t> d(32, 0);
             // Symbols 0 and 31 make a complete pair, and the match uses the valid one. What
             // remains to refuse is the count of 32.
             d[0] = d[31] = 1;
             return d;
         }(), 0, 1), 4, false},

        // Symbols outside the alphabets, in fixed blocks.
        {"fixed: literal/length symbol 286", FixedStream([&](BitWriter& w) { FixedLiteral(w, 'a'); FixedLiteral(w, 286); }, Text("a")), 8, false},
        {"fixed: literal/length symbol 287", FixedStream([&](BitWriter& w) { FixedLiteral(w, 'a'); FixedLiteral(w, 287); }, Text("a")), 8, false},
        {"fixed: distance symbol 30", FixedStream([&](BitWriter& w) {
             FixedLiteral(w, 'a');
             FixedLiteral(w, 257);
             // Fixed distance codes have 5 bits, which leaves 30 and 31 as codes without a
             // distance. The rest of the stream is well formed.
             w.Code(30, 5);
             FixedLiteral(w, 256);
         }, Text("aaaa")), 8, false},
        {"fixed: distance symbol 31", FixedStream([&](BitWriter& w) {
             FixedLiteral(w, 'a');
             FixedLiteral(w, 257);
             w.Code(31, 5);
             FixedLiteral(w, 256);
         }, Text("aaaa")), 8, false},
        {"fixed: length symbol 284 with extra bits 31 (258)", FixedStream([&](BitWriter& w) {
             FixedLiteral(w, 'q');
             FixedLiteral(w, 284);
             // Symbol 284 starts at 227, so extra bits of 31 give 258, the length that 285
             // normally stands for. zlib takes this second spelling, and the output is 1 + 258 =
             // 259 bytes.
             w.Bits(31, 5);
             w.Code(0, 5);
             FixedLiteral(w, 256);
         }, Bytes(259, 'q')), 259, true},
        {"fixed: distance one past the output", FixedStream([&](BitWriter& w) {
             FixedLiteral(w, 'a');
             FixedLiteral(w, 257);
             // One byte has been written, so distance 1 would be the furthest a match could reach.
             w.Code(1, 5);  // distance 2
             FixedLiteral(w, 256);
         }, Text("aaaa")), 8, false},

        // The zlib header.
        {"header 78 9C", StoredUnder(0x78, 0x9C, Text("x")), 1, true},
        {"header 78 DA (another level)", StoredUnder(0x78, 0xDA, Text("x")), 1, true},
        {"header 08 1D (a 256-byte window)", StoredUnder(0x08, 0x1D, Text("x")), 1, true},
        {"header check value wrong", StoredUnder(0x78, 0x00, Text("x")), 1, false},
        {"header check value wrong by one", StoredUnder(0x78, 0x9D, Text("x")), 1, false},
        {"compression method 7", StoredUnder(0x77, 0x9C, Text("x")), 1, false},
        {"window size field 8", StoredUnder(0x88, 0x98, Text("x")), 1, false},  // 0x8898 = 31 * 1128
        {"preset dictionary", StoredUnder(0x78, 0xBB, Text("x")), 1, false},    // 0x78BB = 31 * 997

        // Stored blocks, the trailer and the output block.
        {"stored NLEN not the complement of LEN", ZlibStream([](BitWriter& w) {
             w.Bits(1, 1);
             w.Bits(0, 2);
             w.AlignToByte();
             w.Bits(1, 16);
             // The complement of LEN 1 is 0xFFFE, so NLEN is wrong in its lowest bit alone. A
             // check of the high byte would miss it.
             w.Bits(0xFFFF, 16);
             w.Byte('x');
         }, Text("x")), 1, false},
        {"stream whole, last Adler-32 byte 0", StoredUnder(0x78, 0x9C, ff), 1, true},
        {"stream cut before its last Adler-32 byte, which is 0", Cut(StoredUnder(0x78, 0x9C, ff), 1), 1, false},
        {"stream cut inside its Adler-32", Cut(StoredUnder(0x78, 0x9C, Text("abc")), 2), 3, false},
        {"stream cut before its Adler-32", Cut(StoredUnder(0x78, 0x9C, Text("abc")), 4), 3, false},
        {"stream cut inside its last block", Cut(StoredUnder(0x78, 0x9C, Text("abc")), 5), 3, false},
        {"bytes behind the Adler-32", [] {
             Bytes z = StoredUnder(0x78, 0x9C, Text("abc"));
             // Input left over behind the checksum is no error: the stream has ended by then.
             z.insert(z.end(), {1, 2, 3});
             return z;
         }(), 3, true},
        {"Adler-32 wrong", [] {
             Bytes z = StoredUnder(0x78, 0x9C, Text("abc"));
             // Flips one bit in the last byte of the trailer. The data still decodes in full, so
             // an inflater that skipped the checksum would accept the stream.
             z.back() ^= 1;
             return z;
         }(), 3, false},
        {"a stored block longer than the output", StoredUnder(0x78, 0x9C, Text("abcd")), 3, false},
        {"output smaller than the block", StoredUnder(0x78, 0x9C, Text("ab")), 3, true},
        {"empty input", Bytes{}, 1, false},
    };
}

}  // namespace

// zlib decides first, then the three inflaters run on the same bytes and the same output size, and
// each is held to zlib's verdict rather than to a result number.
TEST(PngInflateAgainstZlib, EdgesOfTheFormat) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Verdict zlib = Zlib1Shot(c.stream, c.outSize);
        // The row's claim about zlib keeps the table honest.
        ASSERT_EQ(zlib.ok, c.zlibAccepts) << "zlib: " << zlib.why;
        const struct {
            const char* who;
            Verdict v;
        } ours[] = {{"whole-buffer", Whole(c.stream, c.outSize)},
                    {"streaming", Streamed(c.stream, c.outSize)},
                    {"reference", Reference(c.stream, c.outSize)}};
        for (const auto& o : ours) {
            EXPECT_EQ(o.v.ok, zlib.ok) << o.who << " (" << o.v.why << "), zlib: " << zlib.why;
            // The bytes count where both accept. After a refusal the inflaters keep different
            // leftovers, and Streamed keeps none.
            if (o.v.ok && zlib.ok) {
                EXPECT_EQ(o.v.out, zlib.out) << o.who;
            }
        }
    }
}
