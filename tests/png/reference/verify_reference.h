// An independent judge of PngVerify for the native tests: the chunks and
// their CRCs walked with zlib's crc32; the header, the chunk order and the
// rows read by libpng with every check on; the image data inflated whole by
// zlib, exactly the image's size, and the filter types read from zlib's
// output. None of it is the verifier's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pngtest {

struct ReferenceVerdict {
    bool ok = false;
    bool truncated = false;  // the file ends inside a chunk or before an IEND
    bool badCrc = false;     // some chunk before the first IEND has a wrong CRC
    std::string why;         // the first refusal, "" when ok
};

// Images wider or taller than maxSide are refused, as PngVerify refuses them.
ReferenceVerdict VerifyReference(const uint8_t* data, size_t size, uint32_t maxSide);

}  // namespace pngtest
