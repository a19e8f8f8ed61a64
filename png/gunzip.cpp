// Gunzip: a gzip member's header and trailer read here, its deflate data
// inflated by the streaming inflater of the decoder.
#include <cstring>

#include "png/deflate.h"
#include "png/png_internal.h"

namespace {

enum : uint8_t {
    kFlagHeaderCrc = 0x02,
    kFlagExtra = 0x04,
    kFlagName = 0x08,
    kFlagComment = 0x10,
    kFlagReserved = 0xE0,
};

constexpr size_t kTrailer = 8;  // CRC-32 and size, little-endian

uint32_t Load32LE(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

struct Collect {
    std::vector<uint8_t>* out;
};

int Append(void* context, const uint8_t* data, size_t count) {
    std::vector<uint8_t>* out = static_cast<Collect*>(context)->out;
    out->insert(out->end(), data, data + count);
    return 1;
}

// The member's header: magic, method, flags and the optional fields. On
// kOk, *at is where the deflate data starts (before the trailer).
GunzipResult ReadHeader(const uint8_t* data, size_t size, size_t* at) {
    if (size < 10 + kTrailer) return size >= 2 && (data[0] != 0x1F || data[1] != 0x8B) ? GunzipResult::kNotGzip
                                                                                          : GunzipResult::kHeader;
    if (data[0] != 0x1F || data[1] != 0x8B) return GunzipResult::kNotGzip;
    if (data[2] != 8) return GunzipResult::kMethod;
    const uint8_t flags = data[3];
    if (flags & kFlagReserved) return GunzipResult::kFlags;
    // Every field of the header before the trailer.
    const size_t bodyEnd = size - kTrailer;
    *at = 10;
    if (flags & kFlagExtra) {
        if (bodyEnd - *at < 2) return GunzipResult::kHeader;
        const size_t extra = data[*at] | (static_cast<size_t>(data[*at + 1]) << 8);
        *at += 2;
        if (bodyEnd - *at < extra) return GunzipResult::kHeader;
        *at += extra;
    }
    for (uint8_t text : {kFlagName, kFlagComment}) {
        if (!(flags & text)) continue;
        const void* zero = std::memchr(data + *at, 0, bodyEnd - *at);
        if (zero == nullptr) return GunzipResult::kHeader;
        *at = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) + 1;
    }
    if (flags & kFlagHeaderCrc) {
        if (bodyEnd - *at < 2) return GunzipResult::kHeader;
        const uint32_t crc = PngCrc32(data, *at);
        if ((crc & 0xFFFF) != (data[*at] | (static_cast<uint32_t>(data[*at + 1]) << 8))) return GunzipResult::kHeader;
        *at += 2;
    }
    if (bodyEnd - *at > 0xFFFFFFF0u) return GunzipResult::kTooLarge;  // the inflater's input counts in 32 bits
    return GunzipResult::kOk;
}

// The inflater reads zlib streams: the deflate data goes behind a zlib
// header of its own. Behind the last block it then finds no Adler-32 (the
// input is used up): a stream that ends there says PNG_INFLATE_TRUNCATED
// (or PNG_INFLATE_ADLER), and only a stream whose blocks ended does. What
// it inflated to is checked against the member's own CRC-32 afterwards.
GunzipResult InflateBody(const uint8_t* body, size_t size, size_t maxSize, std::vector<uint8_t>* out) {
    std::vector<uint8_t> in(2 + size);
    in[0] = 0x78;
    in[1] = 0x01;
    if (size > 0) std::memcpy(in.data() + 2, body, size);
    PngIdatReader reader;
    PngIdatStartBytes(&reader, in.data(), static_cast<uint32_t>(in.size()));
    std::vector<uint8_t> work(kPngInflateStreamMin + 65536);
    Collect collect{out};
    uint64_t produced = 0;
    PngInflateResult why = PNG_INFLATE_OK;
    PngInflateStream(&reader, work.data(), work.size(), maxSize, Append, &collect, &produced, &why);
    switch (why) {
        case PNG_INFLATE_OK:
        case PNG_INFLATE_TRUNCATED:
        case PNG_INFLATE_ADLER: return GunzipResult::kOk;
        // Past the cap: these fail where the output would outgrow it.
        case PNG_INFLATE_OUTPUT_FULL:
        case PNG_INFLATE_MATCH_ROOM:
        case PNG_INFLATE_STORED_ROOM: return GunzipResult::kTooLarge;
        default: return GunzipResult::kData;
    }
}

GunzipResult Inflate(const uint8_t* data, size_t size, size_t maxSize, std::vector<uint8_t>* out) {
    size_t at = 0;
    GunzipResult result = ReadHeader(data, size, &at);
    const size_t bodyEnd = size - kTrailer;
    if (result == GunzipResult::kOk) result = InflateBody(data + at, bodyEnd - at, maxSize, out);
    if (result != GunzipResult::kOk) return result;
    const uint8_t* trailer = data + bodyEnd;
    const uint32_t crc = out->empty() ? 0u : PngCrc32(out->data(), out->size());
    if (crc != Load32LE(trailer)) return GunzipResult::kCrc;
    if (static_cast<uint32_t>(out->size()) != Load32LE(trailer + 4)) return GunzipResult::kSize;
    return GunzipResult::kOk;
}

}  // namespace

GunzipResult Gunzip(const uint8_t* data, size_t size, size_t maxSize, std::vector<uint8_t>* out) {
    out->clear();
    const GunzipResult result = Inflate(data, size, maxSize, out);
    if (result != GunzipResult::kOk) out->clear();
    return result;
}
