// Decoding throughput on the tile corpus, every file already in memory:
//
//   png_decode_bench [tile folder] [rounds]
//
// Three tables, each contender timed over every tile, the rounds of all
// contenders interleaved, the best round counting:
//
//   same output  every contender writes 4-byte pixels with palettes and tRNS
//                expanded: ours (the default format, then, for palette
//                images, the colour table and the tRNS alpha looked up into
//                BGRA: that lookup counts in our time), libpng (RGBA, and
//                BGRA), libspng (RGBA8 with tRNS), stb_image (4 channels).
//                Their pixels must agree, or the benchmark fails.
//   least work   each writes its own native layout: ours the default bitmap
//                format (into a buffer, and as the DIB section the preview
//                gets), libpng without transforms, libspng SPNG_FMT_PNG,
//                stb_image the channels of the file (it always expands
//                palettes). libpng and libspng must agree.
//   inflate      the same zlib streams: ours (over the IDAT chain as the
//                decoder reads it, and over the joined stream), zlib,
//                libdeflate. All must agree.
//
// MB/s counts the bytes each contender writes. The ratio is the reference's
// time over the contender's for the whole tile set (libpng RGBA, libpng
// without transforms, libdeflate). Every output is consumed: hashed once
// outside the timing (the checksums printed), touched in every timed round.
// Any failure, or checksums that should agree and do not, makes the exit
// status 1.
#include <libdeflate.h>
#include <png.h>
#include <spng.h>
#include <stb/stb_image.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/scripted/testing.h"
#include "png/png_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

struct Tile {
    std::string name;
    Bytes file;
    Bytes zlib;          // the IDAT data joined
    Bytes zlibWrapped;   // the same as one IDAT chunk, for our inflater
    size_t rawSize = 0;  // filtered image data
    uint32_t width = 0, height = 0;
    unsigned colorType = 0, bitDepth = 0;
    bool trns = false;
};

bool Prepare(Tile& t) {
    PngImage im;
    PngInit(&im);
    if (!PngLoadMemory(&im, t.file.data(), static_cast<uint32_t>(t.file.size()))) return false;
    t.width = im.width;
    t.height = im.height;
    t.colorType = im.colorType;
    t.bitDepth = im.bitDepth;
    t.rawSize = static_cast<size_t>(PngRawSize(&im));
    const uint8_t* end = t.file.data() + t.file.size();
    for (const uint8_t* p = t.file.data() + 8; end - p >= 12 && Be32(p) <= static_cast<size_t>(end - p) - 12;
         p += 12 + Be32(p))
        if (std::memcmp(p + 4, "tRNS", 4) == 0) t.trns = true;
    for (const uint8_t* p = im.firstData; p + 12 <= end;) {
        const uint32_t n = Be32(p);
        if (std::memcmp(p + 4, "IDAT", 4) != 0) break;
        t.zlib.insert(t.zlib.end(), p + 8, p + 8 + n);
        p += 12 + n;
    }
    t.zlibWrapped.assign(4, 0);
    const uint32_t n = static_cast<uint32_t>(t.zlib.size());
    const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    t.zlibWrapped.insert(t.zlibWrapped.end(), len, len + 4);
    t.zlibWrapped.insert(t.zlibWrapped.end(), {'I', 'D', 'A', 'T'});
    t.zlibWrapped.insert(t.zlibWrapped.end(), t.zlib.begin(), t.zlib.end());
    t.zlibWrapped.insert(t.zlibWrapped.end(), 4, 0);
    PngFree(&im);
    return true;
}

// --- What a contender writes goes to a sink ----------------------------------------

enum class Order { kAsIs, kRgba, kBgra };

// Timed rounds only touch the output (so it must exist); the hashing pass
// folds every byte, 4-byte pixels read in RGBA order whatever the layout.
struct Sink {
    bool hashing = false;
    Order order = Order::kAsIs;
    uint64_t bytes = 0;
    uint64_t hash = 0;
    uint8_t touched = 0;

    void Take(const uint8_t* p, size_t n) {
        bytes += n;
        if (n == 0) return;
        touched = static_cast<uint8_t>(touched ^ p[0] ^ p[n - 1]);
        if (!hashing) return;
        uint64_t h = 1469598103934665603ull;
        if (order == Order::kBgra) {
            for (size_t i = 0; i + 4 <= n; i += 4)
                for (const size_t k : {i + 2, i + 1, i, i + 3}) h = (h ^ p[k]) * 1099511628211ull;
        } else {
            for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
        }
        hash = hash * 1000003u ^ h;
    }
};

Bytes g_out;    // every contender writes here, except stb_image (its own buffer)
Bytes g_index;  // our palette indices before the colour-table lookup

// --- Ours ----------------------------------------------------------------------------------

struct Record {
    PngImage im;
    Record() { PngInit(&im); }
    ~Record() { PngFree(&im); }
    bool Load(const Tile& t) {
        return PngLoadMemory(&im, t.file.data(), static_cast<uint32_t>(t.file.size())) && PngDecode(&im);
    }
};

// The colour table of the bitmap as BGRA words, with the alpha of the tRNS
// chunk (which the decoder does not read) and 255 for the rest.
void PaletteBgra(const PngImage& im, const Tile& t, uint32_t table[256]) {
    platform::BITMAPINFO256 info;
    PngFormat format = 0;
    PngBuildBitmapInfo(&im, &info, &format);
    uint8_t alpha[256];
    std::memset(alpha, 0xFF, sizeof alpha);
    const uint8_t* end = t.file.data() + t.file.size();
    for (const uint8_t* p = t.file.data() + 8; end - p >= 12 && Be32(p) <= static_cast<size_t>(end - p) - 12;
         p += 12 + Be32(p))
        if (std::memcmp(p + 4, "tRNS", 4) == 0) std::memcpy(alpha, p + 8, std::min<uint32_t>(Be32(p), 256));
    for (unsigned i = 0; i < 256; ++i) {
        const platform::RGBQUAD& q = info.bmiColors[i];
        table[i] = uint32_t{q.rgbBlue} | uint32_t{q.rgbGreen} << 8 | uint32_t{q.rgbRed} << 16 | uint32_t{alpha[i]} << 24;
    }
}

// Index rows (1, 4 or 8 bits per pixel, as the default format holds them)
// to BGRA rows through the table.
void LookUp(const uint8_t* index, size_t indexStride, unsigned bits, uint32_t width, uint32_t height,
            const uint32_t table[256], uint8_t* out) {
    for (uint32_t y = 0; y < height; ++y, index += indexStride) {
        uint32_t* o = reinterpret_cast<uint32_t*>(out + static_cast<size_t>(y) * width * 4);
        if (bits == 8) {
            for (uint32_t x = 0; x < width; ++x) o[x] = table[index[x]];
        } else if (bits == 4) {
            uint32_t x = 0;
            for (; x + 2 <= width; x += 2) {
                o[x] = table[index[x / 2] >> 4];
                o[x + 1] = table[index[x / 2] & 15];
            }
            if (x < width) o[x] = table[index[x / 2] >> 4];
        } else {
            for (uint32_t x = 0; x < width; ++x) o[x] = table[(index[x / 8] >> (7 - x % 8)) & 1];
        }
    }
}

// Same output: 4-byte BGRA for every tile.
bool OursSame(const Tile& t, Sink& sink) {
    Record r;
    if (!r.Load(t)) return false;
    const PngImage& im = r.im;
    const PngFormat format = PngDefaultFormat(im.colorType, im.bitDepth);
    const size_t bytes = size_t{4} * im.width * im.height;
    if (im.colorType == 6 && im.bitDepth == 8) {
        if (!PngReconstructRows(&r.im, g_out.data(), format)) return false;  // BGRA already
    } else if (im.colorType == 3) {
        const PngFormatInfo* info = PngFindFormat(format);
        if (!PngReconstructRows(&r.im, g_index.data(), format)) return false;
        uint32_t table[256];
        PaletteBgra(im, t, table);
        LookUp(g_index.data(), static_cast<size_t>(PngOutStride(im.width, info->outBits)), info->outBits, im.width,
               im.height, table, g_out.data());
    } else {
        std::fprintf(stderr, "%s: no 4-byte path for colour type %u, bit depth %u\n", t.name.c_str(), im.colorType,
                     im.bitDepth);
        return false;
    }
    sink.Take(g_out.data(), bytes);
    return true;
}

// Least work: the default bitmap format into a buffer.
bool OursNative(const Tile& t, Sink& sink) {
    Record r;
    if (!r.Load(t)) return false;
    const PngFormat format = PngDefaultFormat(r.im.colorType, r.im.bitDepth);
    const PngFormatInfo* info = PngFindFormat(format);
    if (!PngReconstructRows(&r.im, g_out.data(), format)) return false;
    const size_t stride = static_cast<size_t>(PngOutStride(r.im.width, info->outBits));
    const size_t pixelBytes = (static_cast<size_t>(r.im.width) * info->outBits + 7) / 8;
    for (uint32_t y = 0; y < r.im.height; ++y) sink.Take(g_out.data() + y * stride, pixelBytes);
    return true;
}

// Least work, the product's path: the default format as a DIB section.
bool OursDib(const Tile& t, Sink& sink) {
    Record r;
    if (!r.Load(t)) return false;
    HBITMAP b = PngCreateBitmap(&r.im, nullptr, PNG_FORMAT_DEFAULT, 0);
    if (b == nullptr) return false;
    const PngFormatInfo* info = PngFindFormat(PngDefaultFormat(r.im.colorType, r.im.bitDepth));
    // The rows went straight into the section's memory.
    const scripted::Bitmap* section = scripted::InspectBitmap(b);
    const uint8_t* bits = section ? section->bits.data() : nullptr;
    const size_t stride = static_cast<size_t>(PngOutStride(r.im.width, info->outBits));
    const size_t pixelBytes = (static_cast<size_t>(r.im.width) * info->outBits + 7) / 8;
    for (uint32_t y = 0; y < r.im.height && bits; ++y) sink.Take(bits + y * stride, pixelBytes);
    PlatformDeleteBitmap(b);
    return bits != nullptr;
}

// --- libpng ------------------------------------------------------------------------------

struct MemReader {
    const Bytes* data;
    size_t pos;
};
void ReadFn(png_structp png, png_bytep out, png_size_t n) {
    MemReader* r = static_cast<MemReader*>(png_get_io_ptr(png));
    if (n > r->data->size() - r->pos) png_error(png, "short");
    std::memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}

enum LibpngMode { kLibpngRgba, kLibpngBgra, kLibpngAsStored };

bool Libpng(const Tile& t, Sink& sink, LibpngMode mode) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    MemReader r{&t.file, 0};
    static std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &r, ReadFn);
    png_read_info(png, info);
    if (mode != kLibpngAsStored) {
        // Palettes, tRNS and low-bit grey expanded; 8 bits; grey to RGB; an
        // opaque alpha where the file has none.
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
        if (mode == kLibpngBgra) png_set_bgr(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t stride = png_get_rowbytes(png, info);
    rows.resize(t.height);
    for (uint32_t y = 0; y < t.height; ++y) rows[y] = g_out.data() + y * stride;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    sink.Take(g_out.data(), stride * t.height);
    return true;
}

bool LibpngRgba(const Tile& t, Sink& s) { return Libpng(t, s, kLibpngRgba); }
bool LibpngBgra(const Tile& t, Sink& s) { return Libpng(t, s, kLibpngBgra); }
bool LibpngAsStored(const Tile& t, Sink& s) { return Libpng(t, s, kLibpngAsStored); }

// --- libspng, stb_image ----------------------------------------------------------------

bool Spng(const Tile& t, Sink& sink, int format, int flags) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, t.file.data(), t.file.size());
    size_t size = 0;
    const bool ok = spng_decoded_image_size(ctx, format, &size) == 0 && size <= g_out.size() &&
                    spng_decode_image(ctx, g_out.data(), size, format, flags) == 0;
    spng_ctx_free(ctx);
    if (ok) sink.Take(g_out.data(), size);
    return ok;
}

bool SpngRgba(const Tile& t, Sink& s) { return Spng(t, s, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); }
bool SpngAsStored(const Tile& t, Sink& s) { return Spng(t, s, SPNG_FMT_PNG, 0); }

bool Stb(const Tile& t, Sink& sink, int channels) {
    int w, h, n;
    stbi_uc* p = stbi_load_from_memory(t.file.data(), static_cast<int>(t.file.size()), &w, &h, &n, channels);
    if (!p) return false;
    sink.Take(p, static_cast<size_t>(w) * h * (channels ? channels : n));
    stbi_image_free(p);
    return true;
}

bool StbRgba(const Tile& t, Sink& s) { return Stb(t, s, 4); }
bool StbAsStored(const Tile& t, Sink& s) { return Stb(t, s, 0); }

// --- Inflaters -----------------------------------------------------------------------------

bool InflateOursChain(const Tile& t, Sink& sink) {
    PngImage im;
    PngInit(&im);
    if (!PngLoadMemory(&im, t.file.data(), static_cast<uint32_t>(t.file.size()))) return false;
    PngIdatReader r;
    PngIdatStart(&r, &im);
    size_t produced = 0;
    const bool ok = PngInflateInto(&r, g_out.data(), t.rawSize, &produced);
    PngFree(&im);
    if (ok) sink.Take(g_out.data(), t.rawSize);
    return ok;
}

bool InflateOursJoined(const Tile& t, Sink& sink) {
    PngImage im{};
    im.fileData = const_cast<uint8_t*>(t.zlibWrapped.data());
    im.fileSize = static_cast<uint32_t>(t.zlibWrapped.size());
    im.firstData = im.fileData + 4;
    PngIdatReader r;
    PngIdatStart(&r, &im);
    size_t produced = 0;
    const bool ok = PngInflateInto(&r, g_out.data(), t.rawSize, &produced);
    if (ok) sink.Take(g_out.data(), t.rawSize);
    return ok;
}

bool InflateZlib(const Tile& t, Sink& sink) {
    uLongf n = static_cast<uLongf>(t.rawSize);
    const bool ok = uncompress(g_out.data(), &n, t.zlib.data(), static_cast<uLong>(t.zlib.size())) == Z_OK;
    if (ok) sink.Take(g_out.data(), n);
    return ok;
}

libdeflate_decompressor* g_deflate;
bool InflateLibdeflate(const Tile& t, Sink& sink) {
    size_t got = 0;
    const bool ok = libdeflate_zlib_decompress(g_deflate, t.zlib.data(), t.zlib.size(), g_out.data(), t.rawSize,
                                               &got) == LIBDEFLATE_SUCCESS;
    if (ok) sink.Take(g_out.data(), got);
    return ok;
}

// --- Tables ----------------------------------------------------------------------------------

struct Contender {
    Contender(const char* n, const char* l, bool (*r)(const Tile&, Sink&), Order o)
        : name(n), layout(l), run(r), order(o) {}
    const char* name;
    const char* layout;
    bool (*run)(const Tile&, Sink&);
    Order order;
    double best = 1e30;
    uint64_t bytes = 0, hash = 0;
    int failures = 0;
    std::string firstFailure;
};

struct Table {
    const char* title;
    std::vector<Contender> rows;
    size_t reference;                                // the row the ratios divide by
    std::vector<std::pair<size_t, size_t>> agree;  // rows whose checksums must be equal
};

// The hashing pass: bytes, checksum and failures of every contender.
void Check(Table& table, const std::vector<Tile>& tiles) {
    for (Contender& c : table.rows) {
        Sink sink;
        sink.hashing = true;
        sink.order = c.order;
        for (const Tile& t : tiles)
            if (!c.run(t, sink) && c.failures++ == 0) c.firstFailure = t.name;
        c.bytes = sink.bytes;
        c.hash = sink.hash;
    }
}

uint8_t g_touched;

// Rounds interleaved across the contenders, so that a slow spell of a
// shared machine hurts them alike; the best round counts.
void Time(Table& table, const std::vector<Tile>& tiles, int rounds, const char* only) {
    for (int round = 0; round < rounds; ++round)
        for (Contender& c : table.rows) {
            if (only && !std::strstr(c.name, only)) continue;
            Sink sink;
            const auto t0 = std::chrono::steady_clock::now();
            for (const Tile& t : tiles) c.run(t, sink);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            c.best = std::min(c.best, s);
            g_touched ^= sink.touched;
        }
}

// Prints the table; false when a contender failed or checksums disagree.
bool Print(const Table& table) {
    std::printf("\n%s\n", table.title);
    std::printf("  %-46s %-14s %9s %9s %9s %8s  %s\n", "", "writes", "MB", "MB/s", "ms", "ratio", "checksum");
    const double ref = table.rows[table.reference].best;
    bool ok = true;
    for (const Contender& c : table.rows) {
        const bool timed = c.best < 1e30;
        std::printf("  %-46s %-14s %9.1f", c.name, c.layout, c.bytes / 1e6);
        if (timed && ref < 1e30)
            std::printf(" %9.1f %9.2f %7.2fx", c.bytes / c.best / 1e6, c.best * 1e3, ref / c.best);
        else if (timed)
            std::printf(" %9.1f %9.2f %8s", c.bytes / c.best / 1e6, c.best * 1e3, "");
        else
            std::printf(" %9s %9s %8s", "-", "-", "");
        std::printf("  %016llx\n", static_cast<unsigned long long>(c.hash));
        if (c.failures) {
            std::printf("    FAILED on %d tiles, the first %s\n", c.failures, c.firstFailure.c_str());
            ok = false;
        }
    }
    for (const auto& [a, b] : table.agree)
        if (table.rows[a].hash != table.rows[b].hash) {
            std::printf("    FAILED: %s and %s wrote different bytes\n", table.rows[a].name, table.rows[b].name);
            ok = false;
        }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : std::string(VEXLOR_CORPUS_DIR) + "/tiles";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    std::vector<Tile> tiles;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (e.path().extension() != ".png") continue;
        std::ifstream f(e.path(), std::ios::binary);
        Tile t;
        t.name = e.path().string();
        t.file.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (!Prepare(t)) {
            std::fprintf(stderr, "%s: our decoder cannot load it\n", t.name.c_str());
            return 1;
        }
        tiles.push_back(std::move(t));
    }
    if (tiles.empty()) {
        std::fprintf(stderr, "no tiles under %s\n", folder.c_str());
        return 2;
    }
    std::sort(tiles.begin(), tiles.end(), [](const Tile& a, const Tile& b) { return a.name < b.name; });
    double fileBytes = 0;
    size_t biggest = 0, palette = 0, rgba = 0, trns = 0;
    for (const Tile& t : tiles) {
        fileBytes += static_cast<double>(t.file.size());
        biggest = std::max({biggest, t.rawSize, size_t{8} * t.width * t.height + 64});
        palette += t.colorType == 3;
        rgba += t.colorType == 6;
        trns += t.trns;
    }
    g_out.assign(biggest * 2, 0);
    g_index.assign(biggest, 0);
    g_deflate = libdeflate_alloc_decompressor();

    std::printf("%zu tiles (%zu palette, %zu RGBA, %zu others; %zu with tRNS), %.1f MB of files; "
                "best of %d rounds, interleaved\n",
                tiles.size(), palette, rgba, tiles.size() - palette - rgba, trns, fileBytes / 1e6, rounds);
    std::vector<Table> tables = {
        {"Same output: 4-byte pixels, palettes and tRNS expanded (ratio: libpng RGBA's time / this time)",
         {{"vexlor (default format + colour table)", "BGRA", OursSame, Order::kBgra},
          {"libpng (expand, tRNS to alpha)", "RGBA", LibpngRgba, Order::kRgba},
          {"libpng (expand, tRNS to alpha, BGR order)", "BGRA", LibpngBgra, Order::kBgra},
          {"libspng (SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)", "RGBA", SpngRgba, Order::kRgba},
          {"stb_image (4 channels)", "RGBA", StbRgba, Order::kRgba}},
         1,
         {{0, 1}, {0, 2}, {0, 3}, {0, 4}}},
        {"Least work: each its native layout (ratio: libpng's time / this time)",
         {{"vexlor (default bitmap format, into a buffer)", "indices/BGRA", OursNative, Order::kAsIs},
          {"vexlor (default bitmap format, DIB section)", "indices/BGRA", OursDib, Order::kAsIs},
          {"libpng (no transforms)", "as stored", LibpngAsStored, Order::kAsIs},
          {"libspng (SPNG_FMT_PNG)", "as stored", SpngAsStored, Order::kAsIs},
          {"stb_image (channels of the file)", "RGB/RGBA", StbAsStored, Order::kAsIs}},
         2,
         // The least-work layouts differ between us and the libraries (BGRA,
         // 2-bit indices as 4 bits); ours and the DIB section, and libpng
         // and libspng, write the same bytes.
         {{0, 1}, {2, 3}}},
        {"Inflate only, the same zlib streams (ratio: libdeflate's time / this time)",
         {{"vexlor inflate (IDAT chain)", "filtered rows", InflateOursChain, Order::kAsIs},
          {"vexlor inflate (joined stream)", "filtered rows", InflateOursJoined, Order::kAsIs},
          {"zlib inflate", "filtered rows", InflateZlib, Order::kAsIs},
          {"libdeflate inflate", "filtered rows", InflateLibdeflate, Order::kAsIs}},
         3,
         {{0, 1}, {0, 2}, {0, 3}}},
    };
    // PNG_BENCH_ONLY=<text>: time only the rows whose name contains it (for profiling).
    const char* only = std::getenv("PNG_BENCH_ONLY");
    bool ok = true;
    for (Table& table : tables) {
        Check(table, tiles);
        Time(table, tiles, rounds, only);
    }
    for (const Table& table : tables) ok = Print(table) && ok;
    const Table& same = tables[0];
    const Table& inflate = tables[2];
    if (same.rows[0].best < 1e30 && same.rows[1].best < 1e30 && inflate.rows[0].best < 1e30 &&
        inflate.rows[3].best < 1e30)
        std::printf("\nHeadline: same output, vexlor %.2fx libpng (RGBA), %.2fx libpng (BGRA); "
                    "inflate, vexlor (IDAT chain) %.2fx libdeflate\n",
                    same.rows[1].best / same.rows[0].best, same.rows[2].best / same.rows[0].best,
                    inflate.rows[3].best / inflate.rows[0].best);
    std::printf("(touched %02x)\n", g_touched);
    libdeflate_free_decompressor(g_deflate);
    if (!ok) std::printf("benchmark FAILED\n");
    return ok ? 0 : 1;
}
