/*
 * Counts what became of each tile of a run and turns the counts into a progress line, JSON lines
 * and a closing summary. Tile, Retry and Paused feed one set of totals under m_mutex, Tick draws
 * the progress line at its own pace, and Finish writes the summary. The text builders are free
 * functions that take no lock, so the class calls them with the mutex already held. Progress and
 * warnings go to stderr, tile lines and the summary to stdout; once a write to stdout fails, the
 * summary goes to stderr instead. SetCluster belongs before the first Tile.
 */
#include "cli/report.h"

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <vector>

#include "geo/area.h"
#include "platform/console.h"

namespace {

// How often the progress line is drawn: often on a terminal, where it is
// rewritten in place; seldom into a file or pipe, where every line stays.
constexpr double kTerminalInterval = 0.25;
// The first plain line waits a full interval too, so a run shorter than this leaves no progress in
// a log.
constexpr double kPlainInterval = 5;

// The format must hold exactly one conversion for a double. A result of 64 characters or more is
// cut, not overrun.
std::string Format(const char* format, double a) {
    char text[64];
    std::snprintf(text, sizeof text, format, a);
    return text;
}

std::string Duration(double seconds) {
    // Written as a negated comparison so that NaN fails it as well as a negative value. The upper
    // bound also keeps the cast below within range.
    if (!(seconds >= 0) || seconds > 1e7) return "--";
    // Rounded before it is split, so 59.6 s gives "1:00" and never "0:60"; 3725.4 s gives
    // "1:02:05".
    const long long s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

}  // namespace

// perMegabyte tells the unit of size: 1e6 when it is in bytes, 1 when it is in megabytes. The unit
// is chosen before rounding, so 999,999 bytes come out as "1000 kB", not as 1 MB. megabyteDecimals
// counts for the MB range alone.
std::string DecimalSizeText(double size, double perMegabyte, int megabyteDecimals) {
    // Each unit by one division of size, so that a size in bytes and one in
    // megabytes round as they always have.
    const double megabytes = size / perMegabyte;
    char text[64];
    if (megabytes < 1)
        std::snprintf(text, sizeof text, "%.0f kB", size / (perMegabyte / 1000));
    else if (megabytes < 1000)
        std::snprintf(text, sizeof text, "%.*f MB", megabyteDecimals, megabytes);
    else if (megabytes < 1000 * 1000)
        std::snprintf(text, sizeof text, "%.2f GB", size / (perMegabyte * 1000));
    else
        std::snprintf(text, sizeof text, "%.2f TB", size / (perMegabyte * 1000 * 1000));
    return text;
}

// Goes up a unit only while the division is exact, so the text never rounds: 32768 gives "32 KiB",
// while 1536 stays "1536 B". The test on unit comes first and keeps the index inside kUnits.
std::string ClusterText(int64_t cluster) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB"};
    size_t unit = 0;
    while (unit + 1 < sizeof kUnits / sizeof kUnits[0] && cluster >= 1024 && cluster % 1024 == 0) {
        cluster /= 1024;
        ++unit;
    }
    return std::to_string(cluster) + " " + kUnits[unit];
}

// Ends with its own newline in both forms, so callers append it as a whole line.
std::string CardText(int64_t cardBytes, int64_t cluster, bool estimate) {
    return "on a card of " + ClusterText(cluster) + " clusters: " +
           DecimalSizeText(static_cast<double>(cardBytes), 1e6, 2) +
           (estimate ? " (each tile's file in whole clusters)\n" : "\n");
}

std::string SizeText(int64_t bytes) { return DecimalSizeText(static_cast<double>(bytes < 0 ? 0 : bytes), 1e6, 1); }

// The flat guess a tile is in megabytes already, hence the 1 for perMegabyte.
std::string TileEstimateText(int64_t tiles) { return DecimalSizeText(static_cast<double>(tiles) * kTileSizeMB, 1, 2); }

// Bytes written so far plus the mean size of a written tile for each one left. With 10 tiles
// stored in 200,000 bytes and 60 left, the mean is 20,000 and the estimate 1,400,000. Until a tile
// has been written, the flat guess stands in for the mean, which also avoids a division by zero.
int64_t RunTotals::EstimatedBytes() const {
    // Skipped tiles are no part of the mean: this run writes none of their
    // bytes (the estimate is of what it writes, beside the bytes written),
    // and a tile kept from an earlier run may be of another server or style
    // than the tiles fetched now. Failed tiles wrote nothing and measure
    // nothing.
    const int64_t measured = stored + repaired + updated;
    const double mean = measured > 0 ? static_cast<double>(bytes) / static_cast<double>(measured) : kTileSizeMB * 1e6;
    // Every tile left counts as one to be written, though some may turn out skipped or unchanged;
    // the estimate then shrinks as they are handled.
    const int64_t left = tiles - Done();
    return bytes + (left > 0 ? std::llround(static_cast<double>(left) * mean) : 0);
}

const char* TileResultName(TileResult result) {
    switch (result) {
        case TileResult::kStored: return "stored";
        case TileResult::kRepaired: return "repaired";
        case TileResult::kSkipped: return "skipped";
        case TileResult::kUnchanged: return "unchanged";
        case TileResult::kUpdated: return "updated";
        // Takes kFailed and keeps a string coming back for any other value.
        default: return "failed";
    }
}

// Builds the line without drawing it. A width of 0 or 1 means no limit, which is what plain output
// passes; a paused of 0 or less leaves the pause out.
std::string ProgressText(int zoom, const RunTotals& t, double elapsed, double paused, size_t width) {
    const int64_t done = t.Done();
    // Skipped tiles cost no time: only what was fetched tells how fast the
    // rest will come.
    const double rate = elapsed > 0 ? static_cast<double>(t.Fetched()) / elapsed : 0;
    const int64_t left = t.tiles - done;
    // Integer division rounds down, so 999 of 1000 shows 99% and 100% waits for the last tile. An
    // empty set counts as complete and avoids dividing by zero.
    const int percent = t.tiles > 0 ? static_cast<int>(done * 100 / t.tiles) : 100;
    // Stays "--" while tiles are left but none has been fetched yet, as there is no rate to divide
    // by.
    std::string eta = "--";
    if (left == 0)
        eta = Duration(0);
    else if (rate > 0)
        eta = Duration(static_cast<double>(left) / rate);
    // The fields in the order shown, each with the rank of its use: on a
    // narrow terminal the least useful go first, and the failed count stays.
    struct Field {
        std::string text;
        int rank;  // 0 never goes; the highest goes first
    };
    std::vector<Field> fields = {
        {"zoom " + std::to_string(zoom), 3},
        {std::to_string(done) + "/" + std::to_string(t.tiles), 0},
        {std::to_string(percent) + "%", 4},
        {Format("%.1f tiles/s", rate), 6},
        {SizeText(t.bytes) + " of ~" + SizeText(t.EstimatedBytes()), 5},
        {"ETA " + eta, 2},
        {std::to_string(t.failed) + " failed", 0},
    };
    if (paused > 0) fields.push_back({Format("paused %.0f s: the server asked", paused), 1});
    // Captures fields by reference, so each call joins what is left after the erasures below.
    auto joined = [&fields]() {
        std::string line;
        for (const Field& f : fields) line += (line.empty() ? "" : "  ") + f.text;
        return line;
    };
    std::string line = joined();
    // The last column is left free: writing into it wraps some terminals.
    for (int rank = 6; width > 1 && line.size() > width - 1 && rank > 0; --rank) {
        fields.erase(std::remove_if(fields.begin(), fields.end(), [rank](const Field& f) { return f.rank == rank; }),
                     fields.end());
        line = joined();
    }
    // Last resort when even the rank 0 fields are too wide: a wrapped line could not be rewritten
    // by a carriage return.
    if (width > 1 && line.size() > width - 1) line.resize(width - 1);
    return line;
}

// One JSON object without its newline, which the caller adds. JsonQuoted brings its own quotes;
// the outcome goes in bare between quotes because it is one of the fixed words of TileResultName.
std::string TileJson(const TileRecord& r) {
    const TileRef& tile = r.tile;
    std::string line = "{\"type\":\"tile\",\"tile\":\"" + std::to_string(tile.zoom) + "/" + std::to_string(tile.x) +
                       "/" + std::to_string(tile.y) + "\",\"z\":" + std::to_string(tile.zoom) +
                       ",\"x\":" + std::to_string(tile.x) + ",\"y\":" + std::to_string(tile.y) +
                       ",\"outcome\":\"" + TileResultName(r.result) + "\"";
    // The reason is present for failed tiles alone, so a reader of the lines must treat it as
    // optional, like the format below.
    if (r.result == TileResult::kFailed) line += ",\"reason\":" + JsonQuoted(r.reason);
    line += ",\"url\":" + JsonQuoted(r.url) + ",\"path\":" + JsonQuoted(r.path) +
            ",\"status\":" + std::to_string(r.status) + ",\"bytes\":" + std::to_string(r.bytes) +
            ",\"attempts\":" + std::to_string(r.attempts);
    if (!r.format.empty()) line += ",\"format\":" + JsonQuoted(r.format);
    line += "}";
    return line;
}

std::string SummaryJson(const RunTotals& t, double elapsed, bool interrupted, int exitCode) {
    std::string reasons = "{";
    for (const auto& r : t.reasons) {
        // The opening brace is one character, so a size above 1 means an entry is already there
        // and a comma is due.
        if (reasons.size() > 1) reasons += ",";
        reasons += JsonQuoted(r.first) + ":" + std::to_string(r.second);
    }
    reasons += "}";
    std::string formats = "{";
    for (const auto& f : t.formats) {
        if (formats.size() > 1) formats += ",";
        formats += JsonQuoted(f.first) + ":" + std::to_string(f.second);
    }
    formats += "}";
    return "{\"type\":\"summary\",\"tiles\":" + std::to_string(t.tiles) + ",\"stored\":" + std::to_string(t.stored) +
           ",\"repaired\":" + std::to_string(t.repaired) + ",\"skipped\":" + std::to_string(t.skipped) +
           ",\"unchanged\":" + std::to_string(t.unchanged) + ",\"updated\":" + std::to_string(t.updated) +
           ",\"failed\":" + std::to_string(t.failed) + ",\"not_done\":" + std::to_string(t.tiles - t.Done()) +
           ",\"retries\":" + std::to_string(t.retries) + ",\"reasons\":" + reasons + ",\"formats\":" + formats +
           (t.firstFailedUrl.empty() ? std::string()
                                     : ",\"first_failed\":{\"url\":" + JsonQuoted(t.firstFailedUrl) +
                                           ",\"status\":" + std::to_string(t.firstFailedStatus) + "}") +
           ",\"bytes\":" + std::to_string(t.bytes) + ",\"bytes_estimate\":" + std::to_string(t.EstimatedBytes()) +
           ",\"card_bytes\":" + std::to_string(t.cardBytes) + ",\"cluster\":" + std::to_string(t.cluster) +
           ",\"elapsed\":" + Format("%.3f", elapsed) +
           ",\"interrupted\":" + (interrupted ? "true" : "false") + ",\"exit\":" + std::to_string(exitCode) + "}";
}

// Turns a reason code into words for people; the JSON output keeps the codes. A code with no
// wording here comes back unchanged, so a new one still shows up. The prefix tests are fine on
// shorter strings, and each substr runs only after its prefix matched.
std::string ReasonWords(const std::string& reason) {
    if (reason.compare(0, 5, "http-") == 0) return "HTTP " + reason.substr(5);
    if (reason.compare(0, 12, "invalid-png-") == 0) return "a damaged PNG (" + reason.substr(12) + ")";
    if (reason.compare(0, 13, "invalid-jpeg-") == 0) return "a damaged JPEG (" + reason.substr(13) + ")";
    if (reason.compare(0, 13, "invalid-webp-") == 0) return "a damaged WebP (" + reason.substr(13) + ")";
    // "archive-holds-<format>-not-<format>": a second format into an archive.
    if (reason.compare(0, 14, "archive-holds-") == 0) {
        // For "archive-holds-png-not-jpeg" the search starts at 14 and finds the cut at 17: "png"
        // lies between them, and "jpeg" starts at 17 + 5. If either name does not parse, the code
        // falls through and is returned as it is.
        const size_t cut = reason.find("-not-", 14);
        if (cut != std::string::npos) {
            std::string ignored;
            TileFormats held = 0, tile = 0;
            if (ParseTileFormats(reason.substr(14, cut - 14), &held, &ignored) &&
                ParseTileFormats(reason.substr(cut + 5), &tile, &ignored))
                return "the archive holds " + TileFormatsTitle(held) + "; this tile is " + TileFormatsTitle(tile);
        }
    }
    static const struct {
        const char* reason;
        const char* words;
    } kWords[] = {
        {"html-page", "an HTML page, not a tile"},
        {"jpeg-body", "a JPEG tile; add --accept jpeg or --to png"},
        {"webp-body", "a WebP tile; add --accept webp or --to png"},
        {"png-body", "a PNG tile; add --accept png"},
        {"empty-body", "an empty answer"},
        {"cut-body", "a body cut short"},
        {"no-response", "no answer"},
        {"too-large", "a body over 16 MiB"},
        {"refused", "connection refused"},
        {"reset", "connection reset"},
        {"timeout", "no answer in time"},
        {"unknown-host", "a host name that does not resolve"},
        {"connection", "a connection failure"},
        {"too-many-redirects", "too many redirects"},
        {"redirect-not-http", "a redirect to another scheme"},
        {"file-error", "not written"},
    };
    for (const auto& w : kWords)
        if (reason == w.reason) return w.words;
    return reason;
}

// Empty when there is nothing to say. Otherwise a line such as "most tiles answer HTTP 404: is the
// URL template right? (first: ...)", with the hint chosen by the reason.
std::string MostFailedText(const RunTotals& t) {
    // Enough tiles to speak of "most", and one reason behind most of them.
    constexpr int64_t kTilesToJudge = 10;
    const int64_t handled = t.Fetched();
    if (handled < kTilesToJudge || t.firstFailedUrl.empty()) return std::string();
    for (const auto& r : t.reasons) {
        // More than half is required: of 10 tiles handled, 5 with the same reason are passed over
        // and 6 are enough.
        if (r.second * 2 <= handled) continue;
        const std::string& why = r.first;
        std::string hint;
        if (why == "http-404" || why == "http-400" || why == "http-410")
            hint = ": is the URL template right?";
        else if (why == "http-401" || why == "http-403")
            hint = ": does the server want a key (--header)?";
        else if (why == "html-page")
            hint = ": is the URL right, or does the server want a key (--header)?";
        return "most tiles " + std::string(why.compare(0, 5, "http-") == 0 ? "answer " : "fail: ") +
               ReasonWords(why) + hint + " (first: " + t.firstFailedUrl + ")";
    }
    return std::string();
}

std::string SummaryText(const RunTotals& t, double elapsed, bool interrupted) {
    std::string text = std::to_string(t.tiles) + " tiles: " + std::to_string(t.stored) + " stored, " +
                       std::to_string(t.repaired) + " repaired, " + std::to_string(t.skipped) + " skipped, " +
                       std::to_string(t.failed) + " failed";
    // Only a refresh has these to tell.
    if (t.unchanged + t.updated > 0)
        text += ", " + std::to_string(t.unchanged) + " unchanged, " + std::to_string(t.updated) + " updated";
    // The counts add up to the set: what a stop left (an interrupt, a write
    // error, a server gone) is named too.
    const int64_t notDone = t.tiles - t.Done();
    // Left out at zero, so a complete run does not mention it.
    if (notDone > 0) text += ", " + std::to_string(notDone) + " not done";
    if (!t.reasons.empty()) {
        text += " (";
        bool first = true;
        for (const auto& r : t.reasons) {
            if (!first) text += ", ";
            // The raw codes, as in the JSON summary's reasons, so the two can be matched.
            text += r.first + ": " + std::to_string(r.second);
            first = false;
        }
        text += ")";
    }
    text += "; " + SizeText(t.bytes) + " in " + Duration(elapsed) + "\n";
    if (t.cardBytes > 0) text += CardText(t.cardBytes, t.cluster, false);
    if (!t.firstFailedUrl.empty()) {
        // The status alone does not say what was wrong with a 200.
        std::string why = t.firstFailedStatus != 0 ? "HTTP " + std::to_string(t.firstFailedStatus) : std::string();
        const std::string words = t.firstFailedReason.empty() ? std::string() : ReasonWords(t.firstFailedReason);
        // A 404 with reason http-404 would give "HTTP 404" twice, so equal words are dropped. A
        // 200 with html-page becomes "HTTP 200: an HTML page, not a tile", and a status of 0
        // leaves the words alone.
        if (!words.empty() && words != why) why += (why.empty() ? "" : ": ") + words;
        text += "first failed: " + t.firstFailedUrl + " (" + (why.empty() ? std::string("no answer") : why) + ")\n";
    }
    // The estimate less the bytes written is the part for the tiles left.
    if (interrupted)
        text += "interrupted with " + std::to_string(t.tiles - t.Done()) + " tiles not done (about " +
                SizeText(t.EstimatedBytes() - t.bytes) + " more): the same command again finishes the set\n";
    return text;
}

// Members are initialised in the order the class declares them, so m_start must be declared before
// m_lastDraw, which copies it. Starting both alike makes the first unforced draw wait one
// interval.
RunReport::RunReport(int64_t tiles, int firstZoom, bool json, bool quiet)
    : m_json(json), m_quiet(quiet), m_terminal(PlatformIsTerminal(kConsoleErr)), m_zoom(firstZoom),
      m_start(std::chrono::steady_clock::now()), m_lastDraw(m_start) {
    m_totals.tiles = tiles;
}

// Card bytes are summed tile by tile with the cluster of that moment; a later change would not
// recount the tiles before it.
void RunReport::SetCluster(int64_t cluster) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_totals.cluster = cluster;
}

// Uses the steady clock, so setting the system time does not disturb rates or ETA. Pauses count as
// elapsed.
double RunReport::Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

// The lock covers the counting and the console writes, so lines from several threads do not mix.
// No progress is drawn here; that is left to Tick, which also brings the line back after a warning
// has cleared it.
void RunReport::Tile(const TileRecord& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (r.result) {
        case TileResult::kStored: ++m_totals.stored; break;
        case TileResult::kRepaired: ++m_totals.repaired; break;
        case TileResult::kSkipped: ++m_totals.skipped; break;
        case TileResult::kUnchanged: ++m_totals.unchanged; break;
        case TileResult::kUpdated: ++m_totals.updated; break;
        case TileResult::kFailed:
            ++m_totals.failed;
            ++m_totals.reasons[r.reason];
            // An empty URL marks that no failure has been recorded yet; later failures are only
            // counted.
            if (m_totals.firstFailedUrl.empty()) {
                m_totals.firstFailedUrl = r.url;
                m_totals.firstFailedStatus = r.status;
                m_totals.firstFailedReason = r.reason;
            }
            break;
    }
    if ((r.result == TileResult::kStored || r.result == TileResult::kRepaired || r.result == TileResult::kUpdated) &&
        !r.format.empty())
        ++m_totals.formats[r.format];
    // Said while the run goes, not only in the summary: most tiles failing
    // alike is a wrong URL or a missing key more often than a bad server.
    if (r.result == TileResult::kFailed && !m_mostFailedTold) {
        const std::string most = MostFailedText(m_totals);
        if (!most.empty()) {
            m_mostFailedTold = true;
            ClearLineLocked();
            PlatformWriteConsole(kConsoleErr, "vexlor-cli: " + most + "\n");
        }
    }
    // The zoom of the tiles being handled, not of the walk running ahead.
    m_zoom = r.tile.zoom;
    // Skipped, unchanged and failed tiles add nothing, in step with the mean in EstimatedBytes.
    if (r.result == TileResult::kStored || r.result == TileResult::kRepaired || r.result == TileResult::kUpdated) {
        m_totals.bytes += r.bytes;
        // Added per tile because each file fills whole clusters of its own; rounding the sum once
        // would miss the unused end of every file.
        m_totals.cardBytes += CardBytes(r.bytes, m_totals.cluster);
    }
    // The first failed write sets the flag, and the test before it then stops further attempts.
    if (m_json && !m_outputClosed && !PlatformWriteConsole(kConsoleOut, TileJson(r) + "\n")) m_outputClosed = true;
}

void RunReport::Retry() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_totals.retries;
}

void RunReport::Paused(double seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    // Keeps the latest end: after a 10 s pause, one of 3 s asked for 2 s later does not shorten
    // it.
    if (until > m_pausedUntil) m_pausedUntil = until;
    // Forced, so a terminal shows the pause at once instead of at the next interval.
    DrawLocked(true);
}

// Clears the progress line, writes the note in its place and draws the progress again below it.
// Notes appear in quiet mode too.
void RunReport::Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearLineLocked();
    PlatformWriteConsole(kConsoleErr, "vexlor-cli: " + line + "\n");
    DrawLocked(true);
}

// The caller must hold m_mutex, which is not recursive, so locking it here would hang. A length of
// 0 means no progress line is on screen.
void RunReport::ClearLineLocked() {
    if (!m_terminal || m_lineLength == 0) return;
    PlatformWriteConsole(kConsoleErr, "\r" + std::string(m_lineLength, ' ') + "\r");
    m_lineLength = 0;
}

// The caller must hold m_mutex. Force skips the interval on a terminal and does nothing for plain
// output.
void RunReport::DrawLocked(bool force) {
    if (m_quiet) return;
    const auto now = std::chrono::steady_clock::now();
    const double since = std::chrono::duration<double>(now - m_lastDraw).count();
    if (!force && since < (m_terminal ? kTerminalInterval : kPlainInterval)) return;
    if (!m_terminal && force) return;  // plain lines keep their own pace
    // Set for forced draws too, so the next unforced one waits a full interval after them.
    m_lastDraw = now;
    // Negative once the pause is over, which makes ProgressText leave the field out.
    const double paused = std::chrono::duration<double>(m_pausedUntil - now).count();
    const std::string text = ProgressText(m_zoom, m_totals, Elapsed(), paused,
                                          m_terminal ? PlatformTerminalWidth(kConsoleErr) : 0);
    if (m_terminal) {
        // Padded over the last one: a console need not know escape codes.
        std::string line = "\r" + text;
        // Without the padding, the tail of a longer line before it would stay visible after the
        // new text.
        if (text.size() < m_lineLength) line += std::string(m_lineLength - text.size(), ' ');
        PlatformWriteConsole(kConsoleErr, line);
        m_lineLength = text.size();
    } else {
        PlatformWriteConsole(kConsoleErr, text + "\n");
    }
}

void RunReport::Tick() {
    std::lock_guard<std::mutex> lock(m_mutex);
    DrawLocked(false);
}

// Call it last, when ticking has stopped: nothing here marks the run as over, and a later Tick
// could draw progress below the summary. The exit code is told in the JSON summary only.
void RunReport::Finish(bool interrupted, int exitCode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (interrupted && m_terminal && m_lineLength > 0) {
        // The terminal echoed "^C" after the progress line: it goes with it.
        m_lineLength += 2;
        ClearLineLocked();
    } else if (interrupted && (m_terminal || PlatformIsTerminal(kConsoleOut))) {
        // Past an echoed "^C", so that the summary starts a line of its own.
        PlatformWriteConsole(m_terminal ? kConsoleErr : kConsoleOut, "\n");
    } else {
        ClearLineLocked();
    }
    const double elapsed = Elapsed();
    // With nobody left to read stdout, the summary is still said, on stderr.
    if (!m_outputClosed) {
        const std::string summary = m_json ? SummaryJson(m_totals, elapsed, interrupted, exitCode) + "\n"
                                           : SummaryText(m_totals, elapsed, interrupted);
        // A failed write falls through to stderr, where the summary is plain text even in JSON
        // mode.
        if (PlatformWriteConsole(kConsoleOut, summary)) return;
        m_outputClosed = true;
    }
    PlatformWriteConsole(kConsoleErr, "vexlor-cli: " + SummaryText(m_totals, elapsed, interrupted));
}

// Reads the flag without the mutex, so a caller can poll it while another thread is busy writing
// to the console.
bool RunReport::OutputClosed() const { return m_outputClosed.load(); }

// A copy made under the lock, so its counts belong to one moment and stay valid after the lock is
// released.
RunTotals RunReport::Totals() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_totals;
}
