// Whether some bytes are a tile: the one rule every part of the engine asks,
// for a body just fetched (the answer rule, retry_rules.h) and for a tile
// already kept by a sink (the tree, an MBTiles file, a PMTiles archive and its
// sidecar), so that the skip, the repair and the refresh judge a kept tile
// exactly as the download judged it.
//
// A tile is one whole image of a format the run takes, told by its signature
// (tile_format.h), of at most kFetchMaxBodyBytes and kTileMaxSide pixels a
// side. PNG is checked by the engine's own decoder (png/verify.h), JPEG and
// WebP by the platform's (platform/image.h). A new format is one more case
// of CheckTileBody, beside its signature and names in tile_format.
// Pure apart from the platform's decoders; any number of threads may ask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "download/tile_format.h"
#include "png/verify.h"

// The largest body that can be a tile: far above any real 256-pixel tile
// (some kilobytes), small enough that an endless body is cut off at once. A
// reader of kept tiles reads no more than this of one either.
constexpr int64_t kFetchMaxBodyBytes = 16 * 1024 * 1024;

// The widest and tallest image that can be a tile, of any format: the
// decoder's own cap, which the preview's memory is sized for (real tiles are
// 256 or 512 pixels).
constexpr uint32_t kTileMaxSide = kPngVerifyMaxSide;

// True when that many bytes are more than a tile can be (kFetchMaxBodyBytes),
// for a length known before the bytes are read. A length of -1 (not
// announced) is not.
bool FetchBodyTooLarge(int64_t bytes);

// What the rule says of some bytes.
struct TileCheck {
    // The format of the bytes' signature; kOther when they begin with none.
    TileFormat format = TileFormat::kOther;
    // "" for a tile; else why not, as a content error is named:
    // "invalid-png-not-png" for bytes of no image format (empty included),
    // "png-body", "jpeg-body", "webp-body" for an image of a format not
    // taken, else CheckTileBody's reason.
    std::string fault;
    // A PNG that ends before its end (inside a chunk, or before IEND): for
    // the answer rule, a transfer that may have been cut short.
    bool cutShort = false;

    bool Valid() const { return fault.empty(); }
};

// The rule: bytes are a tile when their signature names a format of accept
// and they are one whole image of it within the caps.
TileCheck CheckTile(const uint8_t* bytes, size_t size, TileFormats accept);
inline TileCheck CheckTile(const std::string& bytes, TileFormats accept) {
    return CheckTile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), accept);
}

// The body checked whole as an image of format (told by the caller from its
// signature): "" when it is one, else why not: "invalid-png-<PngVerifyResultName>"
// or "invalid-jpeg-<what>", "invalid-webp-<what>" with what one of
// "damaged", "too-large", "unsupported", "no-decoder". Over the body cap is
// "invalid-<format>-too-large". A WebP's RIFF size must be the body's size,
// less its 8-byte header.
std::string CheckTileBody(TileFormat format, const uint8_t* body, size_t size);
