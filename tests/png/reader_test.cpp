// The chunk walk and the record's life: which files load, with which error
// class, and what the stages allow.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "png/png_internal.h"
#include "tests/png/png_builder.h"
#include "tests/support/paths.h"

using namespace pngtest;

namespace {

// A valid 2x2 8-bit grey image's chunks: IHDR, IDAT, IEND.
std::vector<Chunk> GreyChunks(uint32_t width = 2, uint32_t height = 2) {
    // Depth and colour type keep RawImage's defaults, so they must go on matching the 8 and 0
    // given to Ihdr below.
    RawImage img;
    img.width = width;
    img.height = height;
    const Bytes z = Zlib(FilterImage(img, PatternRows(img, 1), 0), Deflate::Fixed);
    // Tests rely on this order: they take [0] and [1] by index, and insert at 1 to land before
    // IDAT, at 2 before IEND and at 3 behind it.
    return {Chunk{"IHDR", Ihdr(width, height, 8, 0)}, Chunk{"IDAT", z}, Chunk{"IEND", {}}};
}

// The image may point into the bytes given to Load, so those must outlive it. The caller releases
// the image with PngFree.
struct Loaded {
    int ok;
    uint32_t error;
    PngImage image;
};

Loaded Load(const Bytes& file) {
    Loaded l;
    // The record must be empty before the load, since loading into one that already holds a file
    // fails with PNG_ERR_NOT_EMPTY.
    PngInit(&l.image);
    l.ok = PngLoadMemory(&l.image, file.data(), static_cast<uint32_t>(file.size()));
    l.error = l.image.errorCode;
    return l;
}

// Takes the list by value, so the caller's chunks stay as they were. The position may run from 0
// to chunks.size(), which appends.
std::vector<Chunk> With(std::vector<Chunk> chunks, size_t at, Chunk extra) {
    chunks.insert(chunks.begin() + static_cast<long>(at), std::move(extra));
    return chunks;
}

// 256 entries of three bytes, the longest PLTE that loads.
const Bytes kPalette256(768, 7);

Bytes Text() {
    const std::string s = "<!DOCTYPE html><html><body>404 Not Found</body></html>";
    return Bytes(s.begin(), s.end());
}

}  // namespace

// Loading judges the chunks, not the image data: the 1,600,000 wide row loads although its IDAT
// holds the data of a 2x2 image. Such a mismatch is left for PngDecode.
TEST(PngReader, FileClassification) {
    struct Row {
        const char* name;
        Bytes file;
        uint32_t error;  // PNG_ERR_NONE: loads
    };
    const Bytes good = Png(GreyChunks());
    Bytes truncatedIhdr = Png({Chunk{"IHDR", Ihdr(2, 2, 8, 0)}});
    // Signature 8, length and type 8, IHDR data 13, then 2 of the 4 CRC bytes: 31 bytes in all.
    truncatedIhdr.resize(8 + 8 + 13 + 2);  // ends inside the IHDR's CRC
    Bytes badSignature = good;
    badSignature[1] = 'Q';
    Bytes strayAfterEnd = good;
    // Eleven bytes are one fewer than the smallest chunk (length, type and CRC, 12 bytes), so the
    // walk cannot take them for another chunk.
    strayAfterEnd.insert(strayAfterEnd.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    Bytes cutInLastChunk = Png(With(GreyChunks(), 2, Chunk{"tEXt", Bytes(40, 'k')}));
    // Dropping 12 bytes removes IEND; 20 more take tEXt's 4 CRC bytes and 16 of its 40 data bytes.
    // The IDAT before it stays whole, which is why the file still loads.
    cutInLastChunk.resize(cutInLastChunk.size() - 12 - 20);  // inside tEXt's data
    // Turns the grey image into a palette one with no PLTE. At 8 bits both have one byte per
    // pixel, so the same IDAT fits.
    auto idatOnly = [] {
        std::vector<Chunk> c = GreyChunks();
        c[0].data = Ihdr(2, 2, 8, 3);
        return c;
    };
    std::vector<Chunk> paletteAfterIdat = idatOnly();
    // Index 2 is between IDAT and IEND; six bytes make two palette entries.
    paletteAfterIdat.insert(paletteAfterIdat.begin() + 2, Chunk{"PLTE", Bytes(6, 1)});
    std::vector<Chunk> noIdat = GreyChunks();
    noIdat.erase(noIdat.begin() + 1);

    // A PLTE must hold 1 to 256 whole entries: 771 bytes would be 257 entries, and 770 is no
    // multiple of 3. The case of a type's first letter decides what happens to an unknown chunk:
    // ABCD is critical and refused, abCD is ancillary and skipped. A wrong CRC counts even behind
    // IEND, because the walk does not stop there.
    const Row rows[] = {
        {"valid", good, PNG_ERR_NONE},
        {"0 bytes", Bytes{}, PNG_ERR_BAD_DATA},
        {"15 bytes", Bytes(good.begin(), good.begin() + 15), PNG_ERR_BAD_DATA},
        {"wrong signature", badSignature, PNG_ERR_BAD_DATA},
        {"ends inside the IHDR's CRC", truncatedIhdr, PNG_ERR_BAD_DATA},
        {"first chunk not IHDR", Png({Chunk{"tEXt", Bytes(13, 0)}, GreyChunks()[1]}), PNG_ERR_BAD_DATA},
        {"IHDR of 12 bytes", Png({Chunk{"IHDR", Bytes(12, 1)}, GreyChunks()[1]}), PNG_ERR_BAD_DATA},
        {"width 0", Png({Chunk{"IHDR", Ihdr(0, 2, 8, 0)}, GreyChunks()[1]}), PNG_ERR_BAD_DATA},
        {"width 1,600,001", Png({Chunk{"IHDR", Ihdr(1600001, 2, 8, 0)}, GreyChunks()[1]}), PNG_ERR_BAD_DATA},
        {"height 1,600,001", Png({Chunk{"IHDR", Ihdr(2, 1600001, 8, 0)}, GreyChunks()[1]}), PNG_ERR_BAD_DATA},
        {"width 1,600,000", Png({Chunk{"IHDR", Ihdr(1600000, 2, 8, 0)}, GreyChunks()[1]}), PNG_ERR_NONE},
        {"IHDR CRC wrong", Png({Chunk{"IHDR", Ihdr(2, 2, 8, 0), true}, GreyChunks()[1]}), PNG_ERR_BAD_DATA},
        {"one-bit CRC error in a text chunk", Png(With(GreyChunks(), 1, Chunk{"tEXt", Text(), true})), PNG_ERR_BAD_DATA},
        {"no IEND", Png({GreyChunks()[0], GreyChunks()[1]}), PNG_ERR_NONE},
        {"truncated inside the last chunk", cutInLastChunk, PNG_ERR_NONE},
        {"wrong CRC behind IEND", Png(With(GreyChunks(), 3, Chunk{"tEXt", Bytes(3, 'a'), true})), PNG_ERR_BAD_DATA},
        {"stray bytes behind IEND", strayAfterEnd, PNG_ERR_NONE},
        {"iDAT counts as IDAT", Png({GreyChunks()[0], Chunk{"iDAT", GreyChunks()[1].data}}), PNG_ERR_NONE},
        {"IDAt is unknown and critical", Png(With(GreyChunks(), 2, Chunk{"IDAt", {}})), PNG_ERR_BAD_CHUNKS},
        {"unknown critical chunk", Png(With(GreyChunks(), 1, Chunk{"ABCD", {}})), PNG_ERR_BAD_CHUNKS},
        {"unknown ancillary chunk", Png(With(GreyChunks(), 1, Chunk{"abCD", {}})), PNG_ERR_NONE},
        {"no IDAT", Png(noIdat), PNG_ERR_BAD_DATA},
        {"PLTE of 768 bytes", Png(With(GreyChunks(), 1, Chunk{"PLTE", kPalette256})), PNG_ERR_NONE},
        {"PLTE of 771 bytes", Png(With(GreyChunks(), 1, Chunk{"PLTE", Bytes(771, 1)})), PNG_ERR_BAD_DATA},
        {"PLTE of 770 bytes", Png(With(GreyChunks(), 1, Chunk{"PLTE", Bytes(770, 1)})), PNG_ERR_BAD_DATA},
        {"PLTE of 0 bytes", Png(With(GreyChunks(), 1, Chunk{"PLTE", {}})), PNG_ERR_BAD_DATA},
        {"palette image with PLTE after IDAT", Png(paletteAfterIdat), PNG_ERR_NONE},
        {"palette image without PLTE", Png(idatOnly()), PNG_ERR_BAD_DATA},
        {"16-bit palette", Png({Chunk{"IHDR", Ihdr(2, 2, 16, 3)}, Chunk{"PLTE", Bytes(6, 1)}, GreyChunks()[1]}), PNG_ERR_BAD_CHUNKS},
        {"grey depth 3", Png({Chunk{"IHDR", Ihdr(2, 2, 3, 0)}, GreyChunks()[1]}), PNG_ERR_BAD_CHUNKS},
        {"colour type 5", Png({Chunk{"IHDR", Ihdr(2, 2, 8, 5)}, GreyChunks()[1]}), PNG_ERR_BAD_CHUNKS},
        {"interlace method 2", Png({Chunk{"IHDR", Ihdr(2, 2, 8, 0, 2)}, GreyChunks()[1]}), PNG_ERR_BAD_CHUNKS},
        {"compression method 1", Png({Chunk{"IHDR", Ihdr(2, 2, 8, 0, 0, 1)}, GreyChunks()[1]}), PNG_ERR_BAD_CHUNKS},
        {"filter method 1", Png({Chunk{"IHDR", Ihdr(2, 2, 8, 0, 0, 0, 1)}, GreyChunks()[1]}), PNG_ERR_BAD_CHUNKS},
        {"text page instead of a tile", Text(), PNG_ERR_BAD_DATA},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Loaded l = Load(r.file);
        EXPECT_EQ(l.error, r.error);
        EXPECT_EQ(l.ok != 0, r.error == PNG_ERR_NONE);
        // The unary + hands the macro a copy of the value, so it does not bind a reference to the
        // record's own field. A refused file must leave the record empty, not half parsed.
        EXPECT_EQ(+l.image.stage, r.error == PNG_ERR_NONE ? PNG_STAGE_PARSED : PNG_STAGE_EMPTY);
        PngFree(&l.image);
    }
}

TEST(PngReader, RecordFieldsAfterLoad) {
    std::vector<Chunk> chunks = GreyChunks(5, 3);
    chunks.insert(chunks.begin() + 1, Chunk{"PLTE", Bytes{1, 2, 3, 4, 5, 6}});
    const Bytes file = Png(chunks);
    Loaded l = Load(file);
    ASSERT_TRUE(l.ok);
    const PngImage& im = l.image;
    EXPECT_EQ(+im.width, 5u);
    EXPECT_EQ(+im.height, 3u);
    EXPECT_EQ(+im.colorType, 0);
    EXPECT_EQ(+im.bitDepth, 8);
    EXPECT_EQ(+im.interlace, 0);
    // The header pointer is to IHDR's data: 8 signature bytes, then 4 of length and 4 of type. It
    // points into the caller's buffer, so nothing was copied.
    EXPECT_EQ(+im.header, file.data() + 16);
    // A grey image with a PLTE has it located all the same.
    EXPECT_EQ(+im.paletteCount, 2u);
    // IHDR takes 8 + 13 + 4 = 25 bytes, and PLTE's own length and type 8 more, so the palette
    // starts at offset 41.
    EXPECT_EQ(+im.palette, file.data() + 8 + 25 + 8);
    // The PLTE chunk takes 8 + 6 + 4 = 18 bytes. Unlike palette, firstData points to the start of
    // the IDAT chunk, its length field, at offset 51.
    EXPECT_EQ(+im.firstData, file.data() + 8 + 25 + 18);
    EXPECT_EQ(+im.fileOwned, 0u);  // loaded from the caller's memory
    PngFree(&l.image);
}

TEST(PngReader, NextChunkAndCrc) {
    const Bytes file = Png(GreyChunks());
    PngImage im;
    PngInit(&im);
    // The record is filled by hand to call PngNextChunk without a load. It only borrows the file's
    // bytes, so there is nothing to free.
    im.fileData = const_cast<uint8_t*>(file.data());
    im.fileSize = static_cast<uint32_t>(file.size());
    im.cursor = im.fileData + 8;
    PngChunkInfo info;
    ASSERT_TRUE(PngNextChunk(&im, &info));
    EXPECT_EQ(info.kind, CHUNK_IHDR);
    EXPECT_EQ(info.length, 13u);
    // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset 12.
    EXPECT_EQ(info.crc, RefCrc32(file.data() + 12, 17));
    EXPECT_EQ(+im.cursor, im.fileData + 8);  // not moved
    // Too few bytes left, or a chunk that does not fit.
    im.cursor = im.fileData + file.size() - 11;
    // Eleven bytes are left, one short of a chunk without data.
    EXPECT_FALSE(PngNextChunk(&im, &info));
    // Leaves 24 bytes behind the signature where IHDR needs 25, so the header can be read but the
    // chunk does not fit.
    im.fileSize = static_cast<uint32_t>(8 + 12 + 12);
    im.cursor = im.fileData + 8;
    EXPECT_FALSE(PngNextChunk(&im, &info));

    // The fast CRC over every length and alignment.
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    // Starts 0 to 8 cover each alignment to 8 bytes. Lengths go up in steps of 37, an odd number,
    // so they leave every remainder modulo 8 and reach both the word loop and the tail of a CRC
    // that works in blocks.
    for (size_t off = 0; off < 9; ++off)
        for (size_t n = 0; n + off <= data.size(); n += 37) ASSERT_EQ(PngCrc32(data.data() + off, n), RefCrc32(data.data() + off, n));
    // The published check value of CRC-32, which does not depend on RefCrc32 being right.
    EXPECT_EQ(PngCrc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
    Bytes big(100003);
    uint32_t seed = 99;
    // A fixed seed gives the same bytes in each run. They come from bits 16 to 23, as the low bits
    // of such a generator repeat after short periods.
    for (uint8_t& b : big) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    for (size_t off = 0; off < 4; ++off) ASSERT_EQ(PngCrc32(big.data() + off, big.size() - off), RefCrc32(big.data() + off, big.size() - off));
    for (size_t off = 0; off < 9; ++off)
        for (size_t n = 0; n + off <= data.size(); n += 29) ASSERT_EQ(PngAdler32(data.data() + off, n), RefAdler32(data.data() + off, n));
    // Bytes of 255 make Adler-32's sums grow fastest. Over 100,000 of them the second sum would
    // pass 32 bits unless it is reduced modulo 65521 along the way.
    Bytes ones(100000, 0xFF);
    EXPECT_EQ(PngAdler32(ones.data(), ones.size()), RefAdler32(ones.data(), ones.size()));
}

// Gives each test a valid tile on disk and a fresh record, and frees the record afterwards in
// whatever stage the test left it.
class PngRecordLife : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.path() + "/tile.png";
        const Bytes file = Png(GreyChunks());
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before a test opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
        PngInit(&im);
    }
    void TearDown() override { PngFree(&im); }
    testpaths::TempDir dir;
    std::string path;
    PngImage im;
};

TEST_F(PngRecordLife, LoadDecodeAndFree) {
    ASSERT_TRUE(PngLoadFile(&im, path.c_str()));
    EXPECT_EQ(+im.fileOwned, 1u);
    EXPECT_EQ(+im.stage, PNG_STAGE_PARSED);
    ASSERT_TRUE(PngDecode(&im));
    EXPECT_EQ(+im.stage, PNG_STAGE_DECODED);
    // Two rows of a filter type byte and two pixels: the decoded size counts the filter bytes too,
    // 6 here.
    EXPECT_EQ(+im.pixelDataSize, 2u * (1 + 2));
    EXPECT_EQ(+im.errorCode, PNG_ERR_NONE);
    EXPECT_EQ(PngFree(&im), 1);
    const PngImage zero{};
    // Compares the whole record, so a field that PngFree forgets to clear shows up here. With no
    // pointer left behind, the second call below has nothing to free twice.
    EXPECT_EQ(0, std::memcmp(&im, &zero, sizeof im));
    EXPECT_EQ(PngFree(&im), 1);  // a second time
    EXPECT_EQ(0, std::memcmp(&im, &zero, sizeof im));
}

// The stages run from empty through parsed to decoded. A call in the wrong stage sets errorCode
// and changes neither the stage nor the loaded file, and that error does not block the right call
// afterwards.
TEST_F(PngRecordLife, StageErrors) {
    // Decode and bitmap on a fresh record.
    EXPECT_FALSE(PngDecode(&im));
    EXPECT_EQ(+im.errorCode, PNG_ERR_WRONG_STAGE);
    EXPECT_EQ(PngCreateBitmap(&im, nullptr, PNG_FORMAT_DEFAULT, 0), nullptr);
    EXPECT_EQ(+im.errorCode, PNG_ERR_WRONG_STAGE);
    EXPECT_EQ(+im.stage, PNG_STAGE_EMPTY);

    ASSERT_TRUE(PngLoadFile(&im, path.c_str()));
    // Kept to show that the refused second load neither replaces nor drops the first buffer.
    uint8_t* const data = im.fileData;
    // A second load fails and leaves the first intact.
    EXPECT_FALSE(PngLoadFile(&im, path.c_str()));
    EXPECT_EQ(+im.errorCode, PNG_ERR_NOT_EMPTY);
    EXPECT_EQ(+im.fileData, data);
    EXPECT_EQ(+im.stage, PNG_STAGE_PARSED);
    // A bitmap from a parsed but not decoded record.
    EXPECT_EQ(PngCreateBitmap(&im, nullptr, PNG_FORMAT_DEFAULT, 0), nullptr);
    EXPECT_EQ(+im.errorCode, PNG_ERR_WRONG_STAGE);
    EXPECT_EQ(+im.stage, PNG_STAGE_PARSED);
    ASSERT_TRUE(PngDecode(&im));
    EXPECT_FALSE(PngDecode(&im));
    EXPECT_EQ(+im.errorCode, PNG_ERR_WRONG_STAGE);
    EXPECT_EQ(+im.stage, PNG_STAGE_DECODED);
}

TEST_F(PngRecordLife, FileErrors) {
    EXPECT_FALSE(PngLoadFile(&im, (dir.path() + "/missing.png").c_str()));
    EXPECT_EQ(+im.errorCode, PNG_ERR_FILE);
    EXPECT_EQ(+im.fileOwned, 0u);
    const std::string text = dir.path() + "/page.png";
    std::ofstream(text) << "<!DOCTYPE html><html>Not found</html>";
    EXPECT_FALSE(PngLoadFile(&im, text.c_str()));
    EXPECT_EQ(+im.errorCode, PNG_ERR_BAD_DATA);
    // The file was read before its content was refused, so the failed load must also give up its
    // buffer.
    EXPECT_EQ(+im.fileOwned, 0u);
    EXPECT_EQ(+im.stage, PNG_STAGE_EMPTY);
    // After a failed load another load may follow.
    EXPECT_TRUE(PngLoadFile(&im, path.c_str()));
}

TEST_F(PngRecordLife, FailedDecodeStaysParsed) {
    std::vector<Chunk> chunks = GreyChunks();
    // The stream's last byte belongs to its checksum. Png computes the chunk's CRC after this
    // change, so the load succeeds and the damage is found only by PngDecode.
    chunks[1].data[chunks[1].data.size() - 1] ^= 0x40;  // Adler-32
    const Bytes file = Png(chunks);
    // The record borrows this local buffer, which is gone by the time TearDown runs, so PngFree
    // must not touch it.
    ASSERT_TRUE(PngLoadMemory(&im, file.data(), static_cast<uint32_t>(file.size())));
    EXPECT_FALSE(PngDecode(&im));
    EXPECT_EQ(+im.errorCode, PNG_ERR_BAD_DATA);
    EXPECT_EQ(+im.stage, PNG_STAGE_PARSED);
    EXPECT_EQ(+im.pixelData, nullptr);
    // The size is known from the header and stays set even though no pixels are kept.
    EXPECT_EQ(+im.pixelDataSize, 6u);
    EXPECT_FALSE(PngDecode(&im));  // the same way again
    EXPECT_EQ(+im.errorCode, PNG_ERR_BAD_DATA);
}

TEST(PngGeometry, PassMasksAndSizes) {
    struct Row {
        uint32_t w, h;
        unsigned mask;
    };
    // Bit p - 1 stands for Adam7 pass p. In a 3x1 image, pixel 0 falls in pass 1, pixel 2 in pass
    // 4 and pixel 1 in pass 6: 0x01 + 0x08 + 0x20 = 0x29. Pass 2 needs a width above 4 and pass 3
    // a height above 4, hence the two masks combined for 4x4 and 4x3.
    const Row rows[] = {{1, 1, 0x01}, {3, 1, 0x29}, {1000, 2, 0x6B}, {5, 5, 0x7F}, {2, 1, 0x21},
                        {1, 2, 0x41}, {4, 4, 0x7D & 0x7B}, {4, 3, 0x7D & 0x7B}, {1600000, 1, 0x2B}};
    for (const Row& r : rows) {
        EXPECT_EQ(PngPassMask(r.w, r.h), r.mask) << r.w << "x" << r.h;
        // The mask says exactly which passes have pixels.
        for (int p = 1; p <= 7; ++p)
            EXPECT_EQ((r.mask >> (p - 1)) & 1, PngPassWidth(r.w, p) > 0 && PngPassRows(r.h, p) > 0 ? 1u : 0u)
                << r.w << "x" << r.h << " pass " << p;
    }
    PngImage im{};
    im.width = 3;
    im.height = 1;
    im.bitDepth = 8;
    im.colorType = 0;
    im.interlace = 1;
    EXPECT_EQ(PngRawSize(&im), 3u * 2);  // three rows of one pixel
    im.interlace = 0;
    // One row of a filter byte and three pixels.
    EXPECT_EQ(PngRawSize(&im), 4u);
    // The largest accepted image needs more than 32 bits, computed exactly.
    im.width = im.height = 1600000;
    im.bitDepth = 16;
    im.colorType = 6;
    // Each row is a filter byte and 8 bytes per pixel (four 16-bit channels), about 20.48 million
    // million bytes in all, so the arithmetic must be 64-bit throughout.
    EXPECT_EQ(PngRawSize(&im), uint64_t{1600000} * (1 + 1600000ull * 8));
    im.interlace = 1;
    // Interlacing splits the image into more rows, each with its filter byte; the pixel bytes
    // alone serve as a lower bound.
    EXPECT_GT(PngRawSize(&im), uint64_t{1600000} * 1600000ull * 8);
    // PngDecode refuses it with the memory code.
    const Bytes file = Png({Chunk{"IHDR", Ihdr(1600000, 1600000, 16, 6)}, GreyChunks()[1]});
    PngImage big;
    PngInit(&big);
    ASSERT_TRUE(PngLoadMemory(&big, file.data(), static_cast<uint32_t>(file.size())));
    EXPECT_FALSE(PngDecode(&big));
    EXPECT_EQ(+big.errorCode, PNG_ERR_NO_MEMORY);
    EXPECT_EQ(+big.stage, PNG_STAGE_PARSED);
    PngFree(&big);
}
