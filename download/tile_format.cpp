#include "download/tile_format.h"

#include <cstring>

#include "platform/image.h"
#include "png/verify.h"

namespace {

constexpr TileFormat kFormats[] = {TileFormat::kPng, TileFormat::kJpeg, TileFormat::kWebp};

}  // namespace

TileFormat TileFormatOf(const uint8_t* body, size_t size) {
    if (size >= kPngSignatureSize && std::memcmp(body, kPngSignature, kPngSignatureSize) == 0) return TileFormat::kPng;
    if (size >= 3 && body[0] == 0xFF && body[1] == 0xD8 && body[2] == 0xFF) return TileFormat::kJpeg;
    if (size >= 12 && std::memcmp(body, "RIFF", 4) == 0 && std::memcmp(body + 8, "WEBP", 4) == 0)
        return TileFormat::kWebp;
    return TileFormat::kOther;
}

const char* TileFormatName(TileFormat format) {
    switch (format) {
        case TileFormat::kPng: return "png";
        case TileFormat::kJpeg: return "jpeg";
        case TileFormat::kWebp: return "webp";
        case TileFormat::kOther: break;
    }
    return "other";
}

const char* TileFormatTitle(TileFormat format) {
    switch (format) {
        case TileFormat::kPng: return "PNG";
        case TileFormat::kJpeg: return "JPEG";
        case TileFormat::kWebp: return "WebP";
        case TileFormat::kOther: break;
    }
    return "another format";
}

const wchar_t* TileFormatExtension(TileFormat format) {
    switch (format) {
        case TileFormat::kJpeg: return L".jpg";
        case TileFormat::kWebp: return L".webp";
        default: return L".png";
    }
}

const char* MbtilesFormatName(TileFormat format) {
    switch (format) {
        case TileFormat::kJpeg: return "jpg";
        case TileFormat::kWebp: return "webp";
        default: return "png";
    }
}

TileFormat TileFormatOfMbtiles(const std::string& name) {
    if (name == "png") return TileFormat::kPng;
    if (name == "jpg" || name == "jpeg") return TileFormat::kJpeg;
    if (name == "webp") return TileFormat::kWebp;
    return TileFormat::kOther;
}

int PmtilesTileType(TileFormat format) {
    switch (format) {
        case TileFormat::kPng: return 2;
        case TileFormat::kJpeg: return 3;
        case TileFormat::kWebp: return 4;
        case TileFormat::kOther: break;
    }
    return 0;
}

TileFormat TileFormatOfPmtilesType(int type) {
    switch (type) {
        case 2: return TileFormat::kPng;
        case 3: return TileFormat::kJpeg;
        case 4: return TileFormat::kWebp;
        default: return TileFormat::kOther;
    }
}

bool ParseTileFormats(const std::string& text, TileFormats* formats, std::string* error) {
    if (text == "any") {
        *formats = kTileFormatsAll;
        return true;
    }
    TileFormats set = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        TileFormats bit = 0;
        for (TileFormat f : kFormats)
            if (word == TileFormatName(f)) bit = TileFormatBit(f);
        if (bit == 0) {
            *error = "unknown format \"" + word + "\" (png, jpeg, webp or any)";
            return false;
        }
        if (set & bit) {
            *error = "\"" + word + "\" given twice";
            return false;
        }
        set |= bit;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *formats = set;
    return true;
}

std::string TileFormatsTitle(TileFormats formats) {
    std::string text;
    int left = 0;
    for (TileFormat f : kFormats) left += (formats & TileFormatBit(f)) ? 1 : 0;
    for (TileFormat f : kFormats) {
        if (!(formats & TileFormatBit(f))) continue;
        text += TileFormatTitle(f);
        --left;
        if (left == 1) text += " and ";
        else if (left > 1) text += ", ";
    }
    return text;
}

std::string UncheckableTileFormats(TileFormats formats) {
    std::string names;
    TileFormats missing = 0;
    if ((formats & TileFormatBit(TileFormat::kJpeg)) && !PlatformCanCheckImage(PlatformImageFormat::kJpeg))
        missing |= TileFormatBit(TileFormat::kJpeg);
    if ((formats & TileFormatBit(TileFormat::kWebp)) && !PlatformCanCheckImage(PlatformImageFormat::kWebp))
        missing |= TileFormatBit(TileFormat::kWebp);
    if (missing == 0) return std::string();
    return TileFormatsTitle(missing) + " tiles cannot be checked on " + PlatformImageSystemName() +
           " (no decoder for them is installed); a tile is never stored unchecked";
}
