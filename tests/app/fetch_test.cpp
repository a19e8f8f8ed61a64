// FetchUrlToFile against the test tile server on 127.0.0.1: what lands on
// disk, the result and the byte counter for each way a server can answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/main_dlg.h"
#include "download/engine.h"
#include "download/engine_testing.h"
#include "download/tile_store.h"
#include "download/tile_validity.h"
#include "png/verify.h"
#include "tests/support/paths.h"
#include "tests/support/tileserver.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using testserver::ScopedHttpTimeout;
using testserver::TileServer;

namespace {

const char kOldTile[] = "the tile of an earlier run";

using testserver::Tile;

Tile NextTile() {
    static testserver::TileNumbers numbers(12, 1000, 2000, 7);
    return numbers.Next();
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::u8path(path), ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(fs::u8path(path), std::ios::binary);
    out << bytes;
}

// Compares file contents without printing kilobytes of binary on a mismatch.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, first difference at byte " << at;
}

// A temporary file of a fetch: "<tile>.<writer>.part".
bool IsPartFile(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

std::vector<std::string> FolderEntries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::u8path(dir), ec)) names.push_back(entry.path().filename().u8string());
    return names;
}

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override { VEXLOR_REQUIRE_TILESERVER(server); }

    std::string Target(const std::string& name = "tile.png") const { return dir.path() + "/" + name; }

    int Fetch(const CString& url, const std::string& path, int* bytes) {
        *bytes = -1;
        return dlg.FetchUrlToFile(url, CString::FromUtf8(path), bytes);
    }

    // Every request the fetch of tile made: exactly one, by the program's agent.
    void ExpectOneRequest(const std::string& path) {
        const auto requests = server.RequestsEndingWith(path);
        ASSERT_EQ(requests.size(), 1u) << path;
        EXPECT_EQ(requests[0].userAgent, "My Session");
    }

    TileServer server;
    testpaths::TempDir dir;
    CMainDlg dlg;
};

TEST_F(FetchTest, GoodTileIsStoredByteForByte) {
    struct Case {
        const char* prefix;
        const char* what;
    };
    const Case cases[] = {
        {"", "plain"},
        {"redirect/", "after a redirect"},
        {"redirect/redirect/redirect/", "after three redirects"},
        {"redirect/redirect/redirect/redirect/redirect/redirect/redirect/redirect/redirect/redirect/",
         "after ten redirects, the most followed"},
        {"slow/8000/", "trickling"},
        {"pause/1/300/", "first byte alone"},
    };
    for (const Case& c : cases) {
        const Tile t = NextTile();
        const std::string expected = server.TileBytes(t.z, t.x, t.y);
        ASSERT_FALSE(expected.empty());
        const std::string target = Target();
        WriteFile(target, kOldTile);
        int bytes = 0;
        EXPECT_EQ(Fetch(server.TileUrlW(c.prefix, t.z, t.x, t.y), target, &bytes), FETCH_OK) << c.what;
        EXPECT_TRUE(SameBytes(ReadFile(target), expected)) << c.what;
        EXPECT_EQ(bytes, static_cast<int>(expected.size())) << c.what;
        EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"tile.png"}) << c.what;
        const auto requests = server.RequestsEndingWith(t.Path());
        ASSERT_FALSE(requests.empty()) << c.what;
        EXPECT_EQ(requests.front().path, "/" + std::string(c.prefix) + t.Path().substr(1)) << c.what;
        for (const auto& r : requests) EXPECT_EQ(r.userAgent, "My Session") << c.what << " " << r.path;
    }
}

// A tile needs no cookies: one set by the server is neither kept nor sent
// back with the next request (nor is anything from the system's cookie store).
TEST_F(FetchTest, CookiesAreNeitherKeptNorSent) {
    const Tile first = NextTile();
    const Tile second = NextTile();
    int bytes = 0;
    EXPECT_EQ(Fetch(server.TileUrlW("cookie/", first.z, first.x, first.y), Target(), &bytes), FETCH_OK);
    EXPECT_EQ(Fetch(server.TileUrlW("", second.z, second.x, second.y), Target(), &bytes), FETCH_OK);
    EXPECT_EQ(Fetch(server.TileUrlW("cookie/", first.z, first.x, first.y), Target(), &bytes), FETCH_OK);
    const auto a = server.RequestsEndingWith(first.Path());
    const auto b = server.RequestsEndingWith(second.Path());
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].cookie, "");
    EXPECT_EQ(b[0].cookie, "");
    EXPECT_EQ(a[1].cookie, "");
}

// Valid PNGs of many blocks arrive whole, up to the cap of 16 MB itself.
TEST_F(FetchTest, LargeBodyArrivesWhole) {
    for (const int size : {3 * 1024 * 1024 + 17, static_cast<int>(kFetchMaxBodyBytes)}) {
        const Tile t = NextTile();
        int bytes = 0;
        EXPECT_EQ(Fetch(server.TileUrlW("padded/" + std::to_string(size) + "/", t.z, t.x, t.y), Target(), &bytes),
                  FETCH_OK)
            << size;
        EXPECT_EQ(bytes, size);
        const std::string got = ReadFile(Target());
        EXPECT_EQ(got.size(), static_cast<size_t>(size));
        EXPECT_EQ(PngVerify(reinterpret_cast<const uint8_t*>(got.data()), got.size()), PNG_VERIFY_OK) << size;
        ExpectOneRequest(t.Path());
    }
}

// A failed fetch leaves nothing at the target, no temporary file either, and
// an older file at the target as it was. An error status of the server
// itself (5xx) is a connection error, as a download run counts it once its
// retries have run out; any other answer that is no tile is a content error.
TEST_F(FetchTest, FailedFetchLeavesNoFileAndKeepsTheOldOne) {
    struct Case {
        const char* prefix;
        int expected;
        const char* what;
    };
    const Case cases[] = {
        {"html/", FETCH_CONTENT_ERROR, "HTML page"},
        {"redirect/html/", FETCH_CONTENT_ERROR, "HTML page after a redirect"},
        {"status/404/", FETCH_CONTENT_ERROR, "not found"},
        {"status/500/", FETCH_CONNECTION_ERROR, "server error"},
        {"redirect/status/503/", FETCH_CONNECTION_ERROR, "unavailable after a redirect"},
        {"status/429/", FETCH_CONNECTION_ERROR, "too many requests"},
        {"big/50000/", FETCH_CONTENT_ERROR, "a PNG signature, then no PNG"},
        {"redirect-scheme/ftp/", FETCH_CONTENT_ERROR, "a redirect to ftp"},
        {"loop/", FETCH_CONTENT_ERROR, "redirect loop"},
        {"redirect/redirect/redirect/redirect/redirect/redirect/redirect/redirect/redirect/redirect/redirect/",
         FETCH_CONTENT_ERROR, "eleven redirects"},
        {"cut/100/", FETCH_CONNECTION_ERROR, "cut after 100 bytes"},
        {"cut/0/", FETCH_CONNECTION_ERROR, "cut before the body"},
        {"reset/", FETCH_CONNECTION_ERROR, "reset without an answer"},
        {"big/50000/cut/25000/", FETCH_CONNECTION_ERROR, "cut after two and a half blocks"},
    };
    for (const bool hadOld : {true, false}) {
        for (const Case& c : cases) {
            const Tile t = NextTile();
            const std::string target = Target();
            if (hadOld) {
                WriteFile(target, kOldTile);
            } else {
                fs::remove(fs::u8path(target));
            }
            int bytes = -1;
            EXPECT_EQ(Fetch(server.TileUrlW(c.prefix, t.z, t.x, t.y), target, &bytes), c.expected) << c.what;
            // Bytes are counted only for a stored tile.
            EXPECT_EQ(bytes, 0) << c.what;
            if (hadOld) {
                EXPECT_TRUE(SameBytes(ReadFile(target), kOldTile)) << c.what;
                EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"tile.png"}) << c.what;
            } else {
                EXPECT_TRUE(FolderEntries(dir.path()).empty()) << c.what;
            }
            EXPECT_FALSE(server.RequestsEndingWith(t.Path()).empty()) << c.what;
        }
    }
}

// The center tile is asked for once: a transient failure, which a run would
// try again, is the connection error at once.
TEST_F(FetchTest, TransientFailureIsNotTriedAgain) {
    const char* prefixes[] = {"status/500/", "status/503/", "status/429/", "cut/100/"};
    for (const char* prefix : prefixes) {
        const Tile t = NextTile();
        int bytes = -1;
        EXPECT_EQ(Fetch(server.TileUrlW(prefix, t.z, t.x, t.y), Target(), &bytes), FETCH_CONNECTION_ERROR) << prefix;
        EXPECT_EQ(server.RequestsEndingWith(t.Path()).size(), 1u) << prefix;
    }
}

// A reset before any answer is a connection error every time, and leaves
// nothing behind. Wine's WinInet ends some such requests (about one in
// fifteen here) as an answer with no status and no body rather than failing
// them: that is no answer either. 300 tries meet that case for certain.
TEST_F(FetchTest, ResetBeforeAnyAnswerIsAlwaysAConnectionError) {
    for (int i = 0; i < 300; ++i) {
        const Tile t = NextTile();
        int bytes = -1;
        EXPECT_EQ(Fetch(server.TileUrlW("reset/", t.z, t.x, t.y), Target(), &bytes), FETCH_CONNECTION_ERROR) << i;
        EXPECT_EQ(bytes, 0) << i;
        EXPECT_TRUE(FolderEntries(dir.path()).empty()) << i;
    }
}

// Only a body that begins with the PNG signature, and stays within the cap,
// becomes a tile. Anything else is a content error that leaves an earlier
// tile byte for byte, and no file where there was none.
TEST_F(FetchTest, BodyThatIsNoPngIsAContentErrorAndKeepsTheOldTile) {
    const std::string big = std::to_string(kFetchMaxBodyBytes + 1);
    const char* prefixes[] = {
        "empty/",            // nothing at all
        "text/",             // plain text
        "jpeg/",             // a JPEG under .png
        "gzip/",             // the tile, gzip-encoded
        "tag/",              // an nginx-style page "<html>..." with status 200
        "html-ws/",          // "<!DOCTYPE html>" after blank space
        "html-bom/",         // "<!DOCTYPE html>" after a byte-order mark
        "pause/1/300/html/", // "<" alone in the first block, "!DOCTYPE" after it
        "endless/",          // the signature, then zeros for ever
    };
    std::vector<std::string> cases(std::begin(prefixes), std::end(prefixes));
    cases.push_back("big/" + big + "/");  // announced one byte over the cap
    for (const bool hadOld : {true, false}) {
        for (const std::string& prefix : cases) {
            const Tile t = NextTile();
            const std::string target = Target();
            const std::string old = server.TileBytes(1, 0, 0);
            if (hadOld) {
                WriteFile(target, old);
            } else {
                fs::remove(fs::u8path(target));
            }
            int bytes = -1;
            EXPECT_EQ(Fetch(server.TileUrlW(prefix, t.z, t.x, t.y), target, &bytes), FETCH_CONTENT_ERROR) << prefix;
            if (hadOld) {
                EXPECT_TRUE(SameBytes(ReadFile(target), old)) << prefix;
                EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"tile.png"}) << prefix;
            } else {
                EXPECT_TRUE(FolderEntries(dir.path()).empty()) << prefix;
            }
            ExpectOneRequest(t.Path());
        }
    }
}

// A server that drips a byte now and then, in the headers or in the body, or
// holds its answer back, is cut off at the deadline (here 3 s) although the
// stall time-out (60 s) never fires: a connection error, the old tile kept.
TEST_F(FetchTest, DeadlineCutsADrippingServerOff) {
    testserver::ScopedHttpDeadline deadline(3);
    const char* prefixes[] = {"drip/250/", "drip-body/250/", "silent/"};
    for (const char* prefix : prefixes) {
        const Tile t = NextTile();
        WriteFile(Target(), kOldTile);
        int bytes = -1;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Fetch(server.TileUrlW(prefix, t.z, t.x, t.y), Target(), &bytes), FETCH_CONNECTION_ERROR) << prefix;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GT(took, std::chrono::milliseconds(2500)) << prefix;
        EXPECT_LT(took, std::chrono::seconds(15)) << prefix;
        EXPECT_TRUE(SameBytes(ReadFile(Target()), kOldTile)) << prefix;
        EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"tile.png"}) << prefix;
    }
}

// The centre tile is a job of the download engine: the engine's request
// time-out (here 2 s) ends a request that drips on, as it does for every tile
// of a run, long before the HTTP layer's deadline (here 20 s) would.
TEST_F(FetchTest, EngineRequestTimeoutCutsADrippingServerOff) {
    testserver::ScopedHttpDeadline deadline(20);
    ScopedEngineRequestTimeout timeout(2);
    const char* prefixes[] = {"drip/250/", "drip-body/250/", "silent/"};
    for (const char* prefix : prefixes) {
        const Tile t = NextTile();
        WriteFile(Target(), kOldTile);
        int bytes = -1;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Fetch(server.TileUrlW(prefix, t.z, t.x, t.y), Target(), &bytes), FETCH_CONNECTION_ERROR) << prefix;
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GT(tookMs, 1500) << prefix;
        EXPECT_LT(tookMs, 10000) << prefix;
        EXPECT_EQ(bytes, 0) << prefix;
        EXPECT_TRUE(SameBytes(ReadFile(Target()), kOldTile)) << prefix;
        EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"tile.png"}) << prefix;
        ExpectOneRequest(t.Path());
    }
}

// A stop flag raised on another thread (a newer Calculate giving the center
// tile up) cuts the fetch in progress short within about a second and leaves
// no file. The dialog's own Stop flag is the run's: whether or not a run is
// busy, the fetch does not look at it.
TEST_F(FetchTest, RaisedStopFlagCutsTheFetchShort) {
    const char* prefixes[] = {"drip-body/500/", "silent/", "drip/500/"};
    for (const char* prefix : prefixes) {
        const Tile t = NextTile();
        WriteFile(Target(), kOldTile);
        std::atomic<int> stop{0};
        std::chrono::steady_clock::time_point raised;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            raised = std::chrono::steady_clock::now();
            stop = 1;
        });
        int bytes = -1;
        EXPECT_EQ(dlg.FetchUrlToFile(server.TileUrlW(prefix, t.z, t.x, t.y), CString::FromUtf8(Target()), &bytes, &stop),
                  FETCH_CONNECTION_ERROR)
            << prefix;
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - raised).count(), 1500) << prefix;
        EXPECT_EQ(bytes, 0) << prefix;
        EXPECT_TRUE(SameBytes(ReadFile(Target()), kOldTile)) << prefix;
        EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"tile.png"}) << prefix;
    }
    for (const int busy : {0, 1}) {
        const Tile t = NextTile();
        dlg.m_bBusy = busy;
        dlg.m_bStop = 1;
        int bytes = -1;
        EXPECT_EQ(Fetch(server.TileUrlW("", t.z, t.x, t.y), Target(), &bytes), FETCH_OK) << busy;
        EXPECT_TRUE(SameBytes(ReadFile(Target()), server.TileBytes(t.z, t.x, t.y))) << busy;
        dlg.m_bStop = 0;
        dlg.m_bBusy = 0;
    }
}

TEST_F(FetchTest, StalledServerIsAConnectionError) {
    ScopedHttpTimeout timeout(2);
    struct Case {
        const char* prefix;
        const char* what;
    };
    // Each stall lasts far longer than the time-out; a fetch that waited it out
    // would get the whole tile.
    const Case cases[] = {
        {"stall/40/", "no answer at all"},
        {"pause/100/40000/", "silence after 100 body bytes"},
    };
    for (const Case& c : cases) {
        const Tile t = NextTile();
        WriteFile(Target(), kOldTile);
        int bytes = -1;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Fetch(server.TileUrlW(c.prefix, t.z, t.x, t.y), Target(), &bytes), FETCH_CONNECTION_ERROR) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.what;
        EXPECT_EQ(bytes, 0) << c.what;
        EXPECT_TRUE(SameBytes(ReadFile(Target()), kOldTile)) << c.what;
        EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"tile.png"}) << c.what;
    }
}

TEST_F(FetchTest, UnreachableServerIsAConnectionError) {
    ScopedHttpTimeout timeout(10);
    const char* urls[] = {
        "http://tiles.vexlor-test.invalid/6/35/22.png",  // never resolves
        "http://127.0.0.1:1/6/35/22.png",                 // nothing listens there
    };
    for (const char* url : urls) {
        int bytes = -1;
        EXPECT_EQ(Fetch(CString::FromUtf8(url), Target(), &bytes), FETCH_CONNECTION_ERROR) << url;
        EXPECT_EQ(bytes, 0) << url;
        EXPECT_TRUE(FolderEntries(dir.path()).empty()) << url;
    }
}

TEST_F(FetchTest, FileThatCannotBeCreatedSendsNoRequest) {
    WriteFile(Target("plain-file"), "x");
    struct Case {
        std::string path;
        const char* what;
    };
    const Case cases[] = {
        {Target("missing/tile.png"), "missing folder"},
        {Target("plain-file/tile.png"), "folder is a file"},
    };
    for (const Case& c : cases) {
        const Tile t = NextTile();
        int bytes = -1;
        EXPECT_EQ(Fetch(server.TileUrlW("", t.z, t.x, t.y), c.path, &bytes), FETCH_FILE_ERROR) << c.what;
        EXPECT_EQ(bytes, 0) << c.what;
        EXPECT_FALSE(Exists(c.path)) << c.what;
        EXPECT_TRUE(server.RequestsEndingWith(t.Path()).empty()) << c.what;
    }
}

#ifndef _WIN32
// Folder permissions do not stop root, who runs the tests on CI: there the
// fetch runs on a thread whose file-system identity is an ordinary user's
// (setfsuid changes only the calling thread), so they stop it too.
TEST_F(FetchTest, ReadOnlyFolderIsAFileError) {
    const std::string folder = Target("read-only");
    ASSERT_EQ(::mkdir(folder.c_str(), 0555), 0);
    const Tile t = NextTile();
    bool refused = false;
    int result = -1;
    int bytes = -1;
    std::thread fetch([&] {
        if (::geteuid() == 0) ::setfsuid(65534);
        const int probe = ::open((folder + "/probe").c_str(), O_CREAT | O_WRONLY, 0644);
        refused = probe < 0;
        if (probe >= 0) ::close(probe);
        if (refused) result = Fetch(server.TileUrlW("", t.z, t.x, t.y), folder + "/tile.png", &bytes);
    });
    fetch.join();
    ASSERT_TRUE(refused) << "the folder still takes new files from this thread";
    EXPECT_EQ(result, FETCH_FILE_ERROR);
    EXPECT_EQ(bytes, 0);
    EXPECT_TRUE(FolderEntries(folder).empty());
    EXPECT_TRUE(server.RequestsEndingWith(t.Path()).empty());
}
#endif

#ifndef _WIN32
TEST_F(FetchTest, FullDiskIsAFileError) {
    // The process may write files of at most 100 bytes: the disk is full
    // for the tile, which is larger.
    const std::string target = Target();
    WriteFile(target, kOldTile);
    const Tile t = NextTile();
    struct rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 100;
    void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int bytes = -1;
    const int result = Fetch(server.TileUrlW("", t.z, t.x, t.y), target, &bytes);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result, FETCH_FILE_ERROR);
    EXPECT_TRUE(SameBytes(ReadFile(target), kOldTile));
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"tile.png"});
    ExpectOneRequest(t.Path());
}

// What others put in the folder is never written through: a link at the
// fixed temporary name of earlier versions, and links at the very names this
// process will pick next, all leading out of the tree.
TEST_F(FetchTest, NothingPlantedInTheFolderIsWrittenThrough) {
    testpaths::TempDir outside;
    const std::string victim = outside.path() + "/precious";
    WriteFile(victim, kOldTile);
    const std::string target = Target();
    ASSERT_EQ(::symlink(victim.c_str(), (target + ".part").c_str()), 0);
    // The names to come: the same process, the next numbers.
    CFile probe;
    CString probeName;
    ASSERT_TRUE(CreateTempBeside(CString::FromUtf8(Target("probe.png")), &probe, &probeName));
    probe.Close();
    const std::string name = probeName.ToUtf8();
    const size_t dash = name.rfind('-');
    const std::string pid = name.substr(name.rfind('.', dash) + 1, dash - name.rfind('.', dash) - 1);
    const unsigned long next = std::stoul(name.substr(dash + 1)) + 1;
    fs::remove(fs::u8path(name));
    std::vector<std::string> planted = {"tile.png.part"};
    for (unsigned long i = next; i < next + 5; ++i) {
        const std::string link = "tile.png." + pid + "-" + std::to_string(i) + ".part";
        ASSERT_EQ(::symlink(victim.c_str(), Target(link).c_str()), 0);
        planted.push_back(link);
    }
    const Tile t = NextTile();
    int bytes = -1;
    EXPECT_EQ(Fetch(server.TileUrlW("", t.z, t.x, t.y), target, &bytes), FETCH_OK);
    EXPECT_TRUE(SameBytes(ReadFile(target), server.TileBytes(t.z, t.x, t.y)));
    EXPECT_TRUE(SameBytes(ReadFile(victim), kOldTile));
    std::vector<std::string> expected = planted;
    expected.push_back("tile.png");
    std::vector<std::string> entries = FolderEntries(dir.path());
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
}
#endif

TEST_F(FetchTest, TileThatCannotBePutInPlaceIsAFileError) {
    // The target is a folder that holds a file: the whole tile arrives, but
    // cannot replace it.
    fs::create_directory(fs::u8path(Target("taken.png")));
    WriteFile(Target("taken.png/inside"), "x");
    const Tile t = NextTile();
    int bytes = -1;
    EXPECT_EQ(Fetch(server.TileUrlW("", t.z, t.x, t.y), Target("taken.png"), &bytes), FETCH_FILE_ERROR);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"taken.png"});
    ExpectOneRequest(t.Path());
}

// An open file cannot be replaced on Windows, so there the temporary file
// cannot be made unremovable.
#ifndef _WIN32
TEST_F(FetchTest, ContentErrorWhoseFileCannotBeRemovedIsAFileError) {
    // While the server holds its answer back, the temporary file is swapped
    // for a folder that is not empty, which cannot be removed as a file.
    const Tile t = NextTile();
    const std::string target = Target();
    int bytes = -1;
    int result = -1;
    std::thread fetch([&] { result = Fetch(server.TileUrlW("stall/1/html/", t.z, t.x, t.y), target, &bytes); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.RequestsEndingWith(t.Path()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<std::string> entries = FolderEntries(dir.path());
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(IsPartFile(entries[0])) << entries[0];
    const std::string temp = Target(entries[0]);
    fs::remove(temp);
    fs::create_directory(temp);
    WriteFile(temp + "/inside", "x");
    fetch.join();
    EXPECT_EQ(result, FETCH_FILE_ERROR);
    EXPECT_EQ(bytes, 0);
    EXPECT_FALSE(Exists(target));
}
#endif

// Under random faults every fetch either stores the exact tile or leaves
// nothing behind; the results follow the kind of fault.
TEST_F(FetchTest, FaultyServerNeverLeavesABrokenTile) {
    ScopedHttpTimeout timeout(2);
    int counts[4] = {0, 0, 0, 0};
    for (int i = 0; i < 24; ++i) {
        // Fixed numbers: which tiles misbehave depends on them and the seed.
        const Tile t{13, 3000 + i, 4000};
        const std::string target = Target("t" + std::to_string(i) + ".png");
        int bytes = -1;
        const int result = Fetch(server.TileUrlW("faulty/35/13/", t.z, t.x, t.y), target, &bytes);
        ASSERT_GE(result, 0);
        ASSERT_LE(result, 3);
        ++counts[result];
        if (result == FETCH_OK) {
            EXPECT_TRUE(SameBytes(ReadFile(target), server.TileBytes(t.z, t.x, t.y))) << t.Path();
        } else {
            EXPECT_NE(result, FETCH_FILE_ERROR) << t.Path();
            EXPECT_FALSE(Exists(target)) << t.Path();
        }
        for (const std::string& name : FolderEntries(dir.path())) EXPECT_FALSE(IsPartFile(name)) << name;
    }
    // With seed 13 the server answers 15 of these tiles well, cuts 2, stalls 1
    // and gives 6 a 503: each is a connection error, the server's own trouble.
    EXPECT_EQ(counts[FETCH_OK], 15);
    EXPECT_EQ(counts[FETCH_CONNECTION_ERROR], 9);
    EXPECT_EQ(counts[FETCH_CONTENT_ERROR], 0);
}

TEST_F(FetchTest, ParallelFetchesStayApart) {
    constexpr int kThreads = 4;
    constexpr int kEach = 5;
    std::vector<Tile> tiles;
    for (int i = 0; i < kThreads * kEach; ++i) tiles.push_back(NextTile());
    std::vector<int> results(tiles.size(), -1);
    // One dialog for all: the fetch touches none of its state.
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            for (int i = k * kEach; i < (k + 1) * kEach; ++i) {
                int bytes = 0;
                results[static_cast<size_t>(i)] =
                    dlg.FetchUrlToFile(server.TileUrlW("slow/20000/", tiles[i].z, tiles[i].x, tiles[i].y),
                                       CString::FromUtf8(Target("p" + std::to_string(i) + ".png")), &bytes);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (size_t i = 0; i < tiles.size(); ++i) {
        EXPECT_EQ(results[i], FETCH_OK) << i;
        EXPECT_TRUE(SameBytes(ReadFile(Target("p" + std::to_string(i) + ".png")),
                              server.TileBytes(tiles[i].z, tiles[i].x, tiles[i].y)))
            << i;
    }
}

}  // namespace
