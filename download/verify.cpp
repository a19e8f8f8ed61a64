#include "download/verify.h"

#include <memory>

#include "download/tile_paths.h"
#include "platform/file.h"

bool VerifyResult::Complete() const {
    if (!error.empty()) return false;
    for (const VerifyZoomCounts& z : zooms)
        if (z.invalid > 0 || z.missing > 0) return false;
    return true;
}

namespace {

// The sink a run on this output would write through, opened only to look.
std::unique_ptr<TileSink> OpenToLook(const VerifyOptions& o, std::string* error) {
    if (o.kind != TileSinkKind::kFolder) return OpenArchiveToCheck(o.kind, o.output, error);
    // A tree that is not there holds nothing to verify: most likely a
    // mistyped name, which counting every tile missing would hide.
    if (PlatformGetPathKind(o.output) != kPathFolder && PlatformGetPathKind(o.output) != kPathLink) {
        *error = "cannot read " + o.output.ToUtf8() + ": no such folder";
        return nullptr;
    }
    // No index and no folder made: Check reads the tiles' files alone.
    return std::make_unique<FolderTileSink>(WithSeparator(o.output), false, o.followLinks, o.accept);
}

// The message for a tree's folder that is a link; empty when it is none.
std::string LinkRefusal(const CString& folder) {
    if (PlatformGetPathKind(folder) != kPathLink) return std::string();
    return folder.ToUtf8() + " is a link: nothing beyond a link inside the output is read (--follow-links reads it)";
}

}  // namespace

VerifyResult VerifyOutput(const VerifyOptions& o, const VerifyTileSeen& seen) {
    VerifyResult result;
    std::unique_ptr<TileSink> sink = OpenToLook(o, &result.error);
    if (!sink) return result;
    for (int z = o.minZoom; z <= o.maxZoom; ++z) {
        VerifyZoomCounts counts;
        counts.zoom = z;
        result.zooms.push_back(counts);
    }
    TileWalk walk(o.area, o.minZoom, o.maxZoom);
    TileRef tile{};
    const CString save = WithSeparator(o.output);
    while (walk.Next(&tile)) {
        if (o.kind == TileSinkKind::kFolder && !o.followLinks && walk.StartedColumn()) {
            std::string refusal = LinkRefusal(ZoomFolder(save, tile.zoom));
            if (refusal.empty()) refusal = LinkRefusal(ColumnFolder(save, tile.zoom, tile.x));
            if (!refusal.empty()) {
                result.error = refusal;
                result.zooms.clear();
                return result;
            }
        }
        VerifyZoomCounts& counts = result.zooms[static_cast<size_t>(tile.zoom - o.minZoom)];
        const StoredTile state = sink->Check(tile);
        ++counts.tiles;
        switch (state) {
            case StoredTile::kValid: ++counts.valid; break;
            case StoredTile::kInvalid: ++counts.invalid; break;
            case StoredTile::kMissing: ++counts.missing; break;
        }
        if (seen) seen(tile, state);
    }
    return result;
}
