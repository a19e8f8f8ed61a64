#include "download/engine.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "download/bounded_queue.h"
#include "download/connection.h"
#include "download/request_pacer.h"
#include "download/retry_rules.h"
#include "download/tile_policy.h"
#include "download/tile_sink.h"
#include "download/tile_store.h"
#include "platform/file.h"
#include "platform/http.h"

namespace {

// How often the walking thread looks at the stop flag.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How often the time-outs of requests in flight are looked at, and Tick called.
constexpr auto kWatchInterval = std::chrono::milliseconds(50);
// How long the writer waits for a body before it lets its sink catch up
// (an archive commits what it holds).
constexpr auto kWriterIdle = std::chrono::milliseconds(250);
// The bodies on their way to the writer: enough that the connections go on
// while the writer waits for the disk now and then, bounded in bytes so
// that memory stays flat whatever the tiles weigh.
constexpr size_t kStoresPerConnection = 32;
// The tiles handed out ahead: enough that a connection finds its next one
// waiting even when the walking thread is slow to be woken on a busy machine.
constexpr size_t kQueuedPerConnection = 16;
constexpr size_t kStoreBytes = 32u << 20;
// The threads that check fetched bodies whole beside the connections' next
// requests: one a connection, at most one a processor.
int CheckerThreads(int connections) {
    const int processors = static_cast<int>(std::thread::hardware_concurrency());
    const int most = processors > 0 ? processors : 1;
    return connections < 1 ? 1 : connections < most ? connections : most;
}

// A tile on its way to a connection. In a column folder that this run has
// just made there is no tile to skip.
struct QueuedTile {
    TileRef tile{};
    int64_t index = 0;
    bool newColumn = false;
};

// A tile whose whole body arrived and passed the check, on its way to disk.
// Or, for a tile the server says has not changed, its new validators only.
struct StoreJob {
    TileEvent event;
    std::string body;
    TileValidators validators;
    bool unchanged = false;
};

size_t StoreJobBytes(const StoreJob& job) { return job.body.size(); }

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

std::string TileName(const TileRef& tile) {
    return std::to_string(tile.zoom) + "/" + std::to_string(tile.x) + "/" + std::to_string(tile.y);
}

// The tiles of a run as the walk hands them out.
int64_t RunTiles(const EngineOptions& o) {
    return o.useWindow ? TileWindowCount(o.window)
                       : o.knownTiles >= 0 ? o.knownTiles : DownloadEngine::CountTiles(o.area, o.minZoom, o.maxZoom);
}

// Why a run may not start (DownloadEngine::Refusal). tiles() counts the set:
// asked only for a host whose policy limits it, as a large area takes a while.
// Every layer's request counts: a tile of n overlays is n + 1 requests.
template <class CountTiles>
std::string RunRefusal(const EngineOptions& o, CountTiles tiles) {
    std::vector<CString> hosts = {o.urls.Host()};
    for (const TileUrlPattern& overlay : o.overlays) hosts.push_back(overlay.Host());
    for (const CString& host : hosts) {
        if (BulkDownloadPolicyOf(host).empty()) continue;
        const std::string policy = BulkDownloadRefusal(host, tiles(), static_cast<int>(hosts.size()));
        if (!policy.empty()) return policy;
    }
    if (!o.overlays.empty() && !o.convert.toPng) return "overlays are baked into PNG tiles: convert them to PNG";
    return UncheckableTileFormats(o.accept);
}

// The lock file of a tree, in its folder; an archive's is "<file>.lock".
constexpr wchar_t kTreeLockFile[] = L".vexlor-cli.lock";

// An archive's folder (the current one when the path names none) and the
// name of its lock file beside it.
void SplitArchivePath(const CString& path, CString* folder, CString* lockName) {
    const std::wstring& s = path.str();
    size_t cut = std::wstring::npos;
    for (size_t i = 0; i < s.size(); ++i)
        if (PlatformIsPathSeparator(s[i])) cut = i;
    if (cut == std::wstring::npos) {
        *folder = CString(L".");
        *lockName = CString(s + L".lock");
    } else {
        // The root ("/x", "C:\\x") keeps its separator.
        const bool root = cut == 0 || (cut == 2 && s[1] == L':');
        *folder = CString(s.substr(0, root ? cut + 1 : cut));
        *lockName = CString(s.substr(cut + 1) + L".lock");
    }
}

}  // namespace

// What EngineRequestTimeout() gives; written only by the test hooks.
std::atomic<double> g_engineRequestTimeout{kEngineRequestTimeoutSeconds};

double EngineRequestTimeout() { return g_engineRequestTimeout.load(); }

class DownloadEngine::Impl {
public:
    // url, when given, is the one URL of every tile (a one-tile job's).
    Impl(const EngineOptions& options, EngineEvents& events, const CString& url = CString())
        : m_o(options), m_events(events), m_url(url), m_pacer(options.maxRate),
          m_queue(static_cast<size_t>(options.connections) * kQueuedPerConnection),
          m_checks(static_cast<size_t>(options.connections > 0 ? options.connections : 1)), m_stores(static_cast<size_t>(options.connections) * kStoresPerConnection, kStoreBytes, StoreJobBytes),
          m_folder(options.save, options.keepValidators && options.sink == nullptr, options.followLinks,
                   StoredTileFormats(options.convert, options.accept), options.treeSyncBatch),
          m_sink(options.sink != nullptr ? options.sink : &m_folder) {}

    EngineResult Run(const std::atomic<int>* stopFlag) {
        m_stopFlag = stopFlag;
        EngineResult result;
        result.tiles = RunTiles(m_o);
        // Before any thread, folder, file or request.
        result.refused = RunRefusal(m_o, [&result] { return result.tiles; });
        if (!result.refused.empty()) return result;
        std::vector<std::thread> threads;
        for (int i = 0; i < m_o.connections; ++i) threads.emplace_back([this, i] { Connection(i); });
        // Bodies are checked and files written beside the transfers, so that
        // a connection asks for its next tile as soon as a body has arrived.
        std::vector<std::thread> checkers = StartCheckers();
        std::thread writer([this] { Writer(); });

        Walk();
        m_queue.Close(m_pacer.Stopped());
        AwaitConnections();
        for (std::thread& t : threads) t.join();
        // Each connection waited for its last check: the checkers are idle.
        EndCheckers(&checkers);
        // What was checked is written even after a stop: it is whole.
        m_stores.Close(false);
        writer.join();
        Settle(&result);
        return result;
    }

    // Queues the tiles of the run in the walk's order, opening each zoom and
    // column in the sink first, until the walk ends or the run stops.
    void Walk() {
        TileWalk walk = m_o.useWindow ? TileWalk(m_o.window) : TileWalk(m_o.area, m_o.minZoom, m_o.maxZoom);
        TileRef tile;
        bool newColumn = false;
        int64_t index = 0;
        while (!m_pacer.Stopped() && walk.Next(&tile)) {
            if (walk.StartedZoom()) {
                m_sink->BeginZoom(tile.zoom);
                m_events.ZoomStarted(tile.zoom);
            }
            if (walk.StartedColumn()) {
                const TileSink::Column column = m_sink->BeginColumn(tile.zoom, tile.x);
                newColumn = column == TileSink::Column::kFresh;
                if (column == TileSink::Column::kUnwritable) {
                    RefuseColumn(tile, index);
                    break;
                }
            }
            while (!m_queue.PushFor(QueuedTile{tile, index, newColumn}, kPollInterval)) Poll();
            ++index;
            Poll();
        }
    }

    // No tile of the column can be written, so none is fetched: the first
    // fails as a file error, and the run ends.
    void RefuseColumn(const TileRef& tile, int64_t index) {
        TileEvent event;
        event.tile = tile;
        event.index = index;
        event.path = m_sink->Location(tile);
        event.url = UrlOf(tile);
        event.failure = TileFailure::kFile;
        event.reason = "file-error";
        m_events.TileFailed(event);
        const std::string why = m_sink->Refusal();
        Fatal(why.empty() ? "cannot write " + event.path.ToUtf8() + InTheWaySuffix(event.path) : why);
    }

    // Until every connection has started and ended, answering the events
    // meanwhile.
    void AwaitConnections() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_finished.wait_for(lock, kPollInterval,
                                        [this] { return m_running == 0 && m_started == m_o.connections; }))
                    break;
            }
            Poll();
        }
    }

    // Once every thread has ended: finishes the sink and tells what became
    // of the tiles the writer still held.
    void Settle(EngineResult* result) {
        // A stop can end the last transfers before the walking thread looked
        // at it: it still ends the run as one.
        result->stopped = m_stopRequested.load() || (m_stopFlag != nullptr && m_stopFlag->load() != 0);
        std::string lost;
        bool complete;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            complete = !result->stopped && m_fatal.empty();
        }
        if (!m_sink->Finish(complete, &lost)) Fatal(lost);
        // The writer has ended: its held tiles are this thread's now. A tile
        // still held once the sink finished was never kept.
        SettleHeld();
        const int64_t unsettled = static_cast<int64_t>(m_held.size());
        LoseHeld(unsettled);
        std::lock_guard<std::mutex> lock(m_mutex);
        result->fatal = m_fatal;
    }

    // Every wait opens, every fetch in progress ends, no new tile is taken.
    void StopAll() {
        m_pacer.Stop();
        m_queue.Close(true);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (TileConnection* c : m_connections) c->Abort();
    }

    void RequestStop() {
        m_stopRequested = true;
        StopAll();
    }

    // Only the listed tiles, through the same connections, pacer and rules
    // as Run, into the options' sink (a sample's, which keeps nothing); no
    // zoom or column is begun, and nothing on disk is looked at. Returns the
    // fatal error, if any.
    std::string RunList(const std::vector<TileRef>& tiles, const std::atomic<int>* stopFlag) {
        m_stopFlag = stopFlag;
        std::vector<std::thread> threads;
        for (int i = 0; i < m_o.connections; ++i) threads.emplace_back([this, i] { Connection(i); });
        std::vector<std::thread> checkers = StartCheckers();
        std::thread writer([this] { Writer(); });
        int64_t index = 0;
        for (const TileRef& tile : tiles) {
            if (m_pacer.Stopped()) break;
            // A column "just made": there is nothing to skip.
            while (!m_queue.PushFor(QueuedTile{tile, index, true}, kPollInterval)) Poll();
            ++index;
            Poll();
        }
        m_queue.Close(m_pacer.Stopped());
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_finished.wait_for(lock, kPollInterval,
                                        [this] { return m_running == 0 && m_started == m_o.connections; }))
                    break;
            }
            Poll();
        }
        for (std::thread& t : threads) t.join();
        EndCheckers(&checkers);
        m_stores.Close(false);
        writer.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fatal;
    }

    bool SizeLimitReached() const { return m_sizeLimitReached; }

    const EngineOptions& Options() const { return m_o; }
    EngineEvents& Events() { return m_events; }
    // Between runs: the tiles go there instead (an archive opened under the
    // lock); null: back to the options' own.
    void UseSink(TileSink* sink) { m_sink = sink != nullptr ? sink : m_o.sink != nullptr ? m_o.sink : &m_folder; }

private:
    // What a tile is asked with: what the sink keeps of its last answer (the
    // refresh asks with it, and a 304 that repeats nothing keeps it), and the
    // conditional headers made of it.
    struct Asking {
        TileValidators stored;
        std::string conditional;
    };

    // One attempt's answer; facts.body points into body.
    struct Answer {
        std::string body;
        std::string retryAfter;
        AttemptFacts facts;
        ResponseCaching caching;
    };

    // A tile on its connection between its attempts.
    struct TileTry {
        TileEvent event;
        Asking asking;
        int attempt = 0;  // made so far
    };

    // A connection's body on its way through the whole-image check, and the
    // verdict that came back. One body a connection at most: a tile whose
    // check asks for another attempt comes back to the connection that
    // fetched it, and memory stays one body a connection more.
    struct Checking {
        std::mutex mutex;
        std::condition_variable judgedCv;
        // Under mutex: with a checker; judged (or dropped) and not settled.
        bool busy = false;
        bool handed = false;
        // The checker's alone while busy.
        TileTry tile;
        Answer answer;
        AttemptJudgement judged{AttemptVerdict::kGiveUp, std::string(), TileFormat::kOther};
        bool dropped = false;  // the run stopped before it was checked
        // The connection's alone: a verdict other than a store, to act on.
        bool verdict = false;
        TileTry judgedTile;
        Answer judgedAnswer;
        AttemptJudgement judgedVerdict{AttemptVerdict::kGiveUp, std::string(), TileFormat::kOther};
    };

    CString UrlOf(const TileRef& tile) const {
        return m_url.IsEmpty() ? m_o.urls.Url(tile.zoom, tile.x, tile.y) : m_url;
    }

    void Poll() {
        if (m_stopFlag != nullptr && m_stopFlag->load() != 0 && !m_stopSeen) {
            m_stopSeen = true;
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
        m_events.Tick();
    }

    void Fatal(const std::string& message) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_fatal.empty()) return;
            m_fatal = message;
        }
        m_events.Note(message);
        StopAll();
    }

    // A failure for good, told while no new request leaves; false when the
    // front end ends the run.
    bool Failed(const TileEvent& event) {
        m_pacer.Hold();
        const bool goOn = m_events.TileFailed(event);
        m_pacer.Release();
        if (!goOn) StopAll();
        return goOn;
    }

    void Connection(int index) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_started;
            ++m_running;
        }
        try {
            // The stop flag ends requests in flight by itself, at once.
            TileConnection connection(m_o.userAgent, m_o.headers, m_o.timeout, m_stopFlag, m_o.locationTrusted);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_connections.push_back(&connection);
                if (m_pacer.Stopped()) connection.Abort();
            }
            std::mt19937 random(static_cast<unsigned>(std::random_device{}()) + static_cast<unsigned>(index));
            // Outlives every use by a checker: NextTry ends only once its
            // last check is settled.
            Checking checking;
            TileTry tile;
            while (NextTry(random, &checking, &tile)) HandleTile(connection, random, &checking, &tile);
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
        for (;;) {
            const auto popped = m_stores.PopFor(&job, kWriterIdle);
            if (popped == BoundedQueue<StoreJob>::Popped::kClosed) break;
            if (popped == BoundedQueue<StoreJob>::Popped::kTimedOut) {
                std::string error;
                if (!m_sink->CommitPending(&error)) Fatal(error);
                SettleHeld();
                continue;
            }
            // Past the size limit no more bodies are written; they were never told.
            if (m_sizeLimitReached && !job.unchanged) continue;
            std::string error;
            if (job.unchanged) {
                // The tile stays as it was, whatever happens to its validators.
                if (!m_sink->KeepValidators(job.event.tile, job.validators, &error)) Fatal(error);
                SettleHeld();
                m_events.TileUnchanged(job.event);
                continue;
            }
            if (!m_sink->Store(job.event.tile, job.body)) {
                // The tiles of the batch it would have joined are told first.
                SettleHeld();
                // A read-only tile is the user's word that it stays: that tile
                // fails, and the folder is no less writable for the others.
                if (PlatformIsReadOnlyFile(job.event.path)) {
                    job.event.failure = TileFailure::kFile;
                    job.event.reason = "read-only";
                    job.event.bytes = 0;
                    Failed(job.event);
                    continue;
                }
                FileFailed(job.event);
                Fatal("cannot write " + job.event.path.ToUtf8() + InTheWaySuffix(job.event.path));
                continue;
            }
            // A tile in a batch is stored only once its batch is committed.
            const bool held = m_sink->Batched();
            if (held) m_held.push_back(job.event);
            // The tile is in place whatever happens to its validators (in a
            // batch they share its fate).
            if (!m_sink->KeepValidators(job.event.tile, job.validators, &error)) Fatal(error);
            if (!held) m_events.TileStored(job.event);
            Written(job.event.bytes);
            SettleHeld();
        }
    }

    // A body handed to the sink, counted against the size limit. Once the
    // bodies reach it the run stops and the writer hands over no more: the
    // ones handed over still go to disk (a batch is committed as the run
    // ends) and are told stored once they are, so the run ends within a
    // tile of the limit rather than a batch beyond it.
    void Written(int64_t bytes) {
        if (m_o.maxBytes <= 0) return;
        m_writtenBytes += bytes;
        if (m_writtenBytes >= m_o.maxBytes && !m_sizeLimitReached.exchange(true))
            Fatal("the size limit of " + m_o.maxSizeText + " is reached; stopped, with the tiles stored so far kept");
    }

    void FileFailed(TileEvent event) {
        event.failure = TileFailure::kFile;
        event.reason = "file-error";
        event.bytes = 0;
        m_events.TileFailed(event);
    }

    // What the sink tells of its batches: their tiles stored, or failed with
    // a batch that was lost (which stops the run). From the writer thread, or
    // the walking thread once the writer has ended.
    void SettleHeld() {
        if (!m_sink->Batched()) return;
        std::vector<TileSink::Settled> settled;
        m_sink->Settle(&settled);
        for (const TileSink::Settled& batch : settled) {
            if (batch.kept) {
                for (int64_t i = 0; i < batch.tiles && !m_held.empty(); ++i) {
                    m_events.TileStored(m_held.front());
                    m_held.pop_front();
                }
            } else {
                Fatal(batch.why.empty() ? std::string("a batch of tiles could not be written") : batch.why);
                LoseHeld(batch.tiles);
            }
        }
    }

    // The oldest count tiles held failed: their batch is not on disk.
    void LoseHeld(int64_t count) {
        for (int64_t i = 0; i < count && !m_held.empty(); ++i) {
            FileFailed(m_held.front());
            m_held.pop_front();
        }
    }

    // What a tile that ran out of retries says of a server that has never
    // answered this run.
    static bool NeverThere(AttemptBreak broke) {
        return broke == AttemptBreak::kUnknownHost || broke == AttemptBreak::kRefused;
    }
    std::string NeverThereText(AttemptBreak broke) const {
        const std::string host = m_o.urls.Host().ToUtf8();
        if (broke == AttemptBreak::kRefused) return host + " refuses connections; stopped";
        // The name without its port is what did not resolve.
        std::string name = host;
        const size_t colon = name.rfind(':');
        if (colon != std::string::npos && name.find(']', colon) == std::string::npos) name.erase(colon);
        return "cannot resolve " + name + "; stopped";
    }

    // The connection's next tile: one whose check asked for another attempt,
    // once its wait is over, before a new one from the walk, whose first
    // step is what the sink holds of it (skip, repair or refresh). False
    // once the walk is done or the run stopped, and the connection's last
    // check is settled.
    bool NextTry(std::mt19937& random, Checking* checking, TileTry* next) {
        for (;;) {
            if (checking->verdict) {
                checking->verdict = false;
                TileTry& again = checking->judgedTile;
                // A stopped run keeps nothing of what was in flight.
                if (m_pacer.Stopped()) continue;
                if (!RetryOrGiveUp(random, again.attempt, checking->judgedVerdict, checking->judgedAnswer, &again.event))
                    continue;
                *next = std::move(again);
                return true;
            }
            QueuedTile queued;
            if (!m_pacer.Stopped() && m_queue.Pop(&queued) && !m_pacer.Stopped()) {
                TileTry tile;
                tile.event = BeginTile(queued);
                if (m_o.skip && !queued.newColumn && !NeedsFetch(&tile.event, &tile.asking)) continue;
                *next = std::move(tile);
                return true;
            }
            SettleCheck(checking);
            if (!checking->verdict) return false;
        }
    }

    // A tile through its attempts, each asked and judged, and then stored,
    // retried after a wait, or given up. A whole body is judged beside the
    // connection's next request (Checked); the rest at once.
    void HandleTile(TileConnection& connection, std::mt19937& random, Checking* checking, TileTry* tile) {
        TileEvent& event = tile->event;
        Answer answer;
        for (;;) {
            const int attempt = ++tile->attempt;
            if (!m_pacer.WaitTurn()) return;
            connection.Get(event.url, tile->asking.conditional, &answer.body, &answer.facts, &answer.retryAfter,
                           &answer.caching);
            // A stopped run keeps nothing of what was in flight.
            if (answer.facts.broke == AttemptBreak::kAborted || m_pacer.Stopped()) return;
            if (answer.facts.broke == AttemptBreak::kNone) {
                m_silentInARow = 0;
                m_answered = true;
            }
            event.attempts = attempt;
            event.status = answer.facts.status;
            // Only an answer to a question asked means "not changed".
            if (!tile->asking.conditional.empty() && answer.facts.broke == AttemptBreak::kNone &&
                answer.facts.status == 304) {
                if (!m_o.overlays.empty())
                    WithOverlays(connection, random, tile, &answer, true);
                else
                    KeepUnchanged(event, tile->asking.stored, answer.caching);
                return;
            }
            if (AwaitsWholeCheck(answer.facts)) {
                SettleCheck(checking);
                HandToChecker(checking, tile, &answer);
                return;
            }
            const AttemptJudgement judged = Judge(&answer.facts, &event);
            if (judged.verdict == AttemptVerdict::kStore) {
                if (!m_o.overlays.empty())
                    WithOverlays(connection, random, tile, &answer, false);
                else
                    QueueStore(event, &answer);
                return;
            }
            if (!RetryOrGiveUp(random, attempt, judged, answer, &event)) return;
        }
    }

    // One layer's answer, as an overlay run keeps it.
    struct Layer {
        bool unchanged = false;  // a 304 to a question asked
        bool missing = false;    // a 404 of an overlay
        std::string body;
        TileFormat format = TileFormat::kOther;
        ResponseCaching caching;
    };

    // One layer of the tile fetched over its connection, with the base's
    // rules: paced, judged, retried. False when the tile failed (told) or
    // the run stopped. overlay: an overlay's 404 is its missing tile and its
    // body is judged by the answer rule alone (the sink holds the baked
    // tile); the base's body also by the sink (Judge).
    bool FetchLayer(TileConnection& connection, std::mt19937& random, TileEvent* event, const CString& url,
                    const std::string& conditional, bool overlay, Layer* layer) {
        for (int attempt = 1;; ++attempt) {
            if (!m_pacer.WaitTurn()) return false;
            Answer answer;
            connection.Get(url, conditional, &answer.body, &answer.facts, &answer.retryAfter, &answer.caching);
            if (answer.facts.broke == AttemptBreak::kAborted || m_pacer.Stopped()) return false;
            if (answer.facts.broke == AttemptBreak::kNone) {
                m_silentInARow = 0;
                m_answered = true;
            }
            event->status = answer.facts.status;
            const bool answered = answer.facts.broke == AttemptBreak::kNone;
            layer->caching = answer.caching;
            if (answered && !conditional.empty() && answer.facts.status == 304) {
                layer->unchanged = true;
                return true;
            }
            if (answered && overlay && answer.facts.status == 404) {
                layer->missing = true;
                return true;
            }
            AttemptJudgement judged{AttemptVerdict::kGiveUp, std::string(), TileFormat::kOther};
            if (overlay) {
                answer.facts.accept = m_o.accept;
                judged = JudgeAttempt(answer.facts);
            } else {
                const TileFormat format = event->format;
                judged = Judge(&answer.facts, event);
                if (judged.verdict != AttemptVerdict::kStore) event->format = format;
            }
            if (judged.verdict == AttemptVerdict::kStore) {
                layer->format = judged.format;
                layer->body = std::move(answer.body);
                return true;
            }
            if (overlay && !judged.reason.empty()) judged.reason = "overlay-" + judged.reason;
            if (!RetryOrGiveUp(random, attempt, judged, answer, event)) return false;
        }
    }

    // The base's answer in hand (a body judged a tile, or with baseUnchanged
    // a 304): each overlay asked in turn, and the tile baked and stored, or
    // kept when no layer changed.
    void WithOverlays(TileConnection& connection, std::mt19937& random, TileTry* tile, Answer* baseAnswer,
                      bool baseUnchanged) {
        TileEvent& event = tile->event;
        const TileValidators& stored = tile->asking.stored;
        const size_t n = m_o.overlays.size();
        // Validators kept for another list of overlays say nothing of these.
        const bool sameLayers = stored.overlays.size() == n;
        Layer base;
        base.unchanged = baseUnchanged;
        base.caching = baseAnswer->caching;
        base.format = event.format;
        if (!baseUnchanged) base.body = std::move(baseAnswer->body);
        std::vector<Layer> layers(n);
        bool changed = !baseUnchanged;
        for (size_t i = 0; i < n; ++i) {
            const CString url = m_o.overlays[i].Url(event.tile.zoom, event.tile.x, event.tile.y);
            std::string conditional;
            if (event.refreshed && sameLayers && !stored.overlays[i].missing) {
                TileValidators asked;
                asked.etag = stored.overlays[i].etag;
                asked.lastModified = stored.overlays[i].lastModified;
                conditional = ConditionalHeaders(asked);
            }
            if (!FetchLayer(connection, random, &event, url, conditional, true, &layers[i])) return;
            // A layer still missing has not changed; one asked without
            // validators is new to the tile.
            const bool same = layers[i].unchanged ||
                              (layers[i].missing && event.refreshed && sameLayers && stored.overlays[i].missing);
            changed = changed || !same;
        }
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        if (!changed) {
            StoreJob job;
            job.event = event;
            job.unchanged = true;
            job.validators = ValidatorsOfAnswer(base.caching, stored, now);
            job.validators.overlays = stored.overlays;
            for (size_t i = 0; i < n; ++i) {
                if (layers[i].missing) continue;
                TileValidators layerStored;
                layerStored.etag = stored.overlays[i].etag;
                layerStored.lastModified = stored.overlays[i].lastModified;
                const TileValidators kept = ValidatorsOfAnswer(layers[i].caching, layerStored, now);
                job.validators.overlays[i].etag = kept.etag;
                job.validators.overlays[i].lastModified = kept.lastModified;
            }
            m_stores.Push(std::move(job));
            return;
        }
        // Something changed: the layers that did not are fetched whole, as
        // the tile is baked of them all.
        if (base.unchanged) {
            base = Layer();
            if (!FetchLayer(connection, random, &event, event.url, std::string(), false, &base)) return;
        }
        for (size_t i = 0; i < n; ++i) {
            if (!layers[i].unchanged) continue;
            layers[i] = Layer();
            const CString url = m_o.overlays[i].Url(event.tile.zoom, event.tile.x, event.tile.y);
            if (!FetchLayer(connection, random, &event, url, std::string(), true, &layers[i])) return;
        }
        std::vector<OverlayTile> overlays(n);
        for (size_t i = 0; i < n; ++i)
            if (!layers[i].missing) overlays[i] = {&layers[i].body, layers[i].format};
        event.format = base.format;
        const std::string unbaked = BakeOverlays(m_o.convert, overlays, &event.format, &base.body);
        if (!unbaked.empty()) {
            GiveUp(&event, {AttemptVerdict::kGiveUp, unbaked, event.format}, AttemptBreak::kNone);
            return;
        }
        event.path = m_sink->LocationAs(event.tile, event.format);
        StoreJob job;
        job.event = event;
        job.event.bytes = static_cast<int64_t>(base.body.size());
        job.body = std::move(base.body);
        job.validators = ValidatorsOfAnswer(base.caching, TileValidators(), now);
        for (const Layer& layer : layers) {
            LayerValidators v;
            v.missing = layer.missing;
            if (!layer.missing) {
                v.etag = layer.caching.etag;
                v.lastModified = layer.caching.lastModified;
            }
            job.validators.overlays.push_back(v);
        }
        m_stores.Push(std::move(job));
    }

    // An answer judged beside the connection's next request: a whole 2xx
    // body of a format the run takes that the platform's decoders check
    // (JPEG, WebP), the dearest step of a tile's own. Every other answer is
    // judged at once: a server's ask to wait (429, 503) holds every
    // connection before this one sends again, a page or a format not taken
    // is told before it does; and a PNG, the dialog's one format, is failed
    // (and the dialog's question asked) before its connection sends again,
    // as the dialog always did.
    bool AwaitsWholeCheck(const AttemptFacts& facts) const {
        // An overlay run bakes its layers on the connection that fetched them.
        if (!m_o.overlays.empty()) return false;
        if (facts.broke != AttemptBreak::kNone || !FetchStatusCanBeTile(facts.status) || facts.received <= 0 ||
            facts.tooLarge)
            return false;
        const TileFormat format = TileFormatOf(facts.body, static_cast<size_t>(facts.received));
        return format != TileFormat::kPng && (TileFormatBit(format) & m_o.accept) != 0;
    }

    // The body goes to a checker, and the connection on to its next request.
    void HandToChecker(Checking* checking, TileTry* tile, Answer* answer) {
        {
            std::lock_guard<std::mutex> lock(checking->mutex);
            checking->tile = std::move(*tile);
            checking->answer = std::move(*answer);
            // The body may have moved with its string.
            checking->answer.facts.body = reinterpret_cast<const unsigned char*>(checking->answer.body.data());
            checking->busy = true;
        }
        // Never full: a connection has one body in the check at most.
        m_checks.Push(checking);
    }

    // Waits for the connection's body in the check, if any. A verdict other
    // than a store is the connection's to act on before its next tile
    // (NextTry): the wait and the retry, or the failure told.
    void SettleCheck(Checking* checking) {
        std::unique_lock<std::mutex> lock(checking->mutex);
        checking->judgedCv.wait(lock, [checking] { return !checking->busy; });
        if (!checking->handed) return;
        checking->handed = false;
        if (checking->dropped || checking->judged.verdict == AttemptVerdict::kStore) return;
        checking->verdict = true;
        checking->judgedTile = std::move(checking->tile);
        checking->judgedAnswer = std::move(checking->answer);
        // What the retry rule reads is the answer's facts, not its body.
        std::string().swap(checking->judgedAnswer.body);
        checking->judgedAnswer.facts.body = nullptr;
        checking->judgedVerdict = checking->judged;
    }

    std::vector<std::thread> StartCheckers() {
        std::vector<std::thread> checkers;
        for (int i = CheckerThreads(m_o.connections); i > 0; --i) checkers.emplace_back([this] { Checker(); });
        return checkers;
    }

    void EndCheckers(std::vector<std::thread>* checkers) {
        m_checks.Close(false);
        for (std::thread& t : *checkers) t.join();
    }

    void Checker() {
        Checking* checking = nullptr;
        while (m_checks.Pop(&checking)) {
            // A stopped run checks no more: those bodies were still in flight.
            const bool dropped = m_pacer.Stopped();
            if (!dropped) Checked(checking);
            std::lock_guard<std::mutex> lock(checking->mutex);
            checking->dropped = dropped;
            checking->handed = true;
            checking->busy = false;
            // Under the lock: the connection may end as soon as it sees it.
            checking->judgedCv.notify_all();
        }
    }

    // On a checker: the body judged whole, and a tile handed to the writer.
    // A step between a body judged and its store goes here, between the two.
    void Checked(Checking* checking) {
        checking->judged = Judge(&checking->answer.facts, &checking->tile.event);
        if (checking->judged.verdict == AttemptVerdict::kStore) QueueStore(checking->tile.event, &checking->answer);
    }

    TileEvent BeginTile(const QueuedTile& queued) {
        TileEvent event;
        event.tile = queued.tile;
        event.index = queued.index;
        event.path = m_sink->Location(queued.tile);
        event.url = UrlOf(queued.tile);
        m_events.TileStarted(event);
        return event;
    }

    // The skip check: false when the tile on disk stays as it is (told as
    // skipped). A damaged tile is fetched again to repair it; a valid one
    // only when the refresh asks about it again.
    bool NeedsFetch(TileEvent* event, Asking* asking) {
        const TileRef& tile = event->tile;
        switch (m_sink->Check(tile)) {
            case StoredTile::kValid:
                if (m_o.refresh.mode == RefreshMode::kNone) break;
                asking->stored = m_sink->Validators(tile);
                if (!WantsRefresh(m_o.refresh, asking->stored, static_cast<int64_t>(std::time(nullptr)))) break;
                // A tile with nothing to ask with is fetched whole again.
                event->refreshed = true;
                asking->conditional = ConditionalHeaders(asking->stored);
                return true;
            case StoredTile::kInvalid: event->repaired = true; return true;
            case StoredTile::kMissing: return true;
        }
        m_events.TileSkipped(*event);
        return false;
    }

    // The server says the stored tile has not changed: only its validators
    // go to the writer.
    void KeepUnchanged(const TileEvent& event, const TileValidators& stored, const ResponseCaching& caching) {
        StoreJob job;
        job.event = event;
        job.unchanged = true;
        job.validators = ValidatorsOfAnswer(caching, stored, static_cast<int64_t>(std::time(nullptr)));
        m_stores.Push(std::move(job));
    }

    // The answer rule, then the sink's word on the body's format: an archive
    // holds one format, and a tile of another is no tile of it.
    AttemptJudgement Judge(AttemptFacts* facts, TileEvent* event) {
        facts->accept = m_o.accept;
        AttemptJudgement judged = JudgeAttempt(*facts);
        event->format = judged.format;
        if (judged.verdict == AttemptVerdict::kStore) {
            const std::string refused = m_sink->Admit(StoredTileFormat(m_o.convert, judged.format));
            if (!refused.empty()) judged = {AttemptVerdict::kGiveUp, refused, judged.format};
        }
        return judged;
    }

    // A body checked whole, on its way to the writer as the run makes it.
    void QueueStore(TileEvent event, Answer* answer) {
        const std::string unconverted = ConvertTile(m_o.convert, &event.format, &answer->body);
        if (!unconverted.empty()) {
            GiveUp(&event, {AttemptVerdict::kGiveUp, unconverted, event.format}, AttemptBreak::kNone);
            return;
        }
        event.path = m_sink->LocationAs(event.tile, event.format);
        StoreJob job;
        job.event = std::move(event);
        job.event.bytes = static_cast<int64_t>(answer->body.size());
        job.body = std::move(answer->body);
        job.validators = ValidatorsOfAnswer(answer->caching, TileValidators(), static_cast<int64_t>(std::time(nullptr)));
        m_stores.Push(std::move(job));
    }

    // After an attempt that stored nothing: true once the wait before the
    // next attempt is over; false when the tile failed for good (told) or
    // the run stopped meanwhile.
    bool RetryOrGiveUp(std::mt19937& random, int attempt, const AttemptJudgement& judged, const Answer& answer,
                       TileEvent* event) {
        bool tooLongAWait = false;
        const double wait = WaitBeforeRetry(random, attempt, judged, answer, event->tile, &tooLongAWait);
        if (judged.verdict == AttemptVerdict::kGiveUp || attempt > m_o.retries || tooLongAWait) {
            GiveUp(event, judged, answer.facts.broke);
            return false;
        }
        m_events.Retrying(*event, wait);
        return m_pacer.Sleep(wait);
    }

    // The backoff before the next attempt. A 429 or 503 that asks for a wait
    // speaks for the server, not for this connection: every connection
    // pauses, for at least what it asks, which is a floor on the backoff,
    // never a way around it. A wait beyond maxWait is not taken (*tooLong).
    double WaitBeforeRetry(std::mt19937& random, int attempt, const AttemptJudgement& judged, const Answer& answer,
                           const TileRef& tile, bool* tooLong) {
        std::uniform_real_distribution<double> jitter(0.0, 1.0);
        double wait = BackoffSeconds(attempt, m_o.retryWait, jitter(random));
        const int status = answer.facts.status;
        if (judged.verdict != AttemptVerdict::kRetry || (status != 429 && status != 503)) return wait;
        double asked = 0;
        if (ParseRetryAfter(answer.retryAfter, static_cast<int64_t>(std::time(nullptr)), &asked)) {
            if (asked > m_o.maxWait) {
                *tooLong = true;
                m_events.Note(TileName(tile) + ": server asks to wait " + Seconds(asked) + " s; run again later");
                return wait;
            }
            if (asked > wait) wait = asked;
        }
        m_pacer.PauseAll(wait);
        m_events.Paused(wait);
        return wait;
    }

    // The tile failed for good: told, and the run stopped when the front end
    // says so or the server has gone.
    void GiveUp(TileEvent* event, const AttemptJudgement& judged, AttemptBreak broke) {
        // A damaged file found at the path is no tile either.
        if (event->repaired) m_sink->Remove(event->tile);
        event->repaired = false;
        event->reason = judged.reason;
        event->failure = judged.verdict == AttemptVerdict::kRetry ? TileFailure::kConnection : TileFailure::kContent;
        if (!Failed(*event)) return;
        // Only a server that gives no answer at all stops the run.
        if (m_o.silentTilesToStop <= 0) return;
        if (!m_answered && NeverThere(broke))
            Fatal(NeverThereText(broke));
        else if (judged.verdict == AttemptVerdict::kRetry && ServerWasSilent(broke) &&
                 ++m_silentInARow >= m_o.silentTilesToStop)
            Fatal("no answer from " + m_o.urls.Host().ToUtf8() + " for " + std::to_string(m_o.silentTilesToStop) +
                  " tiles in a row (" + judged.reason + "); stopped");
    }

    const EngineOptions& m_o;
    EngineEvents& m_events;
    const CString m_url;
    RequestPacer m_pacer;
    BoundedQueue<QueuedTile> m_queue;
    BoundedQueue<Checking*> m_checks;  // the connections' bodies to check
    BoundedQueue<StoreJob> m_stores;
    FolderTileSink m_folder;  // the tree, when no other sink is given
    TileSink* m_sink;
    // Tiles a batching sink holds, oldest first: stored once it says so.
    std::deque<TileEvent> m_held;

    std::mutex m_mutex;
    std::condition_variable m_finished;
    int m_started = 0;
    int m_running = 0;
    std::vector<TileConnection*> m_connections;
    std::string m_fatal;
    std::atomic<int> m_silentInARow{0};
    std::atomic<bool> m_answered{false};  // some attempt of the run got an answer
    std::atomic<bool> m_stopRequested{false};
    int64_t m_writtenBytes = 0;  // handed to the sink, for the size limit; writer thread only
    std::atomic<bool> m_sizeLimitReached{false};
    bool m_stopSeen = false;  // walking thread only
    const std::atomic<int>* m_stopFlag = nullptr;
    TileConnection::Clock::time_point m_lastWatch{};  // walking thread only
};

namespace {

// The requests a sample of the options sends, of a set of that many tiles.
int64_t SampleRequests(const EngineOptions& o, int64_t tiles) {
    return o.sampleTiles <= 0 ? 0 : o.sampleTiles < tiles ? o.sampleTiles : tiles;
}

// Where a sample's tiles go: nowhere. Each body that passed the whole check
// is measured by its zoom.
class SampleSink : public TileSink {
public:
    SampleSink(int minZoom, int maxZoom, int64_t cluster)
        : m_minZoom(minZoom), m_cluster(cluster), m_measured(static_cast<size_t>(maxZoom - minZoom + 1), 0),
          m_bytes(static_cast<size_t>(maxZoom - minZoom + 1), 0), m_cardBytes(m_bytes) {}

    CString Location(const TileRef& tile) const override {
        return CString::FromUtf8("sample " + TileName(tile));
    }
    StoredTile Check(const TileRef&) override { return StoredTile::kMissing; }
    void Remove(const TileRef&) override {}
    bool Store(const TileRef& tile, const std::string& body) override {
        const size_t i = static_cast<size_t>(tile.zoom - m_minZoom);
        ++m_measured[i];
        m_bytes[i] += static_cast<int64_t>(body.size());
        m_cardBytes[i] += CardBytes(static_cast<int64_t>(body.size()), m_cluster);
        return true;
    }
    // From the walking thread, once the writer has ended.
    int64_t Measured(int zoom) const { return m_measured[static_cast<size_t>(zoom - m_minZoom)]; }
    int64_t Bytes(int zoom) const { return m_bytes[static_cast<size_t>(zoom - m_minZoom)]; }
    int64_t CardBytesOf(int zoom) const { return m_cardBytes[static_cast<size_t>(zoom - m_minZoom)]; }

private:
    int m_minZoom;
    int64_t m_cluster;
    std::vector<int64_t> m_measured, m_bytes, m_cardBytes;  // by zoom, from the writer thread only
};

// A sample's events: its tiles are no run's, so only what speaks of the
// server and the waits goes on to the front end.
class SampleEvents : public EngineEvents {
public:
    explicit SampleEvents(EngineEvents& to) : m_to(to) {}
    bool TileFailed(const TileEvent&) override {
        ++m_failed;
        return true;
    }
    void Paused(double seconds) override { m_to.Paused(seconds); }
    void Note(const std::string& line) override { m_to.Note(line); }
    void Tick() override { m_to.Tick(); }
    int64_t Failed() const { return m_failed; }

private:
    EngineEvents& m_to;
    std::atomic<int64_t> m_failed{0};
};

// Each zoom's estimate of the options' area into *result, measured from the
// sample when the options ask for one.
void MeasureSize(const EngineOptions& o, EngineEvents& events, const std::atomic<int>* stopFlag,
                 EngineResult* result) {
    result->estimate.clear();
    for (int z = o.minZoom; z <= o.maxZoom; ++z) {
        ZoomEstimate zoom;
        zoom.zoom = z;
        zoom.tiles = AreaZoomTiles(o.area, z).count;
        zoom.cluster = o.clusterBytes;
        result->estimate.push_back(zoom);
    }
    if (o.sampleTiles > 0 && !o.useWindow) {
        const std::vector<TileRef> tiles = SampleTiles(o.area, o.minZoom, o.maxZoom, o.sampleTiles);
        for (const TileRef& tile : tiles) ++result->estimate[static_cast<size_t>(tile.zoom - o.minZoom)].sampled;
        SampleSink sink(o.minZoom, o.maxZoom, o.clusterBytes);
        EngineOptions sampling = o;
        sampling.sink = &sink;
        sampling.skip = false;
        sampling.refresh = RefreshRule();
        sampling.keepValidators = false;
        sampling.lockOutput = false;
        sampling.treeSyncBatch = 0;
        sampling.maxBytes = 0;
        SampleEvents heard(events);
        DownloadEngine::Impl impl(sampling, heard);
        result->fatal = impl.RunList(tiles, stopFlag);
        result->stopped = stopFlag != nullptr && stopFlag->load() != 0;
        result->sampleFailed = heard.Failed();
        for (ZoomEstimate& zoom : result->estimate) {
            zoom.measured = sink.Measured(zoom.zoom);
            zoom.sampleBytes = sink.Bytes(zoom.zoom);
            zoom.sampleCardBytes = sink.CardBytesOf(zoom.zoom);
        }
    }
    for (ZoomEstimate& zoom : result->estimate) SettleZoomEstimate(&zoom);
    result->estimateBytes = EstimateTotal(result->estimate);
}

}  // namespace

DownloadEngine::DownloadEngine(const EngineOptions& options, EngineEvents& events)
    : m_impl(std::make_unique<Impl>(options, events)) {}

DownloadEngine::~DownloadEngine() = default;

EngineResult DownloadEngine::Run(const std::atomic<int>* stopFlag) {
    EngineResult estimated;
    if (!WithinSizeLimit(stopFlag, &estimated)) return estimated;
    EngineResult result = m_impl->Options().lockOutput ? RunOnOutput(stopFlag) : m_impl->Run(stopFlag);
    result.estimate = std::move(estimated.estimate);
    result.estimateBytes = estimated.estimateBytes;
    result.sampleFailed = estimated.sampleFailed;
    result.sizeLimitReached = m_impl->SizeLimitReached();
    return result;
}

EngineResult DownloadEngine::RunOnOutput(const std::atomic<int>* stopFlag) {
    const EngineOptions& o = m_impl->Options();
    EngineResult result;
    result.tiles = RunTiles(o);
    // Nothing is made for a run that may not start, not even the lock file.
    result.refused = RunRefusal(o, [&result] { return result.tiles; });
    if (!result.refused.empty()) return result;
    // The lock file is the first file made in the folder: it also shows that
    // files can be made there.
    CString folder = o.output, lockName = kTreeLockFile;
    if (o.archiveKind != TileSinkKind::kFolder) SplitArchivePath(o.output, &folder, &lockName);
    PlatformFolderLock lock;
    const bool made = MakeFolderTree(folder);
    const PlatformFolderLock::Result locked =
        made ? lock.Acquire(folder, lockName, &result.outputHolder) : PlatformFolderLock::kFailed;
    if (locked == PlatformFolderLock::kBusy) {
        result.output = EngineResult::Output::kBusy;
        return result;
    }
    if (locked != PlatformFolderLock::kHeld) {
        result.output = EngineResult::Output::kUnwritable;
        result.outputFolder = folder;
        // Name what is in the way, when something is: the folder may be writable.
        CString lockPath = folder;
        if (!lockPath.IsEmpty() && !PlatformIsPathSeparator(lockPath.str().back())) lockPath += kPathSeparator;
        lockPath += lockName;
        if (made) result.outputWhy = WhatIsInTheWay(lockPath);
        return result;
    }
    // Closed before the lock is let go.
    std::unique_ptr<TileSink> archive;
    if (o.archiveKind != TileSinkKind::kFolder) {
        archive = OpenArchiveSink(o.archiveKind, o.output, o.outputInfo, &result.outputWhy);
        if (archive == nullptr) {
            result.output = EngineResult::Output::kUnopened;
            return result;
        }
        m_impl->UseSink(archive.get());
    }
    m_impl->Events().OutputTaken();
    result = m_impl->Run(stopFlag);
    // The tree tells what it holds at its root, as an archive does.
    if (o.treeMetadata && o.archiveKind == TileSinkKind::kFolder &&
        !WriteTreeMetadata(o.save, o.outputInfo, &result.metadataError))
        m_impl->Events().Note(result.metadataError);
    m_impl->UseSink(nullptr);
    return result;
}

void DownloadEngine::RequestStop() { m_impl->RequestStop(); }

std::string DownloadEngine::Refusal(const EngineOptions& options) {
    return RunRefusal(options, [&options] { return RunTiles(options); });
}

EngineResult DownloadEngine::Estimate(const std::atomic<int>* stopFlag) {
    const EngineOptions& o = m_impl->Options();
    EngineResult result;
    result.tiles = RunTiles(o);
    // Only the sample goes to the server.
    result.refused = RunRefusal(o, [&o, &result] { return SampleRequests(o, result.tiles); });
    if (!result.refused.empty()) return result;
    MeasureSize(o, m_impl->Events(), stopFlag, &result);
    return result;
}

bool DownloadEngine::WithinSizeLimit(const std::atomic<int>* stopFlag, EngineResult* result) {
    const EngineOptions& o = m_impl->Options();
    if (o.maxBytes <= 0) return true;
    result->tiles = RunTiles(o);
    // The sample's requests and the run's count together.
    result->refused = RunRefusal(o, [&o, result] { return result->tiles + SampleRequests(o, result->tiles); });
    if (!result->refused.empty()) return false;
    MeasureSize(o, m_impl->Events(), stopFlag, result);
    if (result->stopped || !result->fatal.empty()) return false;
    if (result->estimateBytes <= o.maxBytes) return true;
    result->overSizeLimit = true;
    result->refused = "the estimate of " + std::to_string(result->estimateBytes) + " bytes is over the size limit of " +
                      o.maxSizeText;
    return false;
}

int64_t DownloadEngine::CountTiles(const GeoArea& area, int minZoom, int maxZoom) {
    int64_t total = 0;
    for (int z = minZoom; z <= maxZoom; ++z) total += AreaZoomTiles(area, z).count;
    return total;
}

namespace {

// The one file of a FetchToFile. Its temporary file is made as the walk
// enters the tile's column, before the request; it goes at the end unless
// the tile was stored.
class OneFileSink : public TileSink {
public:
    explicit OneFileSink(const CString& path) : m_path(path) {}

    CString Location(const TileRef&) const override { return m_path; }
    Column BeginColumn(int, int) override { return m_file.Open(m_path) ? Column::kFresh : Column::kUnwritable; }
    StoredTile Check(const TileRef&) override { return StoredTile::kMissing; }
    void Remove(const TileRef&) override {}
    // A failed commit leaves no temporary file (PendingTile).
    bool Store(const TileRef&, const std::string& body) override { return m_file.Commit(body); }
    bool Finish(bool, std::string* error) override {
        if (m_file.Discard()) return true;
        m_leftBehind = true;
        *error = "cannot remove the temporary file beside " + m_path.ToUtf8();
        return false;
    }
    // A temporary file that could not be cleared away: the fetch is a file
    // error, whatever the answer was.
    bool LeftBehind() const { return m_leftBehind; }

private:
    const CString m_path;
    PendingTile m_file;
    bool m_leftBehind = false;
};

class OneTileEvents : public EngineEvents {
public:
    void TileStored(const TileEvent& event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result.stored = true;
        m_result.bytes = event.bytes;
    }
    bool TileFailed(const TileEvent& event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result.failure = event.failure;
        return true;
    }
    FileFetchResult Result() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_result;
    }

private:
    std::mutex m_mutex;
    FileFetchResult m_result;  // a tile never told of (no session, a stop) failed to connect
};

}  // namespace

FileFetchResult DownloadEngine::FetchToFile(const FileFetch& job, const std::atomic<int>* stopFlag) {
    OneFileSink sink(job.path);
    EngineOptions options;
    // One tile, whose URL is the job's.
    options.useWindow = true;
    options.window = TileWindow{0, 0, 0, 0, 0};
    options.sink = &sink;
    options.userAgent = job.userAgent;
    options.timeout = job.timeout;
    options.connections = 1;
    options.retries = 0;
    options.skip = false;
    options.silentTilesToStop = 0;
    OneTileEvents events;
    Impl(options, events, job.url).Run(stopFlag);
    FileFetchResult result = events.Result();
    if (sink.LeftBehind()) {
        result.stored = false;
        result.failure = TileFailure::kFile;
        result.bytes = 0;
    }
    return result;
}
