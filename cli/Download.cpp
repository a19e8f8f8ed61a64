// The console front end of a run: the engine's options from the command
// line, its events as the progress line, JSON lines and the summary, and the
// exit code from how it ended.
#include "cli/Download.h"

#include <cstdio>
#include <string>

#include "cli/Report.h"
#include "download/engine.h"
#include "download/tile_store.h"
#include "geo/Area.h"
#include "platform/console.h"
#include "platform/file.h"

namespace {

// The lock that keeps a second run out of the folder, and its file's name.
constexpr wchar_t kLockFile[] = L".vexlor-cli.lock";

EngineOptions EngineOptionsOf(const CliOptions& o) {
    EngineOptions e;
    e.area = o.area;
    e.minZoom = o.minZoom;
    e.maxZoom = o.maxZoom;
    std::string ignored;  // checked when the options were read
    e.urls.Parse(o.url, o.subdomains, &ignored);
    e.save = WithSeparator(o.out);
    e.userAgent = o.userAgent.IsEmpty() ? CString::FromUtf8(DefaultUserAgent()) : o.userAgent;
    e.connections = o.connections;
    e.maxRate = o.maxRate;
    e.retries = o.retries;
    e.retryWait = o.retryWait;
    e.timeout = o.timeout;
    e.maxWait = o.maxWait;
    e.skip = o.skip;
    return e;
}

// The engine's events as the terminal shows them.
class ConsoleEvents : public EngineEvents {
public:
    explicit ConsoleEvents(RunReport& report) : m_report(report) {}
    void Attach(DownloadEngine* engine) { m_engine = engine; }

    void ZoomStarted(int zoom) override { m_report.Zoom(zoom); }
    void TileStored(const TileEvent& e) override {
        m_report.Tile(e.tile, e.repaired ? TileResult::kRepaired : TileResult::kStored, std::string(), e.bytes,
                      e.attempts);
    }
    void TileSkipped(const TileEvent& e) override { m_report.Tile(e.tile, TileResult::kSkipped, std::string(), 0, 0); }
    bool TileFailed(const TileEvent& e) override {
        m_report.Tile(e.tile, TileResult::kFailed, e.reason, 0, e.attempts);
        return true;
    }
    void Retrying(const TileEvent&, double) override { m_report.Retry(); }
    void Note(const std::string& line) override { m_report.Note(line); }
    void Tick() override {
        // Nobody reads the tile lines any more (a pipe into head): the run
        // ends as if stopped, and its summary goes to stderr.
        if (m_report.OutputClosed() && m_engine != nullptr) m_engine->RequestStop();
        m_report.Tick();
    }

private:
    RunReport& m_report;
    DownloadEngine* m_engine = nullptr;
};

}  // namespace

int RunDryRun(const CliOptions& o) {
    int64_t total = 0;
    for (int z = o.minZoom; z <= o.maxZoom; ++z) {
        const int64_t n = DownloadEngine::CountTiles(o.area, z, z);
        total += n;
        char line[128];
        std::snprintf(line, sizeof line, "zoom %d: %lld tiles, %.2f MB\n", z, static_cast<long long>(n),
                      static_cast<double>(n) * kTileSizeMB);
        PlatformWriteConsole(kConsoleOut, line);
    }
    char line[128];
    std::snprintf(line, sizeof line, "total: %lld tiles, %.2f MB\n", static_cast<long long>(total),
                  static_cast<double>(total) * kTileSizeMB);
    PlatformWriteConsole(kConsoleOut, line);
    return kExitDone;
}

int RunDownload(const CliOptions& o, const std::atomic<int>* interruptFlag) {
    // The lock file is the first file made in the folder: it also shows that
    // files can be made there.
    PlatformFolderLock lock;
    unsigned long holder = 0;
    const PlatformFolderLock::Result locked =
        MakeFolderTree(o.out) ? lock.Acquire(o.out, kLockFile, &holder) : PlatformFolderLock::kFailed;
    if (locked == PlatformFolderLock::kBusy) {
        const std::string who = holder != 0 ? " (process " + std::to_string(holder) + ")" : std::string();
        PlatformWriteConsole(kConsoleErr, "vexlor-cli: another vexlor-cli" + who + " is writing into " +
                                              o.out.ToUtf8() + "; let it finish, or stop it first\n");
        return kExitUsage;
    }
    if (locked != PlatformFolderLock::kHeld) {
        PlatformWriteConsole(kConsoleErr, "vexlor-cli: cannot write to the folder " + o.out.ToUtf8() + "\n");
        return kExitUsage;
    }
    const EngineOptions options = EngineOptionsOf(o);
    RunReport report(DownloadEngine::CountTiles(o.area, o.minZoom, o.maxZoom), o.json, o.quiet);
    ConsoleEvents events(report);
    DownloadEngine engine(options, events);
    events.Attach(&engine);
    const EngineResult result = engine.Run(interruptFlag);

    const RunTotals totals = report.Totals();
    const int signalled = interruptFlag != nullptr ? interruptFlag->load() : 0;
    const bool interrupted = signalled != 0;
    int code = kExitDone;
    if (interrupted)
        code = signalled > 128 ? signalled : kExitInterrupted;
    else if (report.OutputClosed())
        code = kExitOutputClosed;
    else if (totals.failed > 0 || !result.fatal.empty() || totals.Done() < totals.tiles)
        code = kExitTilesFailed;
    report.Finish(interrupted, code);
    return code;
}
