// What a run tells its user: a progress line while it runs (one updating line
// on a terminal, a plain line every few seconds otherwise), one JSON line per
// tile with --json, and the summary at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "download/engine.h"

// kUnchanged and kUpdated: a refresh, answered 304 or with a new tile.
enum class TileResult { kStored, kRepaired, kSkipped, kFailed, kUnchanged, kUpdated };

const char* TileResultName(TileResult result);

struct RunTotals {
    int64_t tiles = 0;  // in the whole set
    int64_t stored = 0, repaired = 0, skipped = 0, failed = 0, unchanged = 0, updated = 0;
    int64_t retries = 0;
    int64_t bytes = 0;  // body bytes of the tiles stored (repaired ones too)
    // The space those take on a card of cluster bytes a cluster, each file
    // in whole clusters (--cluster).
    int64_t cluster = kDefaultClusterBytes;
    int64_t cardBytes = 0;
    std::map<std::string, int64_t> reasons;  // failed tiles by reason
    std::map<std::string, int64_t> formats;  // tiles stored (repaired, updated) by format: "png", "jpeg", "webp"
    std::string firstFailedUrl;  // of the first tile that failed, with its status and reason
    int firstFailedStatus = 0;
    std::string firstFailedReason;
    int64_t Done() const { return stored + repaired + skipped + failed + unchanged + updated; }
    // The tiles that went to the server: what the rate is made of.
    int64_t Fetched() const { return stored + repaired + failed + unchanged + updated; }
    // The bytes the run will have written when every tile is handled: what it
    // wrote, and each tile not handled yet at the mean size of the tiles it
    // stored (the dialog's 15 kB a tile before it stored any).
    int64_t EstimatedBytes() const;
};

// A size in decimal units, as the dialog counts them (1 kB = 1000 bytes),
// small sizes in kB, never "0.0 MB": "630 kB", "6.2 MB", "1.26 GB", "3.00 TB".
// size counts units of which perMegabyte make 1 MB (bytes: 1e6; megabytes: 1);
// megabyteDecimals: the decimals of a size given in MB.
std::string DecimalSizeText(double size, double perMegabyte, int megabyteDecimals);
// Bytes, as the progress line and the summary give them: "6.2 MB".
std::string SizeText(int64_t bytes);
// A cluster as --cluster takes it, in powers of 1024: "32 KiB", "512 B".
std::string ClusterText(int64_t cluster);
// The line that tells the space files take on a card: "on a card of 32 KiB
// clusters: 1.31 MB" and, for an estimate, what it is made of.
std::string CardText(int64_t cardBytes, int64_t cluster, bool estimate);
// The estimate of so many tiles at the dialog's 15 kB a tile, as the dialog
// and the dry run give it, MB to two decimals: "630 kB", "6.15 MB".
std::string TileEstimateText(int64_t tiles);

// A failure reason ("http-404", "html-page") in words a user reads: "HTTP
// 404", "an HTML page, not a tile".
std::string ReasonWords(const std::string& reason);

// What to tell, once, when most tiles handled so far failed for one reason
// (and enough of them to say so): that reason in words, what to look at, and
// the first tile's URL. Empty when there is nothing to tell yet.
std::string MostFailedText(const RunTotals& t);

// One tile handled, as the report records it.
struct TileRecord {
    TileRef tile{};
    TileResult result = TileResult::kStored;
    std::string reason;  // of a failed tile
    std::string url, path;
    int status = 0;      // the last HTTP status, 0 when none
    int64_t bytes = 0;
    int attempts = 0;
    std::string format;  // of the body fetched ("png", "jpeg", "webp"); empty when none was an image
};

// The texts, apart from where they go (for the tests). pausedSeconds > 0
// while the server's pause holds every connection; width > 0 cuts the line
// to fit a terminal of that many columns.
std::string ProgressText(int zoom, const RunTotals& totals, double elapsedSeconds, double pausedSeconds = 0,
                         size_t width = 0);
std::string TileJson(const TileRecord& record);
std::string SummaryJson(const RunTotals& totals, double elapsedSeconds, bool interrupted, int exitCode);
std::string SummaryText(const RunTotals& totals, double elapsedSeconds, bool interrupted);

class RunReport {
public:
    // firstZoom: the run's first zoom, shown until a tile was handled.
    RunReport(int64_t tiles, int firstZoom, bool json, bool quiet);
    // The card's cluster, for the space the stored tiles take on it; before
    // the first tile.
    void SetCluster(int64_t cluster);

    // From any thread, once per tile handled.
    void Tile(const TileRecord& record);
    void Retry();
    // The server asked every connection to wait this long, from now.
    void Paused(double seconds);
    // A line for the user on stderr, above the progress line.
    void Note(const std::string& line);

    // From the main thread, often: draws the progress line when it is due.
    void Tick();
    // Clears the progress line and prints the summary.
    void Finish(bool interrupted, int exitCode);

    RunTotals Totals() const;
    // True once a write to stdout found no reader (the JSON lines went into a
    // pipe whose reader ended).
    bool OutputClosed() const;

private:
    void DrawLocked(bool force);
    void ClearLineLocked();
    double Elapsed() const;

    mutable std::mutex m_mutex;
    RunTotals m_totals;
    bool m_json, m_quiet, m_terminal;
    int m_zoom;  // of the tile last handled, or the first of the run
    std::chrono::steady_clock::time_point m_start, m_lastDraw, m_pausedUntil;
    size_t m_lineLength = 0;  // of the progress line now on the terminal
    std::atomic<bool> m_outputClosed{false};
    bool m_mostFailedTold = false;  // what most tiles fail of, told once
};
