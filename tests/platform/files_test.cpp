// Files of the platform: open results, text lines, replace-on-rename, reads
// and writes at 64-bit offsets, the folder and path calls, the folder lock and
// the decoder's low-level reads, the same on both platforms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/heap.h"
#include "tests/support/paths.h"
#include "tests/support/platform_path.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/long_path.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// A path of the temporary folder in the platform's own form.
CString PathIn(const testpaths::TempDir& dir, const char* name) {
    std::string p = dir.path() + "/" + name;
    for (char& c : p)
        if (c == '/') c = '\\';
    return PlatformPath(CString::FromUtf8(p).str());
}

void WriteFile(const CString& path, const std::string& bytes) {
    CStdioFile f;
    ASSERT_TRUE(f.Open(path, CFile::modeCreate | CFile::modeWrite));
    f.WriteBytes(bytes);
    f.Close();
}

std::string ReadAll(const CString& path) {
    CFile f;
    if (!f.Open(path, CFile::modeRead)) return "<missing>";
    std::string out;
    char buf[256];
    for (UINT n; (n = f.Read(buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
}

TEST(PlatformFiles, OpenFailsWithoutThrowing) {
    testpaths::TempDir dir;
    CFile f;
    EXPECT_FALSE(f.Open(PathIn(dir, "missing.dat"), CFile::modeRead));
    EXPECT_FALSE(f.IsOpen());
    // A folder is not a file.
    EXPECT_FALSE(f.Open(CString::FromUtf8(dir.path()), CFile::modeRead));
    EXPECT_FALSE(f.Open(PathIn(dir, "no\\such\\folder.dat"), CFile::modeCreate | CFile::modeWrite));
    EXPECT_EQ(ReadAll(PathIn(dir, "missing.dat")), "<missing>");
}

TEST(PlatformFiles, CreateTruncatesAndWritesBytesAsTheyAre) {
    testpaths::TempDir dir;
    const CString path = PathIn(dir, "config.dat");
    WriteFile(path, "a longer first content\r\n");
    WriteFile(path, "C:\\maps\\");
    EXPECT_EQ(ReadAll(path), "C:\\maps\\") << "no terminator added, old content gone";
    EXPECT_NE(ReadAll(path), "<missing>");
}

TEST(PlatformFiles, ReadLineBytesSplitsAtLineFeeds) {
    struct Case {
        const char* content;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\r\ntwo\n", {"one", "two"}},
        {"\r\nsecond", {"", "second"}},
        {"a\rb\n", {"a\rb"}},  // a lone CR stays
    };
    testpaths::TempDir dir;
    const CString path = PathIn(dir, "lines.txt");
    for (const Case& c : cases) {
        WriteFile(path, c.content);
        CStdioFile f;
        ASSERT_TRUE(f.Open(path, CFile::modeRead));
        std::vector<std::string> got;
        std::string line;
        while (f.ReadLineBytes(line)) got.push_back(line);
        EXPECT_EQ(got, c.lines) << c.content;
    }
    // Long lines cross the read-ahead blocks.
    const std::string big(10000, 'x');
    WriteFile(path, big + "\r\nend");
    CStdioFile f;
    ASSERT_TRUE(f.Open(path, CFile::modeRead));
    std::string line;
    ASSERT_TRUE(f.ReadLineBytes(line));
    EXPECT_EQ(line, big);
    ASSERT_TRUE(f.ReadLineBytes(line));
    EXPECT_EQ(line, "end");
    EXPECT_FALSE(f.ReadLineBytes(line));
}

TEST(PlatformFiles, RenameReplacesAnExistingFile) {
    testpaths::TempDir dir;
    const CString from = PathIn(dir, "7.png.part"), to = PathIn(dir, "7.png");
    WriteFile(to, "old");
    WriteFile(from, "new tile");
    CFile::Rename(from, to);
    EXPECT_EQ(ReadAll(to), "new tile");
    EXPECT_EQ(ReadAll(from), "<missing>");
    EXPECT_THROW(CFile::Rename(from, to), CFileException);
}

TEST(PlatformFiles, RemoveThrowsForAMissingFile) {
    testpaths::TempDir dir;
    const CString path = PathIn(dir, "center.png");
    WriteFile(path, "x");
    CFile::Remove(path);
    EXPECT_EQ(ReadAll(path), "<missing>");
    EXPECT_THROW(CFile::Remove(path), CFileException);
}

TEST(PlatformFiles, CreateDirectoryMakesOneLevelOnly) {
    testpaths::TempDir dir;
    const CString zoom = PathIn(dir, "6");
    EXPECT_TRUE(PlatformCreateDirectory(zoom));
    EXPECT_FALSE(PlatformCreateDirectory(zoom)) << "exists already";
    EXPECT_TRUE(PlatformCreateDirectory(zoom + PlatformPath(L"\\35")));
    EXPECT_FALSE(PlatformCreateDirectory(PathIn(dir, "a\\b")));
    WriteFile(zoom + PlatformPath(L"\\35\\22.png"), "tile");
    EXPECT_EQ(ReadAll(zoom + PlatformPath(L"\\35\\22.png")), "tile");
}

// Only an empty folder goes: never a file, a folder that holds anything, or
// a link (the link stays, and so does what it leads to).
TEST(PlatformFiles, RemoveEmptyDirectoryTakesOnlyAnEmptyFolder) {
    testpaths::TempDir dir;
    const CString empty = PathIn(dir, "6"), full = PathIn(dir, "7"), file = PathIn(dir, "8.png");
    ASSERT_TRUE(PlatformCreateDirectory(empty));
    ASSERT_TRUE(PlatformCreateDirectory(full));
    WriteFile(full + PlatformPath(L"\\notes.txt"), "kept");
    WriteFile(file, "tile");
    const struct {
        const char* what;
        CString path;
        bool removed;
    } cases[] = {
        {"an empty folder", empty, true},
        {"the same again: gone", empty, false},
        {"a folder holding a file", full, false},
        {"a file", file, false},
        {"nothing there", PathIn(dir, "9"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(PlatformRemoveEmptyDirectory(c.path) != FALSE, c.removed) << c.what;
    EXPECT_EQ(ReadAll(full + PlatformPath(L"\\notes.txt")), "kept");
    EXPECT_EQ(ReadAll(file), "tile");
#ifndef _WIN32
    // A link to an empty folder is not a folder to remove.
    const CString target = PathIn(dir, "target"), link = PathIn(dir, "link");
    ASSERT_TRUE(PlatformCreateDirectory(target));
    ASSERT_EQ(::symlink(target.ToUtf8().c_str(), link.ToUtf8().c_str()), 0);
    EXPECT_FALSE(PlatformRemoveEmptyDirectory(link));
    EXPECT_FALSE(PlatformRemoveEmptyDirectory(link + L"/"));
    std::vector<CString> names;
    EXPECT_TRUE(PlatformListFolder(link, &names)) << "the link and its folder stay";
#endif
}

// A device every system has: no plain file.
#ifdef _WIN32
const CString kDevice(L"NUL");
#else
const CString kDevice(L"/dev/null");
#endif

std::string ReadAt(CFile& f, uint64_t offset, UINT count) {
    std::string out(count, '?');
    f.Seek(offset);
    out.resize(f.Read(&out[0], count));
    return out;
}

// modeReadWrite opens what is there, as it is, and nothing else: no file is
// made, and no link, folder or device is written through.
TEST(PlatformFiles, ReadWriteOpensOnlyAnExistingPlainFile) {
    testpaths::TempDir dir;
    const CString file = PathIn(dir, "area.pmtiles.resume"), missing = PathIn(dir, "none.resume");
    WriteFile(file, "VXPMSC1\n");
    const CString folder = PathIn(dir, "6");
    ASSERT_TRUE(PlatformCreateDirectory(folder));
    const struct {
        const char* what;
        CString path;
        unsigned flags;
    } refused[] = {
        {"nothing there", missing, CFile::modeReadWrite},
        {"nothing there, asked to create", missing, CFile::modeReadWrite | CFile::modeCreate},
        {"a file, with a truncating create", file, CFile::modeReadWrite | CFile::modeCreate},
        {"a folder", folder, CFile::modeReadWrite},
        {"a device", kDevice, CFile::modeReadWrite},
    };
    for (const auto& c : refused) {
        CFile f;
        EXPECT_FALSE(f.Open(c.path, c.flags)) << c.what;
        EXPECT_FALSE(f.IsOpen()) << c.what;
    }
    EXPECT_EQ(ReadAll(missing), "<missing>") << "nothing made";
    EXPECT_EQ(ReadAll(file), "VXPMSC1\n") << "nothing truncated";

    CFile f;
    ASSERT_TRUE(f.Open(file, CFile::modeReadWrite));
    char magic[8] = {};
    ASSERT_EQ(f.Read(magic, sizeof magic), 8u) << "read from the start";
    EXPECT_EQ(std::string(magic, 8), "VXPMSC1\n");
    f.Write("TL", 2);  // on from where the read ended
    f.Seek(2);
    f.Write("pm", 2);
    EXPECT_EQ(ReadAt(f, 0, 100), "VXpmSC1\nTL");
    f.Close();
    EXPECT_EQ(ReadAll(file), "VXpmSC1\nTL");

#ifndef _WIN32
    // Links planted at the path: to a file, to a folder, to nothing.
    const CString toFile = PathIn(dir, "to-file"), toFolder = PathIn(dir, "to-folder"), dangling = PathIn(dir, "dangling");
    ASSERT_EQ(::symlink(file.ToUtf8().c_str(), toFile.ToUtf8().c_str()), 0);
    ASSERT_EQ(::symlink(folder.ToUtf8().c_str(), toFolder.ToUtf8().c_str()), 0);
    ASSERT_EQ(::symlink(missing.ToUtf8().c_str(), dangling.ToUtf8().c_str()), 0);
    const CString fifo = PathIn(dir, "fifo");
    ASSERT_EQ(::mkfifo(fifo.ToUtf8().c_str(), 0600), 0);
    for (const CString& path : {toFile, toFolder, dangling, fifo}) {
        CFile g;
        EXPECT_FALSE(g.Open(path, CFile::modeReadWrite)) << path.ToUtf8();
    }
    EXPECT_EQ(ReadAll(file), "VXpmSC1\nTL") << "nothing written through the link";
    EXPECT_EQ(ReadAll(missing), "<missing>") << "nothing made through the dangling link";
#endif
}

// Offsets past 2^31 and 2^32 stay whole: a 32-bit slip anywhere would land
// near the start, where the file holds other bytes than the zeros out there.
// The far part is made by SetLength alone, so it costs no disk.
TEST(PlatformFiles, SeekAndLengthsGoPastFourGiB) {
    testpaths::TempDir dir;
    const CString path = PathIn(dir, "big.pmtiles");
    WriteFile(path, "head-of-file");
    const uint64_t kFar = (uint64_t{1} << 32) + 4096;
    CFile f;
    ASSERT_TRUE(f.Open(path, CFile::modeReadWrite));
    EXPECT_EQ(f.GetLength(), 12u);
    f.Seek(2);
    f.SetLength(kFar);
    EXPECT_EQ(f.GetLength(), kFar);
    char two[2];
    ASSERT_EQ(f.Read(two, 2), 2u);
    EXPECT_EQ(std::string(two, 2), "ad") << "the position stays where it was";
    const struct {
        uint64_t offset;
        UINT count;
        std::string bytes;
    } reads[] = {
        {0, 4, "head"},
        {8, 8, std::string("file") + std::string(4, '\0')},
        {(uint64_t{1} << 31) + 1, 8, std::string(8, '\0')},
        {uint64_t{1} << 32, 8, std::string(8, '\0')},
        {(uint64_t{1} << 32) + 2, 8, std::string(8, '\0')},
        {kFar - 3, 8, std::string(3, '\0')},  // short at the end
        {kFar, 8, ""},
        {kFar + 100, 8, ""},
    };
    for (const auto& r : reads) EXPECT_EQ(ReadAt(f, r.offset, r.count), r.bytes) << r.offset;
#ifndef _WIN32
    // A write out there (NTFS would fill the gap below it on disk: Windows
    // proves the far offsets by the reads above).
    f.Seek((uint64_t{1} << 32) + 2);
    f.Write("far", 3);
    EXPECT_EQ(ReadAt(f, (uint64_t{1} << 32), 6), std::string("\0\0far\0", 6));
    EXPECT_EQ(ReadAt(f, 0, 6), "head-o");
#endif
    // Cut back: what lay beyond is gone, and a write after the end leaves zeros.
    f.SetLength(5);
    EXPECT_EQ(f.GetLength(), 5u);
    f.Seek(7);
    f.Write("!", 1);
    EXPECT_EQ(ReadAt(f, 0, 100), std::string("head-\0\0!", 8));
    f.Close();
    EXPECT_EQ(ReadAll(path), std::string("head-\0\0!", 8));

    // Without a writing mode, or without a file, they throw.
    CFile reader;
    ASSERT_TRUE(reader.Open(path, CFile::modeRead));
    EXPECT_EQ(reader.GetLength(), 8u);
    EXPECT_THROW(reader.SetLength(2), CFileException);
    EXPECT_EQ(ReadAll(path), std::string("head-\0\0!", 8));
    CFile closed;
    EXPECT_THROW(closed.Seek(0), CFileException);
    EXPECT_THROW(closed.GetLength(), CFileException);
    EXPECT_THROW(closed.SetLength(0), CFileException);
}

// The path itself, never what a link leads to.
TEST(PlatformFiles, PathKindLooksAtThePathItself) {
    testpaths::TempDir dir;
    const CString file = PathIn(dir, "area.pmtiles"), folder = PathIn(dir, "area.pmtiles.index");
    WriteFile(file, "x");
    ASSERT_TRUE(PlatformCreateDirectory(folder));
    WriteFile(PathIn(dir, "empty"), "");
    struct Case {
        const char* what;
        CString path;
        PlatformPathKind kind;
    };
    std::vector<Case> cases = {
        {"a file", file, kPathFile},
        {"an empty file", PathIn(dir, "empty"), kPathFile},
        {"a folder", folder, kPathFolder},
        {"a folder named with a separator at its end", folder + CString(std::wstring(1, kPathSeparator)), kPathFolder},
        {"nothing there", PathIn(dir, "none"), kPathMissing},
        {"in a missing folder", PathIn(dir, "none\\area.pmtiles"), kPathMissing},
        {"below a file", PathIn(dir, "area.pmtiles\\x"), kPathMissing},
    };
#ifndef _WIN32
    const CString toFile = PathIn(dir, "to-file"), toFolder = PathIn(dir, "to-folder"), dangling = PathIn(dir, "dangling");
    ASSERT_EQ(::symlink(file.ToUtf8().c_str(), toFile.ToUtf8().c_str()), 0);
    ASSERT_EQ(::symlink(folder.ToUtf8().c_str(), toFolder.ToUtf8().c_str()), 0);
    ASSERT_EQ(::symlink("none", dangling.ToUtf8().c_str()), 0);
    ASSERT_EQ(::mkfifo(PathIn(dir, "fifo").ToUtf8().c_str(), 0600), 0);
    cases.push_back({"a link to a file", toFile, kPathLink});
    cases.push_back({"a link to a folder", toFolder, kPathLink});
    cases.push_back({"a link to a folder named with a separator at its end", toFolder + L"/", kPathLink});
    cases.push_back({"a link to nothing", dangling, kPathLink});
    cases.push_back({"a pipe", PathIn(dir, "fifo"), kPathOther});
    cases.push_back({"a device", kDevice, kPathOther});
#else
    // A Unix link to a folder, as wine shows it: a reparse point.
    std::string why;
    const CString toFolder = PathIn(dir, "to-folder");
    if (testpaths::PlantFolderLink(toFolder.ToUtf8(), folder.ToUtf8(), &why)) {
        cases.push_back({"a link to a folder", toFolder, kPathLink});
        cases.push_back({"a link to a folder named with a separator at its end", toFolder + L"\\", kPathLink});
    } else {
        ADD_FAILURE() << why;
    }
#endif
    for (const Case& c : cases) EXPECT_EQ(PlatformGetPathKind(c.path), c.kind) << c.what;
    // Whatever a system says of a device name, it is no file.
    EXPECT_NE(PlatformGetPathKind(kDevice), kPathFile);
}

TEST(PlatformFiles, LowLevelReadsForTheDecoder) {
    testpaths::TempDir dir;
    const CString path = PathIn(dir, "tile.png");
    const std::string content(5000, 'p');
    WriteFile(path, content);
    char ansi[260];
    ASSERT_GT(PlatformWideToAnsi(path, ansi, sizeof ansi), 0);
    HANDLE h = PlatformOpenFileA(ansi);
    ASSERT_NE(h, nullptr);
    uint32_t size = 0;
    ASSERT_TRUE(PlatformGetFileSize32(h, &size));
    EXPECT_EQ(size, 5000u);
    std::string buf(6000, '\0');
    uint32_t got = 0;
    ASSERT_TRUE(PlatformReadFile(h, &buf[0], 6000, &got));
    EXPECT_EQ(got, 5000u) << "a short read at the end of the file";
    EXPECT_EQ(buf.substr(0, got), content);
    ASSERT_TRUE(PlatformReadFile(h, &buf[0], 10, &got));
    EXPECT_EQ(got, 0u);
    PlatformCloseFile(h);

    const std::string missing = dir.path() + "/none.png";
    EXPECT_EQ(PlatformOpenFileA(missing.c_str()), nullptr);
    EXPECT_EQ(PlatformOpenFileA(nullptr), nullptr);
}

// A save folder named in Cyrillic and CJK (no 8-bit code page holds both),
// with the tile more than 300 characters deep.
CString DeepWideFolder(const testpaths::TempDir& dir) {
    CString folder = PathIn(dir, "") + L"\u041a\u0430\u0440\u0442\u044b-\u5730\u56f3";  // "Карты-地図"
    EXPECT_TRUE(PlatformCreateDirectory(folder));
    for (int level = 0; folder.GetLength() < 300; ++level) {
        folder += kPathSeparator;
        folder += L"\u0443\u0440\u043e\u0432\u0435\u043d\u044c-with-a-long-name-" + CString(std::to_wstring(level).c_str());
        EXPECT_TRUE(PlatformCreateDirectory(folder)) << level;
    }
    return folder;
}

TEST(PlatformFiles, ReadWholeFileByWidePathOfAnyLength) {
    testpaths::TempDir dir;
    const CString folder = DeepWideFolder(dir);
    const CString tile = folder + PlatformPath(L"\\359.png");
    ASSERT_GT(tile.GetLength(), 300);
    std::string content;
    for (int i = 0; i < 1000; ++i) content += static_cast<char>(i * 7);
    WriteFile(tile, content);

    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(PlatformReadWholeFile(tile, 1000, &data, &size), kReadOk);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), content);
    PlatformHeapFree(data);

    // One byte over the cap: refused before anything is read.
    data = reinterpret_cast<uint8_t*>(&size);
    EXPECT_EQ(PlatformReadWholeFile(tile, 999, &data, &size), kReadTooLarge);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(PlatformReadWholeFile(folder + PlatformPath(L"\\missing.png"), 1000, &data, &size), kReadNoFile);
    EXPECT_EQ(PlatformReadWholeFile(folder, 1000, &data, &size), kReadNoFile) << "a folder is not a file";

    const CString empty = folder + PlatformPath(L"\\empty.png");
    WriteFile(empty, "");
    ASSERT_EQ(PlatformReadWholeFile(empty, 1000, &data, &size), kReadOk);
    EXPECT_EQ(size, 0u);
    PlatformHeapFree(data);
}

// A download's file calls at that depth: the temporary file, its rename over
// the tile, the skip check and the removal.
TEST(PlatformFiles, EveryFileCallWorksAtDepth) {
    testpaths::TempDir dir;
    const CString folder = DeepWideFolder(dir);
    const CString tile = folder + PlatformPath(L"\\359.png");
    const CString temp = tile + L".part";
    ASSERT_GT(tile.GetLength(), 300);
    WriteFile(tile, "old");
    WriteFile(temp, "new");
    CFile::Rename(temp, tile);
    EXPECT_EQ(ReadAll(tile), "new");
    EXPECT_EQ(ReadAll(temp), "<missing>");
    EXPECT_EQ(PlatformGetPathKind(tile), kPathFile);
    EXPECT_EQ(PlatformGetPathKind(folder), kPathFolder);
    {
        CFile f;
        ASSERT_TRUE(f.Open(tile, CFile::modeReadWrite));
        f.SetLength(5);
        EXPECT_EQ(f.GetLength(), 5u);
        EXPECT_EQ(ReadAt(f, 1, 10), std::string("ew\0\0", 4));
    }
    CFile::Remove(tile);
    EXPECT_EQ(ReadAll(tile), "<missing>");
    EXPECT_EQ(PlatformGetPathKind(tile), kPathMissing);
    EXPECT_TRUE(PlatformCreateDirectory(folder + PlatformPath(L"\\x")));
}

// The calls that make a replacement durable succeed where a download makes
// them (a new file, a folder, one deep in a wide path) and fail where there
// is nothing to sync.
TEST(PlatformFiles, FlushAndFolderSyncMakeWhatWasWrittenDurable) {
    testpaths::TempDir dir;
    const CString deep = DeepWideFolder(dir);
    const CString part = PathIn(dir, "7.png.part"), tile = PathIn(dir, "7.png");
    WriteFile(tile, "old");
    {
        CFile f;
        ASSERT_TRUE(f.Open(part, CFile::modeCreateNew | CFile::modeWrite));
        f.Write("new tile", 8);
        EXPECT_NO_THROW(f.Flush());
        f.Close();
        EXPECT_THROW(f.Flush(), CFileException) << "closed";
    }
    CFile::Rename(part, tile);
    EXPECT_EQ(ReadAll(tile), "new tile");
    const struct {
        const char* what;
        CString folder;
        BOOL synced;
    } cases[] = {
        {"the folder of a rename", PathIn(dir, ""), TRUE},
        {"a folder deep in a wide path", deep, TRUE},
        {"a missing folder", PathIn(dir, "missing"), FALSE},
        {"a file", tile, FALSE},
    };
    for (const auto& c : cases) EXPECT_EQ(PlatformSyncFolder(c.folder), c.synced) << c.what;
}

// --- The folder lock ---

const wchar_t kLockName[] = L".test.lock";

CString LockPathIn(const CString& folder) { return folder + PlatformPath(L"\\.test.lock"); }
CString HeldMarkIn(const CString& folder) { return folder + PlatformPath(L"\\held"); }

// The body of a process that holds the lock of folder until it is killed; it
// leaves the file "held" beside the lock once it holds it.
[[noreturn]] void HoldUntilKilled(const CString& folder) {
    PlatformFolderLock lock;
    unsigned long holder = 0;
    if (lock.Acquire(folder, kLockName, &holder) != PlatformFolderLock::kHeld) std::_Exit(3);
    CStdioFile mark;
    if (!mark.Open(HeldMarkIn(folder), CFile::modeCreate | CFile::modeWrite)) std::_Exit(4);
    mark.Close();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

#ifdef _WIN32
// The test program started again with this argument, the folder after it,
// runs no test: it holds the folder's lock from before main on.
const wchar_t kHoldArgument[] = L"--hold-the-test-lock-of=";
const bool kStartedToHold = [] {
    const wchar_t* at = std::wcsstr(::GetCommandLineW(), kHoldArgument);
    if (at != nullptr) HoldUntilKilled(CString(std::wstring(at + std::wcslen(kHoldArgument))));
    return false;
}();
#endif

// Another process holding the lock of a folder, until Kill() ends it.
class LockHolder {
public:
    explicit LockHolder(const CString& folder) : m_folder(folder) {
#ifdef _WIN32
        wchar_t exe[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(exe) + L"\" " + kHoldArgument + folder.str();
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started = {};
        if (::CreateProcessW(exe, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
            ::CloseHandle(started.hThread);
            m_process = started.hProcess;
            m_pid = started.dwProcessId;
        }
#else
        const pid_t pid = ::fork();
        if (pid == 0) HoldUntilKilled(folder);
        if (pid > 0) m_pid = static_cast<unsigned long>(pid);
#endif
    }
    ~LockHolder() { Kill(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    unsigned long pid() const { return m_pid; }

    // False when it ended or did not get there within 30 s.
    bool WaitUntilHeld() {
        for (int i = 0; i < 3000 && m_pid != 0; ++i) {
            if (ReadAll(HeldMarkIn(m_folder)) != "<missing>") return true;
#ifdef _WIN32
            if (::WaitForSingleObject(m_process, 0) == WAIT_OBJECT_0) return false;
#else
            int status = 0;
            if (::waitpid(static_cast<pid_t>(m_pid), &status, WNOHANG) != 0) {
                m_pid = 0;
                return false;
            }
#endif
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Ends it as a crash would, and waits until it has ended.
    void Kill() {
#ifdef _WIN32
        if (m_process == nullptr) return;
        ::TerminateProcess(m_process, 9);
        ::WaitForSingleObject(m_process, 30000);
        ::CloseHandle(m_process);
        m_process = nullptr;
#else
        if (m_pid == 0) return;
        ::kill(static_cast<pid_t>(m_pid), SIGKILL);
        int status = 0;
        ::waitpid(static_cast<pid_t>(m_pid), &status, 0);
        m_pid = 0;
#endif
    }

private:
    CString m_folder;
    unsigned long m_pid = 0;
#ifdef _WIN32
    HANDLE m_process = nullptr;
#endif
};

CString LockFolder(const testpaths::TempDir& dir, const char* name = "out") {
    const CString folder = PathIn(dir, name);
    EXPECT_TRUE(PlatformCreateDirectory(folder));
    return folder;
}

TEST(PlatformFolderLock, OneHolderAtATimeInOneProcess) {
    testpaths::TempDir dir;
    const CString folder = LockFolder(dir);
    PlatformFolderLock first, second;
    unsigned long holder = 1;
    ASSERT_EQ(first.Acquire(folder, kLockName, &holder), PlatformFolderLock::kHeld);
    EXPECT_EQ(holder, 0u);
    EXPECT_EQ(second.Acquire(folder, kLockName, &holder), PlatformFolderLock::kBusy);
    EXPECT_EQ(holder, PlatformProcessId()) << "the holder's id is read from the file";
    // The holder asking again lets go and takes it again.
    EXPECT_EQ(first.Acquire(folder, kLockName, &holder), PlatformFolderLock::kHeld);
    first.Release();
    EXPECT_EQ(ReadAll(LockPathIn(folder)), "<missing>") << "removed when let go";
    EXPECT_EQ(second.Acquire(folder, kLockName, &holder), PlatformFolderLock::kHeld);
    second.Release();
    second.Release();
    EXPECT_EQ(ReadAll(LockPathIn(folder)), "<missing>");
}

// Threads that take and let go of the lock over and over: one holds it at a
// time, through every overlap of a release with the others' acquires.
TEST(PlatformFolderLock, RacingAcquiresNeverHoldTogether) {
    testpaths::TempDir dir;
    const CString folder = LockFolder(dir);
    std::atomic<int> inside{0}, overlaps{0}, held{0}, failed{0};
    auto racer = [&] {
        PlatformFolderLock lock;
        for (int i = 0; i < 150; ++i) {
            unsigned long holder = 0;
            const PlatformFolderLock::Result r = lock.Acquire(folder, kLockName, &holder);
            if (r == PlatformFolderLock::kFailed) ++failed;
            if (r != PlatformFolderLock::kHeld) continue;
            ++held;
            if (inside.fetch_add(1) != 0) ++overlaps;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            inside.fetch_sub(1);
            lock.Release();
        }
    };
    std::vector<std::thread> racers;
    for (int t = 0; t < 4; ++t) racers.emplace_back(racer);
    for (std::thread& t : racers) t.join();
    EXPECT_EQ(overlaps.load(), 0) << held.load() << " holds";
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(held.load(), 0);
    // A release that met another's open leaves the file behind: it locks nothing.
    PlatformFolderLock after;
    unsigned long holder = 0;
    EXPECT_EQ(after.Acquire(folder, kLockName, &holder), PlatformFolderLock::kHeld);
}

// A lock held by another process refuses; once that process is killed, what
// it left locks nothing.
TEST(PlatformFolderLock, AnotherProcessHoldsItUntilItIsKilled) {
    testpaths::TempDir dir;
    const CString folder = LockFolder(dir);
    LockHolder other(folder);
    ASSERT_NE(other.pid(), 0u);
    ASSERT_TRUE(other.WaitUntilHeld());
    PlatformFolderLock lock;
    unsigned long holder = 0;
    EXPECT_EQ(lock.Acquire(folder, kLockName, &holder), PlatformFolderLock::kBusy);
    EXPECT_EQ(holder, other.pid());
    other.Kill();
    ASSERT_EQ(lock.Acquire(folder, kLockName, &holder), PlatformFolderLock::kHeld);
    PlatformFolderLock second;
    EXPECT_EQ(second.Acquire(folder, kLockName, &holder), PlatformFolderLock::kBusy);
    EXPECT_EQ(holder, PlatformProcessId()) << "the ended holder's id replaced";
}

TEST(PlatformFolderLock, WhatLiesAtTheNameBefore) {
    struct Row {
        const char* what;
        void (*make)(const CString& path);
        PlatformFolderLock::Result want;
    } rows[] = {
        {"nothing", [](const CString&) {}, PlatformFolderLock::kHeld},
        {"an empty file", [](const CString& path) { WriteFile(path, ""); }, PlatformFolderLock::kHeld},
        {"the file of an ended run", [](const CString& path) { WriteFile(path, "999999999\n"); },
         PlatformFolderLock::kHeld},
        {"a folder", [](const CString& path) { EXPECT_TRUE(PlatformCreateDirectory(path)); },
         PlatformFolderLock::kFailed},
    };
    testpaths::TempDir dir;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const CString folder = LockFolder(dir, ("out" + std::to_string(n++)).c_str());
        row.make(LockPathIn(folder));
        PlatformFolderLock lock, second;
        unsigned long holder = 0;
        ASSERT_EQ(lock.Acquire(folder, kLockName, &holder), row.want);
        if (row.want != PlatformFolderLock::kHeld) continue;
        EXPECT_EQ(second.Acquire(folder, kLockName, &holder), PlatformFolderLock::kBusy);
        EXPECT_EQ(holder, PlatformProcessId());
    }
}

#ifndef _WIN32
// Whether call ends within 10 s. A call that blocks in open() on a FIFO is
// let go by opening the FIFO's other end, so that a hang fails the test
// instead of stopping it.
bool EndsInTime(const std::function<void()>& call, const std::string& fifo) {
    std::future<void> done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        const int other = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (other >= 0) ::close(other);
    }
    return false;
}

// A FIFO, a device and a folder opened by every open call of the platform:
// each is refused at once, and a FIFO never blocks the caller (the open of a
// FIFO waits for its other end).
TEST(PlatformFiles, NothingButAPlainFileOpensAndAFifoNeverBlocks) {
    testpaths::TempDir dir;
    const CString fifo = PathIn(dir, "fifo"), folder = PathIn(dir, "folder"), file = PathIn(dir, "file");
    ASSERT_EQ(::mkfifo(fifo.ToUtf8().c_str(), 0600), 0);
    ASSERT_TRUE(PlatformCreateDirectory(folder));
    WriteFile(file, "x");
    struct Open {
        const char* what;
        bool (*opens)(const CString& path);
    } opens[] = {
        {"CFile modeRead", [](const CString& p) { CFile f; return f.Open(p, CFile::modeRead) != FALSE; }},
        {"CFile modeReadWrite", [](const CString& p) { CFile f; return f.Open(p, CFile::modeReadWrite) != FALSE; }},
        {"CFile modeCreate", [](const CString& p) { CFile f; return f.Open(p, CFile::modeCreate | CFile::modeWrite) != FALSE; }},
        {"CStdioFile modeRead", [](const CString& p) { CStdioFile f; return f.Open(p, CFile::modeRead) != FALSE; }},
        {"PlatformReadWholeFile",
         [](const CString& p) {
             uint8_t* data = nullptr;
             uint32_t size = 0;
             const bool ok = PlatformReadWholeFile(p, 1000, &data, &size) == kReadOk;
             PlatformHeapFree(data);
             return ok;
         }},
        {"PlatformOpenFileA",
         [](const CString& p) {
             HANDLE h = PlatformOpenFileA(p.ToUtf8().c_str());
             PlatformCloseFile(h);
             return h != nullptr;
         }},
        {"PlatformFolderLock",
         [](const CString& p) {
             // The lock's file named as the path's last part, in its folder.
             const std::string s = p.ToUtf8();
             const size_t slash = s.rfind('/');
             PlatformFolderLock lock;
             unsigned long holder = 0;
             return lock.Acquire(CString::FromUtf8(s.substr(0, slash)), CString::FromUtf8(s.substr(slash + 1)),
                                 &holder) == PlatformFolderLock::kHeld;
         }},
    };
    for (const Open& open : opens) {
        SCOPED_TRACE(open.what);
        bool opened = true;
        EXPECT_TRUE(EndsInTime([&] { opened = open.opens(fifo); }, fifo.ToUtf8())) << "blocked on a FIFO";
        EXPECT_FALSE(opened) << "a FIFO";
        EXPECT_FALSE(open.opens(folder)) << "a folder";
        if (std::string(open.what) != "PlatformFolderLock") {
            EXPECT_FALSE(open.opens(CString(L"/dev/null"))) << "a device";
            EXPECT_TRUE(open.opens(file)) << "a plain file";
        }
        struct stat st;
        ASSERT_EQ(::lstat(fifo.ToUtf8().c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays as it was";
    }
}

TEST(PlatformFiles, PathTypeNamesWhatIsThere) {
    testpaths::TempDir dir;
    WriteFile(PathIn(dir, "file"), "x");
    ASSERT_TRUE(PlatformCreateDirectory(PathIn(dir, "folder")));
    ASSERT_EQ(::mkfifo(PathIn(dir, "fifo").ToUtf8().c_str(), 0600), 0);
    ASSERT_EQ(::symlink("file", PathIn(dir, "link").ToUtf8().c_str()), 0);
    const struct {
        CString path;
        PlatformPathType type;
    } rows[] = {
        {PathIn(dir, "file"), kTypeFile},       {PathIn(dir, "folder"), kTypeFolder},
        {PathIn(dir, "fifo"), kTypeFifo},       {PathIn(dir, "link"), kTypeLink},
        {CString(L"/dev/null"), kTypeDevice},   {PathIn(dir, "none"), kTypeMissing},
        {PathIn(dir, "fifo\\x"), kTypeMissing},
    };
    for (const auto& row : rows) EXPECT_EQ(PlatformGetPathType(row.path), row.type) << row.path.ToUtf8();
}

// The Windows build under wine locks the byte at 2^62 with a classic POSIX
// record lock (held by the wineserver): the folder lock and such a lock
// exclude each other, both ways.
TEST(PlatformFolderLock, AClassicRecordLockOnTheWindowsByteExcludesIt) {
    testpaths::TempDir dir;
    const CString folder = LockFolder(dir);
    const std::string path = LockPathIn(folder).ToUtf8();
    auto byte = [](short type) {
        struct flock fl = {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(1) << 62;
        fl.l_len = 1;
        return fl;
    };
    {
        // Held by us: another process's classic lock of that byte is refused.
        PlatformFolderLock lock;
        unsigned long holder = 0;
        ASSERT_EQ(lock.Acquire(folder, kLockName, &holder), PlatformFolderLock::kHeld);
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(path.c_str(), O_RDWR);
            struct flock fl = byte(F_WRLCK);
            std::_Exit(fd >= 0 && ::fcntl(fd, F_SETLK, &fl) != 0 ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the classic lock was granted";
    }
    // A classic lock of that byte held by another process (as wine's is): busy,
    // with the id the holder wrote; once it ends, the lock is free.
    WriteFile(CString::FromUtf8(path), "4242\r\n");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        struct flock fl = byte(F_RDLCK);  // what wine takes for a handle opened read-only
        const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        if (::write(ready[1], &ok, 1) != 1) std::_Exit(1);
        for (;;) ::pause();
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    PlatformFolderLock lock;
    unsigned long holder = 0;
    EXPECT_EQ(lock.Acquire(folder, kLockName, &holder), PlatformFolderLock::kBusy);
    EXPECT_EQ(holder, 4242u);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(lock.Acquire(folder, kLockName, &holder), PlatformFolderLock::kHeld);
}
#endif

#ifdef _WIN32
// Windows refuses to delete or rename a file that is open without delete
// sharing: nobody can put a new lock file in the place of a held one. (POSIX
// has no such refusal.)
TEST(PlatformFolderLock, AHeldLocksFileCannotBeDeletedNorRenamedAway) {
    testpaths::TempDir dir;
    const CString folder = LockFolder(dir);
    PlatformFolderLock lock, second;
    unsigned long holder = 0;
    ASSERT_EQ(lock.Acquire(folder, kLockName, &holder), PlatformFolderLock::kHeld);
    EXPECT_THROW(CFile::Remove(LockPathIn(folder)), CFileException);
    EXPECT_THROW(CFile::Rename(LockPathIn(folder), folder + L"\\moved"), CFileException);
    EXPECT_EQ(second.Acquire(folder, kLockName, &holder), PlatformFolderLock::kBusy);
    EXPECT_EQ(holder, PlatformProcessId());
}
#endif

#ifdef _WIN32
// On Windows a plain path of MAX_PATH characters or more fails in the file
// calls (wine lets it through, so the form itself is checked here).
TEST(PlatformFiles, LongPathsTakeTheExtendedForm) {
    const std::wstring name(300, L'a');
    const std::wstring deep = L"C:\\tiles\\" + name;
    const std::wstring folder = L"C:\\tiles\\" + std::wstring(245, L'f');  // 254 characters
    struct Row {
        std::wstring in;
        size_t limit;
        std::wstring out;
    } rows[] = {
        {L"C:\\tiles\\6\\35\\22.png", win32::kFileLimit, L"C:\\tiles\\6\\35\\22.png"},
        {deep, win32::kFileLimit, L"\\\\?\\" + deep},
        {L"C:/tiles/6/../" + name, win32::kFileLimit, L"\\\\?\\" + deep},
        {L"\\\\server\\share\\" + name, win32::kFileLimit, L"\\\\?\\UNC\\server\\share\\" + name},
        {L"\\\\?\\" + deep, win32::kFileLimit, L"\\\\?\\" + deep},
        {L"\\\\.\\pipe\\" + name, win32::kFileLimit, L"\\\\.\\pipe\\" + name},
        {folder, win32::kFolderLimit, L"\\\\?\\" + folder},
        {folder, win32::kFileLimit, folder},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(CString(row.in.c_str()).ToUtf8());
        EXPECT_TRUE(win32::LongPathForm(row.in, row.limit) == row.out)
            << CString(win32::LongPathForm(row.in, row.limit).c_str()).ToUtf8();
    }
}
#endif

}  // namespace
