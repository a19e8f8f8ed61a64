// The decoder judged against libpng on one PNG file in memory: the verdict
// of the fuzz target and of the replay of the kept crashers.
//
// Our side: load, inflate (compared byte for byte with the reference
// inflater, and both the whole-buffer and the streaming inflater with zlib
// on the same stream: a stream one of them accepts and the other refuses is
// a fault either way), then every output format of the image, the colour
// table and the bitmaps. libpng's side: the same file with every check on (CRCs of all
// chunks, benign errors fatal), asked for exactly the layout of each of our
// formats (BGR order, 16-bit samples swapped, stripped or kept, alpha
// dropped or kept, sub-byte pixels as stored; palette images as indices).
// Where libpng decodes a file, we must decode it too, to the same pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pngtest {

// What one comparison may decode; beyond it a file is not compared, so that
// a fuzzer's memory stays small.
struct DiffLimits {
    uint64_t maxPixels = uint64_t{1} << 20;
    uint64_t maxRawBytes = uint64_t{4} << 20;  // filtered image data
};

enum class DiffOutcome {
    kSame,         // both decode it; every format, the colour table and the bitmaps agree
    kBothReject,   // neither decodes it
    kOursOnly,     // we decode it and libpng refuses it (libpngReason says why)
    kNotCompared,  // beyond the limits, or chunk names libpng reads otherwise (detail)
    kFault,        // libpng decodes it and we fail, zlib and our inflater disagree, or any pixel or byte differs (detail)
};
const char* DiffOutcomeName(DiffOutcome outcome);

struct DiffResult {
    DiffOutcome outcome = DiffOutcome::kNotCompared;
    std::string detail;
    std::string libpngReason;
};

// Chunks behind the first IEND are checked by our reader but never read by
// libpng; our verdict on the file cut behind IEND is the one compared (the
// whole file is decoded as well and must not fault). Chunks named like
// IHDR, PLTE, IDAT or IEND with a lower-case first letter count as those
// chunks for us and as unknown ancillary ones for libpng: such files are
// decoded but not compared.
DiffResult CompareWithLibpng(const uint8_t* data, size_t size, const DiffLimits& limits = DiffLimits());

}  // namespace pngtest
