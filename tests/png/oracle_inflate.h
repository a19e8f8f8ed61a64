// The reference inflater: small and plain, one bit at a time, per-length
// limit tables, one byte fetched at a time across the IDAT chain. The fast
// inflater must give exactly its results (bytes written, success).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "png/png_image.h"

namespace pngtest {

// Inflates the IDAT chain of a loaded record into out (outSize bytes, which
// the caller has cleared). Returns 1 on success; *produced: bytes written.
int OracleInflate(const PngImage* image, uint8_t* out, size_t outSize, size_t* produced);

// The same over a bare zlib stream held in one block (as one IDAT chunk).
int OracleInflateBlock(const uint8_t* zlib, size_t size, uint8_t* out, size_t outSize, size_t* produced);

// The fast inflater over the same wrapping.
int FastInflateBlock(const uint8_t* zlib, size_t size, uint8_t* out, size_t outSize, size_t* produced);

// [4 spare bytes][length]["IDAT"][zlib][4-byte CRC slot], and a record whose
// fileData, fileSize and firstData describe it (nothing else set).
std::vector<uint8_t> WrapAsIdat(const uint8_t* zlib, size_t size);
PngImage RecordOver(std::vector<uint8_t>& file);

}  // namespace pngtest
