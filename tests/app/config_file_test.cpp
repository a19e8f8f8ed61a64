// The bytes of the settings line, on every platform: folder names of the
// system code page are plain 8-bit text, others survive through UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "app/config_file.h"

#ifndef _WIN32
#include "platform/scripted/testing.h"
#endif

namespace {

// Under wine the system code page is a single-byte one. The native page is
// UTF-8, which holds every folder name; natively these tests choose Latin-1,
// so that some names do not fit, as on Windows.
class SettingsLine : public ::testing::Test {
#ifndef _WIN32
protected:
    void SetUp() override { m_previous = scripted::SetCodePage(scripted::CodePage::kLatin1); }
    void TearDown() override { scripted::SetCodePage(m_previous); }

private:
    scripted::CodePage m_previous = scripted::CodePage::kUtf8;
#endif
};

TEST_F(SettingsLine, EveryFolderNameSurvivesTheRoundTrip) {
    const char* utf8Names[] = {
        "C:\\maps\\",
        "C:\\Caf\xC3\xA9 \xC3\xBC\\",                                // Latin-1 letters
        "D:\\\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD1\x8B\\",            // Cyrillic
        "E:\\\xE5\x9C\xB0\xE5\x9B\xB3\\",                            // CJK
        "F:\\mixed \xC3\xA9 \xD0\x9A \xF0\x9F\x97\xBA\\",            // and outside the basic plane
        "",
    };
    for (const char* utf8 : utf8Names) {
        const CString name = CString::FromUtf8(utf8);
        EXPECT_EQ(DecodeSettingsLine(EncodeSettingsLine(name)).ToUtf8(), name.ToUtf8()) << utf8;
    }
}

TEST_F(SettingsLine, CodePageFoldersAreWrittenAsPlainText) {
    // ASCII fits every code page: the line is the folder's bytes, nothing more.
    EXPECT_EQ(EncodeSettingsLine(L"C:\\Program Files\\tiles\\"), "C:\\Program Files\\tiles\\");
    EXPECT_EQ(EncodeSettingsLine(L"C:\\"), "C:\\");
}

TEST_F(SettingsLine, FilesWrittenInTheCodePageStillRead) {
    // What a program writing the code page alone would have stored.
    const CString name = CString::FromUtf8("C:\\Caf\xC3\xA9\\");
    if (!PlatformFitsAnsi(name)) GTEST_SKIP() << "this code page has no \xC3\xA9";
    char ansi[64];
    const int n = PlatformWideToAnsi(name, ansi, sizeof ansi);
    ASSERT_GT(n, 0);
    EXPECT_EQ(DecodeSettingsLine(std::string(ansi, static_cast<size_t>(n - 1))), name);
}

TEST_F(SettingsLine, ByteOrderMarkMeansUtf8) {
    EXPECT_EQ(DecodeSettingsLine("\xEF\xBB\xBF" "C:\\\xD0\x9A\\"), CString::FromUtf8("C:\\\xD0\x9A\\"));
    EXPECT_EQ(DecodeSettingsLine("\xEF\xBB\xBF"), L"");
    EXPECT_EQ(DecodeSettingsLine("C:\\plain\\"), L"C:\\plain\\");
    EXPECT_EQ(DecodeSettingsLine(""), L"");
}

TEST_F(SettingsLine, NamesOutsideTheCodePageCarryTheMark) {
    const CString name = CString::FromUtf8("D:\\\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD1\x8B\\\xE5\x9C\xB0\\");
    if (PlatformFitsAnsi(name)) GTEST_SKIP() << "the system code page holds every character";
    const std::string line = EncodeSettingsLine(name);
    EXPECT_EQ(line, "\xEF\xBB\xBF" + name.ToUtf8());
}

}  // namespace
