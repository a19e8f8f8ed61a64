// Test hooks of the CRC-32: its two ways and the folding constants, for the
// tests that hold them against each other and against the polynomial. Only
// tests include this header; checksum_testing.cpp is linked by tests only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/png_internal.h"

// The register after state and count bytes (no initial value, no final
// complement), by the tables.
uint32_t PngCrc32Table(uint32_t state, const uint8_t* bytes, size_t count);
// The same by carry-less multiplication folding: count >= 64 and a multiple
// of 16, on a CPU for which PngCrc32FoldAvailable() (the environment switch
// aside).
uint32_t PngCrc32Fold(uint32_t state, const uint8_t* bytes, size_t count);
bool PngCrc32FoldAvailable();
// The constants the folding uses.
extern const PngCrcFoldConstants kPngCrcFold;
