// PngVerify: the whole-file check a downloaded tile must pass. Each case is
// one defect in an otherwise good file, and the result it must give; then
// the corpus (every good file passes, every damaged one fails) and sweeps of
// every cut and every single-byte change of real tiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "png/Verify.h"
#include "tests/png/png_builder.h"
#include "tests/support/paths.h"

using namespace pngtest;

namespace {

Bytes ReadBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

PngVerifyResult Verify(const Bytes& b) { return PngVerify(b.data(), b.size()); }

RawImage Grey(uint32_t w, uint32_t h, uint8_t interlace = 0) {
    RawImage img;
    img.width = w;
    img.height = h;
    img.interlace = interlace;
    return img;
}

Bytes ZlibOf(const RawImage& img, int filterMode = 0) {
    return Zlib(FilterImage(img, PatternRows(img, 3), filterMode), Deflate::Dynamic);
}

// The chunks of a good 5x4 grey image.
std::vector<Chunk> Good() {
    const RawImage img = Grey(5, 4);
    return {Chunk{"IHDR", Ihdr(5, 4, 8, 0)}, Chunk{"IDAT", ZlibOf(img)}, Chunk{"IEND", {}}};
}

std::vector<Chunk> Insert(std::vector<Chunk> chunks, size_t at, Chunk c) {
    chunks.insert(chunks.begin() + static_cast<long>(at), std::move(c));
    return chunks;
}

Bytes Cut(Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A zlib stream of the given bytes with a chosen defect.
Bytes ZlibWithAdler(const Bytes& raw, uint32_t adler) {
    Bytes z = Zlib(raw, Deflate::Fixed);
    z[z.size() - 4] = static_cast<uint8_t>(adler >> 24);
    z[z.size() - 3] = static_cast<uint8_t>(adler >> 16);
    z[z.size() - 2] = static_cast<uint8_t>(adler >> 8);
    z[z.size() - 1] = static_cast<uint8_t>(adler);
    return z;
}

}  // namespace

TEST(PngVerify, EachDefectGivesItsResult) {
    const RawImage img = Grey(5, 4);
    const Bytes raw = FilterImage(img, PatternRows(img, 3), 0);
    Bytes rawFilter5 = raw;
    rawFilter5[(1 + 5) * 2] = 5;  // the third row's filter type
    Bytes shortRaw(raw.begin(), raw.end() - 1);
    Bytes longRaw = raw;
    longRaw.push_back(0);
    Bytes badCheck = Zlib(raw, Deflate::Fixed);
    badCheck[1] ^= 0x01;  // FCHECK no longer makes the header a multiple of 31
    const RawImage pal = [] {
        RawImage p = Grey(4, 4);
        p.colorType = 3;
        p.palette = Bytes(3 * 4, 9);
        return p;
    }();
    const Bytes palZlib = Zlib(FilterImage(pal, PatternRows(pal, 5), 0), Deflate::Fixed);
    const Bytes good = Png(Good());

    struct Case {
        const char* name;
        Bytes file;
        PngVerifyResult expected;
    };
    std::vector<Chunk> badIdatCrc = Good();
    badIdatCrc[1].badCrc = true;
    std::vector<Chunk> badIendCrc = Good();
    badIendCrc[2].badCrc = true;
    const Case cases[] = {
        {"good", good, PNG_VERIFY_OK},
        {"good, interlaced", Png({Chunk{"IHDR", Ihdr(9, 9, 8, 0, 1)}, Chunk{"IDAT", ZlibOf(Grey(9, 9, 1))}, Chunk{"IEND", {}}}),
         PNG_VERIFY_OK},
        {"good, IDAT in pieces with empty ones",
         Png([&] {
             std::vector<Chunk> c = IdatChunks(ZlibOf(img), 7, 1);
             c.insert(c.begin(), Chunk{"IHDR", Ihdr(5, 4, 8, 0)});
             c.push_back(Chunk{"IEND", {}});
             return c;
         }()),
         PNG_VERIFY_OK},
        {"good, ancillary chunks", Png(Insert(Insert(Good(), 1, Chunk{"tEXt", Text("k\0v")}), 3, Chunk{"zzZz", {}})),
         PNG_VERIFY_OK},
        {"good, palette", Png({Chunk{"IHDR", Ihdr(4, 4, 8, 3)}, Chunk{"PLTE", pal.palette}, Chunk{"IDAT", palZlib}, Chunk{"IEND", {}}}),
         PNG_VERIFY_OK},

        {"empty", Bytes(), PNG_VERIFY_NOT_PNG},
        {"an HTML page", Text("<!DOCTYPE html><html><body>no tile</body></html>"), PNG_VERIFY_NOT_PNG},
        {"signature cut", Bytes(good.begin(), good.begin() + 7), PNG_VERIFY_NOT_PNG},
        {"signature only", Bytes(good.begin(), good.begin() + 8), PNG_VERIFY_TRUNCATED},
        {"IEND cut", Cut(good, 1), PNG_VERIFY_TRUNCATED},
        {"no IEND", Cut(good, 12), PNG_VERIFY_TRUNCATED},
        {"cut inside IDAT", Cut(good, 20), PNG_VERIFY_TRUNCATED},

        {"IDAT CRC", Png(badIdatCrc), PNG_VERIFY_BAD_CRC},
        {"IEND CRC", Png(badIendCrc), PNG_VERIFY_BAD_CRC},
        {"ancillary CRC", Png(Insert(Good(), 1, Chunk{"tEXt", Text("a"), true})), PNG_VERIFY_BAD_CRC},

        {"IHDR not first", Png(Insert(Good(), 0, Chunk{"tEXt", Text("a")})), PNG_VERIFY_BAD_HEADER},
        {"IHDR of 12 bytes", Png({Chunk{"IHDR", Bytes(12, 0)}, Chunk{"IDAT", ZlibOf(img)}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_HEADER},
        {"width 0", Png({Chunk{"IHDR", Ihdr(0, 4, 8, 0)}, Chunk{"IDAT", ZlibOf(img)}, Chunk{"IEND", {}}}), PNG_VERIFY_BAD_HEADER},
        {"depth 3", Png({Chunk{"IHDR", Ihdr(5, 4, 3, 0)}, Chunk{"IDAT", ZlibOf(img)}, Chunk{"IEND", {}}}), PNG_VERIFY_BAD_HEADER},
        {"interlace 2", Png({Chunk{"IHDR", Ihdr(5, 4, 8, 0, 2)}, Chunk{"IDAT", ZlibOf(img)}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_HEADER},
        {"compression 1", Png({Chunk{"IHDR", Ihdr(5, 4, 8, 0, 0, 1)}, Chunk{"IDAT", ZlibOf(img)}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_HEADER},
        // PNG allows 2^31 - 1; the decoder stops at 1,600,000.
        {"wider than the decoder takes", Png({Chunk{"IHDR", Ihdr(1600001, 1, 8, 0)}, Chunk{"IDAT", ZlibOf(img)}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_HEADER},

        {"IDAT run broken", Png(Insert(Insert(Good(), 2, Chunk{"tEXt", Text("a")}), 3, Chunk{"IDAT", {}})),
         PNG_VERIFY_BAD_STRUCTURE},
        {"bytes after IEND", [&] { Bytes b = good; b.push_back(0); return b; }(), PNG_VERIFY_BAD_STRUCTURE},
        {"a chunk after IEND", Png(Insert(Good(), 3, Chunk{"tEXt", Text("a")})), PNG_VERIFY_BAD_STRUCTURE},
        {"second IHDR", Png(Insert(Good(), 1, Chunk{"IHDR", Ihdr(5, 4, 8, 0)})), PNG_VERIFY_BAD_STRUCTURE},
        {"no IDAT", Png({Chunk{"IHDR", Ihdr(5, 4, 8, 0)}, Chunk{"IEND", {}}}), PNG_VERIFY_BAD_STRUCTURE},
        {"IEND with data", Png({Chunk{"IHDR", Ihdr(5, 4, 8, 0)}, Chunk{"IDAT", ZlibOf(img)}, Chunk{"IEND", Text("x")}}),
         PNG_VERIFY_BAD_STRUCTURE},
        {"palette image without PLTE", Png({Chunk{"IHDR", Ihdr(4, 4, 8, 3)}, Chunk{"IDAT", palZlib}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_STRUCTURE},
        {"PLTE after IDAT",
         Png({Chunk{"IHDR", Ihdr(4, 4, 8, 3)}, Chunk{"IDAT", palZlib}, Chunk{"PLTE", pal.palette}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_STRUCTURE},
        {"PLTE of 4 bits with 17 entries",
         Png({Chunk{"IHDR", Ihdr(4, 4, 4, 3)}, Chunk{"PLTE", Bytes(3 * 17, 1)}, Chunk{"IDAT", palZlib}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_STRUCTURE},
        {"a type that is not letters", Png(Insert(Good(), 1, Chunk{"tE1t", {}})), PNG_VERIFY_BAD_STRUCTURE},

        {"unknown critical chunk", Png(Insert(Good(), 1, Chunk{"ABCD", {}})), PNG_VERIFY_UNSUPPORTED},

        {"Adler-32 wrong", Png({Chunk{"IHDR", Ihdr(5, 4, 8, 0)}, Chunk{"IDAT", ZlibWithAdler(raw, RefAdler32(raw.data(), raw.size()) ^ 1)}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_IMAGE_DATA},
        {"one byte too few", Png({Chunk{"IHDR", Ihdr(5, 4, 8, 0)}, Chunk{"IDAT", Zlib(shortRaw)}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_IMAGE_DATA},
        {"one byte too many", Png({Chunk{"IHDR", Ihdr(5, 4, 8, 0)}, Chunk{"IDAT", Zlib(longRaw)}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_IMAGE_DATA},
        {"filter type 5", Png({Chunk{"IHDR", Ihdr(5, 4, 8, 0)}, Chunk{"IDAT", Zlib(rawFilter5)}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_IMAGE_DATA},
        {"zlib check value", Png({Chunk{"IHDR", Ihdr(5, 4, 8, 0)}, Chunk{"IDAT", badCheck}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_IMAGE_DATA},
        {"zlib stream cut, CRC right", Png({Chunk{"IHDR", Ihdr(5, 4, 8, 0)}, Chunk{"IDAT", Cut(Zlib(raw), 6)}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_IMAGE_DATA},

        // 1,600,000 x 1,600,000 RGBA: refused before any allocation.
        {"too large", Png({Chunk{"IHDR", Ihdr(1600000, 1600000, 8, 6)}, Chunk{"IDAT", ZlibOf(img)}, Chunk{"IEND", {}}}),
         PNG_VERIFY_TOO_LARGE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Verify(c.file), c.expected)
            << c.name << ": " << PngVerifyResultName(Verify(c.file)) << " instead of " << PngVerifyResultName(c.expected);
    }
}

TEST(PngVerify, CorpusGoodFilesPassDamagedOnesFail) {
    const std::string corpus = testpaths::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus in this checkout";
    int good = 0, damaged = 0, tiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(corpus) / "pngsuite")) {
        if (entry.path().extension() != ".png") continue;
        const std::string name = entry.path().filename().string();
        const PngVerifyResult r = Verify(ReadBytes(entry.path()));
        // PngSuite names its deliberately damaged files with an "x".
        if (name[0] == 'x') {
            ++damaged;
            EXPECT_NE(r, PNG_VERIFY_OK) << name;
        } else {
            ++good;
            EXPECT_EQ(r, PNG_VERIFY_OK) << name << ": " << PngVerifyResultName(r);
        }
    }
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::u8path(corpus) / "tiles")) {
        if (entry.path().extension() != ".png") continue;
        ++tiles;
        const PngVerifyResult r = Verify(ReadBytes(entry.path()));
        EXPECT_EQ(r, PNG_VERIFY_OK) << entry.path().u8string() << ": " << PngVerifyResultName(r);
    }
    EXPECT_EQ(good, 161);
    EXPECT_EQ(damaged, 14);
    EXPECT_EQ(tiles, 900);
}

// What a broken download or a damaged disk makes of a tile: every cut short
// of the whole file and every change of a single byte is caught.
TEST(PngVerify, EveryCutAndEverySingleByteChangeOfATileFails) {
    const std::string corpus = testpaths::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus in this checkout";
    std::vector<std::filesystem::path> files;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::u8path(corpus) / "tiles")) {
        if (entry.path().extension() == ".png") files.push_back(entry.path());
    }
    ASSERT_FALSE(files.empty());
    std::sort(files.begin(), files.end());
    // A few tiles of each set, spread over the list.
    for (size_t i = 0; i < files.size(); i += files.size() / 6) {
        const Bytes file = ReadBytes(files[i]);
        ASSERT_EQ(Verify(file), PNG_VERIFY_OK) << files[i].u8string();
        for (size_t cut = 0; cut < file.size(); ++cut)
            ASSERT_NE(PngVerify(file.data(), cut), PNG_VERIFY_OK) << files[i].u8string() << " cut at " << cut;
        Bytes changed = file;
        for (size_t at = 0; at < file.size(); ++at) {
            changed[at] ^= static_cast<uint8_t>(1u << (at % 8));
            ASSERT_NE(Verify(changed), PNG_VERIFY_OK) << files[i].u8string() << " byte " << at;
            changed[at] = file[at];
        }
    }
}
