// The save folder and "config.dat": browsing, reading at start-up, writing
// when the dialog is destroyed, and every failure kept silent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/main_dlg.h"
#include "platform/gdi.h"
#include "download/tile_store.h"
#include "platform/scripted/testing.h"
#include "res/resource.h"
#include "tests/support/paths.h"
#include "tests/support/platform_path.h"

namespace {

// Follows the save folder on its round trip between config.dat and the dialog. Create reads the
// file from m_strWorkDir into m_strSavePath and the path field, Browse may change both, and
// DestroyWindow writes the member back. A test therefore has to prepare the file and set
// m_strWorkDir before Create, and look at the result only after DestroyWindow. The byte helpers go
// around the dialog's own file code, so a mistake there cannot hide itself.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened yields an empty string, the same as an empty file. Tests that
    // care about the difference use Exists.
    s << in.rdbuf();
    return s.str();
}

// Binary mode keeps CR and LF exactly as given. The stream closes when the function returns, so
// the bytes are on disk before a dialog reads them.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// True for a folder as well as a file; any stat failure counts as absent.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The temporary folder is a member, so it outlives the dialogs declared in a test body, including
// any work they do on destruction.
class Settings : public testing::Test {
protected:
    void SetUp() override { scripted::Reset(); }
    void TearDown() override { scripted::Reset(); }

    // The working directory as the dialog keeps it: ending with a backslash.
    CString WorkDir() const { return WithSeparator(CString::FromUtf8(m_dir.path())); }
    std::string ConfigPath() const { return m_dir.path() + "/config.dat"; }

    testpaths::TempDir m_dir;
};

TEST_F(Settings, FirstLineOfTheFileBecomesTheSaveFolder) {
    struct Case {
        const char* name;
        std::string content;
        const wchar_t* folder;
    };
    // The line ends at the first LF, and a CR directly before that LF goes with it. A CR
    // elsewhere, blanks and a missing final backslash all stay. A leading byte-order mark is
    // dropped and the rest is decoded as UTF-8.
    const Case cases[] = {
        {"one line, no terminator", "C:\\maps\\", L"C:\\maps\\"},
        {"LF", "C:\\maps\\\nD:\\other\\\n", L"C:\\maps\\"},
        {"CR LF", "C:\\maps\\\r\nD:\\other\\\r\n", L"C:\\maps\\"},
        {"CR not before LF is kept", "C:\\a\rb\\\n", L"C:\\a\rb\\"},
        {"no final backslash, used unchanged", "C:\\maps", L"C:\\maps"},
        {"empty first line", "\nC:\\maps\\\n", L""},
        {"empty CR LF first line", "\r\nC:\\maps\\", L""},
        {"empty file", "", L""},
        {"blank-padded line kept as it is", " C:\\maps\\ ", L" C:\\maps\\ "},
        {"UTF-8 behind a byte-order mark", "\xEF\xBB\xBF" "C:\\\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD1\x8B\\\r\n",
         L"C:\\\x041A\x0430\x0440\x0442\x044B\\"},
    };
    for (const Case& c : cases) {
        WriteBytes(ConfigPath(), c.content);
        CMainDlg dlg;
        // The constructor has already put the process's working directory here. Replacing it
        // before Create makes the dialog read the test's config.dat instead.
        dlg.m_strWorkDir = WorkDir();
        ASSERT_TRUE(dlg.Create());
        EXPECT_EQ(dlg.m_strSavePath, c.folder) << c.name;
        EXPECT_EQ(dlg.GetItemText(IDC_PATH), c.folder) << c.name;
        EXPECT_TRUE(scripted::ShownMessages().empty()) << c.name;
    }
}

TEST_F(Settings, MissingOrUnreadableFileStartsWithNoFolderSilently) {
    struct Case {
        const char* name;
        void (*prepare)(const std::string& config);
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}},
        {"a folder named config.dat", [](const std::string& config) { ASSERT_EQ(::mkdir(config.c_str(), 0700), 0); }},
    };
    for (const Case& c : cases) {
        // A folder of its own for each case keeps one case's config.dat from being found by the
        // next.
        testpaths::TempDir dir;
        c.prepare(dir.path() + "/config.dat");
        CMainDlg dlg;
        dlg.m_strWorkDir = WithSeparator(CString::FromUtf8(dir.path()));
        ASSERT_TRUE(dlg.Create()) << c.name;
        EXPECT_TRUE(dlg.m_strSavePath.IsEmpty()) << c.name;
        EXPECT_EQ(dlg.GetItemText(IDC_PATH), L"") << c.name;
        EXPECT_TRUE(scripted::ShownMessages().empty()) << c.name;
        // The rest of the initialisation still ran.
        EXPECT_EQ(dlg.GetItemText(IDC_RANGE), L"5.0") << c.name;
    }
}

TEST_F(Settings, TheFileOfTheStartUpDirectoryIsUsed) {
    WriteBytes(ConfigPath(), "E:\\tiles\\");
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
    {
        // The constructor runs while the process is in the test folder and records that path. The
        // later Create and DestroyWindow must both use the record, not the current directory.
        CMainDlg dlg;
        ::chdir(old);
        // Changing directory after start-up changes nothing.
        ASSERT_TRUE(dlg.Create());
        EXPECT_EQ(dlg.m_strSavePath, L"E:\\tiles\\");
        // Set directly, without browsing: the write on destruction takes its text from the member.
        dlg.m_strSavePath = L"F:\\new\\";
        dlg.DestroyWindow();
    }
    EXPECT_EQ(ReadBytes(ConfigPath()), "F:\\new\\");
}

TEST_F(Settings, ExitWritesTheFolderAsOneLineWithoutTerminator) {
    WriteBytes(ConfigPath(), "C:\\old\\\r\nsecond line\r\nthird\r\n");
    CMainDlg dlg;
    dlg.m_strWorkDir = WorkDir();
    ASSERT_TRUE(dlg.Create());
    EXPECT_EQ(dlg.m_strSavePath, L"C:\\old\\");
    // Nothing is written before the dialog goes.
    EXPECT_EQ(ReadBytes(ConfigPath()), "C:\\old\\\r\nsecond line\r\nthird\r\n");
    dlg.DestroyWindow();
    // The whole file is replaced, so the second and third lines are gone too.
    EXPECT_EQ(ReadBytes(ConfigPath()), "C:\\old\\");

    // A chosen folder replaces it, shorter than what was there.
    CMainDlg second;
    second.m_strWorkDir = WorkDir();
    ASSERT_TRUE(second.Create());
    // The answer has to be queued before the click, because the click opens the folder browser and
    // takes the answer at once.
    scripted::PushBrowseResult(PlatformPath(L"D:\\"));
    ASSERT_TRUE(scripted::Click(second, IDC_BROWSE));
    EXPECT_TRUE(scripted::Click(second, IDC_EXIT));
    second.DestroyWindow();
    EXPECT_EQ(CString::FromUtf8(ReadBytes(ConfigPath())), PlatformPath(L"D:\\"));
}

TEST_F(Settings, NoFolderLeavesTheFileAsItIs) {
    // The empty first line makes the save folder empty, and an empty folder must not be written.
    // Otherwise the second line would be lost on exit.
    const std::string content = "\r\nC:\\ignored\\\r\n";
    WriteBytes(ConfigPath(), content);
    {
        CMainDlg dlg;
        dlg.m_strWorkDir = WorkDir();
        ASSERT_TRUE(dlg.Create());
        EXPECT_TRUE(dlg.m_strSavePath.IsEmpty());
        dlg.DestroyWindow();
    }
    EXPECT_EQ(ReadBytes(ConfigPath()), content);

    // And no file is made where there was none.
    testpaths::TempDir empty;
    {
        CMainDlg dlg;
        dlg.m_strWorkDir = WithSeparator(CString::FromUtf8(empty.path()));
        ASSERT_TRUE(dlg.Create());
        dlg.DestroyWindow();
    }
    EXPECT_FALSE(Exists(empty.path() + "/config.dat"));
}

TEST_F(Settings, UnwritableFileIsIgnoredSilently) {
    // Tests may run as root, where permissions do not stop a write: make the
    // working directory a regular file, or config.dat a folder.
    const std::string notADir = m_dir.path() + "/plain-file";
    WriteBytes(notADir, "x");
    const std::string configDir = m_dir.path() + "/sub";
    ASSERT_EQ(::mkdir(configDir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((configDir + "/config.dat").c_str(), 0700), 0);
    // Both writes must fail: the first path runs through a regular file as if it were a folder,
    // and the second names a folder where a file is to be opened.
    const CString workDirs[] = {WithSeparator(CString::FromUtf8(notADir)), WithSeparator(CString::FromUtf8(configDir))};
    for (const CString& workDir : workDirs) {
        CMainDlg dlg;
        dlg.m_strWorkDir = workDir;
        ASSERT_TRUE(dlg.Create());
        // Without a folder the dialog would skip the write, and the failure would never be
        // reached.
        dlg.m_strSavePath = L"C:\\maps\\";
        EXPECT_NO_THROW(dlg.DestroyWindow());
        EXPECT_TRUE(scripted::ShownMessages().empty());
    }
    EXPECT_EQ(ReadBytes(notADir), "x");
}

TEST_F(Settings, EveryFolderNameSurvivesExitAndStart) {
    const char* utf8Folders[] = {
        "C:\\maps\\",
        "C:\\Caf\xC3\xA9 \xC3\xBC\\",
        "D:\\\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD1\x8B\\\xE5\x9C\xB0\\",
        "E:\\map \xF0\x9F\x97\xBA\\",  // outside the basic plane
        "\\\\server\\share\\tiles\\",
    };
    for (const char* utf8 : utf8Folders) {
        const CString name = CString::FromUtf8(utf8);
        {
            // This dialog is gone before the next one is created, so the name can only arrive
            // there through the file.
            CMainDlg dlg;
            dlg.m_strWorkDir = WorkDir();
            ASSERT_TRUE(dlg.Create());
            dlg.m_strSavePath = name;
            dlg.DestroyWindow();
        }
        CMainDlg next;
        next.m_strWorkDir = WorkDir();
        ASSERT_TRUE(next.Create());
        // Comparing UTF-8 bytes checks the full name whatever the width of wchar_t, including the
        // character that takes two units where wchar_t has 16 bits.
        EXPECT_EQ(next.m_strSavePath.ToUtf8(), name.ToUtf8());
        EXPECT_EQ(next.GetItemText(IDC_PATH).ToUtf8(), name.ToUtf8());
    }
}

// The separator is the platform's: a backslash on Windows.
TEST_F(Settings, BrowseAppendsOneSeparatorAndCancelKeepsTheFolder) {
    CMainDlg dlg;
    dlg.m_strWorkDir = WorkDir();
    ASSERT_TRUE(dlg.Create());
    struct Step {
        const wchar_t* browsed;  // "" is Cancel
        const wchar_t* folder;   // save folder and IDC_PATH afterwards
    };
    // The steps share one dialog, so each Cancel must leave the result of the step before it. A
    // path without a final separator gains one, and a path that has it, such as a drive root, is
    // not given a second.
    const Step steps[] = {
        {L"C:\\", L"C:\\"},
        {L"C:\\Users\\me\\tiles", L"C:\\Users\\me\\tiles\\"},
        {L"", L"C:\\Users\\me\\tiles\\"},
        {L"\\\\server\\share", L"\\\\server\\share\\"},
        {L"D:\\maps\\", L"D:\\maps\\"},
        {L"", L"D:\\maps\\"},
    };
    for (const Step& s : steps) {
        scripted::PushBrowseResult(PlatformPath(s.browsed));
        ASSERT_TRUE(scripted::Click(dlg, IDC_BROWSE));
        EXPECT_EQ(dlg.m_strSavePath, PlatformPath(s.folder)) << s.browsed;
        EXPECT_EQ(dlg.GetItemText(IDC_PATH), PlatformPath(s.folder)) << s.browsed;
    }
    const std::vector<scripted::BrowseCall> calls = scripted::BrowseCalls();
    // Cancelled calls are recorded as well, so the count matches all the steps.
    ASSERT_EQ(calls.size(), sizeof steps / sizeof steps[0]);
    for (const scripted::BrowseCall& call : calls) {
        EXPECT_EQ(call.title, L"Select save directory:");
        EXPECT_EQ(call.owner, dlg.GetSafeHwnd());
        // Two null handles would pass the comparison above, so the owner is also checked to be a
        // real window.
        EXPECT_NE(call.owner, nullptr);
    }
    EXPECT_TRUE(scripted::ShownMessages().empty());
}

TEST_F(Settings, CancelWithNoFolderShowsNothing) {
    CMainDlg dlg;
    dlg.m_strWorkDir = WorkDir();
    ASSERT_TRUE(dlg.Create());
    // Appending a separator to the empty answer would turn Cancel into a folder consisting of the
    // separator alone, which would then be written to config.dat.
    scripted::PushBrowseResult(L"");
    ASSERT_TRUE(scripted::Click(dlg, IDC_BROWSE));
    EXPECT_TRUE(dlg.m_strSavePath.IsEmpty());
    EXPECT_EQ(dlg.GetItemText(IDC_PATH), L"");
    dlg.DestroyWindow();
    EXPECT_FALSE(Exists(ConfigPath()));
}

TEST_F(Settings, DestroyingTheDialogReleasesTheLastPreviewTile) {
    CMainDlg dlg;
    dlg.m_strWorkDir = WorkDir();
    ASSERT_TRUE(dlg.Create());
    platform::BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = 4;
    // A negative height asks for a bitmap stored from the top row down.
    info.bmiHeader.biHeight = -4;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HDC dc = PlatformGetDC(nullptr);
    HBITMAP tile = PlatformCreateDIBSection(dc, &info, &bits);
    PlatformReleaseDC(nullptr, dc);
    ASSERT_NE(tile, nullptr);
    // SetItemBitmap returns the bitmap it replaces, and null here shows that the preview was
    // empty. From now on the dialog has to release the tile.
    EXPECT_EQ(dlg.SetItemBitmap(IDC_PREVIEW, tile), nullptr);
    // Counted once the tile exists, since the dialog's other bitmaps may be alive too. Only the
    // difference matters: live - 1 afterwards means that exactly one bitmap went, and the lookup
    // by handle shows that it was this tile.
    const int live = scripted::LiveBitmapCount();
    dlg.DestroyWindow();
    EXPECT_EQ(scripted::LiveBitmapCount(), live - 1);
    EXPECT_EQ(scripted::InspectBitmap(tile), nullptr);
}

}  // namespace
