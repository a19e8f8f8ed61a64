/*
 * Gives the tests outside readings of a PNG by libpng and zlib. CreateStrictReader hands the
 * LibpngSource to libpng as both error and read pointer, so the callbacks share its position and
 * message, and it must outlive the read struct. The caller needs setjmp in place before reading.
 * FirstIdatRun collects the stream that ZlibInflateWhole inflates in one call.
 */
#include "tests/png/reference/strict_readers.h"

#include <zlib.h>

#include <cstring>

namespace pngtest {
namespace {

void OnError(png_structp png, png_const_charp message) {
    static_cast<LibpngSource*>(png_get_error_ptr(png))->error = message;
    // libpng requires that its error handler does not return.
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
    LibpngSource* s = static_cast<LibpngSource*>(png_get_io_ptr(png));
    // Comparing with what is left cannot overflow, as pos stays at or below size.
    if (n > s->size - s->pos) png_error(png, "read past the end of the file");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

}  // namespace

png_structp CreateStrictReader(LibpngSource* source) {
    source->pos = 0;
    source->error.clear();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, source, OnError, OnWarning);
    if (png == nullptr) {
        source->error = "png_create_read_struct failed";
        return nullptr;
    }
    png_set_read_fn(png, source, ReadFromMemory);
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_set_benign_errors(png, 0);
    png_set_check_for_invalid_index(png, 0);
    // Each name takes five bytes with its NUL, the last one using the literal's own, so sizeof / 5
    // is the number of names.
    static const char kAncillary[] =
        "bKGD\0cHRM\0cICP\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0tRNS\0zTXt";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, reinterpret_cast<png_const_bytep>(kAncillary),
                                static_cast<int>(sizeof kAncillary / 5));
    return png;
}

ZlibWhole ZlibInflateWhole(const uint8_t* z, size_t size, uint8_t* out, size_t outSize) {
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return ZlibWhole{Z_MEM_ERROR, "no memory", 0};
    s.next_in = const_cast<Bytef*>(z);
    s.avail_in = static_cast<uInt>(size);
    s.next_out = out;
    s.avail_out = static_cast<uInt>(outSize);
    // With Z_FINISH, a stream cut short or too long for out gives a code other than Z_STREAM_END.
    const int r = inflate(&s, Z_FINISH);
    ZlibWhole w{r, s.msg ? s.msg : "", outSize - s.avail_out};
    inflateEnd(&s);
    return w;
}

std::vector<uint8_t> FirstIdatRun(const uint8_t* data, size_t size) {
    std::vector<uint8_t> z;
    bool inRun = false;
    for (size_t p = 8; size >= p && size - p >= 12;) {
        const uint32_t length = (uint32_t{data[p]} << 24) | (uint32_t{data[p + 1]} << 16) |
                                (uint32_t{data[p + 2]} << 8) | data[p + 3];
        // A chunk that does not fit ends the walk before its data is read; what was collected so
        // far is returned.
        if (length > size - p - 12) break;
        const bool idat = std::memcmp(data + p + 4, "IDAT", 4) == 0;
        if (inRun && !idat) break;
        if (idat) z.insert(z.end(), data + p + 8, data + p + 8 + length);
        inRun = idat;
        p += 12 + static_cast<size_t>(length);
    }
    return z;
}

}  // namespace pngtest
