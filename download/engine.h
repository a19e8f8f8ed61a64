// The download engine, for both front ends: every tile of an area over its
// zoom levels (or of one tile window) into "<save><z>/<x>/<y>.png", over N
// keep-alive connections, each tile skipped when a valid one is there,
// fetched, judged, retried with backoff, checked whole and stored.
//
// The calling thread walks the area lazily and hands tiles to the connection
// threads through a small bounded queue; each connection thread owns one
// keep-alive session and carries its tile through skip, fetch, check and
// retries, and a checked body goes to the writer thread, which stores it. A
// JPEG or WebP body is checked by a checker thread while its connection asks
// for its next tile (one body a connection at most), and what the check
// says other than "store" comes back to that connection, which retries or
// fails the tile as for any answer. Memory stays flat whatever the size of
// the set.
//
// A front end hands it options, hears its events and may stop it; it holds
// no download logic of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/json_text.h"  // the front ends quote their JSON as the archives' metadata does
#include "download/size_estimate.h"
#include "download/tile_convert.h"
#include "download/tile_format.h"
#include "download/tile_freshness.h"
#include "download/tile_sink.h"
#include "download/url_template.h"
// What an output holds of an area, and its picture: vexlor-cli's verify.
#include "download/coverage_picture.h"
#include "download/verify.h"
#include "geo/tile_window.h"
#include "platform/cstring.h"

class TileSink;

// The outcome of one fetch of the dialog (its Calculate's centre tile), as
// its messages tell it.
enum FetchResult : int {
    FETCH_OK = 0,
    FETCH_FILE_ERROR = 1,
    FETCH_CONNECTION_ERROR = 2,
    FETCH_CONTENT_ERROR = 3,
};

// The time one request may take, body included, unless a front end chooses
// another (vexlor-cli's --timeout): kEngineRequestTimeoutSeconds; tests may
// shorten it (download/engine_testing.h). A stalled tile is given up after it
// and retried like any other transient failure.
constexpr double kEngineRequestTimeoutSeconds = 30;
double EngineRequestTimeout();

// Runs of more tiles than this are confirmed by the user before they start.
constexpr int64_t kConfirmTiles = 1000000;

struct EngineOptions {
    // What to fetch: the area over minZoom..maxZoom, or with useWindow one
    // tile window (the dialog's Calculate window).
    GeoArea area;
    int minZoom = 0;
    int maxZoom = 0;
    bool useWindow = false;
    TileWindow window{};
    // The number of tiles of the area over its zooms when the caller has
    // counted them already (DownloadEngine::CountTiles); -1: the run counts.
    int64_t knownTiles = -1;
    TileUrlPattern urls;
    CString save;       // the folder of the tree, ending with a separator
    // Where the tiles go instead of the tree at save (an archive); not owned.
    // Null: the tree.
    TileSink* sink = nullptr;
    CString userAgent;
    // More headers for every request, "Name: value\r\n" each. They go with
    // a redirect to another host only when locationTrusted.
    std::string headers;
    bool locationTrusted = false;
    int connections = 2;
    double maxRate = 0;     // requests per second over all connections; 0: no cap
    int retries = 3;        // after a transient failure
    double retryWait = 1;   // seconds before the first retry; doubles after
    double timeout = EngineRequestTimeout();  // seconds one request may take, body included
    double maxWait = 300;   // the longest Retry-After waited for
    bool skip = true;       // keep the tiles on disk that verify
    // The formats of tile taken (tile_format.h); a tile of another is a
    // content error. The dialog takes PNG only.
    TileFormats accept = kTileFormatsPng;
    // Which of those are asked about again, with the validators they were
    // served with: a 304 keeps the tile, a 200 replaces it once checked.
    RefreshRule refresh;
    // The tree keeps its tiles' validators in its index file (the archives
    // keep theirs inside); the dialog's tree keeps none.
    bool keepValidators = false;
    // The tree's folders that are links (a zoom level moved elsewhere) are
    // written through; by default such a folder stops the run (FolderTileSink).
    bool followLinks = false;
    // The tree's tiles are synced to the disk this many at a time (0: each on
    // its own): far cheaper for many small files, and a tile counts as stored
    // only once its batch is on the disk.
    int treeSyncBatch = 0;
    // Tiles in a row that ran out of retries without any answer, after which
    // the run stops: the server is gone. 0: never. Before the server has
    // answered at all, one tile is enough when its host does not resolve or
    // refuses connections: it was never there.
    int silentTilesToStop = 20;

    // The output kept to this run alone (vexlor-cli's runs; the dialog's take
    // none of it). With lockOutput, before anything else is made the run makes
    // the output's folder and takes its lock file there (".vexlor-cli.lock" in
    // the tree, "<file>.lock" beside an archive), held until Run returns: a
    // second run on the same output is refused (EngineResult::output). Then it
    // opens the archive of archiveKind at output, when there is one, in place
    // of sink; and with treeMetadata it writes the tree's metadata.json
    // (WriteTreeMetadata) at the end, still under the lock.
    bool lockOutput = false;
    CString output;  // the tree's folder or the archive's file, as the user named it
    TileSinkKind archiveKind = TileSinkKind::kFolder;  // kFolder: the tree at save, no archive
    ArchiveInfo outputInfo;  // what the archive, or the tree's metadata.json, tells of itself
    bool treeMetadata = false;

    // The estimate of the area's size (DownloadEngine::Estimate) measured
    // from this many tiles fetched over its zooms (size_estimate.h), through
    // the run's connections, pacer and rules, stored nowhere; each request
    // counts toward a server's tile policy. 0: the flat guess a tile. In Run
    // the sample is taken only for the size limit.
    int64_t sampleTiles = 0;
    // The size limit, in bytes (0: none). Run refuses a run whose estimate
    // is over it (EngineResult::overSizeLimit), before anything is made; and
    // once the tiles stored for good (a batch once committed) reach it, the
    // run stops as after a fatal error: no new tile is taken, the requests
    // in flight are dropped, what is stored stays. maxSizeText: the limit as
    // the user wrote it, for the message.
    int64_t maxBytes = 0;
    std::string maxSizeText;

    // What is made of each tile before it is stored (tile_convert.h): on
    // the connection threads, after the check, what is made checked again.
    // A converted tile keeps the validators it was served with.
    TileConversion convert;
    // Overlays baked into every tile, drawn over the base in this order
    // (BakeOverlays); the tiles stored are PNG (convert.toPng is required).
    // Each overlay's tile is fetched on the base's connection right after
    // it, paced, judged and retried as the base is, and counted as a request
    // wherever requests are counted (--max-rate, a server's tile policy). An
    // overlay's 404 is no tile, which leaves the base as it is; any other
    // failure fails the tile. A refresh asks about every layer with its own
    // validators (TileValidators::overlays): when one changed, the layers
    // that did not are fetched whole again and the tile is baked anew; when
    // none did, it stays. An overlay run's bodies are checked on their
    // connection, not beside its next request.
    std::vector<TileUrlPattern> overlays;
    // The cluster of the card the tiles go to, for the estimate's space on
    // it (ZoomEstimate::cardBytes).
    int64_t clusterBytes = kDefaultClusterBytes;
};

// How a tile failed for good, in the terms a user is told.
enum class TileFailure {
    kConnection,  // no answer, or only transient ones until the retries ran out
    kContent,     // an answer that is no tile (an error status, a page, a broken PNG)
    kFile,        // the tile could not be written; the run stops
};

struct TileEvent {
    TileRef tile{};
    int64_t index = 0;       // the tile's place in the walk, from 0
    CString url;
    CString path;
    int attempts = 0;
    int64_t bytes = 0;       // of a stored tile
    bool repaired = false;   // stored over an invalid file
    bool refreshed = false;  // a valid tile asked about again (stored: replaced by a new one)
    TileFailure failure = TileFailure::kContent;
    std::string reason;      // why it failed (AttemptJudgement's reasons, "file-error")
    int status = 0;          // the last HTTP status seen, 0 when none
    TileFormat format = TileFormat::kOther;  // of the last body, by its signature (kOther: none, or no image)
};

// What a run tells its front end. Every call may come from any of the run's
// threads, and several at once.
class EngineEvents {
public:
    virtual ~EngineEvents() = default;
    // The walk entered a zoom level (from the walking thread).
    virtual void ZoomStarted(int /*zoom*/) {}
    // A connection took up a tile (before its skip check).
    virtual void TileStarted(const TileEvent& /*event*/) {}
    virtual void TileStored(const TileEvent& /*event*/) {}
    virtual void TileSkipped(const TileEvent& /*event*/) {}
    // A refresh: the server says the stored tile has not changed (304).
    virtual void TileUnchanged(const TileEvent& /*event*/) {}
    // The tile failed for good. False ends the run. While this runs, no new
    // request leaves (the run waits for the answer, as for a question to the
    // user).
    virtual bool TileFailed(const TileEvent& /*event*/) { return true; }
    // The tile goes again after waitSeconds.
    virtual void Retrying(const TileEvent& /*event*/, double /*waitSeconds*/) {}
    // The server asked for a pause; every connection holds for that long.
    virtual void Paused(double /*seconds*/) {}
    // A line for the user (a server's wait not taken, a stop and its reason).
    virtual void Note(const std::string& /*line*/) {}
    // From the walking thread, about every 50 ms.
    virtual void Tick() {}
    // The run holds its output (EngineOptions::lockOutput) and the walk is
    // about to begin; not heard when the run was refused.
    virtual void OutputTaken() {}
};

struct EngineResult {
    bool stopped = false;   // ended by the stop flag or RequestStop before the set was done
    std::string fatal;      // why the run stopped itself (a file error, a server gone); empty when it did not
    // Why the run was refused before anything was made or sent
    // (DownloadEngine::Refusal); empty when it was not.
    std::string refused;
    // Whether the run could take its output (EngineOptions::lockOutput); when
    // not, nothing was fetched.
    enum class Output {
        kTaken,
        kBusy,        // another process holds the lock: outputHolder, 0 when not known
        kUnwritable,  // the lock file cannot be made in outputFolder; outputWhy: what is in the way, if anything
        kUnopened,    // the archive cannot be opened: outputWhy
    };
    Output output = Output::kTaken;
    unsigned long outputHolder = 0;
    CString outputFolder;
    std::string outputWhy;
    // The tree's metadata.json could not be written (EngineOptions::
    // treeMetadata): why, also told as a Note. No tile is lost by it.
    std::string metadataError;
    int64_t tiles = 0;      // in the set

    // The estimate (DownloadEngine::Estimate, and Run's with a size limit):
    // each zoom's, and their sum; sampleFailed: the sample's tiles that
    // failed for good (their zoom is measured by the rest).
    std::vector<ZoomEstimate> estimate;
    int64_t estimateBytes = 0;
    int64_t sampleFailed = 0;
    // The estimate is over EngineOptions::maxBytes: refused, nothing sent
    // beyond the sample.
    bool overSizeLimit = false;
    // The tiles stored reached EngineOptions::maxBytes and the run stopped
    // (also told in fatal).
    bool sizeLimitReached = false;
};

// One tile fetched once into a file of its own, outside any tree: the
// dialog's centre tile, which it previews and then removes. The same request,
// answer rule and store as a run's tile (DownloadEngine::FetchToFile).
struct FileFetch {
    CString url;
    CString path;       // its folder must exist: none is made
    CString userAgent;
    double timeout = EngineRequestTimeout();  // seconds the request may take, body included
};

struct FileFetchResult {
    bool stored = false;
    // How it failed when not stored: kFile when the file could not be made,
    // written or cleared away; kConnection also for a fetch that was stopped.
    TileFailure failure = TileFailure::kConnection;
    int64_t bytes = 0;  // of the stored body
};

class DownloadEngine {
public:
    DownloadEngine(const EngineOptions& options, EngineEvents& events);
    ~DownloadEngine();
    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    // Runs the whole set on the calling thread (and its own threads); returns
    // when every tile is handled or the run stopped. stopFlag (may be null),
    // raised from any thread or a signal handler, stops the run: requests in
    // flight end at once, nothing partial is left, what was checked whole is
    // still written.
    EngineResult Run(const std::atomic<int>* stopFlag);
    // From any thread: stops the run as the stop flag does.
    void RequestStop();

    // Why a run of these options may not start, for the user; empty when it
    // may. A run of more than kPolicyMaxTiles requests (tiles times layers,
    // base and overlays) with a server whose policy forbids bulk downloading
    // among its layers (BulkDownloadRefusal) is refused, and so
    // is a run that takes a format this platform cannot check whole
    // (UncheckableTileFormats): Run then makes and sends nothing. A front end
    // may ask before it prepares anything of its own.
    static std::string Refusal(const EngineOptions& options);

    // A one-tile run of job.url into job.path, with no retry: the file beside
    // the path is made before anything is sent (a folder that cannot take it
    // sends nothing), and only a body that passes the check replaces what is
    // at the path; a failure leaves that as it was and no temporary file.
    // stopFlag (may be null) ends the request at once.
    static FileFetchResult FetchToFile(const FileFetch& job, const std::atomic<int>* stopFlag);

    // The size of the area's tiles, per zoom, without storing anything: the
    // flat guess, or with EngineOptions::sampleTiles measured from a sample
    // fetched as a run fetches (its events heard are Note, Paused and Tick).
    // refused: the sample may not be fetched (a server's tile policy counts
    // its requests); stopped and fatal as in Run, the estimate then guessed
    // where nothing was measured.
    EngineResult Estimate(const std::atomic<int>* stopFlag);

    // The number of tiles of an area over its zooms, as the walk hands them out.
    static int64_t CountTiles(const GeoArea& area, int minZoom, int maxZoom);

    class Impl;

private:
    // Run's steps with EngineOptions::lockOutput.
    EngineResult RunOnOutput(const std::atomic<int>* stopFlag);
    // Before Run with a size limit: the estimate, sampled when asked; false
    // with *result when the run does not go on (refused, over the limit,
    // stopped or ended while sampling).
    bool WithinSizeLimit(const std::atomic<int>* stopFlag, EngineResult* result);

    std::unique_ptr<Impl> m_impl;
};
