// Start/Stop and the download worker, driven through the dialog as a user
// would (fields typed, Start clicked, message boxes answered by script)
// against the test tile server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/main_dlg.h"
#include "download/engine_testing.h"
#include "platform/scripted/testing.h"
#include "res/resource.h"
#include "tests/support/paths.h"
#include "tests/support/tileserver.h"
#include "tests/support/worker_run.h"

namespace {

using workerrun::Area;
using workerrun::Tile;

const wchar_t kQuestion[] = L"URL error! File skipped.\nDo You want to continue ?";
const wchar_t kConnectionMessage[] =
    L"Internet connection error or wrong server name format !\nMaybe server doesn't support the selected zoom level.";

const int kRunControls[17] = {IDC_SKIP,      IDC_EXIT,   IDC_ABOUT, IDC_HELP_BUTTON, IDC_CALCULATE, IDC_BROWSE,
                              IDC_ZOOM,      IDC_SERVER, IDC_RANGE, IDC_LATITUDE,    IDC_LONGITUDE, IDC_UP,
                              IDC_DOWN,      IDC_LEFT,   IDC_RIGHT, IDC_ZOOM_IN,     IDC_ZOOM_OUT};

// Zoom 6 around longitude -180: columns -1 to 2, rows 30 to 34, 20 tiles.
const Area kWestEdge = {"0", "-180", "1000", 6};

class Worker : public testing::Test {
protected:
    void SetUp() override {
        scripted::Reset();
        m_server = std::make_unique<testserver::TileServer>();
        ASSERT_EQ(::mkdir(WorkDir().c_str(), 0700), 0);
    }
    void TearDown() override {
        // The dialog must outlive its worker.
        if (m_dlg) {
            EXPECT_TRUE(workerrun::WaitUntilIdle(*m_dlg));
        }
        m_dlg.reset();
        scripted::Reset();
    }

    std::string WorkDir() const { return m_dir.path() + "/work"; }
    std::string SaveDir() const { return m_dir.path() + "/tiles"; }
    testserver::TileServer& Server() { return *m_server; }

    CMainDlg& Open(const std::string& prefix, const Area& area) {
        m_dlg = workerrun::DialogPtr(new CMainDlg);
        ::mkdir(SaveDir().c_str(), 0700);
        workerrun::Prepare(*m_dlg, WorkDir(), SaveDir(), m_server->BaseUrlW(prefix), area);
        return *m_dlg;
    }

    // Tile requests that reached the server, without the center tile of each
    // Calculate (the first request of each Start).
    std::vector<std::string> TileRequests(size_t centerFetches = 1) const {
        std::vector<std::string> paths;
        for (const auto& r : m_server->Requests()) paths.push_back(r.path);
        paths.erase(paths.begin(), paths.begin() + static_cast<long>(std::min(centerFetches, paths.size())));
        return paths;
    }

    std::vector<std::string> Names(const std::vector<Tile>& tiles) const {
        std::vector<std::string> names;
        for (const Tile& t : tiles) names.push_back(workerrun::TileName(t));
        std::sort(names.begin(), names.end());
        return names;
    }

    void ExpectTreeHolds(const std::vector<Tile>& tiles) {
        EXPECT_EQ(workerrun::FilesUnder(SaveDir()), Names(tiles));
        for (const Tile& t : tiles)
            EXPECT_EQ(workerrun::ReadBytes(SaveDir() + "/" + workerrun::TileName(t)), m_server->TileBytes(t.z, t.x, t.y))
                << workerrun::TileName(t);
    }

    void ExpectIdleDialog(const CMainDlg& dlg) {
        EXPECT_EQ(dlg.m_bBusy, 0);
        EXPECT_EQ(dlg.m_bStop, 0);
        EXPECT_EQ(dlg.GetItemText(IDC_START), L"Start");
        for (int id : kRunControls) EXPECT_TRUE(dlg.IsItemEnabled(id)) << id;
        EXPECT_TRUE(dlg.IsItemEnabled(IDC_START));
    }

    testpaths::TempDir m_dir;
    std::unique_ptr<testserver::TileServer> m_server;
    workerrun::DialogPtr m_dlg;
};

#define REQUIRE_SERVER() VEXLOR_REQUIRE_TILESERVER(Server())

TEST_F(Worker, FullRunFilesEveryTileUnderItsWrappedColumnOnce) {
    REQUIRE_SERVER();
    CMainDlg& dlg = Open("", kWestEdge);
    ASSERT_TRUE(workerrun::StartAndWait(dlg));

    ASSERT_EQ(dlg.m_nMinX, -1);
    ASSERT_EQ(dlg.m_nMaxX, 2);
    ASSERT_EQ(dlg.m_nMinY, 30);
    ASSERT_EQ(dlg.m_nMaxY, 34);
    const std::vector<Tile> tiles = workerrun::WindowTiles(6, -1, 2, 30, 34);
    ExpectTreeHolds(tiles);

    // Every tile of the window once, column 63 (the wrapped -1) among them;
    // the two connections may interleave their requests.
    std::vector<std::string> expected;
    for (const Tile& t : tiles) expected.push_back("/" + workerrun::TileName(t));
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> requested = TileRequests();
    std::sort(requested.begin(), requested.end());
    EXPECT_EQ(requested, expected);

    int64_t bytes = 0;
    for (const Tile& t : tiles) bytes += static_cast<int64_t>(Server().TileBytes(t.z, t.x, t.y).size());
    CString transferred;
    transferred.Format(L"%d kB", static_cast<int>(bytes / 1024));
    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"20");
    EXPECT_EQ(dlg.GetItemText(IDC_SKIPPED), L"0");
    EXPECT_EQ(dlg.GetItemText(IDC_PROGRESS), L"100 %");
    EXPECT_EQ(dlg.GetItemText(IDC_TRANSFERRED), transferred);
    EXPECT_EQ(dlg.GetItemText(IDC_TILE_URL), Server().TileUrlW("", 6, 2, 34));
    // Neither completion nor anything else asks or reports.
    EXPECT_TRUE(scripted::ShownMessages().empty());
    ExpectIdleDialog(dlg);
}

TEST_F(Worker, WindowsAcrossTheAntimeridianWrapOnBothSides) {
    REQUIRE_SERVER();
    struct Case {
        const char* name;
        Area area;
        int minX, maxX;
        std::vector<int> columns;  // the wrapped columns
    };
    const Case cases[] = {
        {"west edge", {"0", "-180", "12000", 2}, -1, 1, {3, 0, 1}},
        {"east edge", {"0", "170", "12000", 2}, 2, 4, {2, 3, 0}},
        {"longitude 180", {"0", "180", "12000", 2}, 3, 5, {3, 0, 1}},
    };
    for (const Case& c : cases) {
        testpaths::TempDir save;
        testserver::TileServer server;
        m_dlg = workerrun::DialogPtr(new CMainDlg);
        workerrun::Prepare(*m_dlg, WorkDir(), save.path(), server.BaseUrlW(""), c.area);
        ASSERT_TRUE(workerrun::StartAndWait(*m_dlg)) << c.name;
        ASSERT_EQ(m_dlg->m_nMinX, c.minX) << c.name;
        ASSERT_EQ(m_dlg->m_nMaxX, c.maxX) << c.name;
        ASSERT_EQ(m_dlg->m_nMinY, 1) << c.name;
        ASSERT_EQ(m_dlg->m_nMaxY, 3) << c.name;

        std::vector<std::string> expected, files;
        for (int x : c.columns)
            for (int y = 1; y <= 3; ++y) {
                expected.push_back("/" + workerrun::TileName({2, x, y}));
                files.push_back(workerrun::TileName({2, x, y}));
            }
        std::vector<std::string> requested;
        for (const auto& r : server.Requests()) requested.push_back(r.path);
        ASSERT_FALSE(requested.empty());
        requested.erase(requested.begin());  // the center tile
        std::sort(requested.begin(), requested.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(requested, expected) << c.name;
        std::sort(files.begin(), files.end());
        EXPECT_EQ(workerrun::FilesUnder(save.path()), files) << c.name;
        EXPECT_EQ(m_dlg->GetItemText(IDC_PROGRESS), L"100 %") << c.name;
        m_dlg.reset();
    }
}

TEST_F(Worker, ZoomZeroHasTheOneTile) {
    REQUIRE_SERVER();
    CMainDlg& dlg = Open("", {"47.005767", "19.687500", "40000", 0});
    ASSERT_TRUE(workerrun::StartAndWait(dlg));
    ExpectTreeHolds({{0, 0, 0}});
    EXPECT_EQ(TileRequests(), std::vector<std::string>{"/0/0/0.png"});
    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"1");
    EXPECT_EQ(dlg.GetItemText(IDC_PROGRESS), L"100 %");
    EXPECT_EQ(dlg.GetItemText(IDC_TRANSFERRED), L"1 kB");
}

TEST_F(Worker, SecondRunWithSkipFetchesNothing) {
    REQUIRE_SERVER();
    CMainDlg& dlg = Open("", kWestEdge);
    ASSERT_TRUE(workerrun::StartAndWait(dlg));
    ASSERT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"20");
    const size_t afterFirst = Server().Requests().size();

    ASSERT_TRUE(workerrun::StartAndWait(dlg));
    // Only the second Calculate's center tile reached the server.
    EXPECT_EQ(Server().Requests().size(), afterFirst + 1);
    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"0");
    EXPECT_EQ(dlg.GetItemText(IDC_SKIPPED), L"20");
    EXPECT_EQ(dlg.GetItemText(IDC_PROGRESS), L"100 %");
    EXPECT_EQ(dlg.GetItemText(IDC_TRANSFERRED), L"0 kB");
    // The URL field followed the skipped tiles too.
    EXPECT_EQ(dlg.GetItemText(IDC_TILE_URL), Server().TileUrlW("", 6, 2, 34));
    ExpectTreeHolds(workerrun::WindowTiles(6, -1, 2, 30, 34));

    // Without skip every tile is fetched again.
    dlg.SetItemCheck(IDC_SKIP, 0);
    ASSERT_TRUE(workerrun::StartAndWait(dlg));
    EXPECT_EQ(Server().Requests().size(), afterFirst + 1 + 21);
    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"20");
    EXPECT_EQ(dlg.GetItemText(IDC_SKIPPED), L"0");
}

// Skip keeps only whole valid tiles; a file another tool left broken, cut
// short or empty is fetched again and replaced by the valid tile.
TEST_F(Worker, SkipKeepsOnlyValidTilesAndRepairsTheRest) {
    REQUIRE_SERVER();
    CMainDlg& dlg = Open("", kWestEdge);
    ::mkdir((SaveDir() + "/6").c_str(), 0700);
    ::mkdir((SaveDir() + "/6/63").c_str(), 0700);
    ::mkdir((SaveDir() + "/6/1").c_str(), 0700);
    // Valid tiles, in the wrapped column and elsewhere.
    workerrun::WriteBytes(SaveDir() + "/6/63/31.png", Server().TileBytes(6, 63, 31));
    workerrun::WriteBytes(SaveDir() + "/6/1/34.png", Server().TileBytes(6, 1, 34));
    // Broken ones: cut short, one byte changed (its CRC fails), an HTML page, empty.
    const std::string whole = Server().TileBytes(6, 63, 32);
    workerrun::WriteBytes(SaveDir() + "/6/63/32.png", whole.substr(0, whole.size() / 2));
    std::string flipped = Server().TileBytes(6, 63, 33);
    flipped[flipped.size() / 2] ^= 0x20;
    workerrun::WriteBytes(SaveDir() + "/6/63/33.png", flipped);
    workerrun::WriteBytes(SaveDir() + "/6/1/30.png", "<!DOCTYPE html><p>quota exceeded</p>");
    workerrun::WriteBytes(SaveDir() + "/6/1/31.png", "");
    ASSERT_TRUE(workerrun::StartAndWait(dlg));
    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"18");
    EXPECT_EQ(dlg.GetItemText(IDC_SKIPPED), L"2");
    EXPECT_EQ(dlg.GetItemText(IDC_PROGRESS), L"100 %");
    std::vector<std::string> requested = TileRequests();
    EXPECT_EQ(requested.size(), 18u);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "/6/63/31.png"), 0);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "/6/63/32.png"), 1);
    ExpectTreeHolds(workerrun::WindowTiles(6, -1, 2, 30, 34));
}

TEST_F(Worker, ControlsAreDisabledForTheRunAndEnabledAfterInOrder) {
    REQUIRE_SERVER();
    // Slow tiles, so the run can be looked at while it goes.
    CMainDlg& dlg = Open("pause/1/100/", kWestEdge);
    ASSERT_TRUE(scripted::Click(dlg, IDC_START));
    ASSERT_TRUE(workerrun::WaitForCountAtLeast(dlg, IDC_DOWNLOADED, 1));

    EXPECT_EQ(dlg.m_bBusy, 1);
    EXPECT_EQ(dlg.GetItemText(IDC_START), L"Stop");
    EXPECT_TRUE(dlg.IsItemEnabled(IDC_START));
    for (int id : kRunControls) EXPECT_FALSE(dlg.IsItemEnabled(id)) << id;
    // What a user could still try: none of it reaches a handler or closes.
    EXPECT_FALSE(scripted::Click(dlg, IDC_CALCULATE));
    EXPECT_FALSE(scripted::Click(dlg, IDC_EXIT));
    EXPECT_FALSE(scripted::Click(dlg, IDC_BROWSE));
    EXPECT_FALSE(scripted::ChooseListEntry(dlg, IDC_ZOOM, 3));
    scripted::PressEscape(dlg);
    scripted::PressEnter(dlg);
    EXPECT_FALSE(scripted::IsEnded(dlg));

    ASSERT_TRUE(workerrun::WaitUntilIdle(dlg));
    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"20");
    ExpectIdleDialog(dlg);

    std::vector<std::pair<int, bool>> expected;
    for (int id : kRunControls) expected.emplace_back(id, false);
    for (int id : kRunControls) expected.emplace_back(id, true);
    EXPECT_EQ(scripted::EnableCalls(dlg), expected);
    EXPECT_FALSE(scripted::IsEnded(dlg));
}

TEST_F(Worker, StopEndsTheRunWithTheTilesDoneSoFar) {
    REQUIRE_SERVER();
    CMainDlg& dlg = Open("pause/1/150/", kWestEdge);
    ASSERT_TRUE(scripted::Click(dlg, IDC_START));
    ASSERT_TRUE(workerrun::WaitForCountAtLeast(dlg, IDC_DOWNLOADED, 2));
    // Start during a run is Stop.
    ASSERT_TRUE(scripted::Click(dlg, IDC_START));
    ASSERT_TRUE(workerrun::WaitUntilIdle(dlg, std::chrono::seconds(10)));

    const CString downloaded = dlg.GetItemText(IDC_DOWNLOADED);
    const int count = std::stoi(downloaded.ToUtf8());
    // Both connections may have finished a tile while Stop came.
    EXPECT_GE(count, 2);
    EXPECT_LE(count, 4);
    const std::vector<Tile> all = workerrun::WindowTiles(6, -1, 2, 30, 34);
    // Whole tiles of the window only, and as many as were counted.
    const std::vector<std::string> files = workerrun::FilesUnder(SaveDir());
    EXPECT_EQ(files.size(), static_cast<size_t>(count));
    for (const std::string& f : files) {
        const Tile* t = nullptr;
        for (const Tile& w : all)
            if (workerrun::TileName(w) == f) t = &w;
        ASSERT_NE(t, nullptr) << f;
        EXPECT_EQ(workerrun::ReadBytes(SaveDir() + "/" + f), Server().TileBytes(t->z, t->x, t->y)) << f;
    }
    // The tiles in progress when Stop came were either finished or cut short.
    const size_t requests = TileRequests().size();
    EXPECT_GE(requests, static_cast<size_t>(count));
    EXPECT_LE(requests, static_cast<size_t>(count) + 2);
    CString percent;
    percent.Format(L"%d %%", count * 100 / 20);
    EXPECT_EQ(dlg.GetItemText(IDC_PROGRESS), percent);
    EXPECT_TRUE(scripted::ShownMessages().empty());
    ExpectIdleDialog(dlg);

    // The next Start is a new run, not a stop, and finishes the window.
    ASSERT_TRUE(workerrun::StartAndWait(dlg));
    EXPECT_EQ(dlg.GetItemText(IDC_SKIPPED), downloaded);
    EXPECT_EQ(dlg.GetItemText(IDC_PROGRESS), L"100 %");
    ExpectTreeHolds(all);
}

// The window's tiles drip (the center tile of Calculate is spared): Stop
// during the first tiles ends the run within a second or so, quietly, with no
// file on disk and the progress fields untouched; with no Stop the deadline
// ends every attempt, and the tile that runs out of retries first is shown
// as a connection error.
TEST_F(Worker, StopOrTheDeadlineEndsADrippingTile) {
    REQUIRE_SERVER();
    // The center tile of kWestEdge is 6/0/32.
    const std::string dripping = "except/6/0/32/drip-body/300/";
    {
        CMainDlg& dlg = Open(dripping, kWestEdge);
        ASSERT_TRUE(scripted::Click(dlg, IDC_START));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (TileRequests().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(TileRequests().empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto stop = std::chrono::steady_clock::now();
        ASSERT_TRUE(scripted::Click(dlg, IDC_START));
        ASSERT_TRUE(workerrun::WaitUntilIdle(dlg, std::chrono::seconds(30)));
        EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(2));
        EXPECT_TRUE(scripted::ShownMessages().empty());
        EXPECT_TRUE(workerrun::FilesUnder(SaveDir()).empty());
        EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"");
        // One tile in progress on each of the two connections.
        EXPECT_LE(TileRequests().size(), 2u);
        ExpectIdleDialog(dlg);
    }
    {
        testserver::ScopedHttpDeadline deadline(2);
        scripted::Reset();
        CMainDlg& dlg = Open(dripping, kWestEdge);
        const size_t before = Server().Requests().size();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(workerrun::StartAndWait(dlg, std::chrono::seconds(60)));
        const auto shown = scripted::ShownMessages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, kConnectionMessage);
        EXPECT_TRUE(workerrun::FilesUnder(SaveDir()).empty());
        // A time-out is transient: the first tile is tried once and retried
        // three times, each attempt cut off by the deadline, before its
        // connection error is shown; the other connection's tile at most as often.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        std::map<std::string, int> tries;
        const auto requests = Server().Requests();
        for (size_t i = before + 1; i < requests.size(); ++i) ++tries[requests[i].path];
        const std::string shownTile = dlg.GetItemText(IDC_TILE_URL).ToUtf8();
        const std::string base = Server().BaseUrl(dripping);
        ASSERT_EQ(shownTile.rfind(base, 0), 0u) << shownTile;
        EXPECT_EQ(tries["/" + dripping + shownTile.substr(base.size())], 4) << shownTile;
        for (const auto& t : tries) EXPECT_LE(t.second, 4) << t.first;
        EXPECT_LE(tries.size(), 2u);
        ExpectIdleDialog(dlg);
    }
}

TEST_F(Worker, StopFromAnotherThreadDuringTheRun) {
    REQUIRE_SERVER();
    CMainDlg& dlg = Open("pause/1/50/", kWestEdge);
    std::atomic<bool> clicked{false};
    std::thread stopper([&] {
        if (workerrun::WaitForCountAtLeast(dlg, IDC_DOWNLOADED, 5)) clicked = scripted::Click(dlg, IDC_START);
    });
    ASSERT_TRUE(scripted::Click(dlg, IDC_START));
    stopper.join();
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(workerrun::WaitUntilIdle(dlg, std::chrono::seconds(10)));
    const int count = std::stoi(dlg.GetItemText(IDC_DOWNLOADED).ToUtf8());
    EXPECT_GE(count, 5);
    EXPECT_LT(count, 20);
    EXPECT_EQ(workerrun::FilesUnder(SaveDir()).size(), static_cast<size_t>(count));
    ExpectIdleDialog(dlg);
}

TEST_F(Worker, SecondStartBeforeTheWorkerRunsIsAStopNotASecondWorker) {
    REQUIRE_SERVER();
    for (int round = 0; round < 5; ++round) {
        testpaths::TempDir save;
        m_dlg = workerrun::DialogPtr(new CMainDlg);
        workerrun::Prepare(*m_dlg, WorkDir(), save.path(), Server().BaseUrlW("pause/1/50/"), kWestEdge);
        const size_t before = Server().Requests().size();
        // Two clicks in a row on the dialog's thread: the second comes before
        // the new worker could have done anything.
        ASSERT_TRUE(scripted::Click(*m_dlg, IDC_START));
        EXPECT_EQ(m_dlg->m_bBusy, 1);
        ASSERT_TRUE(scripted::Click(*m_dlg, IDC_START));
        ASSERT_TRUE(workerrun::WaitUntilIdle(*m_dlg, std::chrono::seconds(10)));
        // One center tile, at most the one tile in progress, and nothing twice.
        const auto requests = Server().Requests();
        EXPECT_LE(requests.size() - before, 2u) << round;
        std::set<std::string> distinct;
        for (size_t i = before + 1; i < requests.size(); ++i) distinct.insert(requests[i].path);
        EXPECT_EQ(distinct.size(), requests.size() - before - 1) << round;
        EXPECT_LE(workerrun::FilesUnder(save.path()).size(), 1u) << round;
        ExpectIdleDialog(*m_dlg);
        m_dlg.reset();
    }
}

TEST_F(Worker, ContentErrorAnsweredYesGoesOnWithoutCountingTheTile) {
    REQUIRE_SERVER();
    CMainDlg& dlg = Open("html/", kWestEdge);
    std::atomic<int> questions{0};
    std::atomic<int> open{0};
    std::atomic<int> mostOpen{0};
    std::atomic<bool> disabledWhileAsked{true};
    scripted::SetMessageHandler([&](const scripted::ShownMessage& m) -> int {
        if (m.text != kQuestion) return 0;
        ++questions;
        // Both connections fail at about the same time: the second question
        // must wait for the first one's answer.
        const int now = ++open;
        if (now > mostOpen) mostOpen = now;
        for (int id : kRunControls)
            if (dlg.IsItemEnabled(id)) disabledWhileAsked = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --open;
        return kIdYes;
    });
    ASSERT_TRUE(workerrun::StartAndWait(dlg));

    const auto shown = scripted::ShownMessages();
    ASSERT_EQ(shown.size(), 21u);
    // The center tile's own message lets the download begin.
    EXPECT_EQ(shown[0].text, L"URL error! File skipped.");
    EXPECT_FALSE(shown[0].fromApplication);
    for (size_t i = 1; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].text, kQuestion);
        EXPECT_EQ(shown[i].style, static_cast<unsigned>(kBoxYesNoQuestion));
        EXPECT_TRUE(shown[i].fromApplication);
    }
    EXPECT_EQ(questions, 20);
    EXPECT_EQ(mostOpen, 1);
    EXPECT_TRUE(disabledWhileAsked);
    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"0");
    EXPECT_EQ(dlg.GetItemText(IDC_SKIPPED), L"0");
    EXPECT_EQ(dlg.GetItemText(IDC_PROGRESS), L"0 %");
    EXPECT_EQ(dlg.GetItemText(IDC_TRANSFERRED), L"0 kB");
    EXPECT_EQ(TileRequests().size(), 20u);
    // No error page is ever stored as a tile.
    EXPECT_TRUE(workerrun::FilesUnder(SaveDir()).empty());
    ExpectIdleDialog(dlg);
}

TEST_F(Worker, ContentErrorAnsweredNoEndsTheRunAndKeepsTheFields) {
    REQUIRE_SERVER();
    CMainDlg& dlg = Open("", kWestEdge);
    ASSERT_TRUE(workerrun::StartAndWait(dlg));
    ASSERT_EQ(dlg.GetItemText(IDC_PROGRESS), L"100 %");
    const CString transferred = dlg.GetItemText(IDC_TRANSFERRED);

    // Now a server that answers with pages, every tile fetched again.
    scripted::Type(dlg, IDC_SERVER, Server().BaseUrlW("html/"));
    dlg.SetItemCheck(IDC_SKIP, 0);
    CString askedAbout;
    scripted::SetMessageHandler([&](const scripted::ShownMessage& m) -> int {
        if (m.text != kQuestion) return kIdOk;  // the center tile's message
        askedAbout = dlg.GetItemText(IDC_TILE_URL);
        return kIdNo;
    });
    const size_t before = Server().Requests().size();
    ASSERT_TRUE(workerrun::StartAndWait(dlg));

    // Both connections' first tiles fail, but only one question is asked.
    const auto shown = scripted::ShownMessages();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, kQuestion);
    EXPECT_TRUE(shown[1].fromApplication);
    // The center tile and the first tile of each connection, then nothing.
    EXPECT_LE(Server().Requests().size(), before + 3);
    // The fields keep the last run's values; the URL field shows the tile asked about.
    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"20");
    EXPECT_EQ(dlg.GetItemText(IDC_PROGRESS), L"100 %");
    EXPECT_EQ(dlg.GetItemText(IDC_TRANSFERRED), transferred);
    EXPECT_TRUE(askedAbout == Server().TileUrlW("html/", 6, 63, 30) || askedAbout == Server().TileUrlW("html/", 6, 63, 31))
        << askedAbout.ToUtf8();
    EXPECT_EQ(dlg.GetItemText(IDC_TILE_URL), askedAbout);
    ExpectIdleDialog(dlg);
}

TEST_F(Worker, AStalledTileIsGivenUpAtTheEngineRequestTimeoutAndRetried) {
    REQUIRE_SERVER();
    // Tile 6/1/31 stays silent for 30 s on its first request only; the
    // engine's request timeout is shortened to 2 s (the platform's own
    // deadline and stall time-out stay as they ship).
    ScopedEngineRequestTimeout timeout(2);
    const std::string stalled = "only/6/1/31/first/1/stall/30/";
    CMainDlg& dlg = Open(stalled, kWestEdge);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(workerrun::StartAndWait(dlg, std::chrono::seconds(60)));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

    // Given up after 2 s, retried after half a second, answered at once: the
    // run does not wait out the stall.
    EXPECT_LT(took, 12000) << "ms";
    for (const auto& shown : scripted::ShownMessages()) ADD_FAILURE() << "message: " << shown.text.ToUtf8();
    ExpectTreeHolds(workerrun::WindowTiles(6, -1, 2, 30, 34));
    EXPECT_EQ(Server().RequestsEndingWith("/" + stalled + "6/1/31.png").size(), 2u);
    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"20");
    ExpectIdleDialog(dlg);
}

TEST_F(Worker, ConnectionErrorEndsTheRunWithItsMessage) {
    REQUIRE_SERVER();
    testserver::ScopedHttpTimeout timeout(5);
    CMainDlg& dlg = Open("pause/1/200/", kWestEdge);
    std::vector<std::string> reference;
    const std::vector<Tile> all = workerrun::WindowTiles(6, -1, 2, 30, 34);
    for (const Tile& t : all) reference.push_back(Server().TileBytes(t.z, t.x, t.y));
    ASSERT_TRUE(scripted::Click(dlg, IDC_START));
    ASSERT_TRUE(workerrun::WaitForCountAtLeast(dlg, IDC_DOWNLOADED, 3));
    // The server goes away in the middle of the run: every retry is refused.
    m_server.reset();
    ASSERT_TRUE(workerrun::WaitUntilIdle(dlg, std::chrono::seconds(30)));

    const auto shown = scripted::ShownMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, kConnectionMessage);
    EXPECT_EQ(shown[0].style, static_cast<unsigned>(kBoxOk));
    EXPECT_FALSE(shown[0].fromApplication);
    const int count = std::stoi(dlg.GetItemText(IDC_DOWNLOADED).ToUtf8());
    EXPECT_GE(count, 3);
    EXPECT_LT(count, 20);
    // Only whole tiles on disk; the broken ones left nothing at their paths.
    const std::vector<std::string> files = workerrun::FilesUnder(SaveDir());
    ASSERT_EQ(files.size(), static_cast<size_t>(count));
    for (const std::string& f : files) {
        bool found = false;
        for (size_t i = 0; i < all.size(); ++i)
            if (workerrun::TileName(all[i]) == f) {
                found = true;
                EXPECT_EQ(workerrun::ReadBytes(SaveDir() + "/" + f), reference[i]) << f;
            }
        EXPECT_TRUE(found) << f;
    }
    ExpectIdleDialog(dlg);
}

TEST_F(Worker, FileErrorEndsTheRunWithItsMessage) {
    REQUIRE_SERVER();
    // Tests may run as root: a save folder that is a regular file cannot hold
    // folders whatever the permissions.
    const std::string notAFolder = m_dir.path() + "/plain-file";
    workerrun::WriteBytes(notAFolder, "x");
    m_dlg = workerrun::DialogPtr(new CMainDlg);
    workerrun::Prepare(*m_dlg, WorkDir(), notAFolder, Server().BaseUrlW(""), kWestEdge);
    ASSERT_TRUE(workerrun::StartAndWait(*m_dlg));

    const auto shown = scripted::ShownMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, L"File error!");
    EXPECT_EQ(shown[0].style, static_cast<unsigned>(kBoxOk));
    EXPECT_FALSE(shown[0].fromApplication);
    // The center tile only: a tile that cannot be written is not requested.
    EXPECT_EQ(TileRequests(), std::vector<std::string>{});
    EXPECT_EQ(m_dlg->GetItemText(IDC_DOWNLOADED), L"");
    EXPECT_EQ(m_dlg->GetItemText(IDC_TILE_URL), Server().TileUrlW("", 6, 63, 30));
    EXPECT_EQ(workerrun::ReadBytes(notAFolder), "x");
    ExpectIdleDialog(*m_dlg);
}

// A reset, a 503 and a cut body are transient: each tile is asked again and
// stored, and the user hears of none of it.
TEST_F(Worker, TransientFailuresAreRetriedThenStored) {
    REQUIRE_SERVER();
    const char* prefixes[] = {"except/6/0/32/first/1/reset/", "except/6/0/32/first/2/status/503/",
                              "except/6/0/32/first/1/cut/100/"};
    for (const char* prefix : prefixes) {
        scripted::Reset();
        testpaths::TempDir save;
        testserver::TileServer server;
        m_dlg = workerrun::DialogPtr(new CMainDlg);
        workerrun::Prepare(*m_dlg, WorkDir(), save.path(), server.BaseUrlW(prefix), kWestEdge);
        ASSERT_TRUE(workerrun::StartAndWait(*m_dlg, std::chrono::seconds(60))) << prefix;
        EXPECT_TRUE(scripted::ShownMessages().empty()) << prefix;
        EXPECT_EQ(m_dlg->GetItemText(IDC_DOWNLOADED), L"20") << prefix;
        EXPECT_EQ(m_dlg->GetItemText(IDC_PROGRESS), L"100 %") << prefix;
        const std::vector<Tile> all = workerrun::WindowTiles(6, -1, 2, 30, 34);
        for (const Tile& t : all)
            EXPECT_EQ(workerrun::ReadBytes(save.path() + "/" + workerrun::TileName(t)), server.TileBytes(t.z, t.x, t.y))
                << prefix << " " << workerrun::TileName(t);
        m_dlg.reset();
    }
}

// The server asks every connection to wait (503 with Retry-After): Stop during
// that wait ends the run within a second, quietly, with nothing on disk.
TEST_F(Worker, StopDuringARetryWaitEndsTheRunAtOnce) {
    REQUIRE_SERVER();
    CMainDlg& dlg = Open("except/6/0/32/unavailable/60/", kWestEdge);
    ASSERT_TRUE(scripted::Click(dlg, IDC_START));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (TileRequests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(TileRequests().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(dlg.m_bBusy, 1);
    const size_t asked = TileRequests().size();
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_TRUE(scripted::Click(dlg, IDC_START));
    ASSERT_TRUE(workerrun::WaitUntilIdle(dlg, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(1));
    // Nobody asked again while the server's wait lasted.
    EXPECT_EQ(TileRequests().size(), asked);
    EXPECT_LE(asked, 2u);
    EXPECT_TRUE(scripted::ShownMessages().empty());
    EXPECT_TRUE(workerrun::FilesUnder(SaveDir()).empty());
    ExpectIdleDialog(dlg);
}

TEST_F(Worker, NothingStartsWithoutASaveFolderOrWithBadInputs) {
    REQUIRE_SERVER();
    struct Case {
        const char* name;
        bool chooseFolder;
        std::string prefix;
        Area area;
        const wchar_t* message;
    };
    const Case cases[] = {
        {"no save folder", false, "", kWestEdge, L"Save path not selected!"},
        {"bad range", true, "", {"0", "-180", "-1", 6}, L"Wrong range value!\nRange: 0...40000"},
        {"center tile connection error", true, "cut/10/", kWestEdge, kConnectionMessage},
    };
    for (const Case& c : cases) {
        scripted::Reset();
        testserver::TileServer server;
        testpaths::TempDir save;
        m_dlg = workerrun::DialogPtr(new CMainDlg);
        workerrun::Prepare(*m_dlg, WorkDir(), c.chooseFolder ? save.path() : std::string(), server.BaseUrlW(c.prefix),
                           c.area);
        ASSERT_TRUE(scripted::Click(*m_dlg, IDC_START)) << c.name;
        // Nothing was started: the dialog is idle at once.
        EXPECT_EQ(m_dlg->m_bBusy, 0) << c.name;
        const auto shown = scripted::ShownMessages();
        ASSERT_EQ(shown.size(), 1u) << c.name;
        EXPECT_EQ(shown[0].text, c.message) << c.name;
        EXPECT_FALSE(shown[0].fromApplication) << c.name;
        EXPECT_LE(server.Requests().size(), 1u) << c.name;
        EXPECT_TRUE(workerrun::FilesUnder(save.path()).empty()) << c.name;
        EXPECT_TRUE(scripted::EnableCalls(*m_dlg).empty()) << c.name;
        m_dlg.reset();
    }
}

}  // namespace

// Nothing is written beyond a link inside the save folder: a zoom or column
// folder that is a link to a folder elsewhere ends the run with "File
// error!" before any tile of it is asked for, and nothing where it leads
// changes. Tiles of the columns before it may have been asked for and
// stored (the run stops at once, tiles in the queue with it).
TEST_F(Worker, AFolderThatIsALinkEndsTheRunWithTheFileError) {
    REQUIRE_SERVER();
    const struct {
        const char* link;
        const char* victim;  // what a tile written through it would replace
        std::vector<Tile> before;  // the tiles of the columns the walk took first
    } cases[] = {
        {"6", "63/30.png", {}},
        {"6/63", "30.png", {}},
        {"6/1", "30.png", workerrun::WindowTiles(6, -1, 0, 30, 34)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        scripted::Reset();
        m_dlg.reset();
        const std::string outside = m_dir.path() + "/outside";
        const std::string save = SaveDir(), link = save + "/" + c.link;
        ASSERT_EQ(std::system(("rm -rf '" + save + "' '" + outside + "'").c_str()), 0);
        ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
        if (std::string(c.victim).find('/') != std::string::npos) ASSERT_EQ(::mkdir((outside + "/63").c_str(), 0700), 0);
        workerrun::WriteBytes(outside + "/" + c.victim, "precious");
        ASSERT_EQ(::mkdir(save.c_str(), 0700), 0);
        if (std::string(c.link).find('/') != std::string::npos) ASSERT_EQ(::mkdir((save + "/6").c_str(), 0700), 0);
        std::string why;
        ASSERT_TRUE(testpaths::PlantFolderLink(link, outside, &why)) << why;
        const size_t before = m_server->Requests().size();

        CMainDlg& dlg = Open("", kWestEdge);
        ASSERT_TRUE(workerrun::StartAndWait(dlg));
        const auto shown = scripted::ShownMessages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, L"File error!");
        EXPECT_EQ(shown[0].style, static_cast<unsigned>(kBoxOk));
        EXPECT_EQ(workerrun::FilesUnder(outside),
                  std::vector<std::string>{c.victim}) << "something was made beyond the link";
        EXPECT_EQ(workerrun::ReadBytes(outside + "/" + c.victim), "precious");
        // The center tile, then tiles of the columns before the link only.
        const auto requests = m_server->Requests();
        ASSERT_GT(requests.size(), before);
        std::set<std::string> earlier;
        for (const Tile& t : c.before) earlier.insert(workerrun::TileName(t));
        for (size_t i = before + 1; i < requests.size(); ++i)
            EXPECT_EQ(earlier.count(requests[i].path.substr(1)), 1u) << requests[i].path;
        for (const std::string& file : workerrun::FilesUnder(save)) {
            ASSERT_EQ(earlier.count(file), 1u) << file;
            const Tile t = {6, std::stoi(file.substr(2)), std::stoi(file.substr(file.rfind('/') + 1))};
            EXPECT_EQ(workerrun::ReadBytes(save + "/" + file), m_server->TileBytes(t.z, t.x, t.y)) << file;
        }
        ExpectIdleDialog(dlg);
    }
}
