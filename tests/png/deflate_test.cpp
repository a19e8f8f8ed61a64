// The compressor against our inflater (the fast one and the one-bit
// reference) on inputs chosen for the edges of the format: every level and
// wrapping gives the input back; each block kind is chosen where it is the
// cheapest; stored pieces split at 65535 bytes; and the bytes written are the
// same on every platform. Gunzip's refusals, one row per field.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <list>
#include <string>
#include <vector>

#include "png/deflate.h"
#include "png/png_internal.h"
#include "tests/png/oracle_inflate.h"
#include "tests/png/png_builder.h"

using namespace pngtest;

namespace {

Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Words from a small vocabulary: compressible, with skewed symbol counts
// (dynamic codes pay), matches of many lengths and distances.
Bytes Text(size_t n, uint32_t seed) {
    static const char* const words[] = {"tile ", "zoom ", "map ",   "north ", "the ",    "of ",  "seamark ",
                                        "route ", "PNG ", "deflate ", "a ",    "card\n", "1234 ", "hill "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(n);
    return b;
}

// Random bytes, then the same bytes again exactly 32768 back: the farthest
// distance there is.
Bytes FarRepeat() {
    Bytes b = Random(32768, 7);
    const Bytes again(b.begin(), b.begin() + 2000);
    b.insert(b.end(), again.begin(), again.end());
    return b;
}

// Rows of a filtered image: a filter byte then pixels that change slowly.
Bytes ImageRows(unsigned width, unsigned height, unsigned bpp) {
    Bytes b;
    for (unsigned y = 0; y < height; ++y) {
        b.push_back(static_cast<uint8_t>(y % 5));
        for (unsigned x = 0; x < width * bpp; ++x) b.push_back(static_cast<uint8_t>((x / bpp + y / 3) * (x % bpp + 1)));
    }
    return b;
}

struct Input {
    const char* name;
    Bytes data;
};

const std::vector<Input>& Inputs() {
    static const std::vector<Input> inputs = [] {
        std::vector<Input> v;
        v.push_back({"empty", {}});
        v.push_back({"one byte", {0x41}});
        v.push_back({"two bytes", {0x00, 0xFF}});
        v.push_back({"three equal", {7, 7, 7}});
        v.push_back({"short text", Text(40, 1)});
        v.push_back({"text 200k", Text(200000, 2)});
        v.push_back({"random 100k", Random(100000, 3)});
        v.push_back({"zeros 300k", Bytes(300000, 0)});
        Bytes ab;
        for (int i = 0; i < 70000; ++i) ab.push_back(i & 1 ? 'b' : 'a');
        v.push_back({"ab run", ab});
        for (size_t n : {size_t{32767}, size_t{32768}, size_t{32769}, size_t{65534}, size_t{65535}, size_t{65536},
                         size_t{65537}, size_t{3 * 65535 + 1}}) {
            // Kept where they are: the inputs point at their names.
            static std::list<std::string> names;
            names.push_back("random " + std::to_string(n));
            v.push_back({names.back().c_str(), Random(n, static_cast<uint32_t>(n))});
        }
        v.push_back({"zeros 65536", Bytes(65536, 0)});
        v.push_back({"far repeat", FarRepeat()});
        v.push_back({"image rows", ImageRows(256, 256, 4)});
        // Half random, half text: a block kind change inside the input.
        Bytes mixed = Random(50000, 9);
        const Bytes text = Text(150000, 10);
        mixed.insert(mixed.end(), text.begin(), text.end());
        v.push_back({"random then text", mixed});
        return v;
    }();
    return inputs;
}

// A zlib stream around raw deflate data, for the inflaters that read zlib.
Bytes ZlibAround(const Bytes& raw, const Bytes& data) {
    Bytes z = {0x78, 0x01};
    z.insert(z.end(), raw.begin(), raw.end());
    const uint32_t adler = RefAdler32(data.data(), data.size());
    for (int s = 24; s >= 0; s -= 8) z.push_back(static_cast<uint8_t>(adler >> s));
    return z;
}

// What the fast inflater and the reference make of a zlib stream that must
// inflate to want; "" when both give it back exactly.
std::string Check(const Bytes& zlib, const Bytes& want) {
    // One byte more room than needed: a stream that produced too much shows.
    Bytes fast(want.size() + 1 + kPngCopySlack, 0), slow(want.size() + 1, 0);
    size_t fastN = 0, slowN = 0;
    const int fastOk = FastInflateBlock(zlib.data(), zlib.size(), fast.data(), fast.size(), &fastN);
    const int slowOk = OracleInflateBlock(zlib.data(), zlib.size(), slow.data(), slow.size(), &slowN);
    if (!fastOk) return "the inflater refused it";
    if (!slowOk) return "the reference inflater refused it";
    if (fastN != want.size() || !std::equal(want.begin(), want.end(), fast.begin())) return "the inflater differs";
    if (slowN != want.size() || !std::equal(want.begin(), want.end(), slow.begin())) return "the reference differs";
    return "";
}

unsigned FirstBlockType(const Bytes& raw) { return (raw[0] >> 1) & 3; }

}  // namespace

TEST(Deflate, EveryLevelAndWrappingGivesTheInputBack) {
    for (const Input& in : Inputs()) {
        for (int level = 0; level <= 9; ++level) {
            SCOPED_TRACE(std::string(in.name) + " at level " + std::to_string(level));
            const Bytes zlib = DeflateCompress(in.data.data(), in.data.size(), level, DeflateWrap::kZlib);
            EXPECT_EQ(Check(zlib, in.data), "");
            // The header check, on its own: the inflaters verify it too.
            ASSERT_GE(zlib.size(), 2u);
            EXPECT_EQ((zlib[0] * 256 + zlib[1]) % 31, 0);

            const Bytes raw = DeflateCompress(in.data.data(), in.data.size(), level, DeflateWrap::kRaw);
            EXPECT_EQ(Check(ZlibAround(raw, in.data), in.data), "");
            EXPECT_EQ(Bytes(zlib.begin() + 2, zlib.end() - 4), raw);

            const Bytes gz = DeflateCompress(in.data.data(), in.data.size(), level, DeflateWrap::kGzip);
            EXPECT_EQ(Bytes(gz.begin() + 10, gz.end() - 8), raw);
            Bytes back;
            EXPECT_EQ(Gunzip(gz.data(), gz.size(), in.data.size(), &back), GunzipResult::kOk);
            EXPECT_EQ(back, in.data);
        }
    }
}

TEST(Deflate, NeverMuchLargerThanTheInputStored) {
    // Incompressible input falls back to stored blocks: at most the 5 bytes
    // of a stored piece for every 65535 bytes, and a few for the block ends.
    for (const Input& in : Inputs()) {
        for (int level = 0; level <= 9; ++level) {
            const size_t n = in.data.size();
            const Bytes raw = DeflateCompress(in.data.data(), n, level, DeflateWrap::kRaw);
            EXPECT_LE(raw.size(), n + 5 * (n / 65535 + 1) + n / 4096 + 8) << in.name << " at level " << level;
        }
    }
}

TEST(Deflate, EachBlockKindWhereItIsCheapest) {
    const struct {
        const char* name;
        Bytes data;
        int level;
        unsigned type;  // of the first block: 0 stored, 1 fixed, 2 dynamic
    } cases[] = {
        {"random at the default level", Random(5000, 11), 6, 0},
        {"text at level 0", Text(5000, 12), 0, 0},
        {"a short text", Text(30, 13), 6, 1},
        {"one byte", {0x41}, 1, 1},
        {"a long text", Text(20000, 14), 6, 2},
        {"a long text at the fastest level", Text(20000, 14), 1, 2},
        {"image rows", ImageRows(64, 64, 3), 9, 2},
    };
    for (const auto& c : cases) {
        const Bytes raw = DeflateCompress(c.data.data(), c.data.size(), c.level, DeflateWrap::kRaw);
        EXPECT_EQ(FirstBlockType(raw), c.type) << c.name;
        EXPECT_EQ(Check(ZlibAround(raw, c.data), c.data), "") << c.name;
    }
}

TEST(Deflate, StoredPiecesSplitAt65535Bytes) {
    const struct {
        size_t size;
        size_t pieces;
    } cases[] = {{0, 1}, {1, 1}, {65535, 1}, {65536, 2}, {131070, 2}, {131071, 3}};
    for (const auto& c : cases) {
        const Bytes data = Random(c.size, 21);
        const Bytes raw = DeflateCompress(data.data(), data.size(), kDeflateStoredOnly, DeflateWrap::kRaw);
        ASSERT_EQ(raw.size(), c.size + 5 * c.pieces) << c.size;
        // Walk the pieces: header byte, LEN, NLEN, the bytes; final on the last.
        size_t at = 0, pieces = 0, bytes = 0;
        while (at < raw.size()) {
            const bool last = at + 5 + std::min<size_t>(c.size - bytes, 65535) == raw.size();
            EXPECT_EQ(raw[at], last ? 1 : 0) << c.size << " piece " << pieces;
            const unsigned len = raw[at + 1] | (raw[at + 2] << 8);
            const unsigned nlen = raw[at + 3] | (raw[at + 4] << 8);
            EXPECT_EQ(len ^ 0xFFFFu, nlen);
            EXPECT_EQ(len, std::min<size_t>(c.size - bytes, 65535));
            EXPECT_TRUE(std::equal(raw.begin() + static_cast<long>(at + 5),
                                   raw.begin() + static_cast<long>(at + 5 + len),
                                   data.begin() + static_cast<long>(bytes)));
            at += 5 + len;
            bytes += len;
            ++pieces;
        }
        EXPECT_EQ(pieces, c.pieces) << c.size;
        EXPECT_EQ(Check(ZlibAround(raw, data), data), "") << c.size;
    }
}

TEST(Deflate, HigherLevelsCompressBetter) {
    const Bytes text = Text(200000, 31);
    const Bytes rows = ImageRows(256, 256, 4);
    for (const Bytes* in : {&text, &rows}) {
        const size_t fastest = DeflateCompress(in->data(), in->size(), 1).size();
        const size_t normal = DeflateCompress(in->data(), in->size(), 6).size();
        const size_t thorough = DeflateCompress(in->data(), in->size(), 9).size();
        EXPECT_LT(normal, fastest);
        // A deeper search may take a longer match from farther back that
        // costs a few bits more (on the rows 2 bytes of 3,277): never more
        // than a thousandth.
        EXPECT_LE(thorough, normal + normal / 1000);
        EXPECT_LT(fastest, in->size() / 2);
    }
}

TEST(Deflate, WrappingsHeadersAndTrailers) {
    const Bytes data = Text(1000, 41);
    const uint32_t crc = RefCrc32(data.data(), data.size());
    const struct {
        int level;
        uint8_t flg;  // zlib
        uint8_t xfl;  // gzip
    } cases[] = {{0, 0x01, 0}, {1, 0x01, 4}, {2, 0x5E, 0}, {5, 0x5E, 0}, {6, 0x9C, 0}, {7, 0xDA, 0}, {9, 0xDA, 2}};
    for (const auto& c : cases) {
        const Bytes z = DeflateCompress(data.data(), data.size(), c.level, DeflateWrap::kZlib);
        EXPECT_EQ(z[0], 0x78);
        EXPECT_EQ(z[1], c.flg) << c.level;
        const Bytes gz = DeflateCompress(data.data(), data.size(), c.level, DeflateWrap::kGzip);
        const Bytes head = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, c.xfl, 255};
        EXPECT_EQ(Bytes(gz.begin(), gz.begin() + 10), head) << c.level;
        const uint8_t* t = gz.data() + gz.size() - 8;
        EXPECT_EQ(t[0] | (t[1] << 8) | (t[2] << 16) | (uint32_t{t[3]} << 24), crc);
        EXPECT_EQ(t[4] | (t[5] << 8) | (t[6] << 16) | (uint32_t{t[7]} << 24), data.size());
    }
    // Levels outside 0 .. 9 are the nearest.
    EXPECT_EQ(DeflateCompress(data.data(), data.size(), -3), DeflateCompress(data.data(), data.size(), 0));
    EXPECT_EQ(DeflateCompress(data.data(), data.size(), 12), DeflateCompress(data.data(), data.size(), 9));
}

// The same input gives the same bytes on every platform: the CRC-32 of the
// output, as the native build wrote it, for inputs that use every block kind.
TEST(Deflate, SameBytesOnEveryPlatform) {
    const struct {
        const char* name;
        Bytes data;
        int level;
        size_t size;
        uint32_t crc;
    } cases[] = {
        {"text", Text(100000, 51), 1, 23957, 0x9BEB6260},
        {"text", Text(100000, 51), 6, 20243, 0x901D52AE},
        {"text", Text(100000, 51), 9, 15839, 0xD56C2DF4},
        {"image rows", ImageRows(256, 256, 4), 6, 3289, 0x38B2701B},
        {"random then text", Inputs().back().data, 4, 82277, 0xCCFCF28F},
    };
    for (const auto& c : cases) {
        const Bytes out = DeflateCompress(c.data.data(), c.data.size(), c.level, DeflateWrap::kGzip);
        EXPECT_EQ(out.size(), c.size) << c.name << " at level " << c.level;
        EXPECT_EQ(RefCrc32(out.data(), out.size()), c.crc) << c.name << " at level " << c.level;
    }
}

namespace {

// A gzip member of data with the optional header fields of flags.
Bytes GzipWith(const Bytes& data, uint8_t flags) {
    const Bytes gz = DeflateCompress(data.data(), data.size(), 6, DeflateWrap::kGzip);
    Bytes out(gz.begin(), gz.begin() + 10);
    out[3] = flags;
    if (flags & 0x04) {
        const Bytes extra = {4, 0, 'A', 'B', 1, 2};  // XLEN 4, one subfield
        out.insert(out.end(), extra.begin(), extra.end());
    }
    if (flags & 0x08) {
        const char name[] = "directory.bin";
        out.insert(out.end(), name, name + sizeof name);
    }
    if (flags & 0x10) {
        const char comment[] = "made here";
        out.insert(out.end(), comment, comment + sizeof comment);
    }
    if (flags & 0x02) {
        const uint32_t crc = RefCrc32(out.data(), out.size());
        out.push_back(static_cast<uint8_t>(crc));
        out.push_back(static_cast<uint8_t>(crc >> 8));
    }
    out.insert(out.end(), gz.begin() + 10, gz.end());
    return out;
}

Bytes Patched(Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
}

}  // namespace

TEST(Gunzip, TakesEveryOptionalHeaderField) {
    const Bytes data = Text(3000, 61);
    for (uint8_t flags : {0x00, 0x02, 0x04, 0x08, 0x10, 0x1E, 0x01 /* FTEXT: a hint only */}) {
        const Bytes gz = GzipWith(data, flags);
        Bytes back;
        EXPECT_EQ(Gunzip(gz.data(), gz.size(), 1 << 20, &back), GunzipResult::kOk) << int{flags};
        EXPECT_EQ(back, data) << int{flags};
    }
}

TEST(Gunzip, RefusesWhatIsNotAWholeMember) {
    const Bytes data = Text(3000, 62);
    const Bytes gz = GzipWith(data, 0);
    const size_t n = gz.size();
    const Bytes named = GzipWith(data, 0x08);
    Bytes badHcrc = GzipWith(data, 0x02);
    badHcrc[10] ^= 1;
    // The first block made type 3: BFINAL and BTYPE are the low 3 bits.
    const Bytes badBlock = Patched(gz, 10, static_cast<uint8_t>(gz[10] | 6));
    const struct {
        const char* name;
        Bytes member;
        size_t cap;
        GunzipResult want;
        GunzipResult alsoRight;  // a member cut short reads zeros where its bytes are missing, which may
                                 // inflate past any cap
    } cases[] = {
        {"empty", {}, 1 << 20, GunzipResult::kHeader, GunzipResult::kHeader},
        {"shorter than a header and trailer", Bytes(gz.begin(), gz.begin() + 17), 1 << 20, GunzipResult::kHeader, GunzipResult::kHeader},
        {"not gzip", Patched(gz, 1, 0x8C), 1 << 20, GunzipResult::kNotGzip, GunzipResult::kNotGzip},
        {"a zlib stream", DeflateCompress(data.data(), data.size()), 1 << 20, GunzipResult::kNotGzip, GunzipResult::kNotGzip},
        {"method 7", Patched(gz, 2, 7), 1 << 20, GunzipResult::kMethod, GunzipResult::kMethod},
        {"reserved flag", Patched(gz, 3, 0x20), 1 << 20, GunzipResult::kFlags, GunzipResult::kFlags},
        {"extra field past the end", Patched(Patched(Patched(gz, 3, 0x04), 10, 0xFF), 11, 0xFF), 1 << 20,
         GunzipResult::kHeader, GunzipResult::kHeader},
        {"name without its zero", Bytes(named.begin(), named.begin() + 10 + 13 + 8), 1 << 20, GunzipResult::kHeader, GunzipResult::kHeader},
        {"header CRC wrong", badHcrc, 1 << 20, GunzipResult::kHeader, GunzipResult::kHeader},
        {"block type 3", badBlock, 1 << 20, GunzipResult::kData, GunzipResult::kData},
        {"CRC wrong", Patched(gz, n - 8, static_cast<uint8_t>(gz[n - 8] ^ 1)), 1 << 20, GunzipResult::kCrc, GunzipResult::kCrc},
        {"size wrong", Patched(gz, n - 4, static_cast<uint8_t>(gz[n - 4] ^ 1)), 1 << 20, GunzipResult::kSize, GunzipResult::kSize},
        {"cut short", Bytes(gz.begin(), gz.end() - 20), 1 << 20, GunzipResult::kData, GunzipResult::kTooLarge},
        {"one byte over the cap", gz, data.size() - 1, GunzipResult::kTooLarge, GunzipResult::kTooLarge},
    };
    for (const auto& c : cases) {
        Bytes back = {1, 2, 3};
        const GunzipResult got = Gunzip(c.member.data(), c.member.size(), c.cap, &back);
        EXPECT_TRUE(got == c.want || got == c.alsoRight) << c.name << ": " << static_cast<int>(got);
        EXPECT_TRUE(back.empty()) << c.name;
    }
}

TEST(Gunzip, ABombStopsAtTheCap) {
    // 64 MB of zeros is some 64 kB of gzip; with a cap of 1 MB no more than
    // that is ever produced.
    const Bytes zeros(64u << 20, 0);
    const Bytes gz = DeflateCompress(zeros.data(), zeros.size(), 9, DeflateWrap::kGzip);
    ASSERT_LT(gz.size(), 100000u);
    Bytes back;
    EXPECT_EQ(Gunzip(gz.data(), gz.size(), 1u << 20, &back), GunzipResult::kTooLarge);
    EXPECT_TRUE(back.empty());
    EXPECT_LE(back.capacity(), size_t{2} << 20);
    // A cap of exactly its size takes it.
    EXPECT_EQ(Gunzip(gz.data(), gz.size(), zeros.size(), &back), GunzipResult::kOk);
    EXPECT_EQ(back.size(), zeros.size());
}
