// The console front end of a run: the engine's options from the command
// line, its events as the progress line, JSON lines and the summary, and the
// exit code from how it ended.
#include "cli/download.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/report.h"
#include "download/engine.h"
#include "download/tile_sink.h"
#include "geo/area.h"
#include "platform/console.h"

namespace {

// A latitude and longitude as a map reads them: "47.5000 N 19.0500 E".
std::string PlaceText(double lat, double lon) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f %c %.4f %c", lat < 0 ? -lat : lat, lat < 0 ? 'S' : 'N',
                  lon < 0 ? -lon : lon, lon < 0 ? 'W' : 'E');
    return text;
}

// Where the area lies: its centre, and its south-west and north-east corners.
struct AreaPlace {
    double lat, lon, west, south, east, north;
};

// What an archive tells of an area: of layers, the bounds that hold every
// layer (each at its deepest zoom) and the centre of the one that reaches
// deepest, where a viewer of the detail looks.
ArchiveInfo PlannedArchiveInfo(const GeoArea& area, int minZoom, int maxZoom, const CString& target) {
    if (area.kind != GeoArea::kLayers) return ArchiveInfoOf(area, minZoom, maxZoom, target);
    const std::vector<AreaLayer>& layers = area.layers->Layers();
    size_t deepest = 0;
    for (size_t i = 1; i < layers.size(); ++i)
        if (layers[i].maxZoom > layers[deepest].maxZoom) deepest = i;
    ArchiveInfo info = ArchiveInfoOf(layers[deepest].area, minZoom, maxZoom, target);
    for (size_t i = 0; i < layers.size(); ++i) {
        if (i == deepest) continue;
        const ArchiveInfo other = ArchiveInfoOf(layers[i].area, layers[i].minZoom, layers[i].maxZoom, target);
        HeldArchiveInfo held;
        held.bounds = true;
        held.west = other.west;
        held.south = other.south;
        held.east = other.east;
        held.north = other.north;
        info = MergedArchiveInfo(info, &held, minZoom, maxZoom);
    }
    info.name.reset();
    return info;
}

AreaPlace AreaPlaceOf(const CliOptions& o) {
    const ArchiveInfo box = PlannedArchiveInfo(o.area, o.minZoom, o.maxZoom, CString());
    AreaPlace p{box.centerLat, box.centerLon, box.west, box.south, box.east, box.north};
    if (o.area.kind == GeoArea::kBbox) {
        // As given: across the antimeridian the west corner lies east of the other.
        p.west = o.area.west;
        p.east = o.area.east;
    } else if (o.area.kind == GeoArea::kPolygon && o.area.shape) {
        p.west = o.area.shape->West();
        p.south = o.area.shape->South();
        p.east = o.area.shape->East();
        p.north = o.area.shape->North();
    }
    return p;
}

// The area in two lines, so that a latitude and longitude given the wrong way
// round (both orders are often valid) show before anything is fetched.
std::string AreaText(const CliOptions& o) {
    const AreaPlace p = AreaPlaceOf(o);
    std::string text = "area: centre " + PlaceText(p.lat, p.lon);
    if (o.area.kind == GeoArea::kCenter) {
        char radius[48];
        std::snprintf(radius, sizeof radius, ", radius %g km", o.area.rangeKm);
        text += radius;
    } else if (o.area.kind == GeoArea::kCorridor) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, ", %g m either side of the route", o.area.corridor->BufferMetres());
        text += buffer;
    } else if (o.area.kind == GeoArea::kLayers) {
        text += ", " + std::to_string(o.area.layers->Layers().size()) + " layers by zoom";
    }
    return text + "\n      from " + PlaceText(p.south, p.west) + " (south-west) to " + PlaceText(p.north, p.east) +
           " (north-east)\n";
}

std::string AreaJson(const CliOptions& o) {
    const AreaPlace p = AreaPlaceOf(o);
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"center\":[%.6f,%.6f],\"south\":%.6f,\"west\":%.6f,\"north\":%.6f,\"east\":%.6f}", p.lat,
                  p.lon, p.south, p.west, p.north, p.east);
    return text;
}

// What the run's archive, or its tree's metadata.json, tells of itself.
ArchiveInfo ArchiveInfoOfRun(const CliOptions& o) {
    ArchiveInfo info = PlannedArchiveInfo(o.area, o.minZoom, o.maxZoom, o.out);
    info.name = o.name;
    info.attribution = o.attribution;
    info.description = o.description;
    return info;
}

EngineOptions EngineOptionsOf(const CliOptions& o) {
    EngineOptions e;
    e.area = o.area;
    e.minZoom = o.minZoom;
    e.maxZoom = o.maxZoom;
    std::string ignored;  // checked when the options were read
    e.urls.Parse(o.url, o.subdomains, &ignored);
    e.save = WithSeparator(o.out);
    e.userAgent = CString::FromUtf8(UserAgentOf(o));
    for (const std::string& header : o.headers) e.headers += header + "\r\n";
    e.locationTrusted = o.locationTrusted;
    e.refresh = o.refresh;
    e.keepValidators = true;
    e.followLinks = o.followLinks;
    e.connections = o.connections;
    e.maxRate = o.maxRate;
    e.retries = o.retries;
    e.retryWait = o.retryWait;
    e.timeout = o.timeout;
    e.maxWait = o.maxWait;
    e.skip = o.skip;
    // Many tiles to one sync, as an archive commits them.
    e.treeSyncBatch = 256;
    e.accept = o.accept;
    // Kept to this run alone, written into the archive it names or the tree.
    e.lockOutput = true;
    e.output = o.out;
    e.archiveKind = o.format;
    e.outputInfo = ArchiveInfoOfRun(o);
    e.treeMetadata = o.format == TileSinkKind::kFolder;
    e.sampleTiles = o.sample;
    e.maxBytes = o.maxBytes;
    e.maxSizeText = o.maxSizeText;
    e.convert = o.convert;
    for (const CString& overlay : o.overlays) {
        TileUrlPattern pattern;
        pattern.Parse(overlay, OverlaySubdomains(o, overlay), &ignored);
        e.overlays.push_back(pattern);
    }
    e.clusterBytes = o.cluster;
    return e;
}

// The engine's events as the terminal shows them.
class ConsoleEvents : public EngineEvents {
public:
    ConsoleEvents(RunReport& report, const CliOptions& o)
        : m_report(report), m_accept(o.accept), m_quiet(o.quiet), m_area(AreaText(o)) {}
    void Attach(DownloadEngine* engine) { m_engine = engine; }

    void TileStored(const TileEvent& e) override {
        m_report.Tile(Record(e, e.repaired   ? TileResult::kRepaired
                                : e.refreshed ? TileResult::kUpdated
                                              : TileResult::kStored));
    }
    void TileUnchanged(const TileEvent& e) override { m_report.Tile(Record(e, TileResult::kUnchanged)); }
    void TileSkipped(const TileEvent& e) override { m_report.Tile(Record(e, TileResult::kSkipped)); }
    bool TileFailed(const TileEvent& e) override {
        m_report.Tile(Record(e, TileResult::kFailed));
        // A server of another image format is told once, not per tile.
        const bool notTaken = e.reason == std::string(TileFormatName(e.format)) + "-body";
        if (notTaken && !m_formatTold.exchange(true))
            m_report.Note(std::string("server sent ") + TileFormatTitle(e.format) + "; only " +
                          TileFormatsTitle(m_accept) + " tiles are stored");
        return true;
    }
    void Retrying(const TileEvent&, double) override { m_report.Retry(); }
    void Paused(double seconds) override { m_report.Paused(seconds); }
    void Note(const std::string& line) override { m_report.Note(line); }
    // Once the run holds its output: the area, before the first tile.
    void OutputTaken() override {
        if (!m_quiet) PlatformWriteConsole(kConsoleErr, m_area);
    }
    void Tick() override {
        // Nobody reads the tile lines any more (a pipe into head): the run
        // ends as if stopped, and its summary goes to stderr.
        if (m_report.OutputClosed() && m_engine != nullptr) m_engine->RequestStop();
        m_report.Tick();
    }

private:
    static TileRecord Record(const TileEvent& e, TileResult result) {
        TileRecord r;
        r.tile = e.tile;
        r.result = result;
        if (result == TileResult::kFailed) r.reason = e.reason;
        r.url = e.url.ToUtf8();
        r.path = e.path.ToUtf8();
        r.status = e.status;
        r.bytes = result == TileResult::kFailed ? 0 : e.bytes;
        r.attempts = e.attempts;
        if (e.format != TileFormat::kOther) r.format = TileFormatName(e.format);
        return r;
    }

    RunReport& m_report;
    TileFormats m_accept;
    bool m_quiet;
    std::string m_area;  // AreaText
    DownloadEngine* m_engine = nullptr;
    std::atomic<bool> m_formatTold{false};
};

// Why the run does not begin, for the user, before anything is made or
// sent: what the engine refuses, or a run too large to go without --yes.
std::string WhyNotBegun(const EngineOptions& options, const CliOptions& o, int64_t tiles) {
    const std::string refused = DownloadEngine::Refusal(options);
    if (!refused.empty()) return refused;
    if (tiles > kConfirmTiles && !o.yes)
        return "this run is " + std::to_string(tiles) + " tiles (about " + TileEstimateText(tiles) +
               "); give --yes to go ahead, or see its zoom levels with --dry-run";
    return std::string();
}

// Why the run could not take its output, for the user.
std::string OutputRefusalText(const EngineResult& result, const CliOptions& o) {
    switch (result.output) {
        case EngineResult::Output::kBusy: {
            const std::string who =
                result.outputHolder != 0 ? " (process " + std::to_string(result.outputHolder) + ")" : std::string();
            return "another vexlor-cli" + who + " is writing into " + o.out.ToUtf8() + "; let it finish, or stop it first";
        }
        case EngineResult::Output::kUnwritable:
            return result.outputWhy.empty() ? "cannot write to the folder " + result.outputFolder.ToUtf8()
                                            : "cannot lock " + o.out.ToUtf8() + ": " + result.outputWhy;
        case EngineResult::Output::kUnopened: return result.outputWhy;
        default: return std::string();
    }
}

// The exit code of a run that began, from how it ended.
// signalled: the interrupt flag as the run ended.
int ExitCodeOf(const EngineResult& result, const RunReport& report, int signalled) {
    const RunTotals totals = report.Totals();
    if (signalled != 0) return signalled > 128 ? signalled : kExitInterrupted;
    if (report.OutputClosed()) return kExitOutputClosed;
    // A tree that cannot take its metadata.json loses no tile, but the run
    // says so.
    if (totals.failed > 0 || !result.fatal.empty() || totals.Done() < totals.tiles || !result.metadataError.empty())
        return kExitTilesFailed;
    return kExitDone;
}

}  // namespace

namespace {

// What the engine says while it fetches a dry run's sample.
class DryRunEvents : public EngineEvents {
public:
    void Note(const std::string& line) override { PlatformWriteConsole(kConsoleErr, "vexlor-cli: " + line + "\n"); }
};

// The size estimate of a zoom or of the whole set in words, and what it
// stands on: "6.15 MB" at the flat guess, "8.40 MB sampled from 12 tiles".
std::string EstimateWords(int64_t bytes, bool sampled, int64_t measured) {
    const std::string size = DecimalSizeText(static_cast<double>(bytes), 1e6, 2);
    if (!sampled) return size;
    if (measured == 0) return size + " guessed, no sampled tile came back whole";
    return size + " sampled from " + std::to_string(measured) + (measured == 1 ? " tile" : " tiles");
}

// The JSON fields of an estimate: what it is, and what it was measured from.
std::string EstimateJson(int64_t bytes, bool sampled, int64_t asked, int64_t measured) {
    std::string json = ",\"bytes_estimate\":" + std::to_string(static_cast<long long>(bytes));
    json += std::string(",\"estimate\":\"") + (sampled && measured > 0 ? "sampled" : "guessed") + "\"";
    if (sampled) json += ",\"sampled\":" + std::to_string(asked) + ",\"measured\":" + std::to_string(measured);
    return json;
}

// The tiles a sample asked for.
int64_t SampleSize(const EngineResult& r) {
    int64_t asked = 0;
    for (const ZoomEstimate& z : r.estimate) asked += z.sampled;
    return asked;
}

// A run refused for its estimate, in the user's words.
std::string OverSizeText(int64_t estimate, const CliOptions& o) {
    return "the estimate of this run, " + DecimalSizeText(static_cast<double>(estimate), 1e6, 2) +
           (o.sample > 0 ? " (sampled)" : " (guessed at 15 kB a tile; --sample N measures it)") +
           ", is over --max-size " + o.maxSizeText;
}

}  // namespace

namespace {

// The dry run's sample, fetched and measured; false, with *exit, when the
// run is refused or the sample could not be had.
bool MeasureSample(const CliOptions& o, EngineResult* measured, int* exit) {
    EngineOptions options = EngineOptionsOf(o);
    options.sampleTiles = o.sample;
    DryRunEvents events;
    DownloadEngine engine(options, events);
    // Ctrl-C ends a dry run as any program: it has nothing to put away.
    *measured = engine.Estimate(nullptr);
    if (!measured->refused.empty()) {
        PlatformWriteConsole(kConsoleErr, "vexlor-cli: " + measured->refused + "\n");
        *exit = kExitUsage;
        return false;
    }
    if (!measured->fatal.empty()) {
        *exit = kExitTilesFailed;  // told as a note
        return false;
    }
    if (measured->sampleFailed > 0)
        PlatformWriteConsole(kConsoleErr, "vexlor-cli: " + std::to_string(measured->sampleFailed) + " of the " +
                                              std::to_string(SampleSize(*measured)) +
                                              " sampled tiles failed; each zoom is measured by the rest\n");
    return true;
}

// One zoom's line of the dry run: its tiles, their columns and rows as the
// tree names them (folded into the grid), the estimate and the first URL.
std::string DryRunZoomLine(const CliOptions& o, int z, const ZoomTiles& w, const ZoomEstimate& zoom,
                           const std::string& first) {
    const bool sampled = o.sample > 0;
    const int64_t n = w.count;
    std::string line;
    if (o.json) {
        line = "{\"type\":\"zoom\",\"zoom\":" + std::to_string(z) + ",\"tiles\":" + std::to_string(n);
        if (n > 0)
            line += ",\"x\":[" + std::to_string(w.firstX) + "," + std::to_string(w.lastX) + "],\"y\":[" +
                    std::to_string(w.minY) + "," + std::to_string(w.maxY) + "]";
        line += EstimateJson(zoom.bytes, sampled, zoom.sampled, zoom.measured);
        line += ",\"card_bytes_estimate\":" + std::to_string(zoom.cardBytes);
        if (!first.empty()) line += ",\"first_url\":" + JsonQuoted(first);
        return line + "}\n";
    }
    line = "zoom " + std::to_string(z) + ": " + std::to_string(n) + " tiles";
    if (n > 0)
        line += ", x " + std::to_string(w.firstX) + "-" + std::to_string(w.lastX) + ", y " + std::to_string(w.minY) +
                "-" + std::to_string(w.maxY);
    line += ", " + EstimateWords(zoom.bytes, sampled, zoom.measured);
    if (!first.empty()) line += ", first " + first;
    return line + "\n";
}

// The dry run's sums over its zooms.
struct DryRunTotal {
    int64_t tiles = 0, bytes = 0, cardBytes = 0, asked = 0, measured = 0;
};

void WriteDryRunTotal(const CliOptions& o, const DryRunTotal& t) {
    const bool sampled = o.sample > 0;
    if (o.json) {
        PlatformWriteConsole(kConsoleOut, "{\"type\":\"total\",\"tiles\":" + std::to_string(t.tiles) +
                                              EstimateJson(t.bytes, sampled, t.asked, t.measured) +
                                              ",\"card_bytes_estimate\":" + std::to_string(t.cardBytes) +
                                              ",\"cluster\":" + std::to_string(o.cluster) +
                                              ",\"area\":" + AreaJson(o) + "}\n");
        return;
    }
    PlatformWriteConsole(kConsoleOut, "total: " + std::to_string(t.tiles) + " tiles, " +
                                          (sampled ? EstimateWords(t.bytes, true, t.measured)
                                                   : EstimateWords(t.bytes, false, 0) + " guessed at 15 kB a tile") +
                                          "\n");
    PlatformWriteConsole(kConsoleOut, CardText(t.cardBytes, o.cluster, true));
}

}  // namespace

int RunDryRun(const CliOptions& o) {
    TileUrlPattern urls;
    std::string ignored;  // checked when the options were read
    const bool haveUrl = !o.url.IsEmpty() && urls.Parse(o.url, o.subdomains, &ignored);
    // The sample first: the lines below are printed once it is measured.
    EngineResult measured;
    int exit = kExitDone;
    if (o.sample > 0 && !MeasureSample(o, &measured, &exit)) return exit;
    if (!o.json) PlatformWriteConsole(kConsoleOut, AreaText(o));
    DryRunTotal total;
    for (int z = o.minZoom; z <= o.maxZoom; ++z) {
        const ZoomTiles w = AreaZoomTiles(o.area, z);
        ZoomEstimate zoom;
        if (o.sample > 0) {
            zoom = measured.estimate[static_cast<size_t>(z - o.minZoom)];
        } else {
            zoom.tiles = w.count;
            zoom.cluster = o.cluster;
            SettleZoomEstimate(&zoom);
        }
        total.tiles += w.count;
        total.bytes += zoom.bytes;
        total.cardBytes += zoom.cardBytes;
        total.asked += zoom.sampled;
        total.measured += zoom.measured;
        const std::string first = haveUrl && w.count > 0 ? urls.Url(z, w.first.x, w.first.y).ToUtf8() : std::string();
        PlatformWriteConsole(kConsoleOut, DryRunZoomLine(o, z, w, zoom, first));
    }
    WriteDryRunTotal(o, total);
    // What the run would meet: its refusal.
    if (o.maxBytes > 0 && total.bytes > o.maxBytes) {
        PlatformWriteConsole(kConsoleErr, "vexlor-cli: " + OverSizeText(total.bytes, o) + "; the run would be refused\n");
        return kExitUsage;
    }
    return kExitDone;
}

int RunDownload(const CliOptions& o, const std::atomic<int>* interruptFlag) {
    // What the run owes the server and the user is settled before anything
    // is made or sent.
    const int64_t tiles = DownloadEngine::CountTiles(o.area, o.minZoom, o.maxZoom);
    EngineOptions options = EngineOptionsOf(o);
    options.knownTiles = tiles;  // a country at zoom 18 takes a while to count
    const std::string notBegun = WhyNotBegun(options, o, tiles);
    if (!notBegun.empty()) {
        PlatformWriteConsole(kConsoleErr, "vexlor-cli: " + notBegun + "\n");
        return kExitUsage;
    }
    RunReport report(tiles, o.minZoom, o.json, o.quiet);
    report.SetCluster(o.cluster);
    ConsoleEvents events(report, o);
    DownloadEngine engine(options, events);
    events.Attach(&engine);
    const EngineResult result = engine.Run(interruptFlag);
    if (!result.refused.empty() || result.output != EngineResult::Output::kTaken) {
        const std::string why = result.overSizeLimit    ? OverSizeText(result.estimateBytes, o)
                                : !result.refused.empty() ? result.refused
                                                          : OutputRefusalText(result, o);
        PlatformWriteConsole(kConsoleErr, "vexlor-cli: " + why + "\n");
        return kExitUsage;
    }
    const int signalled = interruptFlag != nullptr ? interruptFlag->load() : 0;
    const int code = ExitCodeOf(result, report, signalled);
    report.Finish(signalled != 0, code);
    return code;
}
