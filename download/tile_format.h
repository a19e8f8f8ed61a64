// What a tile's body is: the three raster formats tile servers send (PNG,
// JPEG, WebP), told by the body's signature, never by the URL or the
// Content-Type, and the names each goes by. Whether a body is one whole,
// valid image of its format is the rule of tile_validity.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class TileFormat { kPng, kJpeg, kWebp, kOther };

// A set of formats, one bit each; what a run accepts.
using TileFormats = unsigned;
constexpr TileFormats TileFormatBit(TileFormat format) { return format == TileFormat::kOther ? 0u : 1u << static_cast<unsigned>(format); }
constexpr TileFormats kTileFormatsPng = 1u << static_cast<unsigned>(TileFormat::kPng);
constexpr TileFormats kTileFormatsAll = kTileFormatsPng | (1u << static_cast<unsigned>(TileFormat::kJpeg)) |
                                        (1u << static_cast<unsigned>(TileFormat::kWebp));

// The format whose signature the body begins with: PNG's 8 bytes, JPEG's SOI
// and a marker (FF D8 FF), WebP's "RIFF" <size> "WEBP"; kOther for any other
// body, an empty one included.
TileFormat TileFormatOf(const uint8_t* body, size_t size);

// "png", "jpeg", "webp" (as --accept and the JSON records say them).
const char* TileFormatName(TileFormat format);
// "PNG", "JPEG", "WebP" (as sentences say them).
const char* TileFormatTitle(TileFormat format);
// The tree's file name ending: L".png", L".jpg", L".webp".
const wchar_t* TileFormatExtension(TileFormat format);
// True for a name that is more than one of those endings and ends with it.
bool HasTileExtension(const std::wstring& name);
// MBTiles' metadata "format": "png", "jpg", "webp"; kOther for another.
const char* MbtilesFormatName(TileFormat format);
TileFormat TileFormatOfMbtiles(const std::string& name);
// PMTiles' header tile_type: 2, 3, 4 (0: unknown); kOther for another.
int PmtilesTileType(TileFormat format);
TileFormat TileFormatOfPmtilesType(int type);

// "png,jpeg,webp" (any of them, in any order, once each) or "any" (all
// three). False with *error for anything else.
bool ParseTileFormats(const std::string& text, TileFormats* formats, std::string* error);
// "PNG", "PNG and JPEG", "PNG, JPEG and WebP".
std::string TileFormatsTitle(TileFormats formats);

// For the start of a run: the formats of the set this platform cannot
// check, as a message that names them and the platform ("WebP tiles cannot
// be checked on Windows: ..."); "" when it can check them all.
std::string UncheckableTileFormats(TileFormats formats);
