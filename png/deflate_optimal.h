// The thorough deflate compressor of the lossless search: every position's
// matches found once by hash chains, then the cheapest parse under a bit
// cost model (the cost of each literal, length and distance in the Huffman
// codes of the parse before), twice over, instead of taking the longest
// match as found. Smaller than png/deflate.h's level 9 on image rows (a
// match that costs more than its literals is left out) at about its speed.
//
// The output is a zlib stream and depends on the input alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// hints: distances tried at every position besides the chain's (for image
// rows, the row's length: the byte above), at most hintCount of them; data
// may be null when size is 0.
std::vector<uint8_t> DeflateCompressOptimal(const uint8_t* data, size_t size, const unsigned* hints = nullptr,
                                            size_t hintCount = 0);
