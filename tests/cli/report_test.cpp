// What the terminal is told while a run goes and when it ends.
#include <gtest/gtest.h>

#include <string>

#include "cli/report.h"

namespace {

RunTotals Resumed() {
    // A resumed run: 9,000 tiles skipped in no time, 100 fetched in 10 s,
    // 900 to go.
    RunTotals t;
    t.tiles = 10000;
    t.skipped = 9000;
    t.stored = 95;
    t.failed = 5;
    return t;
}

TEST(RunReportText, RateAndEtaCountOnlyFetchedTiles) {
    const std::string line = ProgressText(14, Resumed(), 10.0);
    EXPECT_NE(line.find("zoom 14  9100/10000  91%"), std::string::npos) << line;
    // 100 fetched in 10 s: 10 a second, 900 left take 1:30.
    EXPECT_NE(line.find("10.0 tiles/s"), std::string::npos) << line;
    EXPECT_NE(line.find("ETA 1:30"), std::string::npos) << line;
    EXPECT_NE(line.find("5 failed"), std::string::npos) << line;

    // Nothing fetched yet: no rate to go by.
    RunTotals skippedOnly;
    skippedOnly.tiles = 10;
    skippedOnly.skipped = 4;
    EXPECT_NE(ProgressText(3, skippedOnly, 1.0).find("ETA --"), std::string::npos);
    // Nothing left: done.
    RunTotals all = skippedOnly;
    all.skipped = 10;
    EXPECT_NE(ProgressText(3, all, 1.0).find("ETA 0:00"), std::string::npos);
}

// The line shows what was written "of" the estimate of what the run will
// have written: before any tile was measured 15 kB a tile, then the mean
// size of the tiles stored so far (skipped and failed ones are no part of
// it) for every tile not handled yet. 1 MB here is 1024 x 1024 bytes.
TEST(RunReportText, TheSizeEstimateGoesByTheTilesMeasuredSoFar) {
    RunTotals fresh;
    fresh.tiles = 100;
    RunTotals measured = fresh;  // 10 tiles of 20,000 bytes
    measured.stored = 8;
    measured.repaired = 2;
    measured.bytes = 200000;
    RunTotals resumed = Resumed();  // 95 stored of 10,000 bytes; 9,000 skipped and 5 failed measure nothing
    resumed.bytes = 950000;
    RunTotals done = measured;
    done.stored = 98;
    done.bytes = 100 * 20000 + 1;
    const struct {
        const char* what;
        RunTotals totals;
        int64_t estimate;
        const char* shown;
    } cases[] = {
        {"nothing measured: 15 kB a tile", fresh, 1500000, "  0 kB of ~1.5 MB  "},
        {"the mean of the tiles stored", measured, 2000000, "  200 kB of ~2.0 MB  "},
        {"skipped and failed tiles are left out", resumed, 950000 + 900 * 10000, "  950 kB of ~9.9 MB  "},
        {"all done: what was written", done, 100 * 20000 + 1, "  2.0 MB of ~2.0 MB  "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.totals.EstimatedBytes(), c.estimate) << c.what;
        const std::string line = ProgressText(14, c.totals, 10.0);
        EXPECT_NE(line.find(c.shown), std::string::npos) << c.what << ": " << line;
        EXPECT_NE(SummaryJson(c.totals, 10, false, 0).find(",\"bytes_estimate\":" + std::to_string(c.estimate) + ","),
                  std::string::npos)
            << c.what;
    }
    // An interrupted run tells how much is still to come.
    EXPECT_NE(SummaryText(resumed, 10, true).find("interrupted with 900 tiles not done (about 9.0 MB more)"),
              std::string::npos)
        << SummaryText(resumed, 10, true);
}

// The summary's counts add up to the set whatever ended the run: the tiles
// neither stored, skipped nor failed are named as not done (a run stopped by
// a write error has many), and a run that did them all names none.
TEST(RunReportText, TheSummaryAddsUpToTheSet) {
    RunTotals stopped;  // a full disk: 736 stored, 3 failed, then the run stopped
    stopped.tiles = 4135;
    stopped.stored = 736;
    stopped.failed = 3;
    stopped.reasons["file-error"] = 3;
    RunTotals refresh = stopped;  // a refresh stopped the same way
    refresh.unchanged = 100;
    refresh.updated = 4;
    refresh.skipped = 2;
    refresh.repaired = 1;
    RunTotals whole;
    whole.tiles = 10;
    whole.stored = 7;
    whole.skipped = 3;
    const struct {
        const char* what;
        RunTotals totals;
        bool interrupted;
        const char* head;  // the summary's first line up to its reasons
    } cases[] = {
        {"stopped by a write error", stopped, false,
         "4135 tiles: 736 stored, 0 repaired, 0 skipped, 3 failed, 3396 not done ("},
        {"a refresh stopped", refresh, false,
         "4135 tiles: 736 stored, 1 repaired, 2 skipped, 3 failed, 100 unchanged, 4 updated, 3289 not done ("},
        {"interrupted", stopped, true, "4135 tiles: 736 stored, 0 repaired, 0 skipped, 3 failed, 3396 not done ("},
        {"every tile done", whole, false, "10 tiles: 7 stored, 0 repaired, 3 skipped, 0 failed; "},
    };
    for (const auto& c : cases) {
        const std::string text = SummaryText(c.totals, 10, c.interrupted);
        EXPECT_EQ(text.compare(0, std::string(c.head).size(), c.head), 0) << c.what << ": " << text;
        EXPECT_NE(SummaryJson(c.totals, 10, c.interrupted, 1)
                      .find(",\"not_done\":" + std::to_string(c.totals.tiles - c.totals.Done()) + ","),
                  std::string::npos)
            << c.what;
    }
}

TEST(RunReportText, AServersPauseShowsAndTheLineFitsTheTerminal) {
    const std::string paused = ProgressText(14, Resumed(), 10.0, 29.6);
    EXPECT_NE(paused.find("paused 30 s: the server asked"), std::string::npos) << paused;
    EXPECT_EQ(ProgressText(14, Resumed(), 10.0, 0).find("paused"), std::string::npos);
    // 549 failed: on a narrow terminal the least useful fields go first, and
    // the count of failed tiles stays whatever the width.
    RunTotals failing = Resumed();
    failing.failed = 549;
    const struct {
        size_t width;
        const char* line;
    } cases[] = {
        {0, "zoom 14  9644/10000  96%  64.4 tiles/s  950 kB of ~4.5 MB  ETA 0:06  549 failed"},
        {80, "zoom 14  9644/10000  96%  64.4 tiles/s  950 kB of ~4.5 MB  ETA 0:06  549 failed"},
        {79, "zoom 14  9644/10000  96%  950 kB of ~4.5 MB  ETA 0:06  549 failed"},
        {60, "zoom 14  9644/10000  96%  ETA 0:06  549 failed"},
        {46, "zoom 14  9644/10000  ETA 0:06  549 failed"},
        {40, "9644/10000  ETA 0:06  549 failed"},
        {32, "9644/10000  549 failed"},
        {12, "9644/10000 "},
    };
    failing.bytes = 950000;
    for (const auto& c : cases) {
        const std::string line = ProgressText(14, failing, 10.0, 0, c.width);
        EXPECT_EQ(line, c.line) << c.width;
        if (c.width > 1) EXPECT_LE(line.size(), c.width - 1) << c.width;
    }
}

TEST(RunReportText, SizesInOneUnitSystem) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 kB"}, {400, "0 kB"}, {15000, "15 kB"}, {999499, "999 kB"}, {1000000, "1.0 MB"},
        {6150000, "6.2 MB"}, {1260000000, "1.26 GB"}, {3 * 1000000000000LL, "3.00 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(SizeText(c.first), c.second) << c.first;
}

// The estimate counts 15 kB a tile in megabytes, as the dialog does: 83 tiles
// are 1.245 MB in that count, "1.24 MB", where 1245000 bytes would be
// "1.25 MB"; and two decimals in MB, where a size in bytes has one.
TEST(RunReportText, TileEstimatesAsTheDialogGivesThem) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 kB"},           {42, "630 kB"},        {66, "990 kB"},
        {67, "1.00 MB"},       {83, "1.24 MB"},       {133, "1.99 MB"},
        {410, "6.15 MB"},      {66666, "999.99 MB"},  {84000, "1.26 GB"},
        {91625968980LL, "1374.39 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(TileEstimateText(c.first), c.second) << c.first;
}

TEST(RunReportText, RecordsAndTheSummaryNameTheUrlAndStatus) {
    TileRecord r;
    r.tile = {14, 9057, 5728};
    r.result = TileResult::kFailed;
    r.reason = "http-404";
    r.url = "http://h/14/9057/5728.png";
    r.path = "t/14/9057/5728.png";
    r.status = 404;
    r.attempts = 1;
    EXPECT_EQ(TileJson(r),
              "{\"type\":\"tile\",\"tile\":\"14/9057/5728\",\"z\":14,\"x\":9057,\"y\":5728,\"outcome\":\"failed\","
              "\"reason\":\"http-404\",\"url\":\"http://h/14/9057/5728.png\",\"path\":\"t/14/9057/5728.png\","
              "\"status\":404,\"bytes\":0,\"attempts\":1}");

    RunTotals t = Resumed();
    t.firstFailedUrl = r.url;
    t.firstFailedStatus = 404;
    EXPECT_NE(SummaryText(t, 10, false).find("first failed: http://h/14/9057/5728.png (HTTP 404)\n"),
              std::string::npos);
    EXPECT_NE(SummaryJson(t, 10, false, 1).find("\"first_failed\":{\"url\":\"http://h/14/9057/5728.png\",\"status\":404}"),
              std::string::npos);
    // The tiles not done are named when a run was cut short.
    EXPECT_NE(SummaryText(t, 10, true).find("interrupted with 900 tiles not done"), std::string::npos);
    t.firstFailedStatus = 0;
    EXPECT_NE(SummaryText(t, 10, false).find("(no answer)"), std::string::npos);
}

}  // namespace

TEST(RunReportText, TheFirstFailureSaysWhatWasWrong) {
    RunTotals t = Resumed();
    t.firstFailedUrl = "http://h/1/0/0.png";
    const struct {
        int status;
        const char* reason;
        const char* shown;
    } cases[] = {
        {200, "html-page", "(HTTP 200: an HTML page, not a tile)"},
        {200, "jpeg-body", "(HTTP 200: a JPEG tile; add --accept jpeg or --to png)"},
        {200, "archive-holds-jpeg-not-png", "(HTTP 200: the archive holds JPEG; this tile is PNG)"},
        {200, "invalid-webp-damaged", "(HTTP 200: a damaged WebP (damaged))"},
        {200, "invalid-png-crc", "(HTTP 200: a damaged PNG (crc))"},
        {404, "http-404", "(HTTP 404)"},
        {0, "refused", "(connection refused)"},
        {200, "file-error", "(HTTP 200: not written)"},
        {0, "file-error", "(not written)"},
        {0, "", "(no answer)"},
    };
    for (const auto& c : cases) {
        t.firstFailedStatus = c.status;
        t.firstFailedReason = c.reason;
        const std::string text = SummaryText(t, 10, false);
        EXPECT_NE(text.find(std::string("first failed: http://h/1/0/0.png ") + c.shown + "\n"), std::string::npos)
            << text;
    }
}

TEST(RunReportText, MostTilesFailingAlikeIsToldWithWhatToLookAt) {
    const struct {
        int64_t stored, failed;
        const char* reason;
        const char* told;  // empty: nothing yet
    } cases[] = {
        {0, 9, "http-404", ""},  // too few to judge
        {0, 10, "http-404", "most tiles answer HTTP 404: is the URL template right? (first: http://h/3/0/0.png)"},
        {4, 6, "http-404", "most tiles answer HTTP 404: is the URL template right? (first: http://h/3/0/0.png)"},
        {5, 5, "http-404", ""},  // half is not most
        {0, 12, "html-page", "most tiles fail: an HTML page, not a tile: is the URL right, or does the server want a "
                             "key (--header)? (first: http://h/3/0/0.png)"},
        {0, 12, "http-403", "most tiles answer HTTP 403: does the server want a key (--header)? (first: "
                            "http://h/3/0/0.png)"},
        {1, 11, "timeout", "most tiles fail: no answer in time (first: http://h/3/0/0.png)"},
    };
    for (const auto& c : cases) {
        RunTotals t;
        t.tiles = 1000;
        t.stored = c.stored;
        t.failed = c.failed;
        t.reasons[c.reason] = c.failed;
        t.firstFailedUrl = "http://h/3/0/0.png";
        EXPECT_EQ(MostFailedText(t), c.told) << c.stored << " " << c.failed << " " << c.reason;
    }
    // Failures of mixed reasons, none behind most tiles.
    RunTotals mixed;
    mixed.tiles = 100;
    mixed.failed = 20;
    mixed.reasons = {{"http-404", 7}, {"timeout", 7}, {"html-page", 6}};
    mixed.firstFailedUrl = "http://h/3/0/0.png";
    EXPECT_EQ(MostFailedText(mixed), "");
}
