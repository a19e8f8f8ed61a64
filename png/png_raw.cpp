// A PNG decoded to its stored rows (filters undone, Adam7 put in place) and
// expanded to RGBA: what the optimizer and the quantizer start from.
#include <cstring>

#include "png/png_internal.h"
#include "png/png_optimize.h"
#include "png/verify.h"

namespace {

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The tRNS chunk's data, looked for before the first IDAT.
std::vector<uint8_t> FindTrns(const uint8_t* file, size_t size) {
    // Each chunk is 4 length bytes, 4 type bytes, the data and a 4-byte CRC, so 12 bytes on top of
    // the data. CRCs are not looked at here.
    size_t at = kPngSignatureSize;
    while (at + 12 <= size) {
        const uint32_t length = Be32(file + at);
        // The loop condition keeps size - at - 12 from wrapping, so a huge declared length ends
        // the walk instead of overflowing a sum.
        if (length > size - at - 12) break;
        const uint8_t* type = file + at + 4;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
        if (std::memcmp(type, "tRNS", 4) == 0) return std::vector<uint8_t>(type + 4, type + 4 + length);
        at += 12 + size_t{length};
    }
    return {};
}

// Reads pixel x of a row packed from the high bit down, for depths below 8. With depth 2 and x =
// 5, bit is 10: byte 1, shifted right by 8 - 2 - 2 = 4, then masked with 3.
unsigned GetBits(const uint8_t* row, uint32_t x, unsigned depth) {
    const unsigned bit = x * depth;
    return (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
}

// The inverse of GetBits. The old field is cleared before the new one is ORed in, so neighbours in
// the byte survive; value must fit in depth bits.
void SetBits(uint8_t* row, uint32_t x, unsigned depth, unsigned value) {
    const unsigned bit = x * depth;
    const unsigned shift = 8 - depth - (bit & 7);
    row[bit >> 3] = static_cast<uint8_t>((row[bit >> 3] & ~(((1u << depth) - 1) << shift)) | (value << shift));
}

}  // namespace

// The view borrows the vectors' storage: it is valid only while this image lives and its vectors
// are not resized.
PngEncodeImage PngRawImage::View() const {
    PngEncodeImage v;
    v.width = width;
    v.height = height;
    v.colorType = colorType;
    v.bitDepth = bitDepth;
    v.rows = rows.data();
    v.stride = rowBytes;
    if (colorType == 3) {
        v.palette = palette.data();
        v.paletteCount = static_cast<unsigned>(palette.size() / 3);
    }
    v.trns = trns.empty() ? nullptr : trns.data();
    v.trnsSize = trns.size();
    return v;
}

bool PngDecodeRaw(const uint8_t* file, size_t size, PngRawImage* out) {
    *out = PngRawImage();
    // PngLoadMemory takes a 32-bit size; without this check the cast would cut off a larger one.
    if (size > 0xFFFFFFFFu) return false;
    PngImage im;
    PngInit(&im);
    bool ok = PngLoadMemory(&im, file, static_cast<uint32_t>(size)) && PngDecode(&im);
    if (ok) {
        const unsigned bits = PngBitsPerPixel(&im);
        // Filters work on bytes, not pixels: 8-bit RGBA looks back 4 bytes, while pixels under 8
        // bits look back one whole byte.
        const unsigned distance = bits < 8 ? 1 : bits / 8;
        out->width = im.width;
        out->height = im.height;
        out->colorType = im.colorType;
        out->bitDepth = im.bitDepth;
        out->rowBytes = static_cast<size_t>(PngRowBytes(im.width, bits));
        // In an interlaced image SetBits writes pixel fields only, so this fill also leaves the
        // padding bits at a row's end 0.
        out->rows.assign(out->rowBytes * im.height, 0);
        // The parsed palette points into the caller's file buffer; the copy lets the result
        // outlive it.
        if (im.palette) out->palette.assign(im.palette, im.palette + 3 * size_t{im.paletteCount});
        out->trns = FindTrns(file, size);
        const uint8_t* in = im.pixelData;
        if (im.interlace == 0) {
            // Each stored row is preceded by its filter type byte, hence the extra 1 in the step.
            for (uint32_t y = 0; ok && y < im.height; ++y, in += out->rowBytes + 1) {
                uint8_t* row = out->rows.data() + y * out->rowBytes;
                ok = PngUnfilterRow(in[0], in + 1, y ? row - out->rowBytes : nullptr, row, out->rowBytes, distance);
            }
        } else {
            const unsigned mask = PngPassMask(im.width, im.height);
            const size_t pixelBytes = bits / 8;
            for (int pass = 1; ok && pass <= 7; ++pass) {
                // An empty pass has no rows in the data, not even filter bytes, so in must stay
                // where it is.
                if ((mask & (1u << (pass - 1))) == 0) continue;
                const int i = pass - 1;
                const uint32_t pw = PngPassWidth(im.width, pass), ph = PngPassRows(im.height, pass);
                const size_t prb = static_cast<size_t>(PngRowBytes(pw, bits));
                // A pass row is filtered against the previous row of the same pass, which is
                // scattered in the output, so the two are kept packed here.
                std::vector<uint8_t> cur(prb), prev(prb);
                for (uint32_t r = 0; ok && r < ph; ++r, in += prb + 1) {
                    ok = PngUnfilterRow(in[0], in + 1, r ? prev.data() : nullptr, cur.data(), prb, distance);
                    // Pass 3 starts at row 4 and steps by 8, so its r = 2 lands in image row 20.
                    uint8_t* row = out->rows.data() + (kAdam7Y0[i] + (size_t{r} << kAdam7ShiftY[i])) * out->rowBytes;
                    for (uint32_t p = 0; p < pw; ++p) {
                        const uint32_t x = kAdam7X0[i] + (p << kAdam7ShiftX[i]);
                        if (bits < 8)
                            SetBits(row, x, bits, GetBits(cur.data(), p, bits));
                        else
                            std::memcpy(row + x * pixelBytes, cur.data() + p * pixelBytes, pixelBytes);
                    }
                    // The finished row becomes the one above; the older buffer is overwritten
                    // next.
                    cur.swap(prev);
                }
            }
        }
    }
    PngFree(&im);
    // A failure in a late row leaves an empty image, not a partly filled one.
    if (!ok) *out = PngRawImage();
    return ok;
}

std::vector<uint16_t> PngRawToRgba16(const PngRawImage& im) {
    std::vector<uint16_t> out(size_t{im.width} * im.height * 4);
    const unsigned depth = im.bitDepth;
    const unsigned maxSample = (1u << depth) - 1;
    const unsigned samples = PngSamplesPerPixel(im.colorType);
    // The index counts samples, not pixels; 16-bit samples are stored high byte first.
    auto sample = [&](const uint8_t* row, uint32_t index) -> unsigned {
        if (depth == 16) return (unsigned{row[2 * index]} << 8) | row[2 * index + 1];
        if (depth == 8) return row[index];
        return GetBits(row, index, depth);
    };
    // The division is exact at depths 1, 2, 4, 8 and 16: at depth 2, 1 becomes 21845. The largest
    // product, 65535 * 65535, still fits 32 unsigned bits.
    auto scale = [&](unsigned v) -> uint16_t { return static_cast<uint16_t>(v * 65535u / maxSample); };
    // No sample of 16 bits or fewer equals ~0u, so without a usable tRNS every pixel stays opaque.
    unsigned key[3] = {~0u, ~0u, ~0u};
    if ((im.colorType == 0 && im.trns.size() >= 2) || (im.colorType == 2 && im.trns.size() >= 6))
        for (unsigned c = 0; c < (im.colorType == 0 ? 1u : 3u); ++c)
            key[c] = (unsigned{im.trns[2 * c]} << 8) | im.trns[2 * c + 1];
    uint16_t* o = out.data();
    for (uint32_t y = 0; y < im.height; ++y) {
        const uint8_t* row = im.rows.data() + y * im.rowBytes;
        for (uint32_t x = 0; x < im.width; ++x, o += 4) {
            const uint32_t base = x * samples;
            switch (im.colorType) {
                case 0: {
                    const unsigned g = sample(row, base);
                    o[0] = o[1] = o[2] = scale(g);
                    // The key is compared with the stored sample, before scaling, because tRNS
                    // holds it at the image's own depth.
                    o[3] = g == key[0] ? 0 : 65535;
                    break;
                }
                case 2: {
                    const unsigned r = sample(row, base), g = sample(row, base + 1), b = sample(row, base + 2);
                    o[0] = scale(r);
                    o[1] = scale(g);
                    o[2] = scale(b);
                    o[3] = (r == key[0] && g == key[1] && b == key[2]) ? 0 : 65535;
                    break;
                }
                case 3: {
                    const unsigned i = sample(row, base);
                    // An index past the palette shows black, as libpng shows it.
                    const bool in = 3 * size_t{i} + 2 < im.palette.size();
                    for (unsigned c = 0; c < 3; ++c) o[c] = in ? static_cast<uint16_t>(im.palette[3 * i + c] * 257) : 0;
                    // tRNS may be shorter than the palette; the entries beyond it are opaque, 255
                    // * 257 = 65535.
                    o[3] = static_cast<uint16_t>((i < im.trns.size() ? im.trns[i] : 255) * 257);
                    break;
                }
                case 4:
                    o[0] = o[1] = o[2] = scale(sample(row, base));
                    o[3] = scale(sample(row, base + 1));
                    break;
                default:
                    for (unsigned c = 0; c < 4; ++c) o[c] = scale(sample(row, base + c));
                    break;
            }
        }
    }
    return out;
}

// Succeeds only when no sample loses precision. Depths up to 8 always scale to multiples of 257; a
// 16-bit sample passes only if its two bytes are equal, so 0x1212 gives 0x12 and 0x1234 fails.
bool PngRawToRgba8(const PngRawImage& image, std::vector<uint8_t>* out) {
    const std::vector<uint16_t> wide = PngRawToRgba16(image);
    out->resize(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] % 257 != 0) {
            out->clear();
            return false;
        }
        (*out)[i] = static_cast<uint8_t>(wide[i] / 257);
    }
    return true;
}
