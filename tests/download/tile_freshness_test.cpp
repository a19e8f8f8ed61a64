// How long a stored tile stays fresh, which tiles a refresh asks about, what
// it asks with, and the tree's index file that keeps it all.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>
#include <string>

#include "download/tile_freshness.h"
#include "download/tile_index.h"
#include "download/tile_store.h"
#include "download/tile_paths.h"
#include "tests/support/paths.h"

namespace {

bool NothingKept(const TileValidators& v) { return v.etag.empty() && v.lastModified.empty() && v.fetchedAt == 0; }

constexpr int64_t kNow = 1780000000;  // 2026-05-28

ResponseCaching Caching(const std::string& cacheControl, const std::string& expires = "", const std::string& date = "",
                        const std::string& age = "") {
    ResponseCaching c;
    c.cacheControl = cacheControl;
    c.expires = expires;
    c.date = date;
    c.age = age;
    return c;
}

}  // namespace

TEST(TileFreshness, FreshnessFromTheCachingHeaders) {
    struct Case {
        ResponseCaching answer;
        int64_t expiresAt;
    } cases[] = {
        {Caching("max-age=86400"), kNow + 86400},
        {Caching("public, MAX-AGE=600, must-revalidate"), kNow + 600},
        {Caching("max-age=\"60\""), kNow + 60},
        // The age the answer already had on its way through caches is gone.
        {Caching("max-age=600", "", "", "100"), kNow + 500},
        {Caching("max-age=600", "", "", "900"), kNow},
        {Caching("max-age=0"), kNow},
        {Caching("no-cache"), kNow},
        {Caching("max-age=600, no-store"), kNow},
        {Caching("no-cache=\"Set-Cookie\""), kNow},
        // s-maxage is for shared caches; an unreadable max-age says nothing.
        {Caching("s-maxage=600"), 0},
        {Caching("max-age=soon"), 0},
        {Caching("max-age=99999999999999999999"), kNow + 2147483647},
        // max-age wins over Expires.
        {Caching("max-age=60", "Thu, 28 May 2026 20:26:40 GMT"), kNow + 60},
        // Expires counts from the answer's own Date, so that a clock far off does not matter.
        {Caching("", "Thu, 28 May 2026 21:00:00 GMT", "Thu, 28 May 2026 20:00:00 GMT"), kNow + 3600},
        {Caching("", "Thu, 28 May 2026 19:00:00 GMT", "Thu, 28 May 2026 20:00:00 GMT"), kNow},
        {Caching("", "Thu, 28 May 2026 20:36:40 GMT"), kNow + 600},  // no Date: our clock
        {Caching("", "0"), kNow},  // an Expires that is no date: expired
        {Caching(""), 0},
    };
    for (const Case& c : cases) {
        const TileValidators v = ValidatorsOfAnswer(c.answer, TileValidators(), kNow);
        EXPECT_EQ(v.expiresAt, c.expiresAt) << c.answer.cacheControl << " | " << c.answer.expires << " | "
                                            << c.answer.age;
        EXPECT_EQ(v.fetchedAt, kNow);
    }
}

TEST(TileFreshness, ValidatorsOfAnAnswerAndOfA304ThatRepeatsNone) {
    TileValidators stored;
    stored.etag = "\"old\"";
    stored.lastModified = "Thu, 01 Jan 2026 00:00:00 GMT";
    stored.fetchedAt = kNow - 86400 * 9;
    ResponseCaching answer;
    const TileValidators kept = ValidatorsOfAnswer(answer, stored, kNow);
    EXPECT_EQ(kept.etag, "\"old\"");
    EXPECT_EQ(kept.lastModified, stored.lastModified);
    EXPECT_EQ(kept.fetchedAt, kNow);
    answer.etag = "W/\"new\"";
    answer.lastModified = "Fri, 12 Jun 2026 00:00:00 GMT";
    const TileValidators renewed = ValidatorsOfAnswer(answer, stored, kNow);
    EXPECT_EQ(renewed.etag, "W/\"new\"");
    EXPECT_EQ(renewed.lastModified, "Fri, 12 Jun 2026 00:00:00 GMT");
    // A tag that could not be sent back is not kept.
    answer.etag = "\"a\r\nX-Injected: 1\"";
    EXPECT_EQ(ValidatorsOfAnswer(answer, TileValidators(), kNow).etag, "");
}

TEST(TileFreshness, A304KeepsTheFreshnessItDoesNotRepeat) {
    // The stored answer was fresh for 600 s; a 304 that says nothing of its
    // caching renews that lifetime, one that says something replaces it.
    TileValidators stored;
    stored.etag = "\"old\"";
    stored.fetchedAt = kNow - 1000;
    stored.expiresAt = kNow - 400;
    struct Case {
        ResponseCaching answer;
        int64_t storedExpiresAt;
        int64_t expiresAt;
    } cases[] = {
        {Caching(""), kNow - 400, kNow + 600},
        {Caching("max-age=60"), kNow - 400, kNow + 60},
        {Caching("no-cache"), kNow - 400, kNow},
        {Caching("", "Thu, 28 May 2026 20:33:20 GMT", "Thu, 28 May 2026 20:26:40 GMT"), kNow - 400, kNow + 400},
        {Caching(""), 0, 0},                             // never known: still unknown
        {Caching(""), kNow - 1000, kNow},                // stale at once then, stale now
    };
    for (const Case& c : cases) {
        TileValidators s = stored;
        s.expiresAt = c.storedExpiresAt;
        EXPECT_EQ(ValidatorsOfAnswer(c.answer, s, kNow).expiresAt, c.expiresAt)
            << c.answer.cacheControl << " " << c.storedExpiresAt;
    }
    // A fresh 200 starts from nothing stored, whatever was kept before.
    EXPECT_EQ(ValidatorsOfAnswer(Caching(""), TileValidators(), kNow).expiresAt, 0);
}

TEST(TileFreshness, WhichTilesARefreshAsksAbout) {
    TileValidators fresh, expired, old, unknown;
    fresh.fetchedAt = kNow - 3600;
    fresh.expiresAt = kNow + 3600;
    expired.fetchedAt = kNow - 3600;
    expired.expiresAt = kNow;
    old.fetchedAt = kNow - 3 * 86400;
    old.expiresAt = kNow + 3600;
    struct Case {
        RefreshRule rule;
        bool fresh, expired, old, unknown;
    } cases[] = {
        {{RefreshMode::kNone, 0}, false, false, false, false},
        {{RefreshMode::kAll, 0}, true, true, true, true},
        {{RefreshMode::kExpired, 0}, false, true, false, true},
        {{RefreshMode::kOlderThan, 2 * 86400}, false, false, true, true},
        {{RefreshMode::kOlderThan, 3 * 86400}, false, false, false, true},
        {{RefreshMode::kOlderThan, 0}, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.rule.mode));
        EXPECT_EQ(WantsRefresh(c.rule, fresh, kNow), c.fresh);
        EXPECT_EQ(WantsRefresh(c.rule, expired, kNow), c.expired);
        EXPECT_EQ(WantsRefresh(c.rule, old, kNow), c.old);
        EXPECT_EQ(WantsRefresh(c.rule, unknown, kNow), c.unknown);
    }
}

TEST(TileFreshness, ConditionalHeaders) {
    TileValidators v;
    EXPECT_EQ(ConditionalHeaders(v), "");
    v.etag = "\"abc\"";
    EXPECT_EQ(ConditionalHeaders(v), "If-None-Match: \"abc\"\r\n");
    v.lastModified = "Thu, 01 Jan 2026 00:00:00 GMT";
    EXPECT_EQ(ConditionalHeaders(v), "If-None-Match: \"abc\"\r\nIf-Modified-Since: Thu, 01 Jan 2026 00:00:00 GMT\r\n");
    // What is no date, or would end the header, is not sent.
    v.lastModified = "yesterday";
    EXPECT_EQ(ConditionalHeaders(v), "If-None-Match: \"abc\"\r\n");
    v.etag = "\"x\"\r\nHost: elsewhere";
    EXPECT_EQ(ConditionalHeaders(v), "");
}

TEST(TileIndex, ReadsBackWhatItWritesAndDropsWhatDoesNotRead) {
    std::map<int, TileValidators> rows;
    TileValidators a;
    a.etag = "\"a1\"";
    a.lastModified = "Thu, 01 Jan 2026 00:00:00 GMT";
    a.fetchedAt = kNow;
    a.expiresAt = kNow + 60;
    TileValidators b;
    b.fetchedAt = kNow - 5;
    rows[0] = b;
    rows[7] = a;
    rows[3] = a;
    const std::string text = TileIndex::Serialize(rows);
    EXPECT_EQ(text.substr(0, text.find('\n')), "0\t1779999995\t0\t\t");
    const std::map<int, TileValidators> back = TileIndex::Parse(text, 3);
    ASSERT_EQ(back.size(), 3u);
    for (const auto& e : rows) {
        const TileValidators& got = back.at(e.first);
        EXPECT_EQ(got.etag, e.second.etag);
        EXPECT_EQ(got.lastModified, e.second.lastModified);
        EXPECT_EQ(got.fetchedAt, e.second.fetchedAt);
        EXPECT_EQ(got.expiresAt, e.second.expiresAt);
    }
    // Row 7 is beyond zoom 2's grid.
    EXPECT_EQ(TileIndex::Parse(text, 2).size(), 2u);
    // Zooms up to 22 are read; beyond, no zoom of the engine.
    for (int zoom = 19; zoom <= 22; ++zoom) EXPECT_EQ(TileIndex::Parse(text, zoom).size(), 3u) << zoom;
    EXPECT_TRUE(TileIndex::Parse(text, 23).empty());

    const char* const damaged[] = {
        "1\t5\t6\t\"e\"\n",            // a field short
        "1\t5\t6\t\"e\"\tx\ty\n",        // one too many
        "8\t5\t6\t\"e\"\tx\n",         // beyond the grid of zoom 3
        "-1\t5\t6\t\"e\"\tx\n",
        "\t5\t6\t\"e\"\tx\n",
        "1\tsoon\t6\t\"e\"\tx\n",
        "1\t5\t99999999999999999999\t\"e\"\tx\n",
        "1\t5\t6\t\"e\"\tx",           // cut short: no line end
    };
    for (const char* line : damaged) EXPECT_TRUE(TileIndex::Parse(line, 3).empty()) << line;
    // A good line after a bad one still counts.
    EXPECT_EQ(TileIndex::Parse(std::string(damaged[0]) + "1\t5\t6\t\"e\"\tx\n", 3).size(), 1u);
}

TEST(TileIndex, EveryColumnIsKeptWhileOnlyAFewAreHeld) {
    testpaths::TempDir dir;
    const CString save = TreeIndexRoot(WithSeparator(CString::FromUtf8(dir.path())));
    auto validatorsOf = [](int x, int y) {
        TileValidators v;
        v.etag = "\"" + std::to_string(x) + "-" + std::to_string(y) + "\"";
        v.fetchedAt = kNow + x;
        v.expiresAt = kNow + y;
        return v;
    };
    {
        TileIndex index(save);
        // Many more columns than are held, each visited twice: a column that
        // left memory is read back with what was put in it.
        for (int round = 0; round < 2; ++round)
            for (int x = 0; x < 60; ++x)
                for (int y = round; y < 20; y += 2) index.Put(TileRef{9, x, y}, validatorsOf(x, y));
        index.Erase(TileRef{9, 59, 19});
        ASSERT_TRUE(index.Save(true));
    }
    TileIndex again(save);
    for (int x = 0; x < 60; ++x)
        for (int y = 0; y < 20; ++y) {
            const TileValidators got = again.Get(TileRef{9, x, y});
            if (x == 59 && y == 19) {
                EXPECT_TRUE(NothingKept(got));
                continue;
            }
            EXPECT_EQ(got.etag, validatorsOf(x, y).etag) << x << "/" << y;
            EXPECT_EQ(got.expiresAt, kNow + y);
        }
    EXPECT_TRUE(NothingKept(again.Get(TileRef{10, 0, 0})));
}

TEST(TileIndex, AColumnFileLargerThanItsZoomCanNeedIsDamagedNotRead) {
    testpaths::TempDir dir;
    const CString root = TreeIndexRoot(WithSeparator(CString::FromUtf8(dir.path())));
    const std::string good = "1\t5\t6\t\"e\"\tx\n";
    // A column of zoom 3 holds at most 8 lines; the bound lets each line be
    // long, but a file of this size is no column of ours.
    const std::string padding(64 * 1024, '#');
    const struct {
        int zoom;
        std::string text;
        bool read;
    } cases[] = {
        {3, good, true},
        {3, good + padding + "\n", false},
        {14, good + padding + "\n", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(MakeFolderTree(ZoomFolder(root, c.zoom)));
        const CString column = ColumnFolder(root, c.zoom, 0);
        RemoveIfPresent(column);
        ASSERT_TRUE(StoreTile(column, c.text));
        TileIndex index(root);
        EXPECT_EQ(index.Get(TileRef{c.zoom, 0, 1}).etag, c.read ? "\"e\"" : "") << c.zoom << " " << c.text.size();
    }
}

TEST(TileIndex, WhatAKilledRunLeftHalfWrittenGoesAndALiveWritersStays) {
    testpaths::TempDir dir;
    const CString root = TreeIndexRoot(WithSeparator(CString::FromUtf8(dir.path())));
    const CString zoom = ZoomFolder(root, 9);
    ASSERT_TRUE(MakeFolderTree(zoom));
    const CString base = WithSeparator(zoom);
    ASSERT_TRUE(StoreTile(base + CString(L"17.999999999-3.part"), "y\t0\t0\t\t\n"));  // a killed run's
    ASSERT_TRUE(StoreTile(base + CString(L"notes.123-4.part"), "not a column's"));
    CFile live;
    CString liveName;
    ASSERT_TRUE(CreateTempBeside(base + CString(L"18"), &live, &liveName));
    TileIndex index(root);
    TileValidators v;
    v.etag = "\"e\"";
    index.Put(TileRef{9, 20, 1}, v);
    ASSERT_TRUE(index.Save(true));
    std::vector<CString> names;
    ASSERT_TRUE(PlatformListFolder(zoom, &names));
    std::vector<std::string> left;
    for (const CString& name : names) left.push_back(name.ToUtf8());
    std::sort(left.begin(), left.end());
    const std::string liveLeaf = liveName.ToUtf8().substr(liveName.ToUtf8().find_last_of("/\\") + 1);
    EXPECT_EQ(left, (std::vector<std::string>{liveLeaf, "20", "notes.123-4.part"}));
}
