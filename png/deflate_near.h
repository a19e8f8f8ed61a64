// A second deflate compressor, for filtered image rows: matches only at the
// few distances the caller names (the byte and the pixel before), each
// block coded with its own Huffman codes.
//
// On relief and photographic tiles, whose filtered rows repeat only near
// by, this beats the hash-chain search of png/deflate.h at its thorough
// level (far matches of three to six bytes cost more than the literals
// they replace: 10 % on a relief tile) at many times its speed. The output is a zlib stream and
// depends on the input and the distances alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// distances: 1 .. 32768 each, at most 8 of them (the others are ignored);
// data may be null when size is 0.
std::vector<uint8_t> DeflateCompressNear(const uint8_t* data, size_t size, const unsigned* distances, size_t count);
