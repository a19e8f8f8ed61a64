// libFuzzer target over the compressors, both ways: the input (its first byte
// choosing the compressor, the level and the wrapping) is compressed by ours,
// and zlib and our inflater must give it back exactly; Gunzip must read our
// gzip member. Besides the hash-chain compressor, the two of the lossless
// search: near matches at the distances the input's next byte names, and the
// cost-based parse with a hint, both as zlib streams.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "png/deflate.h"
#include "png/deflate_near.h"
#include "png/deflate_optimal.h"
#include "png/png_internal.h"

namespace {

[[noreturn]] void Differs(const char* what, int level, int wrap, size_t size) {
    std::fprintf(stderr, "deflate_fuzz: differs: %s (level %d, wrapping %d, %zu bytes)\n", what, level, wrap, size);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int level = data[0] % 10;
    const int kind = data[0] / 30 % 3;  // 0: levels, 1: near, 2: optimal
    const int wrap = kind == 0 ? (data[0] / 10) % 3 : 0;
    const uint8_t* in = data + 1;
    const size_t n = size - 1;
    const DeflateWrap w = wrap == 0 ? DeflateWrap::kZlib : wrap == 1 ? DeflateWrap::kGzip : DeflateWrap::kRaw;
    // A pixel of 1 .. 8 bytes and a row of up to 1,024 of them, from the first byte of the data.
    const unsigned pixel = 1 + (n ? in[0] % 8 : 0);
    const unsigned distances[2] = {1, pixel};
    const unsigned hint = pixel * (1 + (n ? in[0] : 0) * 4);
    const std::vector<uint8_t> out = kind == 1 ? DeflateCompressNear(n ? in : nullptr, n, distances, 2)
                                     : kind == 2 ? DeflateCompressOptimal(n ? in : nullptr, n, &hint, 1)
                                                 : DeflateCompress(n ? in : nullptr, n, level, w);

    // zlib, in the same wrapping.
    z_stream s{};
    if (inflateInit2(&s, w == DeflateWrap::kRaw ? -15 : w == DeflateWrap::kGzip ? 31 : 15) != Z_OK) std::abort();
    std::vector<uint8_t> back(n + 1);
    s.next_in = const_cast<Bytef*>(out.data());
    s.avail_in = static_cast<uInt>(out.size());
    s.next_out = back.data();
    s.avail_out = static_cast<uInt>(back.size());
    const int r = inflate(&s, Z_FINISH);
    const bool whole = r == Z_STREAM_END && s.avail_in == 0 && s.total_out == n;
    inflateEnd(&s);
    if (!whole || (n && std::memcmp(back.data(), in, n) != 0)) Differs("zlib", level, wrap, n);

    // Ours: the zlib stream through the inflater, the gzip member through Gunzip.
    if (w == DeflateWrap::kZlib) {
        std::vector<uint8_t> file(4 + 12 + out.size(), 0);
        const uint32_t len = static_cast<uint32_t>(out.size());
        for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
        std::memcpy(&file[8], "IDAT", 4);
        std::memcpy(&file[12], out.data(), out.size());
        PngImage image;
        std::memset(&image, 0, sizeof image);
        image.fileData = file.data();
        image.fileSize = static_cast<uint32_t>(file.size());
        image.firstData = file.data() + 4;
        PngIdatReader reader;
        PngIdatStart(&reader, &image);
        std::vector<uint8_t> mine(n + kPngCopySlack + 1);
        size_t produced = 0;
        if (!PngInflateInto(&reader, mine.data(), mine.size(), &produced) || produced != n ||
            (n && std::memcmp(mine.data(), in, n) != 0))
            Differs("our inflater", level, wrap, n);
    } else if (w == DeflateWrap::kGzip) {
        std::vector<uint8_t> mine;
        if (Gunzip(out.data(), out.size(), n, &mine) != GunzipResult::kOk || mine.size() != n ||
            (n && std::memcmp(mine.data(), in, n) != 0))
            Differs("Gunzip", level, wrap, n);
    }
    return 0;
}
