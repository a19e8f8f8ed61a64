// vexlor-cli beside the dialog: for a centre and radius at one zoom, the
// console program fetches exactly the dialog's tiles, each once, into the
// same tree. The dialog runs on the scripted
// platform as a user would drive it; the console program is the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/main_dlg.h"
#include "platform/scripted/testing.h"
#include "tests/support/paths.h"
#include "tests/support/tileserver.h"
#include "tests/support/worker_run.h"

namespace {

// Runs the console program; its exit code, or -1 when it did not end normally.
int RunCli(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VEXLOR_CLI_PATH));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VEXLOR_CLI_PATH, argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> Paths(const std::vector<testserver::TileServer::Request>& requests) {
    std::vector<std::string> paths;
    for (const auto& r : requests) paths.push_back(r.path);
    return paths;
}

}  // namespace

TEST(DialogParity, CentreAndRadiusGiveTheDialogsTiles) {
    const workerrun::Area cases[] = {
        {"47.5", "19.05", "100", 10},      // the worked example: 42 tiles
        {"0", "-180", "1000", 6},          // across the antimeridian on the west
        {"0", "180", "1000", 6},           // and on the east (column 2^z)
        {"85", "0", "1000", 6},            // the northern half cut off
        {"-85", "19.6875", "900", 5},      // the southern half cut off
        {"47.005767", "19.6875", "5", 6},  // the start-up values: one tile
        {"10", "10", "30000", 2},          // every column of the grid
    };
    for (const workerrun::Area& area : cases) {
        SCOPED_TRACE(std::string(area.latitude) + "," + area.longitude + " " + area.range + " km at zoom " +
                     std::to_string(area.zoom));
        scripted::Reset();
        testserver::TileServer server;
        VEXLOR_REQUIRE_TILESERVER(server);
        testpaths::TempDir dir;
        const std::string work = dir.path() + "/work", dialogTree = dir.path() + "/dialog",
                          cliTree = dir.path() + "/cli";
        ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(dialogTree.c_str(), 0700), 0);

        {
            workerrun::DialogPtr dlg(new CMainDlg);
            workerrun::Prepare(*dlg, work, dialogTree, server.BaseUrlW(""), area);
            ASSERT_TRUE(workerrun::StartAndWait(*dlg));
        }
        std::vector<std::string> dialogRequests = Paths(server.Requests());
        ASSERT_FALSE(dialogRequests.empty());
        dialogRequests.erase(dialogRequests.begin());  // the centre tile of Calculate
        scripted::Reset();

        testserver::TileServer cliServer;
        VEXLOR_REQUIRE_TILESERVER(cliServer);
        const std::string center = std::string(area.latitude) + "," + area.longitude;
        ASSERT_EQ(RunCli({"--center", center, "--radius", area.range, "--zoom", std::to_string(area.zoom), "--url",
                          cliServer.BaseUrl(""), "--out", cliTree, "--connections", "1", "--quiet"}),
                  0);
        // The same requests, each once; two connections may interleave them.
        std::vector<std::string> cliRequests = Paths(cliServer.Requests());
        std::sort(cliRequests.begin(), cliRequests.end());
        std::sort(dialogRequests.begin(), dialogRequests.end());
        EXPECT_EQ(cliRequests, dialogRequests);
        const std::vector<std::string> files = workerrun::FilesUnder(dialogTree);
        // The same tiles; the program keeps its index of their validators and
        // its metadata.json beside them, the dialog neither.
        std::vector<std::string> cliFiles = workerrun::FilesUnder(cliTree);
        EXPECT_NE(std::find(cliFiles.begin(), cliFiles.end(), "metadata.json"), cliFiles.end());
        cliFiles.erase(std::remove_if(cliFiles.begin(), cliFiles.end(),
                                      [](const std::string& f) {
                                          return f.rfind(".vexlor-cli-index/", 0) == 0 || f == "metadata.json";
                                      }),
                       cliFiles.end());
        EXPECT_EQ(cliFiles, files);
        for (const std::string& f : files)
            ASSERT_EQ(workerrun::ReadBytes(cliTree + "/" + f), workerrun::ReadBytes(dialogTree + "/" + f)) << f;
    }
}
