// The download worker over long runs: ten thousand tiles with memory that
// stays flat, and runs against a server that misbehaves now and then, after
// which no file at a tile path is ever anything but the whole tile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/main_dlg.h"
#include "platform/scripted/testing.h"
#include "res/resource.h"
#include "tests/support/paths.h"
#include "tests/support/tileserver.h"
#include "tests/support/worker_run.h"

namespace {

using workerrun::Tile;

const wchar_t kQuestion[] = L"URL error! File skipped.\nDo You want to continue ?";
const wchar_t kConnectionMessage[] =
    L"Internet connection error or wrong server name format !\nMaybe server doesn't support the selected zoom level.";

// The exact bytes of each good tile, fetched once.
class Reference {
public:
    explicit Reference(const testserver::TileServer& server) : m_server(server) {}
    const std::string& Of(const Tile& t) {
        auto it = m_bytes.find(t);
        if (it == m_bytes.end()) it = m_bytes.emplace(t, m_server.TileBytes(t.z, t.x, t.y)).first;
        return it->second;
    }

private:
    const testserver::TileServer& m_server;
    std::map<Tile, std::string> m_bytes;
};

class DownloadSoak : public testing::Test {
protected:
    void SetUp() override {
        scripted::Reset();
        ASSERT_EQ(::mkdir(WorkDir().c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(SaveDir().c_str(), 0700), 0);
    }
    void TearDown() override { scripted::Reset(); }
    std::string WorkDir() const { return m_dir.path() + "/work"; }
    std::string SaveDir() const { return m_dir.path() + "/tiles"; }

    testpaths::TempDir m_dir;
};

TEST_F(DownloadSoak, TenThousandTilesArriveWholeWithFlatMemory) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    workerrun::DialogPtr owner(new CMainDlg);
    CMainDlg& dlg = *owner;
    // Zoom 14 on the equator, a span of 100 tiles: 100 columns by 101 rows.
    workerrun::Prepare(dlg, WorkDir(), SaveDir(), server.BaseUrlW(""), {"0", "10", "121.5", 14});

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(scripted::Click(dlg, IDC_START));
    ASSERT_EQ(dlg.m_nTileCount, 10100);
    // Resident memory once the run is under way, and its highest value after.
    long early = 0, highest = 0;
    int samples = 0;
    while (dlg.m_bBusy != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string done = dlg.GetItemText(IDC_DOWNLOADED).ToUtf8();
        const long rss = workerrun::CurrentRssKb();
        if (early == 0 && !done.empty() && std::stoi(done) >= 200) early = rss;
        if (early != 0) {
            highest = std::max(highest, rss);
            ++samples;
        }
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5)) << "run did not end";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("10100 tiles in %.1f s (%.0f tiles/s); RSS after 200 tiles %ld kB, highest later %ld kB "
                "(%d samples), peak VmHWM %ld kB\n",
                seconds, 10100 / seconds, early, highest, samples, workerrun::PeakRssKb());

    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"10100");
    EXPECT_EQ(dlg.GetItemText(IDC_PROGRESS), L"100 %");
    EXPECT_TRUE(scripted::ShownMessages().empty());
    ASSERT_GT(early, 0);
    // Nothing per tile stays behind: a few MB of slack for the allocator.
    EXPECT_LT(highest - early, 8 * 1024) << "resident memory grew during the run";

    const std::vector<Tile> tiles =
        workerrun::WindowTiles(14, dlg.m_nMinX, dlg.m_nMaxX, dlg.m_nMinY, dlg.m_nMaxY);
    ASSERT_EQ(tiles.size(), 10100u);
    std::vector<std::string> names;
    for (const Tile& t : tiles) names.push_back(workerrun::TileName(t));
    std::sort(names.begin(), names.end());
    ASSERT_EQ(workerrun::FilesUnder(SaveDir()), names);
    int wrong = 0;
    int64_t total = 0;
    for (const Tile& t : tiles) {
        const std::string bytes = workerrun::ReadBytes(SaveDir() + "/" + workerrun::TileName(t));
        total += static_cast<int64_t>(bytes.size());
        if (bytes.empty() || bytes != server.TileBytes(t.z, t.x, t.y)) {
            if (++wrong <= 5) ADD_FAILURE() << workerrun::TileName(t) << " differs from what the server sent";
        }
    }
    EXPECT_EQ(wrong, 0);
    // Well past one megabyte: shown in whole megabytes.
    ASSERT_GE(total, 1024 * 1024);
    CString megabytes;
    megabytes.Format(L"%d MB", static_cast<int>(total / 1024 / 1024));
    EXPECT_EQ(dlg.GetItemText(IDC_TRANSFERRED), megabytes);
}

TEST_F(DownloadSoak, FaultsNeverLeaveABrokenTileAndSkipFetchesExactlyTheMissing) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    // Stalls end with a time-out, as a connection error.
    testserver::ScopedHttpTimeout timeout(2);
    Reference reference(server);

    std::atomic<int> questions{0}, connectionErrors{0}, centerContentErrors{0}, others{0};
    scripted::SetMessageHandler([&](const scripted::ShownMessage& m) -> int {
        if (m.text == kQuestion) {
            ++questions;
            return kIdYes;
        }
        if (m.text == kConnectionMessage)
            ++connectionErrors;
        else if (m.text == L"URL error! File skipped.")
            ++centerContentErrors;
        else
            ++others;
        return kIdOk;
    });

    // Zoom 12 on the equator, span 29: 29 columns by 29 rows, 841 tiles.
    workerrun::DialogPtr owner(new CMainDlg);
    CMainDlg& dlg = *owner;
    workerrun::Prepare(dlg, WorkDir(), SaveDir(), server.BaseUrlW(""), {"0", "10", "140", 12});
    ASSERT_TRUE(scripted::Click(dlg, IDC_CALCULATE));
    const std::vector<Tile> tiles =
        workerrun::WindowTiles(12, dlg.m_nMinX, dlg.m_nMaxX, dlg.m_nMinY, dlg.m_nMaxY);
    ASSERT_EQ(tiles.size(), 841u);
    std::set<std::string> tileNames;
    for (const Tile& t : tiles) tileNames.insert(workerrun::TileName(t));

    // The paths a run with skip must fetch: the tiles not on disk.
    auto missingInOrder = [&] {
        std::set<std::string> present;
        for (const std::string& name : workerrun::FilesUnder(SaveDir())) present.insert(name);
        std::vector<std::string> missing;
        for (const Tile& t : tiles)
            if (!present.count(workerrun::TileName(t))) missing.push_back("/" + workerrun::TileName(t));
        return missing;
    };
    // The tile paths a Start fetched, without the prefix that chose the faults.
    auto fetchedSince = [&](size_t before) {
        std::vector<std::string> fetched;
        const auto requests = server.Requests();
        for (size_t i = before + 1; i < requests.size(); ++i) {
            const std::string& path = requests[i].path;
            // "/faulty/<pct>/<seed>/z/x/y.png" -> "/z/x/y.png"
            size_t cut = 0;
            if (path.compare(0, 8, "/faulty/") == 0) cut = path.find('/', path.find('/', 8) + 1);
            fetched.push_back(path.substr(cut));
        }
        return fetched;
    };

    // A run that a connection error ends is started again, each time with
    // other tiles failing (another seed), until one run reaches the end.
    int runs = 0;
    bool completed = false;
    while (!completed) {
        ASSERT_LT(runs, 60) << "the runs never went through";
        const std::vector<std::string> missing = missingInOrder();
        const int errorsBefore = connectionErrors;
        const size_t before = server.Requests().size();
        scripted::Type(dlg, IDC_SERVER, server.BaseUrlW("faulty/2/seed" + std::to_string(runs) + "/"));
        ASSERT_TRUE(workerrun::StartAndWait(dlg, std::chrono::minutes(3)));
        ++runs;
        completed = connectionErrors == errorsBefore;

        // Skip fetched only missing tiles (a failing one up to four times:
        // once and three retries), and all of them in a run that went through.
        const std::vector<std::string> fetched = fetchedSince(before);
        const std::set<std::string> missingSet(missing.begin(), missing.end());
        std::map<std::string, int> tries;
        for (const std::string& f : fetched) ++tries[f];
        for (const auto& t : tries) {
            EXPECT_TRUE(missingSet.count(t.first)) << t.first << " was on disk, run " << runs;
            EXPECT_LE(t.second, 4) << t.first << ", run " << runs;
        }
        if (completed) {
            EXPECT_EQ(tries.size(), missing.size()) << "run " << runs;
        }

        // Every file at a tile path is the whole tile; no temporary or stray file.
        for (const std::string& name : workerrun::FilesUnder(SaveDir())) {
            ASSERT_TRUE(tileNames.count(name)) << "stray file " << name << " after run " << runs;
            int z = 0, x = 0, y = 0;
            ASSERT_EQ(std::sscanf(name.c_str(), "%d/%d/%d.png", &z, &x, &y), 3) << name;
            ASSERT_EQ(workerrun::ReadBytes(SaveDir() + "/" + name), reference.Of({z, x, y}))
                << name << " after run " << runs << " is not the whole tile";
        }
    }
    EXPECT_EQ(others, 0);
    EXPECT_GT(questions + connectionErrors, 0) << "no fault was ever injected";

    // The tiles still missing are those whose content error was answered Yes
    // in the last run; a run with skip against the well-behaved server
    // fetches exactly those and completes the tree.
    const std::vector<std::string> missing = missingInOrder();
    std::printf("%d runs, %d content errors answered Yes, %d connection errors, %d on the center tile, "
                "%zu tiles missing at the end\n",
                runs, questions.load(), connectionErrors.load(), centerContentErrors.load(), missing.size());
    const size_t before = server.Requests().size();
    scripted::Type(dlg, IDC_SERVER, server.BaseUrlW(""));
    ASSERT_TRUE(workerrun::StartAndWait(dlg, std::chrono::minutes(3)));
    std::vector<std::string> fetched = fetchedSince(before);
    std::sort(fetched.begin(), fetched.end());
    std::vector<std::string> sortedMissing = missing;
    std::sort(sortedMissing.begin(), sortedMissing.end());
    EXPECT_EQ(fetched, sortedMissing);
    EXPECT_EQ(dlg.GetItemText(IDC_PROGRESS), L"100 %");
    for (const Tile& t : tiles)
        ASSERT_EQ(workerrun::ReadBytes(SaveDir() + "/" + workerrun::TileName(t)), reference.Of(t))
            << workerrun::TileName(t);
}

}  // namespace
