// PngVerify: the whole-file check a downloaded tile must pass. Each case is
// one defect in an otherwise good file, and the result it must give; then
// the corpus (every good file passes, every damaged one fails) and sweeps of
// every cut and every single-byte change of real tiles. On the corpus, on
// images of every kind and on damaged ones, the streamed check of the image
// data gives exactly the results of its whole-image twin, and natively the
// whole verdict is libpng's and zlib's; images at the side cap are checked
// in a small, fixed amount of memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "png/png_image.h"
#include "png/verify.h"
#include "tests/png/counting_heap.h"
#include "tests/png/png_builder.h"
#include "tests/png/verify_twin.h"
#include "tests/support/paths.h"
#if VEXLOR_VERIFY_REFERENCE
#include "tests/png/reference/verify_reference.h"
#endif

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

// PngVerify on one file, judged: where it takes the chunks, its image data
// verdict is the whole-image twin's; natively, it accepts exactly what
// libpng and zlib accept, and a cut or a wrong CRC it reports is one that
// they find. Returns PngVerify's result.
PngVerifyResult VerifyBoth(const Bytes& b, const std::string& what) {
    const PngVerifyResult streamed = PngVerify(b.data(), b.size());
    if (streamed == PNG_VERIFY_OK || streamed == PNG_VERIFY_BAD_IMAGE_DATA) {
        const PngVerifyResult whole = PngVerifyImageDataWhole(b.data(), b.size());
        EXPECT_EQ(streamed, whole) << what << ": " << PngVerifyResultName(streamed) << ", the whole-image check "
                                   << PngVerifyResultName(whole);
    }
#if VEXLOR_VERIFY_REFERENCE
    const ReferenceVerdict ref = VerifyReference(b.data(), b.size(), kPngVerifyMaxSide);
    EXPECT_EQ(streamed == PNG_VERIFY_OK, ref.ok)
        << what << ": " << PngVerifyResultName(streamed) << ", libpng and zlib: " << (ref.ok ? "ok" : ref.why);
    if (streamed == PNG_VERIFY_TRUNCATED) {
        EXPECT_TRUE(ref.truncated) << what << ": libpng and zlib: " << ref.why;
    }
    if (streamed == PNG_VERIFY_BAD_CRC) {
        EXPECT_TRUE(ref.badCrc) << what << ": zlib's crc32 finds every CRC right";
    }
#endif
    return streamed;
}

// The zlib stream of rawSize bytes of zeros but for one 5 at badAt (none
// when badAt >= rawSize): a fixed block of one literal, 258-byte matches at
// distance 1 and literals, so an image of 4096 x 4096 pixels of 16-bit RGBA
// costs about 1 MB.
Bytes ZeroDataZlib(uint64_t rawSize, uint64_t badAt = ~uint64_t{0}) {
    BitWriter w;
    ZlibHeader(w);
    w.Bits(1, 1);  // final
    w.Bits(1, 2);  // fixed codes
    auto literal = [&](uint8_t v) { w.Code(0x30u + v, 8); };  // literals 0 .. 143: 8 bits from 0x30
    auto zeros = [&](uint64_t n, bool afterZero) {
        if (n > 0 && !afterZero) {
            literal(0);
            --n;
        }
        for (; n >= 258; n -= 258) {
            w.Code(0xC5, 8);  // length symbol 285: 258 bytes
            w.Code(0, 5);     // distance symbol 0: distance 1
        }
        for (; n > 0; --n) literal(0);
    };
    if (badAt < rawSize) {
        zeros(badAt, false);
        literal(5);
        zeros(rawSize - badAt - 1, false);
    } else {
        zeros(rawSize, false);
    }
    w.Code(0, 7);  // end of block
    w.AlignToByte();
    // Adler-32: s1 is 1 up to the 5 and 6 from it on; s2 adds s1 after every byte.
    const uint64_t m = 65521;
    const uint64_t before = badAt < rawSize ? badAt : rawSize;
    const uint64_t s1 = badAt < rawSize ? 6 : 1;
    const uint64_t s2 = (before % m + (rawSize - before) % m * s1) % m;
    const uint32_t adler = static_cast<uint32_t>((s2 << 16) | s1);
    for (int shift = 24; shift >= 0; shift -= 8) w.Byte(static_cast<uint8_t>(adler >> shift));
    return w.Finish();
}

// A non-interlaced image of zero rows (filter type 0, zero pixels).
Bytes ZeroImagePng(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType, uint64_t badAt = ~uint64_t{0}) {
    const uint64_t bits = uint64_t{w} * depth * (colorType == 6 ? 4 : colorType == 2 ? 3 : colorType == 4 ? 2 : 1);
    const uint64_t raw = uint64_t{h} * (1 + (bits + 7) / 8);
    return Png({Chunk{"IHDR", Ihdr(w, h, depth, colorType)}, Chunk{"IDAT", ZeroDataZlib(raw, badAt)}, Chunk{"IEND", {}}});
}

// The images of every kind the tests below damage: small, wide enough to
// cross the inflater's work buffer many times, interlaced, of every depth.
struct Kind {
    uint8_t colorType, bitDepth;
};
const Kind kKinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                       {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

RawImage KindImage(const Kind& k, uint32_t w, uint32_t h, uint8_t interlace) {
    RawImage img = Grey(w, h, interlace);
    img.colorType = k.colorType;
    img.bitDepth = k.bitDepth;
    if (k.colorType == 3) {
        for (unsigned i = 0; i < (1u << k.bitDepth); ++i)
            img.palette.insert(img.palette.end(), {uint8_t(i * 3), uint8_t(255 - i), uint8_t(i / 2)});
    }
    return img;
}

Bytes PngOfZlib(const RawImage& img, const Bytes& zlib, size_t idatPiece = 0) {
    std::vector<Chunk> chunks{Chunk{"IHDR", Ihdr(img.width, img.height, img.bitDepth, img.colorType, img.interlace)}};
    if (!img.palette.empty()) chunks.push_back(Chunk{"PLTE", img.palette});
    for (Chunk& c : IdatChunks(zlib, idatPiece)) chunks.push_back(std::move(c));
    chunks.push_back(Chunk{"IEND", {}});
    return Png(chunks);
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
    const RawImage rgb = [] {
        RawImage p = Grey(2, 2);
        p.colorType = 2;
        return p;
    }();
    const Bytes rgbZlib = Zlib(FilterImage(rgb, PatternRows(rgb, 5), 0), Deflate::Fixed);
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
        {"PLTE after IDAT, RGB",
         Png({Chunk{"IHDR", Ihdr(2, 2, 8, 2)}, Chunk{"IDAT", rgbZlib}, Chunk{"PLTE", pal.palette}, Chunk{"IEND", {}}}),
         PNG_VERIFY_BAD_STRUCTURE},
        {"PLTE before IDAT, RGB",
         Png({Chunk{"IHDR", Ihdr(2, 2, 8, 2)}, Chunk{"PLTE", pal.palette}, Chunk{"IDAT", rgbZlib}, Chunk{"IEND", {}}}),
         PNG_VERIFY_OK},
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
        const PngVerifyResult r = VerifyBoth(c.file, c.name);
        EXPECT_EQ(r, c.expected) << c.name << ": " << PngVerifyResultName(r) << " instead of "
                                 << PngVerifyResultName(c.expected);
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

TEST(PngVerify, AgreesWithItsJudgesOnTheCorpus) {
    const std::string corpus = testpaths::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus in this checkout";
    int files = 0, ok = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::u8path(corpus))) {
        if (entry.path().extension() != ".png") continue;
        ++files;
        ok += VerifyBoth(ReadBytes(entry.path()), entry.path().u8string()) == PNG_VERIFY_OK;
    }
    EXPECT_EQ(files, 161 + 14 + 900);
    EXPECT_EQ(ok, 161 + 900);
}

TEST(PngVerify, AgreesWithItsJudgesOnImagesOfEveryKind) {
    // 300 x 130 is up to 312 KB of filtered data: the work buffer's history
    // moves many times, inside rows and inside stored blocks.
    const struct {
        uint32_t w, h;
    } sizes[] = {{1, 1}, {3, 7}, {9, 9}, {33, 17}, {300, 130}};
    int checked = 0;
    for (const Kind& k : kKinds)
        for (uint8_t interlace : {0, 1})
            for (const auto& size : sizes)
                for (Deflate mode : {Deflate::Stored, Deflate::Dynamic, Deflate::Mixed}) {
                    const RawImage img = KindImage(k, size.w, size.h, interlace);
                    const Bytes file = MakePng(img, PatternRows(img, size.w + k.bitDepth), 6, mode, 1000);
                    const std::string what = "type " + std::to_string(k.colorType) + " depth " +
                                             std::to_string(k.bitDepth) + " interlace " + std::to_string(interlace) +
                                             " " + std::to_string(size.w) + "x" + std::to_string(size.h);
                    EXPECT_EQ(VerifyBoth(file, what), PNG_VERIFY_OK) << what;
                    ++checked;
                }
    EXPECT_EQ(checked, 15 * 2 * 5 * 3);
}

// Damage behind a right CRC reaches the image data check: bytes of the zlib
// stream changed, the stream cut short, filter types above 4 in every pass,
// too little and too much filtered data, a wrong Adler-32; and cuts of the
// file at many lengths.
TEST(PngVerify, AgreesWithItsJudgesOnDamagedFiles) {
    const struct {
        Kind kind;
        uint32_t w, h;
        uint8_t interlace;
        Deflate mode;
    } bases[] = {
        {{0, 8}, 257, 200, 0, Deflate::Dynamic}, {{6, 16}, 90, 61, 1, Deflate::Mixed},
        {{3, 4}, 77, 40, 1, Deflate::Fixed},     {{2, 8}, 150, 120, 0, Deflate::Stored},
        {{0, 1}, 13, 5, 1, Deflate::Dynamic},
    };
    int cases = 0, passed = 0;
    for (const auto& b : bases) {
        const RawImage img = KindImage(b.kind, b.w, b.h, b.interlace);
        const Bytes raw = FilterImage(img, PatternRows(img, b.w), 6);
        const Bytes zlib = Zlib(raw, b.mode);
        const std::string name = "type " + std::to_string(b.kind.colorType) + " " + std::to_string(b.w) + "x" +
                                 std::to_string(b.h) + " interlace " + std::to_string(b.interlace);
        ASSERT_EQ(VerifyBoth(PngOfZlib(img, zlib, 4096), name), PNG_VERIFY_OK) << name;

        auto check = [&](const Bytes& file, const std::string& what, bool mustFail) {
            const PngVerifyResult r = VerifyBoth(file, name + ", " + what);
            if (mustFail) {
                EXPECT_EQ(r, PNG_VERIFY_BAD_IMAGE_DATA) << name << ", " << what;
            }
            ++cases;
            passed += r == PNG_VERIFY_OK;
        };
        // Every bit of some 400 bytes spread over the stream, the CRC made right.
        const size_t step = zlib.size() / 400 + 1;
        for (size_t at = 0; at < zlib.size(); at += step) {
            Bytes z = zlib;
            z[at] ^= static_cast<uint8_t>(1u << (at % 8));
            check(PngOfZlib(img, z, 4096), "bit flipped at " + std::to_string(at), false);
        }
        // The zlib stream cut at many lengths (the CRC right).
        for (size_t len = 0; len < zlib.size(); len += step)
            check(PngOfZlib(img, Bytes(zlib.begin(), zlib.begin() + static_cast<long>(len))),
                  "zlib cut to " + std::to_string(len), true);
        // Filter types 5, 128 and 255 in the first, middle and last rows of
        // the data (of the last pass when interlaced), one at a time.
        std::vector<size_t> rowStarts;
        {
            const unsigned bpp = BitsPerPixel(img);
            size_t off = 0;
            for (int p = img.interlace ? 0 : -1; p < (img.interlace ? 7 : 0); ++p) {
                static const unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
                static const unsigned dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
                uint32_t pw = img.width, rows = img.height;
                if (p >= 0) {
                    if (img.width <= x0[p] || img.height <= y0[p]) continue;
                    pw = (img.width - x0[p] + dx[p] - 1) / dx[p];
                    rows = (img.height - y0[p] + dy[p] - 1) / dy[p];
                }
                for (uint32_t r = 0; r < rows; ++r, off += 1 + (static_cast<size_t>(pw) * bpp + 7) / 8)
                    rowStarts.push_back(off);
            }
            ASSERT_EQ(off, raw.size()) << name;
        }
        for (size_t row : {size_t{0}, rowStarts.size() / 3, rowStarts.size() / 2, rowStarts.size() - 1})
            for (uint8_t filter : {5, 128, 255}) {
                Bytes bad = raw;
                bad[rowStarts[row]] = filter;
                check(PngOfZlib(img, Zlib(bad, b.mode)), "filter " + std::to_string(filter) + " in row " + std::to_string(row),
                      true);
            }
        // Too little and too much data, by a byte, a row's worth and more
        // than the match history.
        for (size_t n : {size_t{1}, size_t{100}, size_t{40000}}) {
            if (n < raw.size())
                check(PngOfZlib(img, Zlib(Bytes(raw.begin(), raw.end() - static_cast<long>(n)), b.mode)),
                      std::to_string(n) + " bytes short", true);
            Bytes longer = raw;
            longer.insert(longer.end(), n, 0);
            check(PngOfZlib(img, Zlib(longer, b.mode)), std::to_string(n) + " bytes too many", true);
        }
        // Each byte of the Adler-32 wrong.
        for (size_t i = 1; i <= 4; ++i) {
            Bytes z = zlib;
            z[z.size() - i] ^= 0x40;
            check(PngOfZlib(img, z), "Adler-32 byte " + std::to_string(i), true);
        }
        // The file cut at many lengths (most of them inside a chunk).
        const Bytes file = PngOfZlib(img, zlib, 4096);
        for (size_t cut = 0; cut < file.size(); cut += file.size() / 100 + 1)
            check(Bytes(file.begin(), file.begin() + static_cast<long>(cut)), "file cut at " + std::to_string(cut), false);
    }
    // A few changed bits in stored data or matching literals leave a valid
    // stream and image; nearly all damage is caught.
    EXPECT_GT(cases, 2000);
    EXPECT_LT(passed, cases / 20);
}

TEST(PngVerify, ATileAtTheSideCapPassesOneWiderOrTallerIsTooLarge) {
    EXPECT_EQ(Verify(ZeroImagePng(4096, 4096, 8, 6)), PNG_VERIFY_OK);
    // The last row's filter type, 64 MB into the data.
    const uint64_t lastRow = uint64_t{4095} * (1 + 4096 * 4);
    EXPECT_EQ(Verify(ZeroImagePng(4096, 4096, 8, 6, lastRow)), PNG_VERIFY_BAD_IMAGE_DATA);
    EXPECT_EQ(Verify(ZeroImagePng(4096, 4096, 8, 6, lastRow + 1)), PNG_VERIFY_OK);  // a pixel byte may be 5
    // Refused before the image data is looked at: a stream of the right
    // size, or the empty one.
    HeapRecorder heap;
    EXPECT_EQ(Verify(ZeroImagePng(4097, 16, 8, 6)), PNG_VERIFY_TOO_LARGE);
    EXPECT_EQ(Verify(ZeroImagePng(16, 4097, 8, 6)), PNG_VERIFY_TOO_LARGE);
    EXPECT_EQ(Verify(DeclaredOnlyPng(4097, 4097, 16, 6)), PNG_VERIFY_TOO_LARGE);
    EXPECT_EQ(Verify(DeclaredOnlyPng(4097, 1, 8, 3, 1)), PNG_VERIFY_TOO_LARGE);
    EXPECT_LT(heap.record().largest, size_t{4096}) << "a block allocated for an image that is refused";
}

// The check of a 4096 x 4096 image of 16-bit RGBA (128 MB of filtered data)
// takes the blocks the check of a 1 x 1 one takes: the inflater's work
// buffer and no more.
TEST(PngVerify, MemoryDoesNotGrowWithTheImage) {
    const Bytes big = ZeroImagePng(4096, 4096, 16, 6);
    const Bytes tiny = ZeroImagePng(1, 1, 16, 6);
    HeapRecord bigRecord, tinyRecord;
    {
        HeapRecorder heap;
        ASSERT_EQ(Verify(big), PNG_VERIFY_OK);
        bigRecord = heap.record();
    }
    {
        HeapRecorder heap;
        ASSERT_EQ(Verify(tiny), PNG_VERIFY_OK);
        tinyRecord = heap.record();
    }
    EXPECT_LE(bigRecord.largest, size_t{72 * 1024});
    EXPECT_EQ(bigRecord.largest, tinyRecord.largest);
    EXPECT_EQ(bigRecord.total, tinyRecord.total);
    EXPECT_EQ(bigRecord.blocks, tinyRecord.blocks);
    // The recorder sees the decoder's blocks: the whole-image check of a
    // 512 x 512 tile allocates its 2 MB of filtered data.
    const Bytes tile = ZeroImagePng(512, 512, 16, 6);
    HeapRecorder heap;
    ASSERT_EQ(PngVerifyImageDataWhole(tile.data(), tile.size()), PNG_VERIFY_OK);
    EXPECT_EQ(heap.record().largest, size_t{512} * (1 + 512 * 8));
}
