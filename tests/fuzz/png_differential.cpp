#include "tests/fuzz/png_differential.h"

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/scripted/testing.h"
#include "png/png_internal.h"
#include "tests/png/oracle_inflate.h"
#include "tests/png/reference/strict_readers.h"

namespace pngtest {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// --- The file as a plain chunk walk, independent of our reader -----------------

struct Layout {
    bool ihdr = false;  // the first chunk is a complete 13-byte IHDR
    uint32_t width = 0, height = 0;
    uint8_t bitDepth = 0, colorType = 0, interlace = 0;
    size_t iendEnd = 0;         // byte after the first complete IEND chunk, 0 without one
    bool lowerCaseKnown = false;  // iHDR, pLTE, iDAT or iEND
};

Layout Walk(const uint8_t* data, size_t size) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Layout l;
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return l;
    bool first = true;
    for (size_t p = 8; size - p >= 12;) {
        const uint32_t length = Be32(data + p);
        if (length > size - p - 12) break;
        const uint8_t* type = data + p + 4;
        if (first && length == 13 && std::memcmp(type, "IHDR", 4) == 0) {
            const uint8_t* h = type + 4;
            l.ihdr = true;
            l.width = Be32(h);
            l.height = Be32(h + 4);
            l.bitDepth = h[8];
            l.colorType = h[9];
            l.interlace = h[12];
        }
        first = false;
        if (type[0] >= 'a' && type[0] <= 'z') {
            for (const char* known : {"IHDR", "PLTE", "IDAT", "IEND"})
                if ((type[0] & 0xDF) == known[0] && std::memcmp(type + 1, known + 1, 3) == 0) l.lowerCaseKnown = true;
        }
        if (l.iendEnd == 0 && std::memcmp(type, "IEND", 4) == 0) l.iendEnd = p + 12 + length;
        p += 12 + static_cast<size_t>(length);
    }
    return l;
}

// Filtered data of an image by the PNG rules (an upper bound for unknown
// colour types), for the limits.
uint64_t RawBytes(const Layout& l) {
    const unsigned channels[7] = {1, 0, 3, 1, 2, 0, 4};
    const unsigned bpp = l.colorType <= 6 && channels[l.colorType] ? channels[l.colorType] * l.bitDepth : 64;
    auto rowBytes = [&](uint64_t pixels) { return 1 + (pixels * bpp + 7) / 8; };
    if (l.interlace != 1) return l.height * rowBytes(l.width);
    static const unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const unsigned dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    for (int p = 0; p < 7; ++p) {
        if (l.width <= x0[p] || l.height <= y0[p]) continue;
        const uint64_t w = (l.width - x0[p] + dx[p] - 1) / dx[p], h = (l.height - y0[p] + dy[p] - 1) / dy[p];
        total += h * rowBytes(w);
    }
    return total;
}

// libpng stops inflating once it has the last row, so a stream whose end (and
// Adler-32) lies in a later IDAT chunk is never checked by it; we check it.
// The whole stream of the first run of IDAT chunks through zlib: "" when it
// ends properly with exactly the image's data, else why not.
std::string ZlibStreamProblem(const uint8_t* data, size_t size, const Layout& l) {
    Bytes z = FirstIdatRun(data, size);
    const uint64_t expected = RawBytes(l);
    Bytes out(static_cast<size_t>(expected) + 1);
    const ZlibWhole r = ZlibInflateWhole(z.data(), z.size(), out.data(), out.size());
    if (r.code == Z_DATA_ERROR) return "zlib: " + (r.message.empty() ? std::string("data error") : r.message);
    if (r.code != Z_STREAM_END) return r.produced > expected ? "zlib: too much image data" : "zlib: the stream does not end";
    if (r.produced != expected) return "zlib: " + std::to_string(r.produced) + " bytes of image data, not " + std::to_string(expected);
    return std::string();
}

// --- Our inflaters against zlib on the stream they read ------------------------

// The compressed bytes as our IDAT chain reader delivers them, up to where
// it finds the input exhausted.
Bytes IdatChain(const PngImage& image) {
    Bytes z;
    PngIdatReader reader;
    PngIdatStart(&reader, &image);
    for (;;) {
        const uint8_t b = PngIdatNextByte(&reader);
        if (reader.exhausted) return z;
        z.push_back(b);
    }
}

int DiscardPiece(void*, const uint8_t*, size_t) { return 1; }

// "" when the whole-buffer inflater (whose output is given), the streaming
// one and zlib, given the same bytes and an output block of rawSize bytes,
// all accept the stream with the same output or all refuse it; else who
// says what.
std::string InflateDisagreement(const PngImage& image, uint64_t rawSize, bool wholeOk, const uint8_t* wholeOut) {
    const Bytes z = IdatChain(image);
    Bytes out(static_cast<size_t>(rawSize) + 1);
    const ZlibWhole r = ZlibInflateWhole(z.data(), z.size(), out.data(), static_cast<size_t>(rawSize));
    const bool zlibOk = r.code == Z_STREAM_END;
    const size_t zlibProduced = r.produced;
    const std::string zlibSays =
        zlibOk ? "accepts" : "refuses (" + (r.message.empty() ? "result " + std::to_string(r.code) : r.message) + ")";

    std::vector<uint8_t> work(kPngInflateStreamMin + 4096);
    PngIdatReader reader;
    PngIdatStart(&reader, &image);
    uint64_t streamProduced = 0;
    PngInflateResult streamWhy = PNG_INFLATE_OK;
    const bool streamOk = PngInflateStream(&reader, work.data(), work.size(), rawSize, DiscardPiece, nullptr,
                                           &streamProduced, &streamWhy) != 0;
    if (wholeOk != zlibOk) return std::string("inflate: ours ") + (wholeOk ? "accepts" : "refuses") + ", zlib " + zlibSays;
    if (streamOk != zlibOk)
        return std::string("streaming inflate: ours ") + (streamOk ? "accepts" : "refuses (result " + std::to_string(streamWhy) + ")") +
               ", zlib " + zlibSays;
    if (zlibOk && (streamProduced != zlibProduced || std::memcmp(wholeOut, out.data(), zlibProduced) != 0))
        return "inflate: ours and zlib accept it with other output";
    return std::string();
}

// --- How libpng is asked for the layout of each of our formats ------------------

enum : unsigned {
    kBgr = 1,         // png_set_bgr
    kSwap = 2,        // png_set_swap: 16-bit samples low byte first
    kStrip16 = 4,     // png_set_strip_16: the high byte of each sample
    kStripAlpha = 8,  // png_set_strip_alpha
    kNibbles = 16,    // png_set_packing, then two 2-bit values per byte, 4 bits each
};

struct Recipe {
    uint32_t code;
    unsigned transforms;
};

const Recipe kRecipes[27] = {
    {0x00010100, 0},
    {0x00020000, 0},
    {0x0002010B, kNibbles},
    {0x00040100, 0},
    {0x00080100, 0},
    {0x00100001, kSwap},
    {0x00100106, kStrip16},
    {0x0208010C, kBgr},
    {0x02100002, kBgr | kSwap},
    {0x02100107, kBgr | kStrip16},
    {0x03010100, 0},
    {0x03020000, 0},
    {0x0302010B, kNibbles},
    {0x03040100, 0},
    {0x03080100, 0},
    {0x04080000, 0},
    {0x04080106, kStripAlpha},
    {0x04100001, kSwap},
    {0x04100005, kStripAlpha | kSwap},
    {0x04100006, kStrip16},
    {0x0410010A, kStrip16 | kStripAlpha},
    {0x0608010E, kBgr},
    {0x0608010D, kBgr | kStripAlpha},
    {0x06100004, kBgr | kSwap},
    {0x06100003, kBgr | kStripAlpha | kSwap},
    {0x06100109, kBgr | kStrip16},
    {0x06100108, kBgr | kStrip16 | kStripAlpha},
};

const Recipe* FindRecipe(uint32_t code) {
    for (const Recipe& r : kRecipes)
        if (r.code == code) return &r;
    return nullptr;
}

// --- libpng ---------------------------------------------------------------------------

struct Libpng {
    LibpngSource src;
    bool tooLarge = false;
    uint32_t width = 0, height = 0;
    size_t rowBytes = 0;
    Bytes pixels;  // height rows of rowBytes
    std::vector<png_bytep> rows;
    int paletteCount = 0;
    png_color palette[256];
};

// The whole file with the given transforms; false with s->error set when
// libpng refuses it. Every libpng allocation is released on both paths.
bool LibpngDecode(Libpng* s, unsigned transforms, const DiffLimits& limits) {
    png_structp png = CreateStrictReader(&s->src);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    png_set_user_limits(png, 1600000, 1600000);
    png_set_chunk_malloc_max(png, 8u << 20);
    png_read_info(png, info);
    s->width = png_get_image_width(png, info);
    s->height = png_get_image_height(png, info);
    if (static_cast<uint64_t>(s->width) * s->height > limits.maxPixels) {
        s->tooLarge = true;
        png_error(png, "beyond the limits of the comparison");
    }
    if (transforms & kBgr) png_set_bgr(png);
    if (transforms & kSwap) png_set_swap(png);
    if (transforms & kStrip16) png_set_strip_16(png);
    if (transforms & kStripAlpha) png_set_strip_alpha(png);
    if (transforms & kNibbles) png_set_packing(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    s->rowBytes = png_get_rowbytes(png, info);
    if (static_cast<uint64_t>(s->rowBytes) * s->height > 8 * limits.maxRawBytes) {
        s->tooLarge = true;
        png_error(png, "beyond the limits of the comparison");
    }
    s->pixels.assign(s->rowBytes * s->height, 0);
    s->rows.resize(s->height);
    for (uint32_t y = 0; y < s->height; ++y) s->rows[y] = s->pixels.data() + y * s->rowBytes;
    png_read_image(png, s->rows.data());
    // With its info record, png_read_end reads and checks every chunk up to IEND.
    png_read_end(png, info);
    png_colorp palette = nullptr;
    s->paletteCount = 0;
    if (png_get_PLTE(png, info, &palette, &s->paletteCount) == 0) s->paletteCount = 0;
    for (int i = 0; i < s->paletteCount && i < 256; ++i) s->palette[i] = palette[i];
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// --- Our decoder ----------------------------------------------------------------------

struct OurFormat {
    uint32_t code = 0;
    unsigned outBits = 0;
    bool ok = false;
    size_t stride = 0;
    Bytes out;  // height rows of stride bytes
};

struct Ours {
    bool loaded = false, withinLimits = false, decoded = false;
    uint32_t errorCode = 0;
    uint32_t width = 0, height = 0;
    unsigned colorType = 0, bitDepth = 0, interlace = 0, paletteCount = 0;
    std::vector<OurFormat> formats;
    std::vector<platform::RGBQUAD> colours;  // the bitmap's colour table, palette images
    std::string fault;

    bool Accepts() const {
        if (!decoded || formats.empty()) return false;
        for (const OurFormat& f : formats)
            if (!f.ok) return false;
        return true;
    }
};

const uint8_t kUnwritten = 0xA5;

// Bytes of one output row that hold pixels: whole bytes, then the bits of a
// last partial byte (as a mask).
void PixelBytes(uint32_t width, unsigned outBits, size_t* whole, uint8_t* lastMask) {
    const uint64_t bits = static_cast<uint64_t>(width) * outBits;
    *whole = static_cast<size_t>(bits / 8);
    *lastMask = static_cast<uint8_t>(0xFF00u >> (bits % 8));
}

// First difference between two row sets over the pixel bytes, or "".
std::string RowDifference(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB, uint32_t width,
                          uint32_t height, unsigned outBits) {
    size_t whole = 0;
    uint8_t mask = 0;
    PixelBytes(width, outBits, &whole, &mask);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* ra = a + y * strideA;
        const uint8_t* rb = b + y * strideB;
        for (size_t x = 0; x <= whole; ++x) {
            const uint8_t m = x < whole ? 0xFF : mask;
            if (m == 0 || (ra[x] & m) == (rb[x] & m)) continue;
            char text[96];
            std::snprintf(text, sizeof text, "row %u byte %zu: %02X, not %02X", y, x, ra[x] & m, rb[x] & m);
            return text;
        }
    }
    return std::string();
}

// Our checks on one file; a self-contradiction lands in fault.
Ours RunOurs(const uint8_t* data, size_t size, const DiffLimits& limits) {
    Ours o;
    if (size > 0xFFFFFFFFu) return o;
    PngImage image;
    PngInit(&image);
    struct Freer {
        PngImage* p;
        ~Freer() { PngFree(p); }
    } freer{&image};
    o.loaded = PngLoadMemory(&image, data, static_cast<uint32_t>(size)) != 0;
    o.errorCode = image.errorCode;
    if (!o.loaded) return o;
    o.width = image.width;
    o.height = image.height;
    o.colorType = image.colorType;
    o.bitDepth = image.bitDepth;
    o.interlace = image.interlace;
    o.paletteCount = image.paletteCount;
    const uint64_t raw = PngRawSize(&image);
    if (raw > limits.maxRawBytes || static_cast<uint64_t>(image.width) * image.height > limits.maxPixels) return o;
    o.withinLimits = true;

    // The fast inflater against the reference: the same success, the same bytes.
    Bytes reference(static_cast<size_t>(raw), 0);
    size_t produced = 0;
    const int refOk = OracleInflate(&image, reference.data(), reference.size(), &produced);
    o.decoded = PngDecode(&image) != 0;
    o.errorCode = image.errorCode;
    if (o.decoded != (refOk != 0)) {
        o.fault = std::string("inflate: ours ") + (o.decoded ? "succeeds" : "fails") + ", the reference " +
                  (refOk ? "succeeds" : "fails");
        return o;
    }
    // A stream zlib refuses is refused by every reader built on it; one it
    // accepts, every such reader may write. Both directions are faults.
    o.fault = InflateDisagreement(image, raw, o.decoded, o.decoded ? image.pixelData : reference.data());
    if (!o.fault.empty()) return o;
    if (!o.decoded) return o;
    if (std::memcmp(image.pixelData, reference.data(), reference.size()) != 0) {
        size_t at = 0;
        while (image.pixelData[at] == reference[at]) ++at;
        o.fault = "inflate: byte " + std::to_string(at) + " differs from the reference";
        return o;
    }

    // Every format of the image into a buffer whose filler bytes show what
    // was written; bitmap-ready ones also as a DIB section.
    for (const PngFormatInfo& f : kPngFormats) {
        if ((f.code >> 24) != image.colorType || ((f.code >> 16) & 0xFF) != image.bitDepth) continue;
        OurFormat out;
        out.code = f.code;
        out.outBits = f.outBits;
        out.stride = static_cast<size_t>(PngOutStride(image.width, f.outBits));
        out.out.assign(out.stride * image.height, kUnwritten);
        out.ok = PngReconstructRows(&image, out.out.data(), f.code) != 0;
        if (out.ok && f.outBits >= 8) {
            // Whole pixels of 8 bits and more: nothing behind the last pixel is written.
            const size_t used = static_cast<size_t>(image.width) * (f.outBits / 8);
            for (uint32_t y = 0; y < image.height && o.fault.empty(); ++y)
                for (size_t x = used; x < out.stride; ++x)
                    if (out.out[y * out.stride + x] != kUnwritten) {
                        o.fault = "format " + Hex(f.code) + " row " + std::to_string(y) + ": filler byte " +
                                  std::to_string(x) + " written";
                        break;
                    }
        }
        if (!o.formats.empty() && o.formats.front().ok != out.ok)
            o.fault = "format " + Hex(f.code) + " and format " + Hex(o.formats.front().code) +
                      " disagree on success";
        o.formats.push_back(std::move(out));
        if (!o.fault.empty()) return o;
    }

    const PngFormat defaultFormat = PngDefaultFormat(image.colorType, image.bitDepth);
    struct Request {
        PngFormat format;
        int kind;
    };
    std::vector<Request> requests{{PNG_FORMAT_DEFAULT, 0}, {PNG_FORMAT_DEFAULT, 1}};
    for (const OurFormat& f : o.formats)
        if (((f.code >> 8) & 0xFF) == 1) requests.push_back({f.code, 0});
    for (const Request& r : requests) {
        const PngFormat code = r.format == PNG_FORMAT_DEFAULT ? defaultFormat : r.format;
        const OurFormat* same = nullptr;
        for (const OurFormat& f : o.formats)
            if (f.code == code) same = &f;
        HBITMAP bitmap = PngCreateBitmap(&image, nullptr, r.format, r.kind);
        const scripted::Bitmap* b = scripted::InspectBitmap(bitmap);
        const std::string what = "bitmap " + (r.format == PNG_FORMAT_DEFAULT ? std::string("default") : Hex(code)) +
                                 " kind " + std::to_string(r.kind);
        if (same == nullptr) {
            o.fault = what + ": the default format is not one of the image's formats";
        } else if ((b != nullptr) != same->ok) {
            o.fault = what + (b ? ": made although the rows fail" : ": not made although the rows succeed");
        } else if (b != nullptr) {
            const size_t stride = static_cast<size_t>(PngOutStride(image.width, b->info.bmiHeader.biBitCount));
            if (b->info.bmiHeader.biBitCount != same->outBits) {
                o.fault = what + ": " + std::to_string(b->info.bmiHeader.biBitCount) + " bits per pixel";
            } else {
                const std::string d = RowDifference(b->bits.data(), stride, same->out.data(), same->stride,
                                                    image.width, image.height, same->outBits);
                if (!d.empty()) o.fault = what + ", " + d + " (the rows alone)";
            }
            if (image.colorType == 3 && r.format == PNG_FORMAT_DEFAULT && r.kind == 0)
                o.colours.assign(b->info.bmiColors, b->info.bmiColors + (image.paletteCount < 256 ? image.paletteCount : 256));
        }
        if (bitmap) PlatformDeleteBitmap(bitmap);
        if (!o.fault.empty()) return o;
    }
    return o;
}

// Our rows of one format against libpng's rows asked for the same layout.
std::string CompareFormat(const OurFormat& f, Libpng& lib, const DiffLimits& limits) {
    const Recipe* recipe = FindRecipe(f.code);
    if (recipe == nullptr) return "format " + Hex(f.code) + " has no libpng recipe";
    if (!LibpngDecode(&lib, recipe->transforms, limits))
        return "format " + Hex(f.code) + ": libpng refuses it with these transforms (" + lib.src.error + ")";
    const uint8_t* want = lib.pixels.data();
    size_t wantStride = lib.rowBytes;
    Bytes packed;
    if (recipe->transforms & kNibbles) {
        // One byte per 2-bit value from libpng; ours holds two per byte, high first.
        wantStride = (static_cast<size_t>(lib.width) + 1) / 2;
        packed.assign(wantStride * lib.height, 0);
        for (uint32_t y = 0; y < lib.height; ++y)
            for (uint32_t x = 0; x < lib.width; ++x)
                packed[y * wantStride + x / 2] |=
                    static_cast<uint8_t>((lib.rows[y][x] & 0x0F) << (x % 2 == 0 ? 4 : 0));
        want = packed.data();
    }
    const std::string d = RowDifference(f.out.data(), f.stride, want, wantStride, lib.width, lib.height, f.outBits);
    return d.empty() ? d : "format " + Hex(f.code) + ", " + d;
}

}  // namespace

const char* DiffOutcomeName(DiffOutcome outcome) {
    switch (outcome) {
        case DiffOutcome::kSame: return "same";
        case DiffOutcome::kBothReject: return "both-reject";
        case DiffOutcome::kOursOnly: return "ours-only";
        case DiffOutcome::kNotCompared: return "not-compared";
        case DiffOutcome::kFault: return "fault";
    }
    return "?";
}

DiffResult CompareWithLibpng(const uint8_t* data, size_t size, const DiffLimits& limits) {
    DiffResult result;
    auto verdict = [&](DiffOutcome outcome, std::string detail) {
        result.outcome = outcome;
        result.detail = std::move(detail);
        return result;
    };
    const Layout layout = Walk(data, size);
    // What libpng reads of the file: up to its first IEND.
    const size_t compared = layout.iendEnd != 0 ? layout.iendEnd : size;

    const Ours whole = RunOurs(data, size, limits);
    if (!whole.fault.empty()) return verdict(DiffOutcome::kFault, whole.fault);
    Ours cut;
    if (compared != size) {
        cut = RunOurs(data, compared, limits);
        if (!cut.fault.empty()) return verdict(DiffOutcome::kFault, "file cut behind IEND: " + cut.fault);
    }
    const Ours& ours = compared != size ? cut : whole;

    if (layout.lowerCaseKnown) return verdict(DiffOutcome::kNotCompared, "a critical chunk name with a lower-case first letter");
    if (layout.ihdr && (static_cast<uint64_t>(layout.width) * layout.height > limits.maxPixels ||
                        RawBytes(layout) > limits.maxRawBytes))
        return verdict(DiffOutcome::kNotCompared, "beyond the limits");
    if (ours.loaded && !ours.withinLimits) return verdict(DiffOutcome::kNotCompared, "beyond the limits");

    Libpng lib;
    lib.src.data = data;
    lib.src.size = compared;
    if (!LibpngDecode(&lib, 0, limits)) {
        if (lib.tooLarge) return verdict(DiffOutcome::kNotCompared, "beyond the limits");
        result.libpngReason = lib.src.error;
        return verdict(ours.Accepts() ? DiffOutcome::kOursOnly : DiffOutcome::kBothReject, std::string());
    }
    const std::string zlibProblem = ZlibStreamProblem(data, compared, layout);
    if (!zlibProblem.empty()) {
        result.libpngReason = zlibProblem + " (libpng did not look)";
        return verdict(ours.Accepts() ? DiffOutcome::kOursOnly : DiffOutcome::kBothReject, std::string());
    }
    if (!ours.decoded)
        return verdict(DiffOutcome::kFault, std::string("libpng decodes it; our ") + (ours.loaded ? "decode" : "load") +
                                                " fails with " + Hex(ours.errorCode));
    if (ours.width != lib.width || ours.height != lib.height)
        return verdict(DiffOutcome::kFault, "size " + std::to_string(ours.width) + "x" + std::to_string(ours.height) +
                                                ", libpng " + std::to_string(lib.width) + "x" + std::to_string(lib.height));
    if (!ours.Accepts()) return verdict(DiffOutcome::kFault, "libpng decodes it; our rows fail");

    if (ours.colorType == 3) {
        // libpng keeps at most 2^depth entries; those must be ours.
        const Libpng& p = lib;
        if (p.paletteCount <= 0 || static_cast<unsigned>(p.paletteCount) > ours.colours.size())
            return verdict(DiffOutcome::kFault, "palette of " + std::to_string(ours.colours.size()) +
                                                    " colours, libpng " + std::to_string(p.paletteCount));
        for (int i = 0; i < p.paletteCount; ++i) {
            const platform::RGBQUAD& q = ours.colours[static_cast<size_t>(i)];
            if (q.rgbRed != p.palette[i].red || q.rgbGreen != p.palette[i].green || q.rgbBlue != p.palette[i].blue)
                return verdict(DiffOutcome::kFault, "colour table entry " + std::to_string(i) + " differs from PLTE");
        }
    }
    for (const OurFormat& f : ours.formats) {
        const std::string d = CompareFormat(f, lib, limits);
        if (!d.empty()) return verdict(DiffOutcome::kFault, d);
    }
    return verdict(DiffOutcome::kSame, std::string());
}

}  // namespace pngtest
