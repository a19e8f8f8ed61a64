// Fuzz target: any bytes as a PNG file in memory. The fast inflater must
// agree with the reference inflater (success and every output byte), and
// every format that fits the image must reconstruct without fault.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "png/PngInternal.h"
#include "tests/png/oracle_inflate.h"

namespace {
// Keeps one input's memory small; larger images teach the fuzzer nothing new.
const uint64_t kMaxRaw = 4u << 20;
const uint64_t kMaxPixels = 1u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    PngImage image;
    PngInit(&image);
    if (!PngLoadMemory(&image, data, static_cast<uint32_t>(size))) {
        PngFree(&image);
        return 0;
    }
    const uint64_t raw = PngRawSize(&image);
    if (raw > kMaxRaw || static_cast<uint64_t>(image.width) * image.height > kMaxPixels) {
        PngFree(&image);
        return 0;
    }
    std::vector<uint8_t> reference(static_cast<size_t>(raw), 0);
    size_t produced = 0;
    const int refOk = pngtest::OracleInflate(&image, reference.data(), reference.size(), &produced);
    const int ok = PngDecode(&image);
    if (ok != refOk) std::abort();
    if (ok && std::memcmp(image.pixelData, reference.data(), reference.size()) != 0) std::abort();
    if (ok) {
        for (const PngFormatInfo& f : kPngFormats) {
            if ((f.code >> 24) != image.colorType || ((f.code >> 16) & 0xFF) != image.bitDepth) continue;
            if ((f.code >> 8 & 0xFF) == 1) {
                HBITMAP b = PngCreateBitmap(&image, nullptr, f.code, 0);
                if (b) PlatformDeleteBitmap(b);
            } else {
                const uint64_t bytes = PngOutStride(image.width, f.outBits) * image.height;
                std::vector<uint8_t> out(static_cast<size_t>(bytes));
                PngReconstructRows(&image, out.data(), f.code);
            }
        }
        HBITMAP b = PngCreateBitmap(&image, nullptr, PNG_FORMAT_DEFAULT, 1);
        if (b) PlatformDeleteBitmap(b);
    }
    PngFree(&image);
    return 0;
}
