// The area summary against the test tile server: the center tile is fetched
// into "center.png" in the working folder, previewed on success, each failure
// has its message and result, and the file is gone afterwards in every case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/geo_dialog.h"
#include "tests/support/platform_path.h"
#include "tests/support/tileserver.h"
#include "tests/support/worker_run.h"

namespace {

using geotest::DialogTest;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class Summary : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        server = std::make_unique<testserver::TileServer>();
    }

    // The worked example (zoom 10, tile 566/358) against the server below prefix.
    void Aim(const std::string& prefix) {
        scripted::Type(dlg, IDC_SERVER, server->BaseUrlW(prefix));
        dlg.SetItemSelection(IDC_ZOOM, 10);
        TypeCenter(L"47.5", L"19.05", L"100");
        ASSERT_EQ(dlg.ComputeArea(), 1);
        NewMessages();
    }

    void LeaveStaleCenterFile() {
        std::ofstream stale(CenterFile(), std::ios::binary);
        stale << "left over";
    }

    HBITMAP Preview() const { return scripted::ShownBitmap(dlg, IDC_PREVIEW); }

    std::unique_ptr<testserver::TileServer> server;
};

TEST_F(Summary, SuccessShowsTheCenterTile) {
    VEXLOR_REQUIRE_TILESERVER(*server);
    Aim("");
    LeaveStaleCenterFile();
    EXPECT_EQ(dlg.ShowAreaSummary(), 1);

    EXPECT_TRUE(NewMessages().empty());
    EXPECT_EQ(Text(IDC_TILE_COUNT), L"42");
    EXPECT_EQ(Text(IDC_TOTAL_SIZE), L"0.63 MB");
    EXPECT_EQ(Text(IDC_TILE_URL), server->TileUrlW("", 10, 566, 358));
    const scripted::Bitmap* shown = scripted::InspectBitmap(Preview());
    ASSERT_NE(shown, nullptr) << "no preview";
    // Copied out first: the header is a packed record.
    const int width = shown->info.bmiHeader.biWidth, height = shown->info.bmiHeader.biHeight;
    EXPECT_EQ(width, 256);
    EXPECT_EQ(std::abs(height), 256);
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/10/566/358.png");
    EXPECT_EQ(requests[0].userAgent, "My Session");
    EXPECT_FALSE(Exists(CenterFile()));
}

// A content error is reported but lets a download go on (result 1); the
// preview keeps the picture it had.
TEST_F(Summary, ContentErrorIsReportedAndStillSucceeds) {
    VEXLOR_REQUIRE_TILESERVER(*server);
    Aim("");
    ASSERT_EQ(dlg.ShowAreaSummary(), 1);
    const HBITMAP before = Preview();
    ASSERT_NE(before, nullptr);

    Aim("html/");
    LeaveStaleCenterFile();
    EXPECT_EQ(dlg.ShowAreaSummary(), 1);
    const auto shown = NewMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, geotest::kContentMessage);
    EXPECT_EQ(shown[0].style, kBoxOk);
    EXPECT_EQ(Preview(), before);
    EXPECT_EQ(Text(IDC_TILE_URL), server->TileUrlW("html/", 10, 566, 358));
    EXPECT_FALSE(Exists(CenterFile()));
}

TEST_F(Summary, ConnectionErrorIsReportedAndFails) {
    VEXLOR_REQUIRE_TILESERVER(*server);
    Aim("");
    ASSERT_EQ(dlg.ShowAreaSummary(), 1);
    const HBITMAP before = Preview();

    // The server resets the connection after 100 bytes of the tile.
    Aim("cut/100/");
    LeaveStaleCenterFile();
    EXPECT_EQ(dlg.ShowAreaSummary(), 0);
    const auto shown = NewMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, geotest::kConnectionMessage);
    EXPECT_EQ(Preview(), before);
    EXPECT_FALSE(Exists(CenterFile()));
}

// A working folder that cannot take the file: a file error, and no request.
TEST_F(Summary, FileErrorIsReportedAndFails) {
    VEXLOR_REQUIRE_TILESERVER(*server);
    Aim("");
    dlg.m_strWorkDir = CString::FromUtf8(work.path()) + PlatformPath(L"\\missing\\");
    EXPECT_EQ(dlg.ShowAreaSummary(), 0);
    const auto shown = NewMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, geotest::kFileMessage);
    EXPECT_EQ(shown[0].style, kBoxOk);
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_EQ(Preview(), nullptr);
    EXPECT_FALSE(Exists(work.path() + "/missing/center.png"));
}

// The whole of Calculate, as the button runs it.
TEST_F(Summary, CalculateButtonFetchesAndPreviews) {
    VEXLOR_REQUIRE_TILESERVER(*server);
    scripted::Type(dlg, IDC_SERVER, server->BaseUrlW());
    TypeCenter(L"0", L"-180", L"1000");
    EXPECT_TRUE(scripted::Click(dlg, IDC_CALCULATE));
    EXPECT_TRUE(NewMessages().empty());
    EXPECT_EQ(Text(IDC_TILE_COUNT), L"20");
    EXPECT_EQ(Text(IDC_TILE_URL), server->TileUrlW("", 6, 0, 32));
    EXPECT_NE(Preview(), nullptr);
    EXPECT_EQ(server->Requests().size(), 1u);
    EXPECT_FALSE(Exists(CenterFile()));

    // Each navigation press fetches its new center once.
    EXPECT_TRUE(scripted::Click(dlg, IDC_ZOOM_IN));
    EXPECT_TRUE(NewMessages().empty());
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/7/0/64.png");
}

// While a Calculate waits for a server that drips its answer, the user goes
// on: a Calculate to a good server, a step east, another zoom, each once the
// one before has shown its tile. Each sends its own request and shows its
// tile within a couple of seconds; the dripping fetch is abandoned at once,
// without a message, and its Calculate ends with the first of the others.
TEST_F(Summary, EachCalculateFetchesItsTileWhileAnEarlierOneStillWaits) {
    VEXLOR_REQUIRE_TILESERVER(*server);
    testserver::ScopedHttpDeadline deadline(10);
    scripted::Type(dlg, IDC_SERVER, server->BaseUrlW("drip/1000/"));
    dlg.SetItemSelection(IDC_ZOOM, 10);
    TypeCenter(L"47.5", L"19.05", L"0");
    const CString good = server->BaseUrlW();
    const std::function<void()> steps[] = {
        [&] {
            scripted::Type(dlg, IDC_SERVER, good);
            scripted::Click(dlg, IDC_CALCULATE);
        },
        [&] { scripted::Click(dlg, IDC_RIGHT); },
        [&] { scripted::ChooseListEntry(dlg, IDC_ZOOM, 12); },
    };

    // The user's thread; what it saw is read once it has ended.
    std::atomic<bool> userDone{false};
    std::vector<double> took;
    std::vector<std::string> shownTiles;
    std::string failure;
    Clock::time_point firstStep = Clock::now();
    std::thread user([&] {
        if (!WaitFor([&] { return !server->Requests().empty(); }, std::chrono::seconds(5))) {
            failure = "the dripping Calculate sent nothing";
        }
        for (size_t i = 0; failure.empty() && i < 3; ++i) {
            const HBITMAP before = Preview();
            const Clock::time_point start = Clock::now();
            if (i == 0) firstStep = start;
            scripted::PostInput(dlg, steps[i]);
            if (!WaitFor([&] { return Preview() != before; }, std::chrono::seconds(3))) {
                failure = "step " + std::to_string(i) + ": the preview did not change within 3 s";
                break;
            }
            took.push_back(SecondsSince(start));
            shownTiles.push_back(Text(IDC_TILE_URL).ToUtf8().substr(good.ToUtf8().size() - 1));
        }
        userDone = true;
    });
    EXPECT_TRUE(scripted::Click(dlg, IDC_CALCULATE));
    const Clock::time_point dripCalculateEnded = Clock::now();
    // The dialog's thread goes on with the user's input once the handler
    // has returned (the start-up Calculate stays queued).
    EXPECT_TRUE(dlg.RunMessagesUntil([&] { return userDone.load(); }));
    user.join();

    ASSERT_EQ(failure, "");
    ASSERT_EQ(took.size(), 3u);
    for (size_t i = 0; i < took.size(); ++i) EXPECT_LT(took[i], 2.0) << "step " << i;
    EXPECT_LT(std::chrono::duration<double>(dripCalculateEnded - firstStep).count(), 2.0)
        << "the dripping Calculate waited on after the next one";
    EXPECT_TRUE(NewMessages().empty());
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/drip/1000/10/566/358.png");
    ASSERT_EQ(shownTiles.size(), 3u);
    const std::string expected[] = {"/10/566/358.png", "/10/567/358.png", "/12/2270/1434.png"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(shownTiles[i], expected[i]);
        EXPECT_EQ(requests[i + 1].path, expected[i]);
    }
    EXPECT_FALSE(Exists(CenterFile()));
}

// The dialog closed (Escape) while its Calculate waits for a dripping tile:
// the fetch is given up at once, nothing is shown, the file is gone.
TEST_F(Summary, ClosingWhileCalculateWaitsGivesTheFetchUp) {
    VEXLOR_REQUIRE_TILESERVER(*server);
    testserver::ScopedHttpDeadline deadline(10);
    scripted::Type(dlg, IDC_SERVER, server->BaseUrlW("drip-body/1000/"));
    TypeCenter(L"47.5", L"19.05", L"0");
    std::thread user([&] {
        WaitFor([&] { return !server->Requests().empty(); }, std::chrono::seconds(5));
        scripted::PostInput(dlg, [&] { scripted::PressEscape(dlg); });
    });
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(scripted::Click(dlg, IDC_CALCULATE));
    const double took = SecondsSince(start);
    user.join();
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(scripted::IsEnded(dlg));
    EXPECT_EQ(server->Requests().size(), 1u);
    EXPECT_TRUE(NewMessages().empty());
    EXPECT_EQ(Preview(), nullptr);
    // Nor is the fetch still at work on its temporary file.
    EXPECT_EQ(workerrun::FilesUnder(work.path()), std::vector<std::string>());
}

}  // namespace
