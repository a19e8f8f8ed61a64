// Decoding throughput on the tile corpus, every file already in memory:
//
//   png_decode_bench [tile folder] [rounds]
//
// Full decodes into 4-byte pixels: ours (file bytes to the default DIB
// section; also into a plain buffer), libpng (8-bit RGBA), libspng (RGBA8),
// stb_image (4 channels). Inflate only, over the same zlib streams: ours
// (over the IDAT chain as the decoder reads it, and over the joined
// stream), zlib and libdeflate. Prints MB/s of 4-byte pixels (256 x 256 x 4
// bytes per tile) and the ratios: full decode to libpng, inflate to
// libdeflate. The best of the rounds counts.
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
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "png/PngInternal.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Tile {
    Bytes file;
    Bytes zlib;          // the IDAT data joined
    Bytes zlibWrapped;   // the same as one IDAT chunk, for our inflater
    size_t rawSize = 0;  // filtered image data
    uint32_t width = 0, height = 0;
};

uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

bool Prepare(Tile& t) {
    PngImage im;
    PngInit(&im);
    if (!PngLoadMemory(&im, t.file.data(), static_cast<uint32_t>(t.file.size()))) return false;
    t.width = im.width;
    t.height = im.height;
    t.rawSize = static_cast<size_t>(PngRawSize(&im));
    for (const uint8_t* p = im.firstData; p + 12 <= t.file.data() + t.file.size();) {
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

// --- contenders: each decodes tile t; returns false on failure ----------------

Bytes g_out;

bool OursBitmap(const Tile& t) {
    PngImage im;
    PngInit(&im);
    bool ok = PngLoadMemory(&im, t.file.data(), static_cast<uint32_t>(t.file.size())) && PngDecode(&im);
    if (ok) {
        HBITMAP b = PngCreateBitmap(&im, nullptr, PNG_FORMAT_DEFAULT, 0);
        ok = b != nullptr;
        if (b) PlatformDeleteBitmap(b);
    }
    PngFree(&im);
    return ok;
}

bool OursBuffer(const Tile& t) {
    PngImage im;
    PngInit(&im);
    bool ok = PngLoadMemory(&im, t.file.data(), static_cast<uint32_t>(t.file.size())) && PngDecode(&im);
    if (ok) {
        const PngFormat f = PngDefaultFormat(im.colorType, im.bitDepth);
        ok = PngReconstructRows(&im, g_out.data(), f);
    }
    PngFree(&im);
    return ok;
}

struct MemReader {
    const Bytes* data;
    size_t pos;
};
void ReadFn(png_structp png, png_bytep out, png_size_t n) {
    MemReader* r = static_cast<MemReader*>(png_get_io_ptr(png));
    if (r->pos + n > r->data->size()) png_error(png, "short");
    std::memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}

bool Libpng(const Tile& t) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    MemReader r{&t.file, 0};
    static thread_local std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &r, ReadFn);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t stride = png_get_rowbytes(png, info);
    rows.resize(t.height);
    for (uint32_t y = 0; y < t.height; ++y) rows[y] = g_out.data() + y * stride;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool Spng(const Tile& t) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, t.file.data(), t.file.size());
    size_t size = 0;
    bool ok = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0 && size <= g_out.size() &&
              spng_decode_image(ctx, g_out.data(), size, SPNG_FMT_RGBA8, 0) == 0;
    spng_ctx_free(ctx);
    return ok;
}

bool Stb(const Tile& t) {
    int w, h, n;
    stbi_uc* p = stbi_load_from_memory(t.file.data(), static_cast<int>(t.file.size()), &w, &h, &n, 4);
    if (!p) return false;
    stbi_image_free(p);
    return true;
}

bool InflateOursChain(const Tile& t) {
    PngImage im;
    PngInit(&im);
    if (!PngLoadMemory(&im, t.file.data(), static_cast<uint32_t>(t.file.size()))) return false;
    PngIdatReader r;
    PngIdatStart(&r, &im);
    size_t produced = 0;
    const bool ok = PngInflateInto(&r, g_out.data(), t.rawSize, &produced);
    PngFree(&im);
    return ok;
}

bool InflateOursJoined(const Tile& t) {
    PngImage im{};
    im.fileData = const_cast<uint8_t*>(t.zlibWrapped.data());
    im.fileSize = static_cast<uint32_t>(t.zlibWrapped.size());
    im.firstData = im.fileData + 4;
    PngIdatReader r;
    PngIdatStart(&r, &im);
    size_t produced = 0;
    return PngInflateInto(&r, g_out.data(), t.rawSize, &produced);
}

bool InflateZlib(const Tile& t) {
    uLongf n = static_cast<uLongf>(t.rawSize);
    return uncompress(g_out.data(), &n, t.zlib.data(), static_cast<uLong>(t.zlib.size())) == Z_OK;
}

libdeflate_decompressor* g_deflate;
bool InflateLibdeflate(const Tile& t) {
    size_t got = 0;
    return libdeflate_zlib_decompress(g_deflate, t.zlib.data(), t.zlib.size(), g_out.data(), t.rawSize, &got) ==
           LIBDEFLATE_SUCCESS;
}

double Best(const std::vector<Tile>& tiles, const std::function<bool(const Tile&)>& f, int rounds, int* failures) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        int fails = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (const Tile& t : tiles) fails += f(t) ? 0 : 1;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
        *failures = fails;
    }
    return best;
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
        t.file.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (Prepare(t)) tiles.push_back(std::move(t));
    }
    if (tiles.empty()) {
        std::fprintf(stderr, "no tiles under %s\n", folder.c_str());
        return 2;
    }
    std::sort(tiles.begin(), tiles.end(), [](const Tile& a, const Tile& b) { return a.file < b.file; });
    double pixelBytes = 0, fileBytes = 0;
    size_t biggest = 0;
    for (const Tile& t : tiles) {
        pixelBytes += 4.0 * t.width * t.height;
        fileBytes += static_cast<double>(t.file.size());
        biggest = std::max({biggest, t.rawSize, size_t{4} * t.width * t.height + 64});
    }
    g_out.assign(biggest * 2, 0);
    g_deflate = libdeflate_alloc_decompressor();

    std::printf("%zu tiles, %.1f MB of files, %.1f MB of 4-byte pixels, best of %d rounds\n", tiles.size(),
                fileBytes / 1e6, pixelBytes / 1e6, rounds);
    struct Row {
        const char* name;
        std::function<bool(const Tile&)> f;
        double seconds;
        int failures;
    };
    std::vector<Row> rows = {
        {"vexlor full decode (DIB section)", OursBitmap, 0, 0},
        {"vexlor full decode (into a buffer)", OursBuffer, 0, 0},
        {"libpng (8-bit RGBA)", Libpng, 0, 0},
        {"libspng (RGBA8)", Spng, 0, 0},
        {"stb_image (4 channels)", Stb, 0, 0},
        {"vexlor inflate (IDAT chain)", InflateOursChain, 0, 0},
        {"vexlor inflate (joined stream)", InflateOursJoined, 0, 0},
        {"zlib inflate", InflateZlib, 0, 0},
        {"libdeflate inflate", InflateLibdeflate, 0, 0},
    };
    // PNG_BENCH_ONLY=<text>: time only the rows whose name contains it (for profiling).
    const char* only = std::getenv("PNG_BENCH_ONLY");
    for (Row& r : rows)
        r.seconds = !only || std::strstr(r.name, only) ? Best(tiles, r.f, rounds, &r.failures) : 0;
    const double libpng = rows[2].seconds, libdeflate = rows[8].seconds;
    std::printf("%-38s %10s %10s %8s\n", "", "MB/s", "ms", "ratio");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (r.seconds == 0) continue;  // not timed this run
        const double base = i < 5 ? libpng : libdeflate;
        if (base == 0) {
            std::printf("%-38s %10.1f %10.2f\n", r.name, pixelBytes / r.seconds / 1e6, r.seconds * 1e3);
            continue;
        }
        std::printf("%-38s %10.1f %10.2f %7.2fx%s\n", r.name, pixelBytes / r.seconds / 1e6, r.seconds * 1e3,
                    base / r.seconds, r.failures ? "  (failures!)" : "");
    }
    std::printf("ratios: full decode to libpng, inflate to libdeflate\n");
    libdeflate_free_decompressor(g_deflate);
    return rows[0].failures || rows[5].failures ? 1 : 0;
}
