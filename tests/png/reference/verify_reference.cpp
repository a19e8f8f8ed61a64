#include "tests/png/reference/verify_reference.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include "tests/png/reference/strict_readers.h"

namespace pngtest {
namespace {

uint32_t BigEndian(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct Geometry {
    uint32_t width = 0, height = 0;
    unsigned bitsPerPixel = 0;
    bool interlaced = false;
};

// libpng reads the whole file, one row at a time into one buffer. "" when
// it takes it, else its message.
std::string LibpngReads(const uint8_t* data, size_t size, uint32_t maxSide, Geometry* g) {
    LibpngSource source;
    source.data = data;
    source.size = size;
    png_structp png = CreateStrictReader(&source);
    if (png == nullptr) return source.error;
    png_infop info = png_create_info_struct(png);
    std::vector<png_byte> row;
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return source.error.empty() ? "no memory" : source.error;
    }
    png_set_user_limits(png, maxSide, maxSide);
    png_read_info(png, info);
    g->width = png_get_image_width(png, info);
    g->height = png_get_image_height(png, info);
    g->bitsPerPixel = png_get_bit_depth(png, info) * png_get_channels(png, info);
    g->interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    for (int p = 0; p < passes; ++p)
        for (uint32_t y = 0; y < g->height; ++y) png_read_row(png, row.data(), nullptr);
    png_read_end(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return std::string();
}

// Where each row of the filtered data starts (its filter type), and the
// size of the data: the Adam7 passes as PNG defines them.
std::vector<uint64_t> RowStarts(const Geometry& g, uint64_t* total) {
    static const unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const unsigned dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    std::vector<uint64_t> starts;
    uint64_t at = 0;
    const int passes = g.interlaced ? 7 : 1;
    for (int p = 0; p < passes; ++p) {
        uint64_t w = g.width, h = g.height;
        if (g.interlaced) {
            w = g.width > x0[p] ? (g.width - x0[p] + dx[p] - 1) / dx[p] : 0;
            h = g.height > y0[p] ? (g.height - y0[p] + dy[p] - 1) / dy[p] : 0;
        }
        if (w == 0) continue;
        for (uint64_t y = 0; y < h; ++y, at += 1 + (w * g.bitsPerPixel + 7) / 8) starts.push_back(at);
    }
    *total = at;
    return starts;
}

// zlib on the first run of IDAT chunks: "" when the stream ends, Adler-32
// right, with exactly the image's data and every filter type 0 to 4.
std::string ZlibImageData(const uint8_t* data, size_t size, const Geometry& g) {
    std::vector<uint8_t> z = FirstIdatRun(data, size);
    uint64_t total = 0;
    const std::vector<uint64_t> starts = RowStarts(g, &total);
    std::vector<uint8_t> out(static_cast<size_t>(total) + 1);
    const ZlibWhole r = ZlibInflateWhole(z.data(), z.size(), out.data(), out.size());
    std::string why;
    if (r.code != Z_STREAM_END) why = "zlib: " + (r.message.empty() ? std::string("the stream does not end") : r.message);
    else if (r.produced != total) why = "zlib: " + std::to_string(r.produced) + " bytes of image data, not " + std::to_string(total);
    if (!why.empty()) return why;
    for (uint64_t at : starts)
        if (out[at] > 4) return "filter type " + std::to_string(out[at]);
    return std::string();
}

}  // namespace

ReferenceVerdict VerifyReference(const uint8_t* data, size_t size, uint32_t maxSide) {
    ReferenceVerdict v;
    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) {
        v.why = "no signature";
        return v;
    }
    // Every chunk up to the first IEND, CRCs by zlib; the walk goes on past
    // a wrong CRC so that a cut further on is seen too.
    size_t end = 0;
    for (size_t p = 8; end == 0;) {
        if (size - p < 12 || BigEndian(data + p) > size - p - 12) {
            v.truncated = true;
            break;
        }
        const size_t length = BigEndian(data + p);
        const uint32_t crc = static_cast<uint32_t>(crc32(0, data + p + 4, static_cast<uInt>(length + 4)));
        if (crc != BigEndian(data + p + 8 + length)) v.badCrc = true;
        if (std::memcmp(data + p + 4, "IEND", 4) == 0) end = p + 12 + length;
        p += 12 + length;
    }
    if (v.truncated) v.why = "ends inside a chunk or before IEND";
    else if (v.badCrc) v.why = "a CRC (zlib's crc32)";
    else if (end != size) v.why = "bytes behind IEND";
    // libpng skips an ancillary chunk before IHDR when told to skip its
    // kind, so PNG's first rule is checked here.
    else if (std::memcmp(data + 12, "IHDR", 4) != 0) v.why = "IHDR not first";
    if (!v.why.empty()) return v;
    Geometry g;
    v.why = LibpngReads(data, size, maxSide, &g);
    if (v.why.empty()) v.why = ZlibImageData(data, size, g);
    v.ok = v.why.empty();
    return v;
}

}  // namespace pngtest
