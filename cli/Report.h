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

#include "geo/TileWindow.h"

enum class TileResult { kStored, kRepaired, kSkipped, kFailed };

const char* TileResultName(TileResult result);

struct RunTotals {
    int64_t tiles = 0;  // in the whole set
    int64_t stored = 0, repaired = 0, skipped = 0, failed = 0;
    int64_t retries = 0;
    int64_t bytes = 0;  // body bytes of the tiles stored
    std::map<std::string, int64_t> reasons;  // failed tiles by reason
    int64_t Done() const { return stored + repaired + skipped + failed; }
};

// The texts, apart from where they go (for the tests).
std::string ProgressText(int zoom, const RunTotals& totals, double elapsedSeconds);
std::string TileJson(const TileRef& tile, TileResult result, const std::string& reason, int64_t bytes, int attempts);
std::string SummaryJson(const RunTotals& totals, double elapsedSeconds, bool interrupted, int exitCode);
std::string SummaryText(const RunTotals& totals, double elapsedSeconds, bool interrupted);
std::string JsonQuoted(const std::string& text);

class RunReport {
public:
    RunReport(int64_t tiles, bool json, bool quiet);

    // From any thread, once per tile handled.
    void Tile(const TileRef& tile, TileResult result, const std::string& reason, int64_t bytes, int attempts);
    void Retry();
    // The zoom now being handed out.
    void Zoom(int zoom);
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
    int m_zoom = 0;
    std::chrono::steady_clock::time_point m_start, m_lastDraw;
    size_t m_lineLength = 0;  // of the progress line now on the terminal
    std::atomic<bool> m_outputClosed{false};
};
