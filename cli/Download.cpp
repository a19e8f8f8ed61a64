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
#include "cli/TileStore.h"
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

// A small first-in first-out queue between threads: tiles from the walk to
// the connection threads, checked bodies from them to the writer.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : m_capacity(capacity) {}

    // Waits at most `wait` for room; false when there was none. Once the queue
    // is closed the item is dropped and the answer is true.
    bool PushFor(T item, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_room.wait_for(lock, wait, [this] { return m_items.size() < m_capacity || m_closed; })) return false;
        if (m_closed) return true;
        m_items.push_back(std::move(item));
        m_ready.notify_one();
        return true;
    }

    // Waits for room as long as it takes.
    void Push(T item) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [this] { return m_items.size() < m_capacity || m_closed; });
        if (m_closed) return;
        m_items.push_back(std::move(item));
        m_ready.notify_one();
    }

    // The next item; false once the queue is closed and empty.
    bool Pop(T* item) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return !m_items.empty() || m_closed; });
        if (m_items.empty()) return false;
        *item = std::move(m_items.front());
        m_items.pop_front();
        m_room.notify_one();
        return true;
    }

    // Nothing more comes; with drop, what still waits is let go.
    void Close(bool drop) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        if (drop) m_items.clear();
        m_ready.notify_all();
        m_room.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready, m_room;
    std::deque<T> m_items;
    size_t m_capacity;
    bool m_closed = false;
};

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

// The save folder as the dialog's path forming wants it: ending with a
// separator.
CString SaveFolder(const CString& out) {
    const wchar_t last = out.IsEmpty() ? L'\0' : out[out.GetLength() - 1];
    return last == L'\\' || last == L'/' ? out : out + L"\\";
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
          m_save(SaveFolder(options.out)) {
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
            if (walk.StartedColumn()) newColumn = PlatformCreateDirectory(ColumnFolder(m_save, tile.zoom, tile.x)) != FALSE;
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

        if (!m_fatal.empty()) m_report.Note(m_fatal);
        const RunTotals totals = m_report.Totals();
        int code = kExitDone;
        if (m_interrupted)
            code = kExitInterrupted;
        else if (totals.failed > 0 || !m_fatal.empty() || totals.Done() < totals.tiles)
            code = kExitTilesFailed;
        m_report.Finish(m_interrupted, code);
        return code;
    }

private:
    void Poll(const std::atomic<int>* interruptFlag) {
        if (interruptFlag != nullptr && interruptFlag->load() != 0 && !m_interrupted) {
            m_interrupted = true;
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
                    // A temporary file that a killed run left beside it goes too.
                    if (PlatformCanOpenForRead(PartPath(path))) RemoveIfPresent(PartPath(path));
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
            if (judged.verdict == AttemptVerdict::kRetry && (facts.status == 429 || facts.status == 503)) {
                // The server speaks for itself, not for this connection: every
                // connection waits; this tile then goes again right away.
                double asked = 0;
                if (ParseRetryAfter(retryAfter, static_cast<int64_t>(std::time(nullptr)), &asked)) {
                    m_gate.PauseAll(asked);
                    wait = 0;
                } else if (facts.status == 429) {
                    m_gate.PauseAll(wait);
                    wait = 0;
                }
            }
            if (judged.verdict == AttemptVerdict::kGiveUp || attempt > m_o.retries) {
                // A damaged file found at the path is no tile either.
                if (repairing) RemoveIfPresent(path);
                m_report.Tile(tile, TileResult::kFailed, judged.reason, 0, attempt);
                if (facts.broke != AttemptBreak::kNone && ++m_silentInARow >= kSilentTilesToStop)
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
    if (!MakeFolderTree(o.out)) {
        PlatformWriteConsole(kConsoleErr, "vexlor-cli: cannot write to the folder " + o.out.ToUtf8() + "\n");
        return kExitUsage;
    }
    RunReport report(CountTiles(o), o.json, o.quiet);
    Download download(o, report);
    return download.Run(interruptFlag);
}
