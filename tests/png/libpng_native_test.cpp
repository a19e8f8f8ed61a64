// Differential tests against libpng: generated images of every kind, with
// every filter and encoding, and the PngSuite. Our bitmap must show what
// libpng decodes under the display rules (palette colours, grey ramps,
// 16-bit by the high byte, alpha and tRNS ignored); the raw copy and
// byte-swap formats must equal libpng's packed rows.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "png/png_internal.h"
#include "tests/png/bitmap_probe.h"
#include "tests/png/oracle_inflate.h"
#include "tests/png/png_builder.h"
#include "tests/support/paths.h"

using namespace pngtest;

namespace {

struct Reader {
    const Bytes* data;
    size_t pos;
};

void ReadFn(png_structp png, png_bytep out, png_size_t n) {
    Reader* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->pos + n > r->data->size()) png_error(png, "short");
    std::memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}

// Display gives 8-bit RGB, Raw the packed rows as stored (16-bit samples
// swapped to low byte first). Strict is Display for damaged files: every
// doubt is an error (benign ones too), the file is read up to IEND, and
// images too large to hold are refused; libpng is silent.
enum class Mode { Display, Raw, Strict };

void QuietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void QuietWarning(png_structp, png_const_charp) {}

bool LibpngDecode(const Bytes& file, Mode mode, std::vector<Bytes>* rows, uint32_t* w, uint32_t* h) {
    const bool strict = mode == Mode::Strict;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, strict ? QuietError : nullptr,
                                             strict ? QuietWarning : nullptr);
    png_infop info = png_create_info_struct(png);
    Reader r{&file, 0};
    std::vector<png_bytep> pointers;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &r, ReadFn);
    // CRC errors of ancillary chunks are errors for us; libpng's defaults differ.
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    if (strict) {
        png_set_benign_errors(png, 0);
        png_set_user_limits(png, 4096, 4096);
    }
    png_read_info(png, info);
    const int type = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (mode != Mode::Raw) {
        if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
        if ((type & PNG_COLOR_MASK_COLOR) == 0) {
            if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
            png_set_gray_to_rgb(png);
        }
        if (depth == 16) png_set_strip_16(png);
        png_set_strip_alpha(png);
    } else if (depth == 16) {
        png_set_swap(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    *w = png_get_image_width(png, info);
    *h = png_get_image_height(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    rows->assign(*h, Bytes(rowBytes));
    for (Bytes& row : *rows) pointers.push_back(row.data());
    png_read_image(png, pointers.data());
    if (strict) png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Our picture of a file as 0xRRGGBB pixels (the default DIB section), or
// false when the load, the decode or the bitmap fails. Images above
// maxRaw bytes of filtered data are decoded but not drawn (*drawn false).
bool OurPicture(const Bytes& file, std::vector<uint32_t>* px, uint32_t* w, uint32_t* h, uint64_t maxRaw,
                bool* drawn) {
    *drawn = false;
    PngImage im;
    PngInit(&im);
    bool ok = PngLoadMemory(&im, file.data(), static_cast<uint32_t>(file.size())) != 0;
    if (ok && PngRawSize(&im) <= maxRaw) {
        // The fast inflater and the reference agree on every outcome.
        std::vector<uint8_t> ref(static_cast<size_t>(PngRawSize(&im)), 0);
        size_t produced = 0;
        const int refOk = OracleInflate(&im, ref.data(), ref.size(), &produced);
        ok = PngDecode(&im) != 0;
        EXPECT_EQ(ok, refOk != 0);
        if (ok && refOk) {
            EXPECT_EQ(0, std::memcmp(ref.data(), im.pixelData, ref.size()));
        }
        HBITMAP b = ok ? PngCreateBitmap(&im, nullptr, PNG_FORMAT_DEFAULT, 0) : nullptr;
        ok = b != nullptr;
        if (ok) {
            *w = im.width;
            *h = im.height;
            *px = ProbeRgb(b, static_cast<int>(im.width), static_cast<int>(im.height));
            PlatformDeleteBitmap(b);
            *drawn = true;
        }
    } else if (ok) {
        ok = PngDecode(&im) != 0;
    }
    PngFree(&im);
    return ok;
}

// libpng does not always read a stream to its end: after the last row it
// may skip the rest of an IDAT chain, its Adler-32 unchecked. This runs the
// IDAT data through zlib to the end of the stream.
bool ZlibStreamEnds(const Bytes& file) {
    Bytes z;
    for (size_t p = 8; p + 12 <= file.size();) {
        const size_t length = (size_t{file[p]} << 24) | (size_t{file[p + 1]} << 16) | (size_t{file[p + 2]} << 8) | file[p + 3];
        if (p + 12 + length > file.size()) break;
        if (std::memcmp(&file[p + 4], "IDAT", 4) == 0) z.insert(z.end(), file.begin() + p + 8, file.begin() + p + 8 + length);
        p += 12 + length;
    }
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return false;
    s.next_in = z.data();
    s.avail_in = static_cast<uInt>(z.size());
    Bytes out(1 << 16);
    int ret;
    do {
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        ret = inflate(&s, Z_NO_FLUSH);
    } while (ret == Z_OK);
    inflateEnd(&s);
    return ret == Z_STREAM_END;
}

std::vector<uint32_t> RgbPixels(const std::vector<Bytes>& rows, uint32_t w) {
    std::vector<uint32_t> px;
    for (const Bytes& row : rows)
        for (uint32_t x = 0; x < w; ++x)
            px.push_back((uint32_t{row[3 * x]} << 16) | (uint32_t{row[3 * x + 1]} << 8) | row[3 * x + 2]);
    return px;
}

struct ChunkSpan {
    size_t start;  // the length field
    size_t end;    // after the CRC
    bool idat;
};

std::vector<ChunkSpan> Chunks(const Bytes& file) {
    std::vector<ChunkSpan> spans;
    for (size_t p = 8; p + 12 <= file.size();) {
        const size_t length = (size_t{file[p]} << 24) | (size_t{file[p + 1]} << 16) | (size_t{file[p + 2]} << 8) | file[p + 3];
        if (p + 12 + length > file.size()) break;
        spans.push_back({p, p + 12 + length, std::memcmp(&file[p + 4], "IDAT", 4) == 0});
        p += 12 + length;
    }
    return spans;
}

::testing::AssertionResult SameAsLibpng(const Bytes& file) {
    std::vector<Bytes> ref;
    uint32_t w = 0, h = 0;
    if (!LibpngDecode(file, Mode::Display, &ref, &w, &h)) return ::testing::AssertionFailure() << "libpng refused it";
    PngImage im;
    PngInit(&im);
    struct Freer {
        PngImage* p;
        ~Freer() { PngFree(p); }
    } freer{&im};
    if (!PngLoadMemory(&im, file.data(), static_cast<uint32_t>(file.size())))
        return ::testing::AssertionFailure() << "load failed " << std::hex << im.errorCode;
    // The fast inflater and the reference agree byte for byte.
    std::vector<uint8_t> oracle(static_cast<size_t>(PngRawSize(&im)), 0);
    size_t produced = 0;
    const int refOk = OracleInflate(&im, oracle.data(), oracle.size(), &produced);
    if (!PngDecode(&im)) return ::testing::AssertionFailure() << "decode failed " << std::hex << im.errorCode;
    if (!refOk || std::memcmp(oracle.data(), im.pixelData, oracle.size()) != 0)
        return ::testing::AssertionFailure() << "reference inflater differs";
    for (int kind = 0; kind < 2; ++kind) {
        HBITMAP b = PngCreateBitmap(&im, nullptr, PNG_FORMAT_DEFAULT, kind);
        if (!b) return ::testing::AssertionFailure() << "no bitmap " << std::hex << im.errorCode;
        const std::vector<uint32_t> px = ProbeRgb(b, static_cast<int>(w), static_cast<int>(h));
        PlatformDeleteBitmap(b);
        if (px.size() != static_cast<size_t>(w) * h) return ::testing::AssertionFailure() << "bitmap size";
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* p = &ref[y][x * 3];
                const uint32_t want = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
                if (px[static_cast<size_t>(y) * w + x] != want)
                    return ::testing::AssertionFailure() << "kind " << kind << " pixel " << x << "," << y << " is "
                                                         << std::hex << px[static_cast<size_t>(y) * w + x] << " not " << want;
            }
    }
    // Raw layouts: RowCopy and RowSwap16 formats equal libpng's packed rows.
    std::vector<Bytes> raw;
    if (!LibpngDecode(file, Mode::Raw, &raw, &w, &h)) return ::testing::AssertionFailure() << "libpng raw";
    for (const PngFormatInfo& f : kPngFormats) {
        if ((f.code >> 24) != im.colorType || ((f.code >> 16) & 0xFF) != im.bitDepth) continue;
        if ((f.code & 0xFF) != 0 && (f.code & 0xFF) != 1) continue;
        const size_t stride = static_cast<size_t>(PngOutStride(w, f.outBits));
        std::vector<uint8_t> out(stride * h, 0xAB);
        if (!PngReconstructRows(&im, out.data(), f.code)) return ::testing::AssertionFailure() << "raw reconstruct";
        const size_t rowBytes = raw[0].size();
        for (uint32_t y = 0; y < h; ++y) {
            // Sub-byte rows: the filler bits of the last byte are unspecified.
            const unsigned bpp = f.outBits;
            const size_t whole = (static_cast<size_t>(w) * bpp) / 8;
            if (std::memcmp(out.data() + y * stride, raw[y].data(), whole) != 0)
                return ::testing::AssertionFailure() << "raw format " << std::hex << f.code << " row " << std::dec << y;
            if (whole < rowBytes) {
                const unsigned keep = static_cast<unsigned>((w * bpp) % 8);
                const uint8_t mask = static_cast<uint8_t>(0xFF00u >> keep);
                if ((out[y * stride + whole] & mask) != (raw[y][whole] & mask))
                    return ::testing::AssertionFailure() << "raw format " << std::hex << f.code << " last byte";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

Bytes ZlibCompress(const Bytes& data, int level) {
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Bytes out(n);
    compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), level);
    out.resize(n);
    return out;
}

Bytes ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(PngLibpng, GeneratedImagesOfEveryKind) {
    const unsigned pairs[15][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                   {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    const uint32_t sizes[][2] = {{1, 1}, {3, 1}, {10, 7}, {33, 17}, {255, 9}, {256, 256}};
    int n = 0;
    for (const auto& p : pairs)
        for (const auto& s : sizes)
            for (uint8_t interlace = 0; interlace < 2; ++interlace) {
                RawImage img;
                img.colorType = static_cast<uint8_t>(p[0]);
                img.bitDepth = static_cast<uint8_t>(p[1]);
                img.width = s[0];
                img.height = s[1];
                img.interlace = interlace;
                if (img.colorType == 3)
                    for (unsigned i = 0; i < (1u << img.bitDepth); ++i)
                        img.palette.insert(img.palette.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i * 5),
                                                               static_cast<uint8_t>(255 - i)});
                const std::vector<Bytes> rows = PatternRows(img, static_cast<uint32_t>(n));
                // Filter modes: each type alone, cycling, pseudo-random.
                for (int filter = 0; filter <= 6; ++filter, ++n) {
                    const Bytes filtered = FilterImage(img, rows, filter);
                    Bytes z;
                    switch (n % 5) {
                        case 0: z = ZlibCompress(filtered, 9); break;
                        case 1: z = ZlibCompress(filtered, 1); break;
                        case 2: z = Zlib(filtered, Deflate::Stored); break;
                        case 3: z = Zlib(filtered, Deflate::Fixed); break;
                        default: z = Zlib(filtered, Deflate::Mixed); break;
                    }
                    // One IDAT, many small ones, zero-length ones between.
                    const size_t piece = n % 3 == 0 ? 0 : n % 3 == 1 ? 1 + n % 13 : 64;
                    std::vector<Chunk> chunks{Chunk{"IHDR", Ihdr(img.width, img.height, img.bitDepth, img.colorType, interlace)}};
                    if (!img.palette.empty()) chunks.push_back(Chunk{"PLTE", img.palette});
                    for (Chunk& c : IdatChunks(z, piece, n % 4 == 1 ? 2 : 0)) chunks.push_back(c);
                    chunks.push_back(Chunk{"IEND", {}});
                    ASSERT_TRUE(SameAsLibpng(Png(chunks)))
                        << "type " << p[0] << " depth " << p[1] << " " << s[0] << "x" << s[1] << " interlace "
                        << int(interlace) << " filter mode " << filter << " case " << n;
                }
            }
}

TEST(PngLibpng, IdatSplitsGiveTheSameBytes) {
    RawImage img;
    img.colorType = 6;
    img.width = 40;
    img.height = 30;
    const Bytes z = ZlibCompress(FilterImage(img, PatternRows(img, 4), 5), 6);
    Bytes first;
    for (auto [piece, empties] : {std::pair<size_t, int>{0, 0}, {1, 0}, {7, 3}, {100, 1}}) {
        std::vector<Chunk> chunks{Chunk{"IHDR", Ihdr(40, 30, 8, 6)}};
        for (Chunk& c : IdatChunks(z, piece, empties)) chunks.push_back(c);
        const Bytes file = Png(chunks);
        PngImage im;
        PngInit(&im);
        ASSERT_TRUE(PngLoadMemory(&im, file.data(), static_cast<uint32_t>(file.size())));
        ASSERT_TRUE(PngDecode(&im));
        const Bytes got(im.pixelData, im.pixelData + im.pixelDataSize);
        if (first.empty()) first = got;
        EXPECT_EQ(got, first) << piece;
        PngFree(&im);
    }
    // A chunk of another type between IDAT chunks ends the compressed data.
    std::vector<Chunk> chunks{Chunk{"IHDR", Ihdr(40, 30, 8, 6)}};
    std::vector<Chunk> idats = IdatChunks(z, z.size() / 2 + 1);
    chunks.push_back(idats[0]);
    chunks.push_back(Chunk{"tEXt", Bytes(5, 'x')});
    chunks.push_back(idats[1]);
    const Bytes file = Png(chunks);
    PngImage im;
    PngInit(&im);
    ASSERT_TRUE(PngLoadMemory(&im, file.data(), static_cast<uint32_t>(file.size())));
    EXPECT_FALSE(PngDecode(&im));
    EXPECT_EQ(+im.errorCode, PNG_ERR_BAD_DATA);
    PngFree(&im);
}

TEST(PngLibpng, ContinuationIgnoresOnlyTheCaseOfTheFourthLetter) {
    RawImage img;
    img.width = 20;
    img.height = 20;
    const Bytes z = ZlibCompress(FilterImage(img, PatternRows(img, 2), 1), 6);
    const size_t half = z.size() / 2;
    for (const char* second : {"IDAt", "iDAT"}) {
        Bytes file = ChunkBytes(Chunk{"IDAT", Bytes(z.begin(), z.begin() + static_cast<long>(half))});
        const Bytes tail = ChunkBytes(Chunk{second, Bytes(z.begin() + static_cast<long>(half), z.end())});
        file.insert(file.begin(), 4, 0);
        file.insert(file.end(), tail.begin(), tail.end());
        PngImage im = RecordOver(file);
        std::vector<uint8_t> out(20 * 21, 0), ref(out.size(), 0);
        im.pixelData = out.data();
        im.pixelDataSize = static_cast<uint32_t>(out.size());
        const int ok = PngInflate(&im);
        size_t produced = 0;
        EXPECT_EQ(OracleInflate(&im, ref.data(), ref.size(), &produced), ok);
        EXPECT_EQ(ok, std::string(second) == "IDAt" ? 1 : 0) << second;
        EXPECT_EQ(+im.errorCode, ok ? PNG_ERR_NONE : PNG_ERR_BAD_DATA);
        if (ok) {
            EXPECT_EQ(out, ref);
        }
    }
}

TEST(PngSuite, ValidFilesMatchLibpngAndCorruptOnesFail) {
    const std::string corpus = testpaths::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus in this checkout";
    // What our rules make of each deliberately corrupt file.
    const std::pair<const char*, uint32_t> corrupt[] = {
        {"xc1n0g08.png", PNG_ERR_BAD_CHUNKS}, {"xc9n2c08.png", PNG_ERR_BAD_CHUNKS}, {"xcrn0g04.png", PNG_ERR_BAD_DATA},
        {"xcsn0g01.png", PNG_ERR_BAD_DATA},   {"xd0n2c08.png", PNG_ERR_BAD_CHUNKS}, {"xd3n2c08.png", PNG_ERR_BAD_CHUNKS},
        {"xd9n2c08.png", PNG_ERR_BAD_CHUNKS}, {"xdtn0g01.png", PNG_ERR_BAD_DATA},   {"xhdn0g08.png", PNG_ERR_BAD_DATA},
        {"xlfn0g04.png", PNG_ERR_BAD_DATA},   {"xs1n0g01.png", PNG_ERR_BAD_DATA},   {"xs2n0g01.png", PNG_ERR_BAD_DATA},
        {"xs4n0g01.png", PNG_ERR_BAD_DATA},   {"xs7n0g01.png", PNG_ERR_BAD_DATA},
    };
    int valid = 0, bad = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(corpus) / "pngsuite")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".png") continue;
        const Bytes file = ReadFile(entry.path());
        if (name[0] == 'x') {
            ++bad;
            const auto* row = std::find_if(std::begin(corrupt), std::end(corrupt),
                                           [&](const auto& c) { return name == c.first; });
            ASSERT_NE(row, std::end(corrupt)) << name;
            PngImage im;
            PngInit(&im);
            const bool ok = PngLoadMemory(&im, file.data(), static_cast<uint32_t>(file.size())) && PngDecode(&im);
            EXPECT_FALSE(ok) << name;
            EXPECT_EQ(+im.errorCode, row->second) << name;
            PngFree(&im);
            continue;
        }
        ++valid;
        EXPECT_TRUE(SameAsLibpng(file)) << name;
    }
    EXPECT_EQ(valid, 161);
    EXPECT_EQ(bad, 14);
}

TEST(PngSuite, TruncationAndByteFlipSweep) {
    const std::string corpus = testpaths::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus in this checkout";
    // Small real files of four kinds: 8-bit RGBA; interlaced 2-bit palette;
    // 16-bit RGB with tRNS and bKGD; 16-bit RGB in 229 one-byte IDAT chunks.
    // Without ASan these checks see results; with it, every read and write.
    const uint64_t kMaxRaw = 16u << 20;  // larger flipped sizes are decoded, not drawn
    int libpngAccepted = 0, flips = 0;
    for (const char* name : {"basn6a08.png", "basi3p02.png", "tbbn2c16.png", "oi9n2c16.png"}) {
        SCOPED_TRACE(name);
        const Bytes file = ReadFile(std::filesystem::u8path(corpus) / "pngsuite" / name);
        ASSERT_FALSE(file.empty());
        const std::vector<ChunkSpan> spans = Chunks(file);
        // The chunk walk needs the first IDAT chunk whole; the inflater needs
        // only the data of the chunks after it (it checks no CRC).
        size_t firstIdatEnd = 0, lastDataEnd = 0;
        for (const ChunkSpan& c : spans) {
            if (!c.idat) continue;
            if (firstIdatEnd == 0) firstIdatEnd = c.end;
            lastDataEnd = c.end - 4;
        }
        const size_t needed = std::max(firstIdatEnd, lastDataEnd);
        std::vector<uint32_t> whole;
        uint32_t w = 0, h = 0;
        bool drawn = false;
        ASSERT_TRUE(OurPicture(file, &whole, &w, &h, kMaxRaw, &drawn));

        // Every prefix: it shows the whole picture exactly when all of the
        // compressed data is in it (a partial chunk behind it is ignored), and
        // nothing otherwise (exhausted input reads as zeros until a check fails).
        for (size_t cut = 0; cut <= file.size(); ++cut) {
            const Bytes f(file.begin(), file.begin() + static_cast<long>(cut));
            std::vector<uint32_t> px;
            uint32_t pw = 0, ph = 0;
            const bool shown = OurPicture(f, &px, &pw, &ph, kMaxRaw, &drawn);
            ASSERT_EQ(shown, cut >= needed) << "cut " << cut;
            if (shown) {
                ASSERT_EQ(px, whole) << "cut " << cut;
            }
        }

        // Every bit of every byte flipped.
        for (size_t at = 0; at < file.size(); ++at) {
            const auto chunk = std::find_if(spans.begin(), spans.end(),
                                             [&](const ChunkSpan& c) { return at >= c.start && at < c.end; });
            const bool inLength = chunk != spans.end() && at < chunk->start + 4;
            for (unsigned bit = 0; bit < 8; ++bit) {
                SCOPED_TRACE(testing::Message() << "byte " << at << " bit " << bit);
                Bytes f = file;
                f[at] ^= static_cast<uint8_t>(1u << bit);
                ++flips;
                // As damaged on the way: the chunk's CRC no longer matches
                // (a changed length field moves the chunks instead).
                if (!inLength) {
                    PngImage im;
                    PngInit(&im);
                    ASSERT_FALSE(PngLoadMemory(&im, f.data(), static_cast<uint32_t>(f.size())));
                    ASSERT_EQ(+im.errorCode, PNG_ERR_BAD_DATA);
                    PngFree(&im);
                }
                // As written that way: the CRC made to match, so the change
                // reaches the header checks, the inflater and the filters.
                if (chunk != spans.end() && !inLength && at < chunk->end - 4) {
                    const size_t crcAt = chunk->end - 4;
                    const uint32_t crc = RefCrc32(&f[chunk->start + 4], crcAt - chunk->start - 4);
                    for (int k = 0; k < 4; ++k) f[crcAt + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
                }
                std::vector<uint32_t> px;
                uint32_t pw = 0, ph = 0;
                const bool shown = OurPicture(f, &px, &pw, &ph, kMaxRaw, &drawn);
                // What libpng decodes without doubt, from a stream that zlib
                // reads to its checked end, we show alike.
                std::vector<Bytes> ref;
                uint32_t rw = 0, rh = 0;
                if (LibpngDecode(f, Mode::Strict, &ref, &rw, &rh) && ZlibStreamEnds(f)) {
                    ++libpngAccepted;
                    ASSERT_TRUE(shown);
                    ASSERT_EQ(pw, rw);
                    ASSERT_EQ(ph, rh);
                    ASSERT_EQ(px, RgbPixels(ref, rw));
                }
            }
        }
    }
    // Flips that libpng takes without doubt (palette and ancillary data,
    // tRNS, image bytes behind a matching check value) exist in these files.
    EXPECT_EQ(flips, 8 * (184 + 193 + 2041 + 3038));
    EXPECT_GT(libpngAccepted, 100);
}
