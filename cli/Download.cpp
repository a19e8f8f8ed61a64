// The download: the main thread walks the area lazily and hands tiles to the
// connection threads through a small bounded queue; each connection thread
// owns one keep-alive session and carries its tile through skip, fetch,
// check and retries, and hands a checked body to the writer thread, which
// stores it. Memory stays flat whatever the size of the set.
#include "cli/Download.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "cli/Connection.h"
#include "cli/HostGate.h"
#include "cli/Report.h"
#include "download/bounded_queue.h"
#include "download/tile_store.h"
#include "download/url_template.h"
#include "download/worker_plan.h"
#include "geo/Area.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/http.h"

namespace {

// Tiles in a row that ran out of retries without any answer from the server
// after which the run gives up: the server is gone, and every further tile
// would only wait through its retries.
constexpr int kSilentTilesToStop = 20;
// How often the main thread looks at Ctrl-C and the progress line.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How often the time-outs of requests in flight and the progress line are looked at.
constexpr auto kWatchInterval = std::chrono::milliseconds(50);

// A break that means the server is not there (as opposed to one it caused
// with an answer, such as a redirect the run may not follow).
bool ServerWasSilent(AttemptBreak broke) {
    switch (broke) {
        case AttemptBreak::kRefused:
        case AttemptBreak::kReset:
        case AttemptBreak::kTimeout:
        case AttemptBreak::kUnknownHost:
        case AttemptBreak::kOther: return true;
        default: return false;
    }
}

// Seconds as a user reads them: whole ones as such, else one decimal.
std::string Seconds(double seconds) {
    char text[32];
    if (seconds == static_cast<double>(static_cast<long long>(seconds)))
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(seconds));
    else
        std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

// A tile on its way to a connection. In a column folder that this run has
// just made there is no tile to skip.
struct QueuedTile {
    TileRef tile{};
    bool newColumn = false;
};

// A tile whose whole body arrived and passed the check, on its way to disk.
struct StoreJob {
    TileRef tile{};
    CString path;
    std::string body;
    bool repairing = false;
    int attempts = 0;
};

// The lock that keeps a second run out of the folder, and its file's name.
constexpr wchar_t kLockFile[] = L".vexlor-cli.lock";

// The tile of a message: "z/x/y".
std::string TileName(const TileRef& tile) {
    return std::to_string(tile.zoom) + "/" + std::to_string(tile.x) + "/" + std::to_string(tile.y);
}

int64_t CountTiles(const CliOptions& o) {
    int64_t total = 0;
    for (int z = o.minZoom; z <= o.maxZoom; ++z) total += TileWindowCount(AreaTileWindow(o.area, z));
    return total;
}

class Download {
public:
    Download(const CliOptions& options, RunReport& report)
        : m_o(options), m_report(report), m_gate(options.maxRate),
          m_queue(static_cast<size_t>(options.connections) * 4), m_stores(static_cast<size_t>(options.connections) * 4),
          m_save(WithSeparator(options.out)) {
        std::string ignored;
        m_pattern.Parse(options.url, options.subdomains, &ignored);
        m_agent = m_o.userAgent.IsEmpty() ? CString::FromUtf8(DefaultUserAgent()) : m_o.userAgent;
    }

    // Returns the exit code.
    int Run(const std::atomic<int>* interruptFlag) {
        m_interruptFlag = interruptFlag;
        std::vector<std::thread> threads;
        for (int i = 0; i < m_o.connections; ++i) threads.emplace_back([this, i] { Connection(i); });
        // Files are written beside the transfers, so that a connection asks for
        // its next tile as soon as a body has passed its check.
        std::thread writer([this] { Writer(); });

        TileWalk walk(m_o.area, m_o.minZoom, m_o.maxZoom);
        TileRef tile;
        bool newColumn = false;
        while (!m_gate.Stopped() && walk.Next(&tile)) {
            if (walk.StartedZoom()) {
                PlatformCreateDirectory(ZoomFolder(m_save, tile.zoom));
                m_report.Zoom(tile.zoom);
            }
            if (walk.StartedColumn()) {
                const CString column = ColumnFolder(m_save, tile.zoom, tile.x);
                newColumn = PlatformCreateDirectory(column) != FALSE;
                // What a killed run left half written goes; the files of a
                // writer that still runs (the dialog, say) stay.
                if (!newColumn) RemoveStaleTemps(column);
            }
            while (!m_queue.PushFor(QueuedTile{tile, newColumn}, kPollInterval)) Poll(interruptFlag);
            Poll(interruptFlag);
        }
        m_queue.Close(m_gate.Stopped());
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_finished.wait_for(lock, kPollInterval, [this] { return m_running == 0 && m_started == m_o.connections; }))
                    break;
            }
            Poll(interruptFlag);
        }
        for (std::thread& t : threads) t.join();
        // What was checked is written even after a stop: it is whole.
        m_stores.Close(false);
        writer.join();

        // An interrupt can end the last transfers before the main thread
        // looked at it: it still ends the run as one.
        if (!m_interrupted && interruptFlag != nullptr && interruptFlag->load() != 0) m_interrupted = true;
        if (!m_fatal.empty()) m_report.Note(m_fatal);
        const RunTotals totals = m_report.Totals();
        int code = kExitDone;
        if (m_interrupted) {
            const int signalled = interruptFlag != nullptr ? interruptFlag->load() : 0;
            code = signalled > 128 ? signalled : kExitInterrupted;
        } else if (m_report.OutputClosed()) {
            code = kExitOutputClosed;
        } else if (totals.failed > 0 || !m_fatal.empty() || totals.Done() < totals.tiles) {
            code = kExitTilesFailed;
        }
        m_report.Finish(m_interrupted, code);
        return code;
    }

private:
    void Poll(const std::atomic<int>* interruptFlag) {
        if (interruptFlag != nullptr && interruptFlag->load() != 0 && !m_interrupted) {
            m_interrupted = true;
            StopAll();
        }
        // Nobody reads the tile lines any more (a pipe into head): the run
        // ends as if stopped, and its summary goes to stderr.
        if (m_report.OutputClosed() && !m_outputGone) {
            m_outputGone = true;
            StopAll();
        }
        // The rest takes the connections' locks: not for every tile handed out.
        const auto now = TileConnection::Clock::now();
        if (now - m_lastWatch < kWatchInterval) return;
        m_lastWatch = now;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (TileConnection* c : m_connections) c->Watch(now);
        }
        m_report.Tick();
    }

    // Every wait opens, every fetch in progress ends, no new tile is taken.
    void StopAll() {
        m_gate.Stop();
        m_queue.Close(true);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (TileConnection* c : m_connections) c->Abort();
    }

    void Fatal(const std::string& message) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_fatal.empty()) m_fatal = message;
        }
        StopAll();
    }

    void Connection(int index) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_started;
            ++m_running;
        }
        try {
            // The interrupt flag ends requests in flight by itself, at once.
            TileConnection connection(m_agent, m_o.timeout, m_interruptFlag);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_connections.push_back(&connection);
                if (m_gate.Stopped()) connection.Abort();
            }
            std::mt19937 random(static_cast<unsigned>(std::random_device{}()) + static_cast<unsigned>(index));
            QueuedTile queued;
            while (m_queue.Pop(&queued) && !m_gate.Stopped())
                HandleTile(connection, random, queued.tile, m_o.skip && !queued.newColumn);
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < m_connections.size(); ++i)
                if (m_connections[i] == &connection) m_connections.erase(m_connections.begin() + static_cast<long>(i));
        } catch (const CInternetException&) {
            Fatal("cannot open an internet session");
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_running;
        m_finished.notify_all();
    }

    void Writer() {
        StoreJob job;
        while (m_stores.Pop(&job)) {
            if (!StoreTile(job.path, job.body)) {
                m_report.Tile(job.tile, TileResult::kFailed, "file-error", 0, job.attempts);
                Fatal("cannot write " + job.path.ToUtf8());
                continue;
            }
            m_report.Tile(job.tile, job.repairing ? TileResult::kRepaired : TileResult::kStored, std::string(),
                          static_cast<int64_t>(job.body.size()), job.attempts);
        }
    }

    void HandleTile(TileConnection& connection, std::mt19937& random, const TileRef& tile, bool skip) {
        const CString path = TilePath(m_save, tile.zoom, tile.x, tile.y);
        bool repairing = false;
        if (skip) {
            switch (CheckStoredTile(path)) {
                case StoredTile::kValid:
                    m_report.Tile(tile, TileResult::kSkipped, std::string(), 0, 0);
                    return;
                case StoredTile::kInvalid: repairing = true; break;
                case StoredTile::kMissing: break;
            }
        }

        const CString url = m_pattern.Url(tile.zoom, tile.x, tile.y);
        std::string body, retryAfter;
        AttemptFacts facts;
        std::uniform_real_distribution<double> jitter(0.0, 1.0);
        for (int attempt = 1;; ++attempt) {
            if (!m_gate.WaitTurn()) return;
            connection.Get(url, &body, &facts, &retryAfter);
            // A stopped run keeps nothing of what was in flight.
            if (facts.broke == AttemptBreak::kAborted || m_gate.Stopped()) return;
            if (facts.broke == AttemptBreak::kNone) m_silentInARow = 0;
            const AttemptJudgement judged = JudgeAttempt(facts);

            if (judged.verdict == AttemptVerdict::kStore) {
                StoreJob job;
                job.tile = tile;
                job.path = path;
                job.body = std::move(body);
                job.repairing = repairing;
                job.attempts = attempt;
                m_stores.Push(std::move(job));
                return;
            }

            double wait = BackoffSeconds(attempt, m_o.retryWait, jitter(random));
            bool tooLongAWait = false;
            if (judged.verdict == AttemptVerdict::kRetry && (facts.status == 429 || facts.status == 503)) {
                // The server speaks for itself, not for this connection: every
                // connection waits. What it asks for is a floor on the
                // backoff, never a way around it.
                double asked = 0;
                if (ParseRetryAfter(retryAfter, static_cast<int64_t>(std::time(nullptr)), &asked)) {
                    if (asked > m_o.maxWait) {
                        tooLongAWait = true;
                        m_report.Note(TileName(tile) + ": server asks to wait " + Seconds(asked) +
                                      " s; run again later");
                    } else if (asked > wait) {
                        wait = asked;
                    }
                }
                if (!tooLongAWait) m_gate.PauseAll(wait);
            }
            if (judged.verdict == AttemptVerdict::kGiveUp || attempt > m_o.retries || tooLongAWait) {
                // A damaged file found at the path is no tile either.
                if (repairing) RemoveIfPresent(path);
                m_report.Tile(tile, TileResult::kFailed, judged.reason, 0, attempt);
                // Only a server that gives no answer at all stops the run.
                if (judged.verdict == AttemptVerdict::kRetry && ServerWasSilent(facts.broke) &&
                    ++m_silentInARow >= kSilentTilesToStop)
                    Fatal("no answer from " + m_pattern.Host().ToUtf8() + " for " + std::to_string(kSilentTilesToStop) +
                          " tiles in a row (" + judged.reason + "); stopped");
                return;
            }
            m_report.Retry();
            if (!m_gate.Sleep(wait)) return;
        }
    }

    const CliOptions& m_o;
    RunReport& m_report;
    HostGate m_gate;
    BoundedQueue<QueuedTile> m_queue;
    BoundedQueue<StoreJob> m_stores;
    TileUrlPattern m_pattern;
    CString m_save;
    CString m_agent;

    std::mutex m_mutex;
    std::condition_variable m_finished;
    int m_started = 0;
    int m_running = 0;
    std::vector<TileConnection*> m_connections;
    std::string m_fatal;
    std::atomic<int> m_silentInARow{0};
    bool m_interrupted = false;  // main thread only
    bool m_outputGone = false;   // main thread only
    const std::atomic<int>* m_interruptFlag = nullptr;
    TileConnection::Clock::time_point m_lastWatch{};  // main thread only
};

}  // namespace

int RunDryRun(const CliOptions& o) {
    int64_t total = 0;
    for (int z = o.minZoom; z <= o.maxZoom; ++z) {
        const int64_t n = TileWindowCount(AreaTileWindow(o.area, z));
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
    RunReport report(CountTiles(o), o.json, o.quiet);
    Download download(o, report);
    return download.Run(interruptFlag);
}
