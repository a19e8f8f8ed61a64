// The PNG encoder: validation, filtering, chunk assembly. Compression is
// png/deflate's.
#include "png/png_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "png/deflate.h"
#include "png/deflate_near.h"
#include "png/deflate_optimal.h"
#include "png/png_internal.h"
#include "png/verify.h"

namespace {

constexpr uint32_t kMaxSide = 0x7FFFFFFFu;
// One IDAT chunk holds the whole stream; its length field is 31 bits.
constexpr uint64_t kMaxChunk = 0x7FFFFFFFu;

// Most significant byte first, the order PNG uses for its integers: 256 becomes 0, 0, 1, 0.
void Put32(std::vector<uint8_t>* out, uint32_t v) {
    out->push_back(static_cast<uint8_t>(v >> 24));
    out->push_back(static_cast<uint8_t>(v >> 16));
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}

// Appends length, type, data and CRC. The size must already fit 31 bits, since the cast would
// silently drop higher bits; data may be null when size is 0, and must not point into *out, which
// can reallocate here.
void PutChunk(std::vector<uint8_t>* out, const char type[4], const uint8_t* data, size_t size) {
    Put32(out, static_cast<uint32_t>(size));
    // An index rather than a pointer, because the inserts may move the buffer. It lies after the
    // length field: the CRC covers the type and the data, not the length.
    const size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    if (size != 0) out->insert(out->end(), data, data + size);
    Put32(out, PngCrc32(out->data() + start, size + 4));
}

// Picks whichever of left (a), above (b) and upper left (c) is nearest to a + b - c. The tie order
// a, b, c is fixed by the format, and a decoder must repeat it exactly. With a = 10, b = 20, c =
// 12, p is 18, the distances are 8, 2 and 6, and b is returned. Ints are needed as p runs from
// -255 to 510.
uint8_t PaethPredictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    if (pb <= pc) return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

// Filters one row of n bytes with type (0 .. 4); prev is null for the first
// row (read as zeros); d is the filter's byte distance (bytes per pixel, at
// least 1).
void FilterRow(unsigned type, const uint8_t* row, const uint8_t* prev, uint8_t* out, size_t n, unsigned d) {
    switch (type) {
        case 0:
            std::memcpy(out, row, n);
            return;
        case 1:
            // Predictions use the unfiltered row, which a decoder has rebuilt up to this byte, so
            // out must not overlap row. The difference wraps modulo 256 and the decoder's addition
            // wraps back.
            for (size_t j = 0; j < n; ++j) out[j] = static_cast<uint8_t>(row[j] - (j >= d ? row[j - d] : 0));
            return;
        case 2:
            for (size_t j = 0; j < n; ++j) out[j] = static_cast<uint8_t>(row[j] - (prev ? prev[j] : 0));
            return;
        case 3:
            for (size_t j = 0; j < n; ++j) {
                // The sum is held in unsigned, so its ninth bit survives: 255 and 254 average to
                // 254.
                const unsigned a = j >= d ? row[j - d] : 0, b = prev ? prev[j] : 0;
                out[j] = static_cast<uint8_t>(row[j] - ((a + b) >> 1));
            }
            return;
        default:
            for (size_t j = 0; j < n; ++j) {
                const int a = j >= d ? row[j - d] : 0, b = prev ? prev[j] : 0;
                // On the first row b and c are both 0, so the predictor returns a and the output
                // equals that of filter 1.
                const int c = (j >= d && prev) ? prev[j - d] : 0;
                out[j] = static_cast<uint8_t>(row[j] - PaethPredictor(a, b, c));
            }
            return;
    }
}

// The cost that kMinSum compares: a byte of 255 stands for -1 and adds 1, while 128 adds the most,
// 128.
uint64_t SignedSum(const uint8_t* p, size_t n) {
    uint64_t sum = 0;
    for (size_t j = 0; j < n; ++j) sum += p[j] < 128 ? p[j] : 256 - p[j];
    return sum;
}

// Row measures that Check derives once, for the filtering and compression that follow.
struct Layout {
    size_t rowBytes = 0;
    unsigned distance = 1;
};

// Returns the first failure found, and establishes what the later steps assume without testing
// again. The depth is validated first because the shifts below depend on it. Layout may already be
// filled when a palette or tRNS check fails, so use it only after kOk.
PngEncodeResult Check(const PngEncodeImage& im, Layout* layout) {
    if (im.width == 0 || im.height == 0 || im.width > kMaxSide || im.height > kMaxSide ||
        !PngValidDepth(im.colorType, im.bitDepth) || im.rows == nullptr)
        return PngEncodeResult::kBadHeader;
    const unsigned bits = PngSamplesPerPixel(im.colorType) * im.bitDepth;
    const uint64_t rowBytes = PngRowBytes(im.width, bits);
    if (im.stride < rowBytes) return PngEncodeResult::kBadHeader;
    if ((rowBytes + 1) * im.height > std::numeric_limits<size_t>::max() / 2) return PngEncodeResult::kTooLarge;
    layout->rowBytes = static_cast<size_t>(rowBytes);
    // Pixels smaller than a byte use distance 1; 16-bit RGB has 48 bits and uses 6.
    layout->distance = bits < 8 ? 1 : bits / 8;

    if (im.colorType == 3) {
        if (im.palette == nullptr || im.paletteCount == 0 || im.paletteCount > (1u << im.bitDepth) ||
            im.paletteCount > 256)
            return PngEncodeResult::kBadPalette;
        // Indices at or above the count show nothing a decoder agrees on.
        if (im.paletteCount < (1u << im.bitDepth)) {
            // This scan of every pixel runs only for a palette with fewer than 2^bitDepth entries;
            // with a full one no index can be out of range.
            for (uint32_t y = 0; y < im.height; ++y) {
                const uint8_t* row = im.rows + y * im.stride;
                for (uint32_t x = 0; x < im.width; ++x) {
                    const unsigned bitPos = x * im.bitDepth;
                    // Pixels are packed from the top bit down. At depth 2, x = 5 gives bitPos 10,
                    // hence byte 1, shift 4 and mask 3.
                    const unsigned index = (row[bitPos >> 3] >> (8 - im.bitDepth - (bitPos & 7))) & ((1u << im.bitDepth) - 1);
                    if (index >= im.paletteCount) return PngEncodeResult::kBadIndex;
                }
            }
        }
    } else if (im.palette != nullptr || im.paletteCount != 0) {
        return PngEncodeResult::kBadPalette;
    }

    // The size alone decides whether there is a tRNS; with trnsSize 0 the pointer is not looked
    // at.
    if (im.trnsSize != 0) {
        if (im.trns == nullptr) return PngEncodeResult::kBadTrns;
        switch (im.colorType) {
            case 3:
                // Fewer alphas than palette entries are fine: PNG treats the remaining entries as
                // opaque.
                if (im.trnsSize > im.paletteCount) return PngEncodeResult::kBadTrns;
                break;
            case 0:
            case 2: {
                const size_t want = im.colorType == 0 ? 2 : 6;
                if (im.trnsSize != want) return PngEncodeResult::kBadTrns;
                for (size_t i = 0; i < want; i += 2) {
                    const unsigned sample = (im.trns[i] << 8) | im.trns[i + 1];
                    // At depth 4 the limit is 16, so the bytes 0, 16 are refused; at depth 16
                    // every two-byte value passes.
                    if (sample >= (1u << im.bitDepth)) return PngEncodeResult::kBadTrns;
                }
                break;
            }
            default:
                return PngEncodeResult::kBadTrns;
        }
    }
    return PngEncodeResult::kOk;
}

// The filtered data of every row (a filter byte, then the row), each row's
// filter type from choose(y, row, prev, candidates) where candidates holds
// the row filtered by 0 .. 4 when the choice needs them.
std::vector<uint8_t> FilterImage(const PngEncodeImage& im, const Layout& l, PngFilterChoice choice,
                                 std::vector<uint8_t>* chosen = nullptr) {
    const size_t n = l.rowBytes;
    std::vector<uint8_t> data((n + 1) * im.height);
    // Room for all five candidates, so the winner can be copied instead of filtered a second time.
    std::vector<uint8_t> trial(choice == PngFilterChoice::kMinSum ? 5 * n : 0);
    if (chosen) chosen->assign(im.height, 0);
    for (uint32_t y = 0; y < im.height; ++y) {
        const uint8_t* row = im.rows + y * im.stride;
        // The previous row as it is in the image, not its filtered form, since that is what a
        // decoder predicts from.
        const uint8_t* prev = y == 0 ? nullptr : row - im.stride;
        uint8_t* out = data.data() + y * (n + 1);
        unsigned type = 0;
        if (choice == PngFilterChoice::kMinSum) {
            // Starting at the maximum guarantees that filter 0 is taken first, so type always
            // names a row present in trial.
            uint64_t best = std::numeric_limits<uint64_t>::max();
            // Ties go to the lower type: none before the predictors.
            for (unsigned t = 0; t < 5; ++t) {
                FilterRow(t, row, prev, trial.data() + t * n, n, l.distance);
                const uint64_t sum = SignedSum(trial.data() + t * n, n);
                if (sum < best) {
                    best = sum;
                    type = t;
                }
            }
            std::memcpy(out + 1, trial.data() + type * n, n);
        } else {
            // kTrials must not arrive here, as it is no filter type; PngEncode expands it into
            // separate calls.
            type = static_cast<unsigned>(choice);  // kNone .. kPaeth are 0 .. 4
            FilterRow(type, row, prev, out + 1, n, l.distance);
        }
        out[0] = static_cast<uint8_t>(type);
        if (chosen) (*chosen)[y] = static_cast<uint8_t>(type);
    }
    return data;
}

// Relies on Check having accepted the image. The order matters: PNG wants IHDR first, PLTE before
// tRNS, both before IDAT, and IEND last.
void Assemble(const PngEncodeImage& im, const std::vector<uint8_t>& zlib, std::vector<uint8_t>* out) {
    out->clear();
    out->reserve(zlib.size() + 64 + 3 * im.paletteCount + im.trnsSize);
    out->insert(out->end(), kPngSignature, kPngSignature + kPngSignatureSize);
    uint8_t ihdr[13];
    const uint32_t fields[2] = {im.width, im.height};
    for (int i = 0; i < 2; ++i)
        for (int b = 0; b < 4; ++b) ihdr[i * 4 + b] = static_cast<uint8_t>(fields[i] >> (24 - 8 * b));
    ihdr[8] = im.bitDepth;
    ihdr[9] = im.colorType;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
    PutChunk(out, "IHDR", ihdr, sizeof ihdr);
    if (im.colorType == 3) PutChunk(out, "PLTE", im.palette, 3 * size_t{im.paletteCount});
    if (im.trnsSize != 0) PutChunk(out, "tRNS", im.trns, im.trnsSize);
    PutChunk(out, "IDAT", zlib.data(), zlib.size());
    PutChunk(out, "IEND", nullptr, 0);
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& data, const Layout& l, const PngEncodeOptions& o) {
    if (o.method == PngDeflateMethod::kSearch)
        return DeflateCompress(data.data(), data.size(), o.level, DeflateWrap::kZlib);
    if (o.method == PngDeflateMethod::kOptimal) {
        // In the filtered data the byte above is a row and its filter byte back.
        const unsigned up = static_cast<unsigned>(std::min<size_t>(l.rowBytes + 1, 32768));
        const unsigned hints[] = {up, 2 * up};
        return DeflateCompressOptimal(data.data(), data.size(), hints, 2);
    }
    // Runs of a byte and of a pixel. Matches with the row above, as long
    // as they are, cost more than their literals on the tiles this is for.
    const unsigned distances[] = {1, l.distance};
    return DeflateCompressNear(data.data(), data.size(), distances, sizeof distances / sizeof *distances);
}

}  // namespace

// Runs Check, FilterImage, Compress and Assemble in that order. *out is cleared before anything is
// read, so the image's pointers must not refer to its storage, and it stays empty on every failure
// return.
PngEncodeResult PngEncode(const PngEncodeImage& image, const PngEncodeOptions& options, std::vector<uint8_t>* out) {
    out->clear();
    Layout layout;
    const PngEncodeResult checked = Check(image, &layout);
    if (checked != PngEncodeResult::kOk) return checked;

    std::vector<uint8_t> best;
    if (options.filter == PngFilterChoice::kTrials) {
        // Filter 0 suits palettes and low depths, the heuristic photographs
        // and relief; Paeth and Up everywhere now and then. Each is compressed
        // in full: sums of differences do not tell what deflate makes of them.
        static const PngFilterChoice kTried[] = {PngFilterChoice::kNone, PngFilterChoice::kMinSum,
                                                 PngFilterChoice::kPaeth, PngFilterChoice::kUp};
        for (PngFilterChoice c : kTried) {
            const std::vector<uint8_t> data = FilterImage(image, layout, c);
            std::vector<uint8_t> z = Compress(data, layout, options);
            // An empty best means nothing has been tried yet. The strict comparison keeps the
            // earlier filter on a tie, and the swap avoids copying the stream.
            if (best.empty() || z.size() < best.size()) best.swap(z);
        }
    } else {
        const std::vector<uint8_t> data = FilterImage(image, layout, options.filter);
        best = Compress(data, layout, options);
    }
    // Must come before Assemble, where PutChunk narrows the size to 32 bits.
    if (best.size() > kMaxChunk) return PngEncodeResult::kTooLarge;
    Assemble(image, best, out);
    return PngEncodeResult::kOk;
}

// An accepted image has at least one row, so an empty result can only mean refusal. The filtered
// data itself is discarded.
std::vector<uint8_t> PngMinSumFilters(const PngEncodeImage& image) {
    Layout layout;
    if (Check(image, &layout) != PngEncodeResult::kOk) return {};
    std::vector<uint8_t> chosen;
    FilterImage(image, layout, PngFilterChoice::kMinSum, &chosen);
    return chosen;
}

// Returns string literals, which the caller must not free. The switch has no default, so compilers
// can warn when a new result lacks a name; a value outside the enum falls through to "unknown".
const char* PngEncodeResultName(PngEncodeResult result) {
    switch (result) {
        case PngEncodeResult::kOk: return "ok";
        case PngEncodeResult::kBadHeader: return "bad-header";
        case PngEncodeResult::kBadPalette: return "bad-palette";
        case PngEncodeResult::kBadIndex: return "bad-index";
        case PngEncodeResult::kBadTrns: return "bad-trns";
        case PngEncodeResult::kTooLarge: return "too-large";
    }
    return "unknown";
}
