// Tiles on disk: the exclusive temporary file, writers racing on one tile,
// which temporary files are stale (their writer's lock tells), and read-only
// tiles.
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

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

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

TEST(TileStore, TemporaryNamesOfTiles) {
    struct Case {
        const wchar_t* name;
        bool temp;
    };
    const Case cases[] = {
        {L"3.png.part", true},               // the fixed name of earlier versions
        {L"3.png.999999999-12.part", true},  // whatever the process: its lock tells
        {L"3.png.1-0.part", true},
        {L"3.png", false},
        {L"3.png.999999999-12.partial", false},
        {L"notes.txt.999999999-1.part", false},  // not beside a tile
        {L".png.part", false},
        {L"3.png.x-1.part", false},
        {L"3.png.999999999-.part", false},
        {L".vexlor-cli.lock", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsTempName(CString(c.name)), c.temp) << CString(c.name).ToUtf8();
}

// Another writer's lock on a file, as the lock of a temporary file is held:
// this build's own kind, or the POSIX record lock that wine takes for the
// Windows build's LockFileEx. Taken on an open of its own, so that it stands
// apart from the file's other opens in this process.
class ForeignLock {
public:
    ForeignLock(const std::string& path, bool recordLock) {
#ifdef _WIN32
        (void)recordLock;
        m_handle = ::CreateFileW(CString::FromUtf8(path).str().c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
        OVERLAPPED at = {};
        at.OffsetHigh = 0x40000000;
        m_held = m_handle != INVALID_HANDLE_VALUE &&
                 ::LockFileEx(m_handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
#else
        m_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = off_t(1) << 62;
        lock.l_len = 1;
        m_held = m_fd >= 0 && ::fcntl(m_fd, recordLock ? F_SETLK : F_OFD_SETLK, &lock) == 0;
#endif
    }
    ~ForeignLock() { Release(); }
    bool held() const { return m_held; }
    void Release() {
#ifdef _WIN32
        if (m_handle != INVALID_HANDLE_VALUE) ::CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
#else
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
#endif
    }

private:
    bool m_held = false;
#ifdef _WIN32
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
    int m_fd = -1;
#endif
};

std::string Leaf(const CString& path) { return fs::u8path(path.ToUtf8()).filename().u8string(); }

std::vector<std::string> SortedNames(const std::string& dir) {
    std::vector<std::string> names = Names(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// A writer is alive while it holds its temporary file's lock, whatever its
// name says: this very process's file goes once it is let go, and one named
// for a process that no longer exists stays while someone holds it.
TEST(TileStore, ATemporaryFileIsStaleOnlyWhenNobodyHoldsItsLock) {
    testpaths::TempDir dir;
    const CString folder = CString::FromUtf8(dir.path());
    {
        CFile live;
        CString name;
        ASSERT_TRUE(CreateTempBeside(CString::FromUtf8(dir.path() + "/3.png"), &live, &name));
        EXPECT_EQ(RemoveStaleTemps(folder), 0);
        EXPECT_EQ(SortedNames(dir.path()), std::vector<std::string>{Leaf(name)}) << "held by this process";
        live.Close();
        EXPECT_EQ(RemoveStaleTemps(folder), 1);
        EXPECT_EQ(SortedNames(dir.path()), std::vector<std::string>{}) << "let go";
    }
    struct Row {
        const char* what;
        bool recordLock;
    } rows[] = {{"this build's lock", false}, {"a record lock, as wine takes it", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir.path() + "/4.png.999999999-3.part";
        std::ofstream(fs::u8path(path)) << "a live writer's";
        ForeignLock other(path, row.recordLock);
        ASSERT_TRUE(other.held());
        EXPECT_EQ(RemoveStaleTemps(folder), 0);
        EXPECT_EQ(ReadFile(path), "a live writer's");
        other.Release();
        EXPECT_EQ(RemoveStaleTemps(folder), 1);
        EXPECT_EQ(SortedNames(dir.path()), std::vector<std::string>{});
    }
}

TEST(TileStore, StaleTemporaryFilesAreClearedAndNothingElse) {
    testpaths::TempDir dir;
    const char* names[] = {"1.png", "1.png.part", "2.png.999999999-4.part", "notes.part", "5.png.1-2.partial"};
    for (const char* name : names) std::ofstream(fs::u8path(dir.path() + "/" + name)) << "x";
    fs::create_directory(fs::u8path(dir.path() + "/6.png.999999999-1.part"));
    CFile live;
    CString liveName;
    ASSERT_TRUE(CreateTempBeside(CString::FromUtf8(dir.path() + "/3.png"), &live, &liveName));
    EXPECT_EQ(RemoveStaleTemps(CString::FromUtf8(dir.path())), 2);
    live.Close();
    std::vector<std::string> expected = {"1.png", Leaf(liveName), "notes.part", "5.png.1-2.partial",
                                         "6.png.999999999-1.part"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortedNames(dir.path()), expected);
}

// An archive's final write: only "<file>.<process>-<n>.part" of that one file.
TEST(TileStore, StaleTemporaryFilesOfOneFile) {
    testpaths::TempDir dir;
    const std::string target = dir.path() + "/area.pmtiles";
    const char* names[] = {"area.pmtiles.999999999-4.part", "area.pmtiles.part", "other.pmtiles.999999999-4.part",
                           "area.pmtiles.resume"};
    for (const char* name : names) std::ofstream(fs::u8path(dir.path() + "/" + name)) << "x";
    const std::string held = dir.path() + "/area.pmtiles.999999999-5.part";
    std::ofstream(fs::u8path(held)) << "x";
    ForeignLock other(held, false);
    ASSERT_TRUE(other.held());
    EXPECT_EQ(RemoveStaleTempsOf(CString::FromUtf8(target)), 1);
    std::vector<std::string> expected = {"area.pmtiles.999999999-5.part", "area.pmtiles.part",
                                         "other.pmtiles.999999999-4.part", "area.pmtiles.resume"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortedNames(dir.path()), expected);
}

// Dropped and failed tiles leave nothing; a read-only tile (the user's word
// that it stays) is never replaced.
TEST(TileStore, PendingTilesLeaveNothingBehindAndKeepReadOnlyTiles) {
    testpaths::TempDir dir;
    const std::string path = dir.path() + "/8.png";
    const CString tile = CString::FromUtf8(path);
    {
        PendingTile dropped;
        ASSERT_TRUE(dropped.Open(tile));
        EXPECT_TRUE(dropped.Discard());
    }
    { PendingTile abandoned; ASSERT_TRUE(abandoned.Open(tile)); }
    EXPECT_EQ(SortedNames(dir.path()), std::vector<std::string>{});
    ASSERT_TRUE(StoreTile(tile, "first"));
    EXPECT_FALSE(PlatformIsReadOnlyFile(tile));
    fs::permissions(fs::u8path(path), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(PlatformIsReadOnlyFile(tile));
    EXPECT_FALSE(StoreTile(tile, "second"));
    EXPECT_EQ(ReadFile(path), "first");
    EXPECT_EQ(SortedNames(dir.path()), std::vector<std::string>{"8.png"});
    fs::permissions(fs::u8path(path), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(StoreTile(tile, "second"));
    EXPECT_EQ(ReadFile(path), "second");
}

// Many files put in place at once (the index's columns at the end of a run):
// each new or replacing file whole at its name, those that cannot be written
// told so and left as they were, and no temporary file anywhere.
TEST(TileStore, FilesStoredTogetherAreEachInPlaceOrToldNot) {
    testpaths::TempDir dir;
    const std::string a = dir.path() + "/a", b = dir.path() + "/b";
    fs::create_directory(fs::u8path(a));
    fs::create_directory(fs::u8path(b));
    ASSERT_TRUE(StoreTile(CString::FromUtf8(a + "/old"), "old bytes"));
    fs::create_directory(fs::u8path(b + "/folder"));
    const struct {
        std::string path;
        std::string bytes;
        bool done;
    } cases[] = {
        {a + "/new", "new bytes", true},
        {a + "/old", "replaced", true},
        {b + "/folder", "a folder stays", false},
        {b + "/empty", "", true},
        {dir.path() + "/missing/x", "no folder", false},
        {b + "/last", std::string(100000, 'x'), true},
    };
    std::vector<std::pair<CString, std::string>> files;
    for (const auto& c : cases) files.emplace_back(CString::FromUtf8(c.path), c.bytes);
    const std::vector<bool> done = StoreFilesTogether(files);
    ASSERT_EQ(done.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(done[i], cases[i].done) << cases[i].path;
        if (cases[i].done) EXPECT_EQ(ReadFile(cases[i].path), cases[i].bytes) << cases[i].path;
    }
    EXPECT_TRUE(fs::is_directory(fs::u8path(b + "/folder")));
    EXPECT_EQ(SortedNames(a), (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(SortedNames(b), (std::vector<std::string>{"empty", "folder", "last"}));
    EXPECT_EQ(StoreFilesTogether({}), std::vector<bool>());
}
