/*
 * Composes complete zlib streams in memory and feeds them to the two inflaters. The fixed and
 * dynamic builders pass their block writer through ZlibStream, which puts the header before it and
 * the trailer after it in one BitWriter. StoredUnder writes the two header bytes itself, so that a
 * case can choose them. The two run functions wrap a stream as IDAT data and start a PngIdatReader
 * over it before they inflate. The random helpers draw from the caller's generator, so a fixed
 * seed replays the same cases.
 */
#include "tests/png/inflate_support.h"

#include <cstring>

#include "tests/png/oracle_inflate.h"

namespace pngtest {

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

Bytes ZlibStream(const std::function<void(BitWriter&)>& blocks, const Bytes& data) {
    BitWriter w;
    ZlibHeader(w);
    blocks(w);
    ZlibTrailer(w, data);
    return w.Finish();
}

Bytes FixedStream(const std::function<void(BitWriter&)>& body, const Bytes& data) {
    return ZlibStream(
        [&](BitWriter& w) {
            w.Bits(1, 1);  // final
            w.Bits(1, 2);  // fixed codes
            body(w);
        },
        data);
}

Bytes DynamicStream(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                    const std::function<void(BitWriter&)>& body, const Bytes& data, std::vector<ClStep> seq,
                    std::vector<uint8_t> cl) {
    return ZlibStream(
        [&](BitWriter& w) {
            DynamicHeader(w, true, lit, dist, std::move(seq), std::move(cl));
            body(w);
        },
        data);
}

Bytes StoredUnder(uint8_t cmf, uint8_t flg, const Bytes& data) {
    BitWriter w;
    w.Bits(cmf, 8);
    w.Bits(flg, 8);
    WriteStoredBlock(w, data.data(), data.size(), true);
    ZlibTrailer(w, data);
    return w.Finish();
}

Bytes Cut(Bytes b, size_t drop) {
    // drop must not exceed b.size(), or the unsigned difference wraps to a huge size.
    b.resize(b.size() - drop);
    return b;
}

const std::vector<uint8_t>& FixedLitLengths() {
    static const std::vector<uint8_t> lengths = [] {
        std::vector<uint8_t> l(288);
        // The lengths fill the code exactly: 152 codes of 8 bits, 112 of 9 and 24 of 7 give
        // 152/256 + 56/256 + 48/256 = 1. Symbols 286 and 287 get codes too, so a test can send
        // them.
        for (unsigned s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        return l;
    }();
    return lengths;
}

void FixedLiteral(BitWriter& w, unsigned sym) { Emit(w, FixedLitLengths(), sym); }

void FixedMatch(BitWriter& w, unsigned lenSym, unsigned lenExtra, unsigned lenBits, unsigned distSym,
                unsigned distExtra, unsigned distBits) {
    Emit(w, FixedLitLengths(), lenSym);
    w.Bits(lenExtra, lenBits);
    // A fixed distance code is the symbol itself in 5 bits, so 30 and 31 can be written as well.
    w.Code(distSym, 5);
    w.Bits(distExtra, distBits);
}

std::vector<uint8_t> TwoCodeLit(unsigned hlit) {
    // hlit must be at least 257 to have room for the end code.
    std::vector<uint8_t> lit(hlit, 0);
    lit['A'] = 1;
    lit[256] = 1;
    return lit;
}

std::vector<ClStep> TwoCodeSeq(std::vector<ClStep> lead, unsigned distLength) {
    std::vector<ClStep> seq = std::move(lead);
    unsigned zeros = 'A';
    // Symbols 16 and 17 stand for 3 + extra lengths and others count as one, so lead must hold no
    // 18. A lead of {16, 0, 2} leaves 65 - 3 = 62 zeros, sent as an 18 with extra 51. What is left
    // must be 11 to 138, the range of one 18.
    for (const ClStep& s : seq) zeros -= s.symbol == 16 || s.symbol == 17 ? 3 + s.extra : 1;
    seq.push_back({18, zeros - 11, 7});
    seq.push_back({1, 0, 0});
    seq.push_back({18, 127, 7});  // 138 zeros
    seq.push_back({18, 41, 7});   // 52 zeros: 66 .. 255
    seq.push_back({1, 0, 0});     // 256
    seq.push_back({distLength, 0, 0});
    return seq;
}

Bytes Damage(Bytes z, std::mt19937& rng, int maxEdits) {
    const int edits = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxEdits));
    for (int e = 0; e < edits; ++e) {
        // z must not be empty. A cut keeps at least one byte, so the modulo stays valid for the
        // edits after it.
        const size_t at = rng() % z.size();
        switch (rng() % 4) {
            case 0: z[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: z[at] = static_cast<uint8_t>(rng()); break;
            case 2: z.resize(at + 1); break;
            default: z.insert(z.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
        }
    }
    return z;
}

size_t OutputSizeNear(size_t n, std::mt19937& rng) {
    // Both draws can apply at once: n = 3000 gives 2984 to 3063. An n below 16 could wrap.
    return n + (rng() % 3 == 0 ? 0 : rng() % 64) - (rng() % 5 == 0 ? 16 : 0);
}

bool IsRoomResult(PngInflateResult result) {
    return result == PNG_INFLATE_OUTPUT_FULL || result == PNG_INFLATE_MATCH_ROOM || result == PNG_INFLATE_STORED_ROOM;
}

WholeRun InflateWhole(const Bytes& z, uint8_t* out, size_t outSize) {
    std::vector<uint8_t> file = WrapAsIdat(z.data(), z.size());
    const PngImage image = RecordOver(file);
    PngIdatReader reader;
    PngIdatStart(&reader, &image);
    WholeRun r;
    r.ok = PngInflateInto(&reader, out, outSize, &r.produced, &r.result);
    return r;
}

StreamRun InflateStreamed(const Bytes& z, size_t outSize, size_t workSize, PngInflateSink sink, void* context) {
    std::vector<uint8_t> file = WrapAsIdat(z.data(), z.size());
    const PngImage image = RecordOver(file);
    PngIdatReader reader;
    PngIdatStart(&reader, &image);
    std::vector<uint8_t> work(workSize);
    StreamRun r;
    r.ok = PngInflateStream(&reader, work.data(), work.size(), outSize, sink, context, &r.produced, &r.result);
    return r;
}

}  // namespace pngtest
