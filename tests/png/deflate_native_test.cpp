// The compressor judged by zlib (a reference for the tests only): every
// stream it writes, of synthetic inputs and of the shared corpus (PngSuite and
// the real tiles, as files and as their inflated image data), inflates back
// by zlib and by our inflater; and zlib's gzip members, with every optional
// header field, are read by Gunzip.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "png/deflate.h"
#include "png/png_internal.h"
#include "tests/png/oracle_inflate.h"
#include "tests/support/paths.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What zlib makes of a stream in wrapping wrap: the bytes, or "(refused)".
Bytes ZlibInflate(const Bytes& in, DeflateWrap wrap, size_t expect) {
    z_stream s{};
    const int bits = wrap == DeflateWrap::kRaw ? -15 : wrap == DeflateWrap::kGzip ? 15 + 16 : 15;
    if (inflateInit2(&s, bits) != Z_OK) return Bytes{'?'};
    Bytes out(expect + 1);
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&s, Z_FINISH);
    const bool whole = r == Z_STREAM_END && s.avail_in == 0;
    out.resize(s.total_out);
    inflateEnd(&s);
    if (!whole) return Bytes{'(', 'r', 'e', 'f', 'u', 's', 'e', 'd', ')'};
    return out;
}

bool OursInflate(const Bytes& zlib, const Bytes& want) {
    Bytes out(want.size() + 1 + kPngCopySlack);
    size_t produced = 0;
    return pngtest::FastInflateBlock(zlib.data(), zlib.size(), out.data(), out.size(), &produced) &&
           produced == want.size() && std::equal(want.begin(), want.end(), out.begin());
}

// "" when zlib and our inflater give data back from every wrapping at level.
std::string RoundTrip(const Bytes& data, int level) {
    for (DeflateWrap wrap : {DeflateWrap::kZlib, DeflateWrap::kGzip, DeflateWrap::kRaw}) {
        const Bytes out = DeflateCompress(data.data(), data.size(), level, wrap);
        if (ZlibInflate(out, wrap, data.size()) != data)
            return "zlib differs, wrapping " + std::to_string(static_cast<int>(wrap));
        if (wrap == DeflateWrap::kZlib && !OursInflate(out, data)) return "our inflater differs";
    }
    return "";
}

Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

Bytes ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The filtered image data of a PNG, by our decoder; empty when it fails.
Bytes ImageData(const Bytes& file) {
    PngImage im;
    PngInit(&im);
    Bytes out;
    if (PngLoadMemory(&im, file.data(), static_cast<uint32_t>(file.size())) && PngDecode(&im))
        out.assign(im.pixelData, im.pixelData + im.pixelDataSize);
    PngFree(&im);
    return out;
}

}  // namespace

TEST(DeflateByZlib, SyntheticInputsAtEveryLevel) {
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"empty", {}}, {"one byte", {9}}, {"zeros 70000", Bytes(70000, 0)}, {"random 65535", Random(65535, 1)},
        {"random 65536", Random(65536, 2)}, {"random 200000", Random(200000, 3)},
    };
    // Skewed symbols, which give the longest Huffman codes: Fibonacci-like
    // counts of 25 symbols (a code over 15 bits unless limited).
    Bytes skewed;
    uint32_t a = 1, b = 1;
    for (int s = 0; s < 25; ++s) {
        skewed.insert(skewed.end(), a, static_cast<uint8_t>(s * 7));
        const uint32_t c = a + b;
        a = b;
        b = c;
    }
    std::shuffle(skewed.begin(), skewed.end(), std::mt19937(4));
    inputs.push_back({"skewed counts", skewed});
    for (const auto& in : inputs)
        for (int level = 0; level <= 9; ++level) EXPECT_EQ(RoundTrip(in.second, level), "") << in.first << " " << level;
}

TEST(DeflateByZlib, PngSuiteAndTilesAsFilesAndImageData) {
    const std::string corpus = testpaths::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus in this checkout";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(corpus) / "pngsuite"))
        if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::filesystem::path> tiles;
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::u8path(corpus) / "tiles"))
        if (e.path().extension() == ".png") tiles.push_back(e.path());
    std::sort(tiles.begin(), tiles.end());
    ASSERT_GT(files.size(), 100u);
    ASSERT_GT(tiles.size(), 100u);
    // Every PngSuite file at the levels of each kind of matching (stored,
    // fastest, greedy, lazy, thorough); one tile in ten at the default level,
    // and one in fifty at every level (the rest would add minutes under the
    // sanitizers, not cases; the fuzzer and the benchmark take them all).
    int checked = 0;
    for (const auto& p : files) {
        const Bytes file = ReadFile(p);
        const Bytes data = ImageData(file);
        for (int level : {0, 1, 3, kDeflateDefault, 9}) {
            EXPECT_EQ(RoundTrip(file, level), "") << p.filename() << " " << level;
            if (!data.empty()) EXPECT_EQ(RoundTrip(data, level), "") << p.filename() << " data " << level;
        }
        ++checked;
    }
    for (size_t i = 0; i < tiles.size(); i += 10) {
        const Bytes data = ImageData(ReadFile(tiles[i]));
        ASSERT_FALSE(data.empty()) << tiles[i];
        for (int level = 0; level <= 9; ++level) {
            if (level != kDeflateDefault && i % 50 != 0) continue;
            EXPECT_EQ(RoundTrip(data, level), "") << tiles[i] << " " << level;
        }
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(files.size() + (tiles.size() + 9) / 10));
}

TEST(DeflateByZlib, GunzipReadsZlibsMembers) {
    const Bytes data = Random(5000, 5);
    Bytes words;
    for (int i = 0; i < 4000; ++i) words.push_back(static_cast<uint8_t>("vexlor tiles "[i % 13]));
    const Bytes text = words;
    for (const Bytes* in : {&data, &text}) {
        for (int withFields = 0; withFields < 2; ++withFields) {
            for (int level : {0, 1, 9}) {
                z_stream s{};
                ASSERT_EQ(deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
                gz_header h{};
                char name[] = "dir.bin", comment[] = "a comment";
                Bytef extra[] = {'V', 'X', 2, 0, 1, 2};
                if (withFields) {
                    h.name = reinterpret_cast<Bytef*>(name);
                    h.comment = reinterpret_cast<Bytef*>(comment);
                    h.extra = extra;
                    h.extra_len = sizeof extra;
                    h.hcrc = 1;
                    h.time = 1234567;
                    ASSERT_EQ(deflateSetHeader(&s, &h), Z_OK);
                }
                Bytes gz(deflateBound(&s, static_cast<uLong>(in->size())) + 64);
                s.next_in = const_cast<Bytef*>(in->data());
                s.avail_in = static_cast<uInt>(in->size());
                s.next_out = gz.data();
                s.avail_out = static_cast<uInt>(gz.size());
                ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
                gz.resize(s.total_out);
                deflateEnd(&s);
                Bytes back;
                EXPECT_EQ(Gunzip(gz.data(), gz.size(), in->size(), &back), GunzipResult::kOk) << level << withFields;
                EXPECT_EQ(back, *in);
            }
        }
    }
}
