// The compressor on the tile corpus's image data: every tile's IDAT stream
// inflated (the filtered rows a PNG encoder hands to deflate), each held in
// memory, then compressed as one zlib stream per tile by
//
//   ours at every level 1 .. 9, zlib at 1, 6 and 9, libdeflate at 1 and 6
//
//   deflate_bench [tile folder] [rounds]
//
// The rounds of all contenders are interleaved, the best round counting.
// Size is the total of every tile's stream; "size/zlib9" is that over zlib
// level 9's, "speed/ld6" and "speed/ld1" libdeflate level 6's and 1's time
// over the contender's. Every stream is inflated again outside the timing by
// zlib (and ours by our inflater too) and must give the tile's data back;
// any failure makes the exit status 1. Each contender keeps its state as its
// API allows: ours and zlib's one-call functions set up per call, as a
// caller of each would; libdeflate's compressor is made once per level.
#include <libdeflate.h>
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

#include "png/deflate.h"
#include "png/png_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The filtered image data of a PNG file, by our decoder; empty when it fails.
Bytes ImageData(const Bytes& file) {
    PngImage im;
    PngInit(&im);
    Bytes out;
    if (PngLoadMemory(&im, file.data(), static_cast<uint32_t>(file.size())) && PngDecode(&im))
        out.assign(im.pixelData, im.pixelData + im.pixelDataSize);
    PngFree(&im);
    return out;
}

struct Contender {
    std::string name;
    std::function<bool(const Bytes& in, Bytes* out)> compress;
    bool ours = false;
    double best = 1e30;  // seconds of the best round
    uint64_t bytes = 0;  // of every stream, one round
    bool failed = false;
};

bool ZlibBack(const Bytes& z, const Bytes& want) {
    Bytes back(want.size() + 1);
    uLongf n = static_cast<uLongf>(back.size());
    return uncompress(back.data(), &n, z.data(), static_cast<uLong>(z.size())) == Z_OK && n == want.size() &&
           std::equal(want.begin(), want.end(), back.begin());
}

bool OursBack(const Bytes& z, const Bytes& want) {
    Bytes file(4 + 12 + z.size(), 0);
    const uint32_t n = static_cast<uint32_t>(z.size());
    for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    std::memcpy(&file[8], "IDAT", 4);
    std::memcpy(&file[12], z.data(), z.size());
    PngImage image;
    std::memset(&image, 0, sizeof image);
    image.fileData = file.data();
    image.fileSize = static_cast<uint32_t>(file.size());
    image.firstData = file.data() + 4;
    PngIdatReader reader;
    PngIdatStart(&reader, &image);
    Bytes back(want.size() + kPngCopySlack + 1);
    size_t produced = 0;
    return PngInflateInto(&reader, back.data(), back.size(), &produced) && produced == want.size() &&
           std::equal(want.begin(), want.end(), back.begin());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : std::string(VEXLOR_CORPUS_DIR) + "/tiles";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file() && e.path().extension() == ".png") paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
    std::vector<Bytes> inputs;
    uint64_t rawTotal = 0;
    for (const std::string& p : paths) {
        std::ifstream f(p, std::ios::binary);
        const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        Bytes data = ImageData(file);
        if (data.empty()) {
            std::fprintf(stderr, "deflate_bench: %s does not decode\n", p.c_str());
            return 1;
        }
        rawTotal += data.size();
        inputs.push_back(std::move(data));
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "deflate_bench: no tiles in %s\n", folder.c_str());
        return 1;
    }

    std::vector<Contender> cs;
    for (int level = 1; level <= 9; ++level)
        cs.push_back({"ours " + std::to_string(level),
                      [level](const Bytes& in, Bytes* out) {
                          *out = DeflateCompress(in.data(), in.size(), level, DeflateWrap::kZlib);
                          return true;
                      },
                      true});
    for (int level : {1, 6, 9})
        cs.push_back({"zlib " + std::to_string(level), [level](const Bytes& in, Bytes* out) {
                          uLongf n = compressBound(static_cast<uLong>(in.size()));
                          out->resize(n);
                          if (compress2(out->data(), &n, in.data(), static_cast<uLong>(in.size()), level) != Z_OK)
                              return false;
                          out->resize(n);
                          return true;
                      }});
    std::vector<libdeflate_compressor*> lds;
    for (int level : {1, 6}) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        if (c == nullptr) return 1;
        lds.push_back(c);
        cs.push_back({"libdeflate " + std::to_string(level), [c](const Bytes& in, Bytes* out) {
                          out->resize(libdeflate_zlib_compress_bound(c, in.size()));
                          const size_t n = libdeflate_zlib_compress(c, in.data(), in.size(), out->data(), out->size());
                          out->resize(n);
                          return n != 0;
                      }});
    }

    // Checked once, outside the timing.
    Bytes out;
    for (Contender& c : cs) {
        for (const Bytes& in : inputs) {
            if (!c.compress(in, &out) || !ZlibBack(out, in) || (c.ours && !OursBack(out, in))) {
                c.failed = true;
                break;
            }
            c.bytes += out.size();
        }
    }
    for (int r = 0; r < rounds; ++r) {
        for (Contender& c : cs) {
            if (c.failed) continue;
            uint64_t bytes = 0;
            const auto start = std::chrono::steady_clock::now();
            for (const Bytes& in : inputs) {
                if (!c.compress(in, &out)) c.failed = true;
                bytes += out.size();
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (bytes != c.bytes) c.failed = true;  // the same bytes every round
            c.best = std::min(c.best, s);
        }
    }
    for (libdeflate_compressor* c : lds) libdeflate_free_compressor(c);

    auto find = [&](const char* name) -> const Contender& {
        return *std::find_if(cs.begin(), cs.end(), [&](const Contender& c) { return c.name == name; });
    };
    const Contender& z9 = find("zlib 9");
    const Contender& ld6 = find("libdeflate 6");
    const Contender& ld1 = find("libdeflate 1");
    std::printf("%zu tiles, %.1f MB of image data, best of %d rounds\n\n", inputs.size(), rawTotal / 1e6, rounds);
    std::printf("%-14s %12s %8s %10s %10s %10s\n", "", "bytes", "ratio", "size/zlib9", "MB/s", "speed/ld6");
    int status = 0;
    for (const Contender& c : cs) {
        if (c.failed) {
            std::printf("%-14s FAILED: a stream did not give its tile back\n", c.name.c_str());
            status = 1;
            continue;
        }
        std::printf("%-14s %12llu %8.4f %10.4f %10.1f %10.2f\n", c.name.c_str(),
                    static_cast<unsigned long long>(c.bytes), double(c.bytes) / rawTotal, double(c.bytes) / z9.bytes,
                    rawTotal / c.best / 1e6, ld6.best / c.best);
    }
    if (status == 0) {
        const Contender& def = find("ours 6");
        const Contender& fast = find("ours 1");
        const double defSize = double(def.bytes) / z9.bytes, defSpeed = ld6.best / def.best;
        const double fastSpeed = ld1.best / fast.best;
        std::printf("\ndefault level 6: size %.4f of zlib 9's (goal <= 1.02), speed %.2f of libdeflate 6's (goal >= 1): %s\n",
                    defSize, defSpeed, defSize <= 1.02 && defSpeed >= 1 ? "met" : "not met");
        std::printf("fastest level 1: speed %.2f of libdeflate 1's (goal >= 1), size %.4f of libdeflate 1's: %s\n",
                    fastSpeed, double(fast.bytes) / ld1.bytes, fastSpeed >= 1 ? "met" : "not met");
    }
    return status;
}
