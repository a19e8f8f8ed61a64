// The CPU cost of the whole-image check of a tile, per format, beside a plain
// decode of the same bytes by the library made for the format:
//
//   format_check_bench [tile folder] [rounds]
//
// The tiles: the PNG files under the folder (../shared/corpus/tiles by
// default), or, when it holds none, 200 tiles made here (256 px RGBA,
// gradients with lines and noise, written by libpng); the first line says
// which. From every tile's pixels (decoded by libpng to RGBA) are made:
//
//   JPEG baseline      libjpeg-turbo, quality 85, 4:2:0 (cjpeg's default)
//   JPEG progressive   the same with TJFLAG_PROGRESSIVE
//   WebP lossy         libwebp, quality 80, the alpha kept where there is one
//   WebP lossless      libwebp, the RGBA pixels
//
// One table per format. The check row is what the engine does with a body:
// the format told by its signature, then CheckTileBody (PNG by our decoder,
// JPEG and WebP by the platform's libjpeg-turbo and libwebp). The other rows
// decode the same bodies plainly:
//
//   tjDecompress2 RGB        the headline reference for JPEG: the usual output
//   tjDecompress2 RGB fast   TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE
//   tjDecompressToYUV2       planar YCbCr, no colour conversion
//   jpeg_* like the check    the check's settings (YCbCr out, IFAST, no fancy
//                            upsampling) with the standard error manager:
//                            what the check costs beyond a decode
//   WebPDecodeRGBA           the reference for WebP
//   WebPDecodeYUV            planar YUV (what the check decodes a lossy tile to)
//   libpng RGBA              the reference for PNG (expand, tRNS to alpha)
//
// Times are CPU time of this thread, best of the rounds, the rounds of all
// rows of a table interleaved; given per 1,000 tiles, and as the row's time
// over the reference's ("x ref": above 1 is slower). Every decoded output is
// hashed once outside the timing (the checksums printed) and touched in every
// timed round; the check's output is its verdict and the tile's size. Every
// row of a table must account for the same number of pixels. A row that fails
// on a tile, or pixel counts that disagree, make the exit status 1; a missed
// goal (a JPEG check at most 1.5x tjDecompress2 RGB) makes it 3.
//
// One more table: the JPEG baseline tiles turned into PNG as vexlor-cli
// --to png does on a connection thread (the check, then ConvertTile, whose
// output is checked again), beside tjDecompress2 RGB; its headline is the
// CPU time per converted tile in ms (goal at most 3 ms; a miss exits 3).
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "download/tile_convert.h"
#include "download/tile_validity.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Body {
    std::string name;
    Bytes data;
    uint32_t width = 0, height = 0;
};

// --- Making the tiles -------------------------------------------------------------------

bool DecodeRgba(const Bytes& png, Bytes* rgba, uint32_t* width, uint32_t* height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
    image.format = PNG_FORMAT_RGBA;
    rgba->resize(PNG_IMAGE_SIZE(image));
    const bool ok = png_image_finish_read(&image, nullptr, rgba->data(), 0, nullptr) != 0;
    *width = image.width;
    *height = image.height;
    png_image_free(&image);
    return ok;
}

Bytes EncodePng(const Bytes& rgba, uint32_t width, uint32_t height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
    Bytes out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
    out.resize(size);
    return out;
}

// A tile-like picture: smooth land colours, a few straight "roads", some
// grain, and a see-through corner on every third tile.
Bytes MadePixels(unsigned seed, uint32_t side) {
    Bytes p(size_t{4} * side * side);
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x) {
            state = state * 1664525u + 1013904223u;
            uint8_t* q = &p[(size_t{y} * side + x) * 4];
            const bool road = (x + seed) % 61 < 3 || (y * 3 + x + seed) % 97 < 4;
            q[0] = road ? 250 : static_cast<uint8_t>(120 + (x + seed) % 90 + (state >> 29));
            q[1] = road ? 240 : static_cast<uint8_t>(150 + (y / 2) % 80 + (state >> 30));
            q[2] = road ? 200 : static_cast<uint8_t>(100 + ((x ^ y) >> 3) + (state >> 28));
            q[3] = (seed % 3 == 0 && x < side / 4 && y < side / 4) ? 0 : 255;
        }
    return p;
}

// One compressor for each kind: libjpeg-turbo 2.1's TurboJPEG keeps the
// optimised Huffman tables of a progressive image on its handle, and a
// baseline image made on it next comes out corrupt.
bool MakeJpeg(tjhandle tj, const Bytes& rgba, uint32_t w, uint32_t h, bool progressive, Bytes* out) {
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, rgba.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGBA, &jpeg, &size, TJSAMP_420,
                    85, progressive ? TJFLAG_PROGRESSIVE : 0) != 0)
        return false;
    out->assign(jpeg, jpeg + size);
    tjFree(jpeg);
    return true;
}

bool MakeWebp(const Bytes& rgba, uint32_t w, uint32_t h, bool lossless, Bytes* out) {
    uint8_t* webp = nullptr;
    const int stride = static_cast<int>(w) * 4;
    const size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), stride, &webp)
                                 : WebPEncodeRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), stride, 80, &webp);
    if (size == 0) return false;
    out->assign(webp, webp + size);
    WebPFree(webp);
    return true;
}

// --- Where a row's output goes ------------------------------------------------------------

// The hashing pass folds every byte of the output; timed rounds only touch
// its ends, so that it must have been written.
struct Sink {
    bool hashing = false;
    uint64_t pixels = 0;
    uint64_t hash = 0;
    uint8_t touched = 0;

    void Take(const uint8_t* p, size_t n, uint64_t pixelCount) {
        pixels += pixelCount;
        if (n == 0) return;
        touched = static_cast<uint8_t>(touched ^ p[0] ^ p[n - 1]);
        if (!hashing) return;
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
        hash = hash * 1000003u ^ h;
    }
};

Bytes g_out;  // the plain decoders' output

// --- The check ---------------------------------------------------------------------------

TileFormat g_expected;  // the format of the table being run
std::string g_verdict;  // why the check refused the last tile

// What the engine does with a body: its format from its signature, then the
// whole-image check. The verdict and the size are its output.
bool Check(const Body& b, Sink& sink) {
    const TileFormat format = TileFormatOf(b.data.data(), b.data.size());
    if (format != g_expected) return false;
    g_verdict = CheckTileBody(format, b.data.data(), b.data.size());
    if (!g_verdict.empty()) return false;
    const uint8_t out[3] = {static_cast<uint8_t>(format), static_cast<uint8_t>(b.data.size()),
                            static_cast<uint8_t>(b.data.size() >> 8)};
    sink.Take(out, sizeof out, uint64_t{b.width} * b.height);
    return true;
}

// What --to png does with a body once it has passed the check: its PNG's
// size is the output (summed in the hashing pass, for the headline).
double g_convertedBytes = 0;
bool CheckAndConvert(const Body& b, Sink& sink) {
    if (!Check(b, sink)) return false;
    TileConversion toPng;
    toPng.toPng = true;
    TileFormat format = g_expected;
    std::string body(b.data.begin(), b.data.end());
    g_verdict = ConvertTile(toPng, &format, &body);
    if (!g_verdict.empty() || format != TileFormat::kPng) return false;
    const uint8_t out[3] = {static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8),
                            static_cast<uint8_t>(body.size() >> 16)};
    // Its pixels were counted by the check.
    sink.Take(out, sizeof out, 0);
    if (sink.hashing) g_convertedBytes += static_cast<double>(body.size());
    return true;
}

// --- libjpeg-turbo -------------------------------------------------------------------------

tjhandle g_tj;

bool TjRgb(const Body& b, Sink& sink, int flags) {
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(g_tj, b.data.data(), b.data.size(), &w, &h, &subsamp, &colorspace) != 0) return false;
    const size_t n = size_t{3} * w * h;
    if (n > g_out.size()) return false;
    if (tjDecompress2(g_tj, b.data.data(), b.data.size(), g_out.data(), w, 0, h, TJPF_RGB, flags) != 0) return false;
    sink.Take(g_out.data(), n, uint64_t(w) * h);
    return true;
}

bool TjRgbExact(const Body& b, Sink& s) { return TjRgb(b, s, 0); }
bool TjRgbFast(const Body& b, Sink& s) { return TjRgb(b, s, TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE); }

bool TjYuv(const Body& b, Sink& sink) {
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(g_tj, b.data.data(), b.data.size(), &w, &h, &subsamp, &colorspace) != 0) return false;
    const size_t n = tjBufSizeYUV2(w, 1, h, subsamp);
    if (n > g_out.size()) return false;
    if (tjDecompressToYUV2(g_tj, b.data.data(), b.data.size(), g_out.data(), w, 1, h, 0) != 0) return false;
    sink.Take(g_out.data(), n, uint64_t(w) * h);
    return true;
}

// The check's settings through the jpeg_* API with only an error exit: no
// warning ends it, no trailing bytes are looked for.
struct PlainError {
    jpeg_error_mgr mgr;
    jmp_buf back;
};
void PlainExit(j_common_ptr info) { std::longjmp(reinterpret_cast<PlainError*>(info->err)->back, 1); }

bool JpegLikeCheck(const Body& b, Sink& sink) {
    jpeg_decompress_struct info;
    PlainError error;
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = PlainExit;
    if (setjmp(error.back)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, b.data.data(), static_cast<unsigned long>(b.data.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = info.jpeg_color_space;
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    info.do_block_smoothing = FALSE;
    jpeg_start_decompress(&info);
    const size_t stride = size_t{info.output_width} * info.output_components;
    if (stride * info.output_height > g_out.size()) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = g_out.data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    sink.Take(g_out.data(), stride * info.output_height, uint64_t{info.output_width} * info.output_height);
    jpeg_destroy_decompress(&info);
    return true;
}

// --- libwebp ---------------------------------------------------------------------------------

bool WebpRgba(const Body& b, Sink& sink) {
    int w = 0, h = 0;
    if (!WebPGetInfo(b.data.data(), b.data.size(), &w, &h)) return false;
    const size_t n = size_t{4} * w * h;
    if (n > g_out.size()) return false;
    if (!WebPDecodeRGBAInto(b.data.data(), b.data.size(), g_out.data(), n, w * 4)) return false;
    sink.Take(g_out.data(), n, uint64_t(w) * h);
    return true;
}

bool WebpYuv(const Body& b, Sink& sink) {
    int w = 0, h = 0, stride = 0, uvStride = 0;
    uint8_t *u = nullptr, *v = nullptr;
    uint8_t* y = WebPDecodeYUV(b.data.data(), b.data.size(), &w, &h, &u, &v, &stride, &uvStride);
    if (y == nullptr) return false;
    // One allocation holds the three planes, Y first.
    sink.Take(y, static_cast<size_t>(stride) * h, uint64_t(w) * h);
    sink.Take(u, static_cast<size_t>(uvStride) * ((h + 1) / 2), 0);
    sink.Take(v, static_cast<size_t>(uvStride) * ((h + 1) / 2), 0);
    WebPFree(y);
    return true;
}

// --- libpng ------------------------------------------------------------------------------------

bool LibpngRgba(const Body& b, Sink& sink) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, b.data.data(), b.data.size())) return false;
    image.format = PNG_FORMAT_RGBA;
    const size_t n = PNG_IMAGE_SIZE(image);
    const bool ok = n <= g_out.size() && png_image_finish_read(&image, nullptr, g_out.data(), 0, nullptr) != 0;
    const uint64_t pixels = uint64_t{image.width} * image.height;
    png_image_free(&image);
    if (ok) sink.Take(g_out.data(), n, pixels);
    return ok;
}

// --- Tables -------------------------------------------------------------------------------------

struct Row {
    Row(const char* n, bool (*r)(const Body&, Sink&)) : name(n), run(r) {}
    const char* name;
    bool (*run)(const Body&, Sink&);
    double best = 1e30;
    uint64_t pixels = 0, hash = 0;
    int failures = 0;
    std::string firstFailure;
};

struct Table {
    const char* title;
    TileFormat format;
    const std::vector<Body>* bodies;
    std::vector<Row> rows;  // the check first, the reference second
};

double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint8_t g_touched;

void Run(Table& table, int rounds) {
    g_expected = table.format;
    for (Row& r : table.rows) {
        Sink sink;
        sink.hashing = true;
        for (const Body& b : *table.bodies) {
            g_verdict.clear();
            if (!r.run(b, sink) && r.failures++ == 0)
                r.firstFailure = b.name + (g_verdict.empty() ? "" : " (" + g_verdict + ")");
        }
        r.pixels = sink.pixels;
        r.hash = sink.hash;
    }
    // Rounds interleaved across the rows, so that a slow spell of a shared
    // machine hurts them alike; the best round counts.
    for (int round = 0; round < rounds; ++round)
        for (Row& r : table.rows) {
            Sink sink;
            int failures = 0;
            const double t0 = CpuSeconds();
            for (const Body& b : *table.bodies) failures += r.run(b, sink) ? 0 : 1;
            r.best = std::min(r.best, CpuSeconds() - t0);
            r.failures += failures;
            g_touched ^= sink.touched;
        }
}

// Prints the table; false when a row failed or the rows' pixel counts differ.
bool Print(const Table& table) {
    const std::vector<Body>& bodies = *table.bodies;
    double bytes = 0;
    for (const Body& b : bodies) bytes += static_cast<double>(b.data.size());
    std::printf("\n%s: %zu tiles, %.0f bytes each on average\n", table.title, bodies.size(), bytes / bodies.size());
    std::printf("  %-44s %14s %9s %8s  %s\n", "", "ms/1000 tiles", "us/tile", "x ref", "checksum");
    const double ref = table.rows[1].best;
    const double per = 1000.0 / static_cast<double>(bodies.size());
    bool ok = true;
    for (const Row& r : table.rows) {
        std::printf("  %-44s %14.2f %9.1f %7.2fx  %016llx\n", r.name, r.best * per * 1e3, r.best / bodies.size() * 1e6,
                    r.best / ref, static_cast<unsigned long long>(r.hash));
        if (r.failures) {
            std::printf("    FAILED on %d tiles, the first %s\n", r.failures, r.firstFailure.c_str());
            ok = false;
        }
        if (r.pixels != table.rows[0].pixels) {
            std::printf("    FAILED: %llu pixels, the check %llu\n", static_cast<unsigned long long>(r.pixels),
                        static_cast<unsigned long long>(table.rows[0].pixels));
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : std::string(VEXLOR_CORPUS_DIR) + "/tiles";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

    std::vector<Body> png;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (e.path().extension() != ".png") continue;
        std::ifstream f(e.path(), std::ios::binary);
        Body b;
        b.name = e.path().string();
        b.data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        png.push_back(std::move(b));
    }
    std::sort(png.begin(), png.end(), [](const Body& a, const Body& b) { return a.name < b.name; });
    const bool made = png.empty();
    if (made) {
        for (unsigned i = 0; i < 200; ++i) {
            Body b;
            b.name = "made tile " + std::to_string(i);
            b.data = EncodePng(MadePixels(i, 256), 256, 256);
            if (b.data.empty()) {
                std::fprintf(stderr, "libpng could not write %s\n", b.name.c_str());
                return 1;
            }
            png.push_back(std::move(b));
        }
    }

    tjhandle baseline = tjInitCompress(), progressiveMaker = tjInitCompress();
    std::vector<Body> jpeg, progressive, lossy, lossless;
    size_t biggest = 0;
    Bytes rgba;
    for (Body& p : png) {
        if (!DecodeRgba(p.data, &rgba, &p.width, &p.height)) {
            std::fprintf(stderr, "%s: libpng cannot read it\n", p.name.c_str());
            return 1;
        }
        biggest = std::max(biggest, size_t{4} * p.width * p.height);
        Body j{p.name + " as JPEG", {}, p.width, p.height}, jp{p.name + " as progressive JPEG", {}, p.width, p.height},
            wl{p.name + " as lossy WebP", {}, p.width, p.height}, wn{p.name + " as lossless WebP", {}, p.width, p.height};
        if (!MakeJpeg(baseline, rgba, p.width, p.height, false, &j.data) ||
            !MakeJpeg(progressiveMaker, rgba, p.width, p.height, true, &jp.data) ||
            !MakeWebp(rgba, p.width, p.height, false, &wl.data) || !MakeWebp(rgba, p.width, p.height, true, &wn.data)) {
            std::fprintf(stderr, "%s: an encoder failed on it\n", p.name.c_str());
            return 1;
        }
        jpeg.push_back(std::move(j));
        progressive.push_back(std::move(jp));
        lossy.push_back(std::move(wl));
        lossless.push_back(std::move(wn));
    }
    tjDestroy(baseline);
    tjDestroy(progressiveMaker);
    g_tj = tjInitDecompress();
    g_out.assign(biggest + 4096, 0);

    if (made)
        std::printf("%zu made tiles (no PNG files under %s)", png.size(), folder.c_str());
    else
        std::printf("%zu corpus tiles from %s", png.size(), folder.c_str());
    std::printf("; CPU time of one thread, best of %d rounds, interleaved\n", rounds);

    const std::vector<Row> jpegRows = {{"vexlor check (signature, CheckTileBody)", Check},
                                       {"libjpeg-turbo tjDecompress2 (RGB)", TjRgbExact},
                                       {"libjpeg-turbo tjDecompress2 (RGB, fast)", TjRgbFast},
                                       {"libjpeg-turbo tjDecompressToYUV2 (YCbCr)", TjYuv},
                                       {"libjpeg jpeg_* like the check, no checks", JpegLikeCheck}};
    const std::vector<Row> webpRows = {{"vexlor check (signature, CheckTileBody)", Check},
                                       {"libwebp WebPDecodeRGBA", WebpRgba},
                                       {"libwebp WebPDecodeYUV", WebpYuv}};
    std::vector<Table> tables = {
        {"PNG (ref: libpng RGBA)", TileFormat::kPng, &png,
         {{"vexlor check (signature, CheckTileBody)", Check}, {"libpng simplified API (RGBA)", LibpngRgba}}},
        {"JPEG baseline, quality 85 (ref: tjDecompress2 RGB)", TileFormat::kJpeg, &jpeg, jpegRows},
        {"JPEG progressive, quality 85 (ref: tjDecompress2 RGB)", TileFormat::kJpeg, &progressive, jpegRows},
        {"WebP lossy, quality 80 (ref: WebPDecodeRGBA)", TileFormat::kWebp, &lossy, webpRows},
        {"WebP lossless (ref: WebPDecodeRGBA)", TileFormat::kWebp, &lossless, webpRows},
        {"JPEG baseline, quality 85, stored as PNG (--to png; ref: tjDecompress2 RGB)", TileFormat::kJpeg, &jpeg,
         {{"vexlor --to png (check, ConvertTile)", CheckAndConvert}, {"libjpeg-turbo tjDecompress2 (RGB)", TjRgbExact}}},
    };
    // FORMAT_BENCH_ONLY=<n>: run only table n (0..5), for profiling.
    const char* only = std::getenv("FORMAT_BENCH_ONLY");
    bool ok = true;
    for (size_t i = 0; i < tables.size(); ++i)
        if (!only || std::atoi(only) == static_cast<int>(i)) Run(tables[i], rounds);
    for (size_t i = 0; i < tables.size(); ++i)
        if (!only || std::atoi(only) == static_cast<int>(i)) ok = Print(tables[i]) && ok;

    bool goal = true;
    if (!only || std::atoi(only) == 1) {
        const double jpegRatio = tables[1].rows[0].best / tables[1].rows[1].best;
        goal = jpegRatio <= 1.5;
        std::printf("\nHeadline: the JPEG check costs %.2fx a tjDecompress2 RGB decode (goal at most 1.5x: %s)\n",
                    jpegRatio, goal ? "met" : "MISSED");
    }
    if (!only || std::atoi(only) == 5) {
        const double ms = tables[5].rows[0].best / static_cast<double>(jpeg.size()) * 1e3;
        const bool met = ms <= 3.0;
        goal = goal && met;
        std::printf("Headline: a JPEG tile converted to PNG costs %.3f ms of CPU, %.2fx a tjDecompress2 RGB decode "
                    "(goal at most 3 ms: %s); its PNG is %.0f bytes on average\n",
                    ms, tables[5].rows[0].best / tables[5].rows[1].best, met ? "met" : "MISSED",
                    g_convertedBytes / static_cast<double>(jpeg.size()));
    }
    std::printf("(touched %02x)\n", g_touched);
    tjDestroy(g_tj);
    if (!ok) {
        std::printf("benchmark FAILED\n");
        return 1;
    }
    return goal ? 0 : 3;
}
