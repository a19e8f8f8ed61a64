// The deflate compressor (RFC 1951) with its zlib (RFC 1950) and gzip
// (RFC 1952) wrappings, and the gzip reader that runs on our inflater.
//
// One call compresses a whole buffer. The output depends on the input and
// the level alone: no time, no operating system in the gzip header, no path
// chosen by the CPU, so both platforms write the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class DeflateWrap {
    kRaw,   // the deflate blocks alone
    kZlib,  // two header bytes, the blocks, the Adler-32 (big-endian)
    kGzip,  // a ten-byte header (no name, time 0, system "unknown"), the blocks, CRC-32 and size
};

// Levels: 0 writes stored blocks only; 1 .. 3 match greedily with few hash
// chain steps; 4 .. 9 match lazily, searching longer chains the higher the
// level. Every level picks for each block the cheapest of stored, fixed and
// dynamic Huffman codes. Levels outside 0 .. 9 are taken as the nearest.
constexpr int kDeflateStoredOnly = 0;
constexpr int kDeflateFastest = 1;
constexpr int kDeflateDefault = 6;
constexpr int kDeflateThorough = 9;

// data may be null when size is 0.
std::vector<uint8_t> DeflateCompress(const uint8_t* data, size_t size, int level = kDeflateDefault,
                                     DeflateWrap wrap = DeflateWrap::kZlib);

// Why a gzip member was refused.
enum class GunzipResult {
    kOk,
    kNotGzip,   // no 1F 8B at its start
    kMethod,    // a compression method other than 8 (deflate)
    kFlags,     // reserved flag bits set
    kHeader,    // the header (extra field, name, comment, header CRC) runs past the trailer, or is
                // shorter than a member can be; or its header CRC does not match
    kData,      // the deflate data does not inflate
    kTooLarge,  // it inflates to more than the caller's cap (so may a member cut short: its missing
                // bytes read as zeros)
    kCrc,       // the CRC-32 of what it inflated to does not match its trailer
    kSize,      // the size in its trailer is not that of what it inflated to
};

// Inflates the one gzip member that fills data[0 .. size) into *out (replaced),
// through our own inflater; at most maxSize bytes are ever produced or held,
// so that a small member that claims to hold gigabytes costs no more than
// maxSize. *out is empty unless the result is kOk.
GunzipResult Gunzip(const uint8_t* data, size_t size, size_t maxSize, std::vector<uint8_t>* out);
