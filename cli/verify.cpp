/*
 * Turns the run's options into one walk over the stored tiles and prints what it finds.
 * VerifyOutput reports tile by tile through a callback, which feeds the picture and the JSON tile
 * lines, and then returns counts per zoom, which are printed and summed. So tile lines come before
 * zoom lines, the total follows them, and the picture is written last. Results go to stdout and
 * errors to stderr, which keeps the JSON stream free of messages.
 */
#include "cli/verify.h"

#include <memory>
#include <string>

#include "download/engine.h"
#include "platform/console.h"

namespace {

const char* StateName(StoredTile state) {
    switch (state) {
        case StoredTile::kValid: return "valid";
        case StoredTile::kInvalid: return "invalid";
        case StoredTile::kMissing: break;
    }
    return "missing";
}

// "z/x/y", as a run's tile lines name a tile.
std::string TileName(const TileRef& t) {
    return std::to_string(t.zoom) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y);
}

// Members without the enclosing braces, so that a caller can put "type" and "zoom" before them and
// "complete" after.
std::string CountsJson(const VerifyZoomCounts& c) {
    return "\"tiles\":" + std::to_string(c.tiles) + ",\"stored\":" + std::to_string(c.Stored()) +
           ",\"valid\":" + std::to_string(c.valid) + ",\"invalid\":" + std::to_string(c.invalid) +
           ",\"missing\":" + std::to_string(c.missing);
}

std::string CountsText(const VerifyZoomCounts& c) {
    return std::to_string(c.tiles) + " tiles, " + std::to_string(c.Stored()) + " stored, " + std::to_string(c.valid) +
           " valid, " + std::to_string(c.invalid) + " invalid, " + std::to_string(c.missing) + " missing";
}

}  // namespace

int RunVerify(const CliOptions& o) {
    VerifyOptions v;
    v.area = o.area;
    v.minZoom = o.minZoom;
    v.maxZoom = o.maxZoom;
    v.output = o.out;
    v.kind = o.format;
    v.accept = o.accept;
    v.followLinks = o.followLinks;
    std::unique_ptr<CoveragePicture> picture;
    // Takes the same area and zooms as the walk, so that Mark finds a panel for the tiles
    // reported. A null picture means none was asked for.
    if (!o.picture.IsEmpty()) picture = std::make_unique<CoveragePicture>(o.area, o.minZoom, o.maxZoom);
    // With --json, each tile that is not a valid one is named, so that a
    // script can fetch exactly those again.
    const VerifyResult result = VerifyOutput(v, [&](const TileRef& tile, StoredTile state) {
        // Before the filter below, as valid tiles need their colour too: unmarked ones would keep
        // the grey of tiles outside the area.
        if (picture) picture->Mark(tile, state);
        if (o.json && state != StoredTile::kValid)
            PlatformWriteConsole(kConsoleOut, "{\"type\":\"tile\",\"tile\":\"" + TileName(tile) + "\",\"z\":" +
                                                  std::to_string(tile.zoom) + ",\"x\":" + std::to_string(tile.x) +
                                                  ",\"y\":" + std::to_string(tile.y) + ",\"state\":\"" +
                                                  StateName(state) + "\"}\n");
    });
    if (!result.error.empty()) {
        PlatformWriteConsole(kConsoleErr, "vexlor-cli: " + result.error + "\n");
        return kExitUsage;
    }
    VerifyZoomCounts total;
    for (const VerifyZoomCounts& z : result.zooms) {
        total.tiles += z.tiles;
        total.valid += z.valid;
        total.invalid += z.invalid;
        total.missing += z.missing;
        // quiet drops only the zoom lines of the text form; JSON lines and the total are printed
        // regardless.
        if (o.json)
            PlatformWriteConsole(kConsoleOut, "{\"type\":\"zoom\",\"zoom\":" + std::to_string(z.zoom) + "," +
                                                  CountsJson(z) + "}\n");
        else if (!o.quiet)
            PlatformWriteConsole(kConsoleOut, "zoom " + std::to_string(z.zoom) + ": " + CountsText(z) + "\n");
    }
    const bool complete = result.Complete();
    if (o.json)
        PlatformWriteConsole(kConsoleOut, "{\"type\":\"total\"," + CountsJson(total) +
                                              ",\"complete\":" + (complete ? "true" : "false") + "}\n");
    else
        PlatformWriteConsole(kConsoleOut, "total: " + CountsText(total) + (complete ? "; complete" : "") + "\n");
    // The counts stand whatever becomes of the picture.
    if (picture) {
        // After the walk, since a later Mark would paint over the outline.
        picture->DrawOutlines();
        std::string why;
        if (!WriteCoveragePicture(o.picture, *picture, &why)) {
            PlatformWriteConsole(kConsoleErr, "vexlor-cli: " + why + "\n");
            // Overrides the verdict on the tiles: even a complete set ends with kExitUsage here.
            return kExitUsage;
        }
    }
    return complete ? kExitDone : kExitTilesFailed;
}
