// What a run makes of a tile before it is stored: JPEG and WebP turned into
// PNG (the device reads nothing else), PNG made smaller losslessly or
// quantized to a palette. Run on a connection thread once a body has passed
// the check, so that the writer only writes.
//
// What comes out is judged again by the one rule of a tile
// (tile_validity.h): nothing is stored that the skip would not keep.
// Pure apart from the platform's decoders; any number of threads may convert.
#pragma once

#include <string>
#include <vector>

#include "download/tile_format.h"

struct TileConversion {
    // Every tile stored is PNG: JPEG and WebP decoded (platform/image.h) and
    // encoded; a PNG is kept as served unless optimize or colors asks more.
    bool toPng = false;
    // PNG tiles (served or made) as small as the lossless search makes them,
    // the same pixels; never larger than a served PNG.
    bool optimize = false;
    // 2 .. 256: PNG tiles of more colours quantized to a palette of this
    // many (error diffusion); a tile of at most this many kept exact; never
    // larger than a served PNG. 0: no quantization.
    unsigned colors = 0;

    bool Any() const { return toPng || optimize || colors != 0; }
};

// The format a tile served as format is stored in.
TileFormat StoredTileFormat(const TileConversion& conversion, TileFormat served);
// The formats a run that takes accept stores (and so finds kept).
TileFormats StoredTileFormats(const TileConversion& conversion, TileFormats accept);

// Makes of *body, a tile of *format that passed the check, what is stored:
// *body and *format are then its bytes and format (unchanged when the tile is
// kept as served). "" when it is to be stored; else why not, a content
// error: "invalid-jpeg-<what>" or "invalid-webp-<what>" for pixels the
// platform cannot give (a CMYK JPEG: "unsupported"), "unconvertible-png" for
// a PNG the encoder's side cannot read, "converted-<CheckTile's fault>" for a
// result that is no tile (a fault of ours, never stored). *body and *format
// are unchanged on failure.
std::string ConvertTile(const TileConversion& conversion, TileFormat* format, std::string* body);

// One overlay's tile for BakeOverlays: its body as served and its format;
// body null when the server has none (404).
struct OverlayTile {
    const std::string* body = nullptr;
    TileFormat format = TileFormat::kOther;
};

// Draws the overlays, in their order, over *body, a base tile of *format that
// passed the check (png_composite.h: straight alpha, 8 bits a sample; 16-bit
// PNG samples rounded to 8), and makes one PNG of it as ConvertTile makes a
// decoded JPEG (plain, or as --optimize or --colors asks). An overlay that is
// missing or fully transparent leaves the base as it is; when every one does,
// the base goes through ConvertTile alone. "" when it is to be stored; else
// why not, a content error: ConvertTile's faults for the base,
// "overlay-<n>-<fault>" for overlay n (from 1), "overlay-<n>-size" for one
// whose size is not the base's. *body and *format are unchanged on failure.
std::string BakeOverlays(const TileConversion& conversion, const std::vector<OverlayTile>& overlays,
                         TileFormat* format, std::string* body);
