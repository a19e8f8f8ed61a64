// What an output holds of an area: every tile of the area over its zooms,
// walked as a run walks it (geo/tile_window.h), judged by the output's own
// sink as a run's skip judges it (TileSink::Check, the one rule of
// tile_validity.h). Read only: nothing is written, made or removed, so a
// verify of an archive leaves it byte for byte as it was, sidecar included.
//
// Tiles the output holds outside the area are not looked at.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "download/tile_format.h"
#include "download/tile_sink.h"
#include "download/tile_store.h"
#include "geo/tile_window.h"
#include "platform/cstring.h"

struct VerifyOptions {
    GeoArea area;
    int minZoom = 0;
    int maxZoom = 0;
    CString output;  // the tree's folder or the archive's file
    TileSinkKind kind = TileSinkKind::kFolder;
    // The formats a tree's tile may be in (an archive holds the one its
    // header or metadata names).
    TileFormats accept = kTileFormatsPng;
    // A tree's zoom or column folder that is a link is read through; by
    // default such a folder ends the verify (VerifyResult::error), as it
    // stops a run: what lies beyond it is not the output's.
    bool followLinks = false;
};

// One zoom's tiles of the area: stored = valid + invalid, tiles = stored + missing.
struct VerifyZoomCounts {
    int zoom = 0;
    int64_t tiles = 0;
    int64_t valid = 0;
    int64_t invalid = 0;
    int64_t missing = 0;
    int64_t Stored() const { return valid + invalid; }
};

struct VerifyResult {
    // Why the output could not be read (no such folder or file, no archive
    // this program reads); empty when it was. The counts are then empty.
    std::string error;
    std::vector<VerifyZoomCounts> zooms;  // minZoom .. maxZoom, each once
    // True when every tile of the area is there and valid.
    bool Complete() const;
};

// Each tile's state as it is judged, in the walk's order, from the calling
// thread.
using VerifyTileSeen = std::function<void(const TileRef& tile, StoredTile state)>;

// Walks the area over the output. seen may be empty.
VerifyResult VerifyOutput(const VerifyOptions& options, const VerifyTileSeen& seen);
