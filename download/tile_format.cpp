/*
 * Tells a tile's format from its leading bytes and translates it to and from the names, file
 * extensions and numbers used by the command line, the file tree, MBTiles and PMTiles. One
 * constant table holds a row per known format, and the lookups in both directions scan it; what
 * matches no row becomes kOther. Sets of formats are bit masks, which the later functions parse
 * from text, turn into a phrase and test against the platform's decoders. Nothing here changes at
 * run time, so calls need no order.
 */
#include "download/tile_format.h"

#include <cstring>

#include "platform/image.h"
#include "png/verify.h"

namespace {

bool IsPng(const uint8_t* body, size_t size) {
    return size >= kPngSignatureSize && std::memcmp(body, kPngSignature, kPngSignatureSize) == 0;
}
// SOI and the start of a marker.
bool IsJpeg(const uint8_t* body, size_t size) { return size >= 3 && body[0] == 0xFF && body[1] == 0xD8 && body[2] == 0xFF; }
// "RIFF" <size> "WEBP".
bool IsWebp(const uint8_t* body, size_t size) {
    // Bytes 4 to 7, the size field, are not compared; 12 bytes are needed because "WEBP" ends at
    // offset 11.
    return size >= 12 && std::memcmp(body, "RIFF", 4) == 0 && std::memcmp(body + 8, "WEBP", 4) == 0;
}

// Each format with its signature and every name it goes by: a new format is
// a row here (and its check in tile_validity).
struct FormatRow {
    TileFormat format;
    // Called for bodies of any length, so it must test size before it reads a byte.
    bool (*signature)(const uint8_t* body, size_t size);
    const char* name;          // --accept and the JSON records
    const char* title;         // sentences
    const wchar_t* extension;  // the tree's file names
    const char* mbtiles;       // MBTiles' metadata "format"
    int pmtilesType;           // PMTiles' header tile_type
};

constexpr FormatRow kRows[] = {
    {TileFormat::kPng, IsPng, "png", "PNG", L".png", "png", 2},
    {TileFormat::kJpeg, IsJpeg, "jpeg", "JPEG", L".jpg", "jpg", 3},
    {TileFormat::kWebp, IsWebp, "webp", "WebP", L".webp", "webp", 4},
};

// What is no image: named as such, and kept under PNG's names.
constexpr FormatRow kOtherRow = {TileFormat::kOther, nullptr, "other", "another format", L".png", "png", 0};

const FormatRow& RowOf(TileFormat format) {
    for (const FormatRow& row : kRows)
        if (row.format == format) return row;
    // Kept out of kRows because its signature is null and TileFormatOf calls the signature of each
    // row it scans.
    return kOtherRow;
}

}  // namespace

TileFormat TileFormatOf(const uint8_t* body, size_t size) {
    for (const FormatRow& row : kRows)
        if (row.signature(body, size)) return row.format;
    return TileFormat::kOther;
}

const char* TileFormatName(TileFormat format) { return RowOf(format).name; }

const char* TileFormatTitle(TileFormat format) { return RowOf(format).title; }

const wchar_t* TileFormatExtension(TileFormat format) { return RowOf(format).extension; }

bool HasTileExtension(const std::wstring& name) {
    for (const FormatRow& row : kRows) {
        const std::wstring extension = row.extension;
        // The strict > refuses a bare ".png"; "7.png" (5 characters against 4) is compared from
        // index 1. Case matters, so "7.PNG" does not match.
        if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
            return true;
    }
    return false;
}

// Does not round-trip for kOther: it gives "png", which TileFormatOfMbtiles reads as kPng.
const char* MbtilesFormatName(TileFormat format) { return RowOf(format).mbtiles; }

TileFormat TileFormatOfMbtiles(const std::string& name) {
    // "jpeg" too, as some writers put it.
    for (const FormatRow& row : kRows)
        if (name == row.mbtiles || name == row.name) return row.format;
    return TileFormat::kOther;
}

int PmtilesTileType(TileFormat format) { return RowOf(format).pmtilesType; }

TileFormat TileFormatOfPmtilesType(int type) {
    for (const FormatRow& row : kRows)
        if (type == row.pmtilesType) return row.format;
    return TileFormat::kOther;
}

// *formats is written only on success and *error only on failure. "any" counts only as the whole
// text; inside a list it is an unknown word.
bool ParseTileFormats(const std::string& text, TileFormats* formats, std::string* error) {
    if (text == "any") {
        *formats = kTileFormatsAll;
        return true;
    }
    TileFormats set = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // "png,webp" gives "png" (comma at 3), then "webp" from 4. A doubled or trailing comma
        // gives an empty word, refused below as unknown.
        const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        TileFormats bit = 0;
        std::string names;
        // Runs on after a match, since names must list every row for the error message.
        for (const FormatRow& row : kRows) {
            if (word == row.name) bit = TileFormatBit(row.format);
            names += std::string(row.name) + ", ";
        }
        if (bit == 0) {
            *error = "unknown format \"" + word + "\" (" + names.substr(0, names.size() - 2) + " or any)";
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
    // Counted beforehand so that the separator after each title depends on how many follow: for
    // three, left falls to 2 (", "), 1 (" and ") and 0 (nothing).
    for (const FormatRow& row : kRows) left += (formats & TileFormatBit(row.format)) ? 1 : 0;
    for (const FormatRow& row : kRows) {
        if (!(formats & TileFormatBit(row.format))) continue;
        text += row.title;
        --left;
        if (left == 1) text += " and ";
        else if (left > 1) text += ", ";
    }
    return text;
}

// Only JPEG and WebP are asked of the platform; PNG in the set never causes a message.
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
