// The tile policy of the OpenStreetMap Foundation's tile servers, as the
// engine and the dialog keep it: run by with_policy_hosts.sh, where
// tile.openstreetmap.org and a.tile.openstreetmap.org name 127.0.0.1, so that
// the test tile server answers under those names and nothing leaves the
// machine.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/main_dlg.h"
#include "download/engine.h"
#include "download/tile_policy.h"
#include "platform/scripted/testing.h"
#include "res/resource.h"
#include "tests/support/paths.h"
#include "tests/support/tileserver.h"
#include "tests/support/worker_run.h"

namespace {

const char kPolicy[] = "https://operations.osmfoundation.org/policies/tiles/";

// Whether name resolves to 127.0.0.1 and nothing else.
bool NamesLoopback(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
    bool loopback = found != nullptr;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next)
        loopback = loopback && reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    freeaddrinfo(found);
    return loopback;
}

class PolicyHost : public testing::Test {
protected:
    void SetUp() override {
        if (const char* missing = std::getenv("VEXLOR_POLICY_HOSTS_MISSING")) GTEST_SKIP() << missing;
        // Before anything is sent: a name that leads anywhere else ends the test.
        ASSERT_TRUE(NamesLoopback("tile.openstreetmap.org"));
        ASSERT_TRUE(NamesLoopback("a.tile.openstreetmap.org"));
        scripted::Reset();
        m_server = std::make_unique<testserver::TileServer>();
        if (!m_server->ok()) GTEST_SKIP() << "no test tile server: " << m_server->error();
        ASSERT_EQ(::mkdir(SaveDir().c_str(), 0700), 0);
    }
    void TearDown() override {
        if (m_dlg) EXPECT_TRUE(workerrun::WaitUntilIdle(*m_dlg));
        m_dlg.reset();
        scripted::Reset();
    }

    std::string SaveDir() const { return m_dir.path() + "/tiles"; }
    // The test server's base URL under host.
    std::string BaseUrl(const std::string& host) const {
        return "http://" + host + ":" + std::to_string(m_server->port()) + "/";
    }

    testpaths::TempDir m_dir;
    std::unique_ptr<testserver::TileServer> m_server;
    workerrun::DialogPtr m_dlg;
};

TEST_F(PolicyHost, TheEngineRefusesARunOfMoreThanTheLimitBeforeAnyRequest) {
    struct Case {
        const char* host;
        int tiles;  // one column of zoom 7, rows 0 to tiles - 1
        bool refused;
    };
    const Case cases[] = {
        {"tile.openstreetmap.org", static_cast<int>(kPolicyMaxTiles) + 1, true},
        {"a.tile.openstreetmap.org", static_cast<int>(kPolicyMaxTiles) + 1, true},
        {"tile.openstreetmap.org", static_cast<int>(kPolicyMaxTiles), false},
        // Another name of the same server has no such policy.
        {"127.0.0.1", static_cast<int>(kPolicyMaxTiles) + 1, false},
    };
    int column = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.tiles));
        const testserver::TileServer& server = *m_server;
        const size_t before = server.Requests().size();
        const std::string save = SaveDir() + "/" + std::to_string(column) + "/";
        ASSERT_EQ(::mkdir(save.c_str(), 0700), 0);
        EngineOptions options;
        options.useWindow = true;
        options.window = TileWindow{7, column, column, 0, c.tiles - 1};
        options.urls = TileUrlPattern::Base(CString::FromUtf8(BaseUrl(c.host)));
        options.save = CString::FromUtf8(save);
        ++column;
        EXPECT_EQ(DownloadEngine::Refusal(options).empty(), !c.refused);
        EngineEvents events;
        DownloadEngine engine(options, events);
        const EngineResult result = engine.Run(nullptr);
        EXPECT_EQ(result.tiles, c.tiles);
        const size_t requests = server.Requests().size() - before;
        if (c.refused) {
            const std::string host = std::string(c.host) + ":" + std::to_string(server.port());
            EXPECT_NE(result.refused.find(host + " does not allow bulk downloading; this run is " +
                                          std::to_string(c.tiles) + " tiles"),
                      std::string::npos)
                << result.refused;
            EXPECT_NE(result.refused.find(kPolicy), std::string::npos) << result.refused;
            EXPECT_EQ(requests, 0u);
            // Not even the zoom folder.
            struct stat st;
            EXPECT_NE(::stat((save + "7").c_str(), &st), 0);
        } else {
            EXPECT_EQ(result.refused, "");
            EXPECT_EQ(requests, static_cast<size_t>(c.tiles));
            EXPECT_EQ(workerrun::FilesUnder(save).size(), static_cast<size_t>(c.tiles));
        }
    }
}

TEST_F(PolicyHost, StartRefusesABulkRunWithAMessageAndLeavesTheControlsAsTheyWere) {
    m_dlg = workerrun::DialogPtr(new CMainDlg);
    CMainDlg& dlg = *m_dlg;
    // Zoom 8 around 0,-180: well over the limit.
    workerrun::Prepare(dlg, m_dir.path(), SaveDir(), CString::FromUtf8(BaseUrl("tile.openstreetmap.org")),
                       workerrun::Area{"0", "-180", "1000", 8});
    const size_t enables = scripted::EnableCalls(dlg).size();
    ASSERT_TRUE(scripted::Click(dlg, IDC_START));
    ASSERT_TRUE(workerrun::WaitUntilIdle(dlg, std::chrono::seconds(30)));
    ASSERT_GT(dlg.m_nTileCount, kPolicyMaxTiles);

    const auto shown = scripted::ShownMessages();
    ASSERT_EQ(shown.size(), 1u);
    const std::string text = shown[0].text.ToUtf8();
    EXPECT_NE(text.find(kPolicy), std::string::npos) << text;
    EXPECT_NE(text.find("tile.openstreetmap.org:" + std::to_string(m_server->port()) +
                        " does not allow bulk downloading; this run is " + std::to_string(dlg.m_nTileCount) + " tiles"),
              std::string::npos)
        << text;
    // The dialog's own box with its OK button, as its other refusals.
    EXPECT_EQ(shown[0].style, static_cast<unsigned>(kBoxOk));
    EXPECT_FALSE(shown[0].fromApplication);
    // Calculate's centre tile was fetched, and nothing else.
    const auto requests = m_server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/" + workerrun::TileName({8, dlg.m_nCenterX, dlg.m_nCenterY}));
    EXPECT_TRUE(workerrun::FilesUnder(SaveDir()).empty());
    // No control was disabled or enabled; Start is still Start.
    EXPECT_EQ(scripted::EnableCalls(dlg).size(), enables);
    EXPECT_EQ(dlg.GetItemText(IDC_START), L"Start");
    EXPECT_EQ(dlg.m_bBusy, 0);
    EXPECT_EQ(dlg.m_bStop, 0);
}

TEST_F(PolicyHost, AFewTilesAreNoBulkDownload) {
    m_dlg = workerrun::DialogPtr(new CMainDlg);
    CMainDlg& dlg = *m_dlg;
    // Zoom 6 around 0,-180: 20 tiles.
    workerrun::Prepare(dlg, m_dir.path(), SaveDir(), CString::FromUtf8(BaseUrl("a.tile.openstreetmap.org")),
                       workerrun::Area{"0", "-180", "1000", 6});
    ASSERT_TRUE(workerrun::StartAndWait(dlg, std::chrono::seconds(60)));
    EXPECT_EQ(dlg.m_nTileCount, 20);
    EXPECT_TRUE(scripted::ShownMessages().empty());
    EXPECT_EQ(workerrun::FilesUnder(SaveDir()).size(), 20u);
    EXPECT_EQ(m_server->Requests().size(), 21u);  // the centre tile, then the run
    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"20");
}

}  // namespace
