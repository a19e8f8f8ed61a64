#include "download/tile_validity.h"

#include "platform/image.h"

namespace {

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

const char* ImageResultName(PlatformImageResult result) {
    switch (result) {
        case PlatformImageResult::kOk: return "ok";
        case PlatformImageResult::kDamaged: return "damaged";
        case PlatformImageResult::kTooLarge: return "too-large";
        case PlatformImageResult::kUnsupported: return "unsupported";
        case PlatformImageResult::kNoDecoder: return "no-decoder";
    }
    return "damaged";
}

std::string PngFault(PngVerifyResult result) {
    return result == PNG_VERIFY_OK ? std::string() : std::string("invalid-png-") + PngVerifyResultName(result);
}

// A format the platform decodes, checked by it within the pixel cap.
std::string PlatformFault(TileFormat format, PlatformImageFormat image, const uint8_t* body, size_t size) {
    const PlatformImageResult result = PlatformCheckImage(image, body, size, kTileMaxSide, nullptr, nullptr);
    if (result == PlatformImageResult::kOk) return std::string();
    return std::string("invalid-") + TileFormatName(format) + "-" + ImageResultName(result);
}

// CheckTileBody, telling also whether a PNG ends before its end.
std::string BodyFault(TileFormat format, const uint8_t* body, size_t size, bool* cutShort) {
    if (FetchBodyTooLarge(static_cast<int64_t>(size))) return std::string("invalid-") + TileFormatName(format) + "-too-large";
    switch (format) {
        case TileFormat::kPng: {
            const PngVerifyResult result = PngVerify(body, size);
            *cutShort = result == PNG_VERIFY_TRUNCATED;
            return PngFault(result);
        }
        case TileFormat::kJpeg: return PlatformFault(format, PlatformImageFormat::kJpeg, body, size);
        case TileFormat::kWebp:
            // The RIFF chunk is the whole file: a body cut short or with
            // bytes behind it is no whole image, whatever a decoder reads.
            if (size < 12 || Le32(body + 4) != size - 8) return "invalid-webp-damaged";
            return PlatformFault(format, PlatformImageFormat::kWebp, body, size);
        case TileFormat::kOther: break;
    }
    return PngFault(PNG_VERIFY_NOT_PNG);
}

}  // namespace

bool FetchBodyTooLarge(int64_t bytes) { return bytes > kFetchMaxBodyBytes; }

std::string CheckTileBody(TileFormat format, const uint8_t* body, size_t size) {
    bool cutShort = false;
    return BodyFault(format, body, size, &cutShort);
}

TileCheck CheckTile(const uint8_t* bytes, size_t size, TileFormats accept) {
    TileCheck check;
    check.format = TileFormatOf(bytes, size);
    if (check.format == TileFormat::kOther) {
        check.fault = PngFault(PNG_VERIFY_NOT_PNG);
    } else if (!(accept & TileFormatBit(check.format))) {
        // Another image format is worth naming: its server is no server of
        // what the run takes.
        check.fault = std::string(TileFormatName(check.format)) + "-body";
    } else {
        check.fault = BodyFault(check.format, bytes, size, &check.cutShort);
    }
    return check;
}
