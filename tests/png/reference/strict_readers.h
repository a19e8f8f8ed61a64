// libpng set up to read a PNG file in memory as strictly as our decoder and
// verifier read it, and zlib inflating a stream in one call: for the fuzz
// judge and the verifier's judge.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pngtest {

struct LibpngSource {
    const uint8_t* data = nullptr;
    size_t size = 0, pos = 0;
    std::string error;  // libpng's message once it refuses the file
};

// A read struct over source, from its start, whose errors long-jump after
// leaving their message in source->error: CRC errors in any chunk and
// benign errors fatal, palette indices beyond PLTE kept, the ancillary
// chunks libpng knows skipped (their CRCs still checked), since their
// contents mean nothing to our decoder. Null when libpng cannot make one.
png_structp CreateStrictReader(LibpngSource* source);

// zlib's inflate over the whole stream into out (outSize bytes) at once.
struct ZlibWhole {
    int code;             // inflate's result; Z_STREAM_END for a stream that ends
    std::string message;  // zlib's, or ""
    size_t produced;
};
ZlibWhole ZlibInflateWhole(const uint8_t* z, size_t size, uint8_t* out, size_t outSize);

// The data of the first unbroken run of IDAT chunks, joined.
std::vector<uint8_t> FirstIdatRun(const uint8_t* data, size_t size);

}  // namespace pngtest
