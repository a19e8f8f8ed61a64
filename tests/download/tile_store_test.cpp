// Tiles on disk: the exclusive temporary file, writers racing on one tile,
// and which temporary files are stale.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "download/tile_store.h"
#include "tests/support/paths.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::u8path(dir))) names.push_back(e.path().filename().u8string());
    return names;
}

}  // namespace

TEST(TileStore, ATemporaryNameIsNeverTakenOver) {
    testpaths::TempDir dir;
    const CString tile = CString::FromUtf8(dir.path() + "/7.png");
    CFile first, second;
    CString a, b;
    ASSERT_TRUE(CreateTempBeside(tile, &first, &a));
    ASSERT_TRUE(CreateTempBeside(tile, &second, &b));
    EXPECT_NE(a, b);
    first.Close();
    second.Close();
    // An existing name is not opened for writing, whatever it is.
    CFile again;
    EXPECT_FALSE(again.Open(a, CFile::modeCreateNew | CFile::modeWrite));
    fs::create_directory(fs::u8path(dir.path() + "/folder"));
    EXPECT_FALSE(again.Open(CString::FromUtf8(dir.path() + "/folder"), CFile::modeCreateNew | CFile::modeWrite));
}

// Writers of the same tile that do not know of each other (the dialog and a
// console run, say), with bodies of different lengths: every time, the tile is
// one whole body, and no temporary file is left.
TEST(TileStore, WritersRacingOnOneTileLeaveOneWholeBody) {
    testpaths::TempDir dir;
    const std::string path = dir.path() + "/5.png";
    const CString tile = CString::FromUtf8(path);
    const std::string bodies[4] = {std::string(1132, 'a'), std::string(2245, 'b'), std::string(17, 'c'),
                                   std::string(40000, 'd')};
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> failures{0};
        std::vector<std::thread> writers;
        for (const std::string& body : bodies)
            writers.emplace_back([&, body] {
                for (int i = 0; i < 10; ++i)
                    if (!StoreTile(tile, body)) ++failures;
            });
        for (std::thread& t : writers) t.join();
        ASSERT_EQ(failures.load(), 0) << round;
        const std::string now = ReadFile(path);
        bool whole = false;
        for (const std::string& body : bodies) whole = whole || now == body;
        ASSERT_TRUE(whole) << "round " << round << ": " << now.size() << " bytes";
        ASSERT_EQ(Names(dir.path()), std::vector<std::string>{"5.png"}) << round;
    }
}

TEST(TileStore, OnlyTheFilesOfEndedWritersAreStale) {
    const unsigned long me = PlatformProcessId();
    struct Case {
        std::wstring name;
        bool stale;
    };
    const Case cases[] = {
        {L"3.png.part", true},                                     // the fixed name of earlier versions
        {L"3.png.999999999-12.part", true},                        // a process that no longer runs
        {L"3.png." + std::to_wstring(me) + L"-0.part", false},      // this very process
        {L"3.png", false},
        {L"3.png.999999999-12.partial", false},
        {L"notes.txt.999999999-1.part", false},                     // not beside a tile
        {L"3.png.x-1.part", false},
        {L"3.png.999999999-.part", false},
        {L".vexlor-cli.lock", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsStaleTempName(CString(c.name)), c.stale) << CString(c.name).ToUtf8();
}

TEST(TileStore, StaleTemporaryFilesAreClearedAndNothingElse) {
    testpaths::TempDir dir;
    const char* names[] = {"1.png", "1.png.part", "2.png.999999999-4.part", "notes.part"};
    for (const char* name : names) std::ofstream(fs::u8path(dir.path() + "/" + name)) << "x";
    CFile live;
    CString liveName;
    ASSERT_TRUE(CreateTempBeside(CString::FromUtf8(dir.path() + "/3.png"), &live, &liveName));
    EXPECT_EQ(RemoveStaleTemps(CString::FromUtf8(dir.path())), 2);
    live.Close();
    std::vector<std::string> left = Names(dir.path());
    std::sort(left.begin(), left.end());
    const std::string liveLeaf = fs::u8path(liveName.ToUtf8()).filename().u8string();
    std::vector<std::string> expected = {"1.png", liveLeaf, "notes.part"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}
