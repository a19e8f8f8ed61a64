// What the inflater tests share: hand-built zlib streams in a line each,
// random damage to a stream, and our two inflaters run over a stream as the
// decoder reads it (one IDAT chunk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "png/png_internal.h"
#include "tests/png/png_builder.h"

namespace pngtest {

Bytes Text(const char* s);

// A whole zlib stream: the header, what blocks writes, then the Adler-32 of
// data (which a case may choose to differ from what the blocks hold).
Bytes ZlibStream(const std::function<void(BitWriter&)>& blocks, const Bytes& data);
// One final fixed block, whose symbols (its end code too) body writes.
Bytes FixedStream(const std::function<void(BitWriter&)>& body, const Bytes& data);
// One final dynamic block: DynamicHeader(lit, dist, seq, cl), then body.
Bytes DynamicStream(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                    const std::function<void(BitWriter&)>& body, const Bytes& data, std::vector<ClStep> seq = {},
                    std::vector<uint8_t> cl = {});

// A stream of data in one final stored block under the two header bytes.
Bytes StoredUnder(uint8_t cmf, uint8_t flg, const Bytes& data);
// b without its last drop bytes.
Bytes Cut(Bytes b, size_t drop);

// The code lengths of the fixed literal/length code.
const std::vector<uint8_t>& FixedLitLengths();
void FixedLiteral(BitWriter& w, unsigned sym);
// A length symbol with its extra bits, then a fixed distance symbol (5 bits)
// with its extra bits.
void FixedMatch(BitWriter& w, unsigned lenSym, unsigned lenExtra, unsigned lenBits, unsigned distSym,
                unsigned distExtra, unsigned distBits);
// Literal 'A' and end of block, one bit each, in an alphabet of hlit symbols.
std::vector<uint8_t> TwoCodeLit(unsigned hlit = 257);
// The code lengths of TwoCodeLit() and of one distance code of distLength
// bits as a code-length sequence with runs: lead (lengths of the first
// symbols, repeats included), zeros up to 'A', its 1, 190 zeros, 1 for the
// end code, then distLength.
std::vector<ClStep> TwoCodeSeq(std::vector<ClStep> lead, unsigned distLength);

// 1 .. maxEdits random edits: a bit flipped, a byte replaced, the stream
// cut after a byte, or a byte inserted.
Bytes Damage(Bytes z, std::mt19937& rng, int maxEdits);
// An output size for n bytes of data: n, a little more, or 16 less.
size_t OutputSizeNear(size_t n, std::mt19937& rng);

// The results of a stream that ran out of output room (the output size
// chosen too small, not the stream damaged).
bool IsRoomResult(PngInflateResult result);

// PngInflateInto over z into out (outSize bytes).
struct WholeRun {
    int ok = 0;
    size_t produced = 0;
    PngInflateResult result = PNG_INFLATE_OK;
};
WholeRun InflateWhole(const Bytes& z, uint8_t* out, size_t outSize);

// PngInflateStream over z with a work buffer of workSize bytes.
struct StreamRun {
    int ok = 0;
    uint64_t produced = 0;
    PngInflateResult result = PNG_INFLATE_OK;
};
StreamRun InflateStreamed(const Bytes& z, size_t outSize, size_t workSize, PngInflateSink sink, void* context);

}  // namespace pngtest
