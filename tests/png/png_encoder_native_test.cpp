// Our encoder's, optimizer's and quantizer's files judged by libpng: every
// warning is a failure, the stored rows must be what was encoded, and the
// optimizer's pixels (every file expanded to 16-bit RGBA by libpng) what
// its input showed.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "png/deflate_near.h"
#include "png/deflate_optimal.h"
#include "png/png_encoder.h"
#include "png/png_optimize.h"
#include "tests/png/png_builder.h"
#include "tests/support/paths.h"

using namespace pngtest;

namespace {

// What LibpngRead found in one file. ok becomes true only when the read reached the end with why
// still empty; otherwise why holds the first warning, or the error that stopped the read.
struct Decoded {
    bool ok = false;
    std::string why;
    uint32_t width = 0, height = 0;
    int colorType = -1, bitDepth = 0;
    Bytes rows;  // packed as stored, or 16-bit RGBA big-endian
    Bytes palette, trns;
};

// Shared by the three callbacks, which fetch it with png_get_io_ptr. That pointer is set by
// png_set_read_fn, so that call must come before any libpng call that can warn or fail.
struct Io {
    const Bytes* data;
    size_t pos;
    std::string* why;
};

void ReadFn(png_structp png, png_bytep out, png_size_t n) {
    Io* io = static_cast<Io*>(png_get_io_ptr(png));
    // png_error does not return, so the copy below is reached only when all n bytes are there. A
    // truncated file thus ends as an ordinary read error.
    if (io->pos + n > io->data->size()) png_error(png, "read past the end");
    std::memcpy(out, io->data->data() + io->pos, n);
    io->pos += n;
}
// libpng requires an error handler not to return: this one jumps back to the setjmp in LibpngRead.
// The message replaces any warning kept earlier.
void OnError(png_structp png, png_const_charp msg) {
    *static_cast<Io*>(png_get_io_ptr(png))->why = msg;
    png_longjmp(png, 1);
}
void OnWarning(png_structp png, png_const_charp msg) {
    // A warning is a fault of the file: keep the first.
    std::string* why = static_cast<Io*>(png_get_io_ptr(png))->why;
    if (why->empty()) *why = std::string("warning: ") + msg;
}

// rgba16: expanded to 16-bit RGBA; otherwise the rows as stored.
Decoded LibpngRead(const Bytes& file, bool rgba16) {
    Decoded d;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Io io{&file, 0, &d.why};
    png_set_error_fn(png, &io, OnError, OnWarning);
    // Declared before setjmp so that a jump out of libpng lands inside its scope and the vector is
    // still destroyed on return.
    std::vector<png_bytep> pointers;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        d.ok = false;
        return d;
    }
    png_set_read_fn(png, &io, ReadFn);
    // A bad CRC is an error in ancillary chunks too, which libpng would by default only warn about
    // and discard.
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_read_info(png, info);
    d.width = png_get_image_width(png, info);
    d.height = png_get_image_height(png, info);
    d.colorType = png_get_color_type(png, info);
    d.bitDepth = png_get_bit_depth(png, info);
    png_colorp plte;
    int entries = 0;
    if (png_get_PLTE(png, info, &plte, &entries))
        for (int i = 0; i < entries; ++i) d.palette.insert(d.palette.end(), {plte[i].red, plte[i].green, plte[i].blue});
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    png_color_16p key = nullptr;
    if (png_get_tRNS(png, info, &alphas, &alphaCount, &key)) {
        // For a palette libpng hands back the alpha bytes; for grey and RGB it gives a parsed key.
        // The key is written out again as two big-endian bytes per sample, so grey key 1 becomes
        // {0, 1} and can be compared with the bytes given to the encoder.
        if (d.colorType == 3) {
            d.trns.assign(alphas, alphas + alphaCount);
        } else if (d.colorType == 0) {
            d.trns = {static_cast<uint8_t>(key->gray >> 8), static_cast<uint8_t>(key->gray)};
        } else {
            for (png_uint_16 v : {key->red, key->green, key->blue})
                d.trns.insert(d.trns.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
        }
    }
    // Brings every form to one layout of 8 bytes a pixel, so files of different colour types
    // compare directly. Palettes, low depths and tRNS are expanded, 8-bit samples are widened
    // (0xAB to 0xABAB), grey becomes RGB, and images without alpha get 0xFFFF.
    if (rgba16) {
        png_set_expand(png);
        png_set_expand_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    }
    (void)png_set_interlace_handling(png);
    // Must follow the transformations and precede png_get_rowbytes, which then gives the size
    // after them: a 32-pixel row of 4-bit indices is 16 bytes as stored but 256 as 16-bit RGBA.
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    d.rows.assign(rowBytes * d.height, 0);
    // The pointers go into d.rows, so it must not be resized after this.
    for (uint32_t y = 0; y < d.height; ++y) pointers.push_back(d.rows.data() + y * rowBytes);
    png_read_image(png, pointers.data());
    // Reads the chunks after the image data up to IEND, so that a warning about them also fails
    // the file.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    d.ok = d.why.empty();
    return d;
}

// A file that cannot be opened gives empty Bytes, which LibpngRead then reports as not ok.
Bytes ReadBytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Every pair at an odd size, every filter; rows, palette and tRNS as given.
TEST(PngEncoderLibpng, EveryTypeAndDepthReadsBackInLibpng) {
    const struct {
        uint8_t colorType, bitDepth;
    } pairs[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                 {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    // The inner loop walks the enum's values from 0 to kTrials, so a choice numbered above kTrials
    // would not be tested.
    for (const auto& p : pairs)
        for (int choice = 0; choice <= static_cast<int>(PngFilterChoice::kTrials); ++choice) {
            RawImage raw;
            // 13 pixels leave a partly used last byte at each depth below 8: 5, 2 and 4 bits used
            // at depths 1, 2 and 4.
            raw.width = 13;
            raw.height = 11;
            raw.colorType = p.colorType;
            raw.bitDepth = p.bitDepth;
            Bytes trns;
            if (p.colorType == 3) {
                // Gives 2, 4, 16 or 128 entries. The encoder refuses an index past the palette, so
                // the pattern's indices must stay below this count.
                for (unsigned i = 0; i < (1u << std::min<unsigned>(p.bitDepth, 7)); ++i)
                    raw.palette.insert(raw.palette.end(), {uint8_t(i * 3), uint8_t(i * 7), uint8_t(255 - i)});
                // Shorter than all but the 1-bit palette; the entries without an alpha are opaque.
                trns = {0, 77};
            } else if (p.colorType == 0) {
                // Key 1 fits even 1-bit grey; a key too large for the depth would be refused.
                trns = {0, 1};
            } else if (p.colorType == 2) {
                trns = {0, 1, 0, 2, 0, 3};
            }
            const std::vector<Bytes> rows = PatternRows(raw, 11 + choice);
            Bytes packed;
            for (Bytes r : rows) {
                // One-bit rows use 13 % 8 = 5 bits of the last byte, and the low byte of 0xFF00 >>
                // 5 is 0xF8, the top five. With 0 used bits the mask would be 0 and wipe a full
                // byte, hence the test.
                const unsigned used = (raw.width * BitsPerPixel(raw)) % 8;
                if (used) r.back() &= static_cast<uint8_t>(0xFF00 >> used);  // padding libpng does not keep
                packed.insert(packed.end(), r.begin(), r.end());
            }
            // v only points into packed, raw.palette and trns, so these must stay alive and
            // unchanged until PngEncode returns.
            PngEncodeImage v;
            v.width = raw.width;
            v.height = raw.height;
            v.colorType = p.colorType;
            v.bitDepth = p.bitDepth;
            v.rows = packed.data();
            v.stride = rows[0].size();
            if (p.colorType == 3) {
                v.palette = raw.palette.data();
                v.paletteCount = static_cast<unsigned>(raw.palette.size() / 3);
            }
            v.trns = trns.empty() ? nullptr : trns.data();
            v.trnsSize = trns.size();
            PngEncodeOptions o;
            o.filter = static_cast<PngFilterChoice>(choice);
            Bytes file;
            const std::string name =
                "type " + std::to_string(p.colorType) + " depth " + std::to_string(p.bitDepth) + " choice " + std::to_string(choice);
            ASSERT_EQ(PngEncode(v, o, &file), PngEncodeResult::kOk) << name;
            const Decoded d = LibpngRead(file, false);
            ASSERT_TRUE(d.ok) << name << ": " << d.why;
            EXPECT_EQ(d.colorType, p.colorType) << name;
            EXPECT_EQ(d.bitDepth, p.bitDepth) << name;
            EXPECT_EQ(d.rows, packed) << name;
            EXPECT_EQ(d.palette, raw.palette) << name;
            EXPECT_EQ(d.trns, trns) << name;
        }
}

// The optimizer on every readable PngSuite file and a sample of the tiles:
// libpng sees the same 16-bit RGBA in the output as in the input, and the
// output is never the larger.
TEST(PngOptimizeLibpng, SamePixelsInLibpngAndNeverLarger) {
    const std::string corpus = testpaths::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus in this checkout";
    std::vector<std::filesystem::path> files;
    // PngSuite's deliberately corrupt files have names starting with x.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(corpus) / "pngsuite"))
        if (e.path().extension() == ".png" && e.path().filename().string()[0] != 'x') files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::filesystem::path> tiles;
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::u8path(corpus) / "tiles"))
        if (e.path().extension() == ".png") tiles.push_back(e.path());
    // Directory order is unspecified; sorting makes every ninth tile the same sample on each run.
    std::sort(tiles.begin(), tiles.end());
    for (size_t i = 0; i < tiles.size(); i += 9) files.push_back(tiles[i]);
    int compared = 0;
    for (const auto& path : files) {
        const Bytes in = ReadBytes(path);
        const Decoded want = LibpngRead(in, true);
        if (!want.ok) continue;  // a file libpng itself doubts (PngSuite has a few)
        Bytes out;
        ASSERT_TRUE(PngOptimize(in.data(), in.size(), &out)) << path.filename();
        EXPECT_LE(out.size(), in.size()) << path.filename();
        const Decoded got = LibpngRead(out, true);
        ASSERT_TRUE(got.ok) << path.filename() << ": " << got.why;
        EXPECT_EQ(got.width, want.width) << path.filename();
        // Height needs no check of its own: at 8 bytes a pixel, equal widths and equal byte counts
        // fix it. EXPECT_TRUE keeps a failure from printing whole images.
        EXPECT_TRUE(got.rows == want.rows) << path.filename() << ": pixels differ";
        ++compared;
    }
    // Keeps the test from passing when most files were skipped or not found.
    EXPECT_GT(compared, 250);
}

// The quantizer's files read in libpng as palettes of at most N entries.
TEST(PngQuantizeLibpng, PalettesOfAtMostNColours) {
    std::vector<uint8_t> rgba(64 * 64 * 4);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            uint8_t* p = &rgba[4 * (y * 64 + x)];
            // Red and green alone make all 4096 pixels distinct, so every n below forces a real
            // reduction. The first 8 columns are fully transparent yet differ in colour; elsewhere
            // alpha runs from 255 down to 192.
            p[0] = static_cast<uint8_t>(x * 4);
            p[1] = static_cast<uint8_t>(y * 4);
            p[2] = static_cast<uint8_t>((x + y) * 2);
            p[3] = static_cast<uint8_t>(x < 8 ? 0 : 255 - y);
        }
    for (unsigned n : {2u, 16u, 100u, 256u}) {
        const Bytes file = PngQuantizeRgba(rgba.data(), 64, 64, n);
        const Decoded d = LibpngRead(file, false);
        ASSERT_TRUE(d.ok) << n << ": " << d.why;
        EXPECT_EQ(d.colorType, 3) << n;
        EXPECT_LE(d.palette.size() / 3, n);
        EXPECT_LE(d.trns.size(), d.palette.size() / 3);
    }
}

// zlib reads the near and optimal compressors' streams back: runs, literals, many
// blocks, the farthest distance.
TEST(DeflateNearZlib, ZlibGivesTheInputBack) {
    std::vector<Bytes> inputs = {{}, {1}, Bytes(100000, 9)};
    Bytes mixed;
    uint32_t s = 1;
    for (int i = 0; i < 300000; ++i) {
        s = s * 1103515245u + 12345u;
        // About one byte in five comes from the generator, breaking up the matches; the others
        // hold each value for 7 positions and repeat every 256 * 7 = 1792 bytes.
        mixed.push_back(static_cast<uint8_t>((s >> 16) % 5 == 0 ? s >> 8 : i / 7));
    }
    inputs.push_back(mixed);
    // The 100000 equal bytes above are long enough to match at all four distances, 32768 included.
    const unsigned distances[] = {1, 3, 4, 32768};
    for (const Bytes& in : inputs)
        for (int optimal = 0; optimal < 2; ++optimal) {
            const Bytes z = optimal ? DeflateCompressOptimal(in.data(), in.size(), distances, 4)
                                    : DeflateCompressNear(in.data(), in.size(), distances, 4);
            // The spare byte gives the empty input a real buffer to decompress into. uncompress
            // sets n to the length written, and the resize to n lets the comparison check length
            // as well as content.
            Bytes back(in.size() + 1);
            uLongf n = back.size();
            ASSERT_EQ(uncompress(back.data(), &n, z.data(), z.size()), Z_OK) << in.size() << " optimal " << optimal;
            back.resize(n);
            EXPECT_TRUE(back == in) << in.size() << " optimal " << optimal;
        }
}

}  // namespace
