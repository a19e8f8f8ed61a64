// The native code pages that tests choose: UTF-8 holds every character;
// Latin-1 behaves as a single-byte code page of Windows does.
#include <gtest/gtest.h>

#include <string>

#include "platform/cstring.h"
#include "platform/scripted/testing.h"

namespace {

class HeadlessCodePage : public ::testing::Test {
protected:
    void TearDown() override { scripted::SetCodePage(scripted::CodePage::kUtf8); }
};

std::string ToAnsi(const CString& text) {
    char buf[64];
    const int n = PlatformWideToAnsi(text, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n - 1)) : std::string("(failed)");
}

TEST_F(HeadlessCodePage, Latin1HoldsOnlyItsOwnCharacters) {
    EXPECT_EQ(scripted::SetCodePage(scripted::CodePage::kLatin1), scripted::CodePage::kUtf8);
    struct Case {
        const char* utf8;
        bool fits;
        std::string ansi;
    };
    const Case cases[] = {
        {"C:\\tiles\\", true, "C:\\tiles\\"},
        {"C:\\Caf\xC3\xA9 \xC3\xBF\\", true, "C:\\Caf\xE9 \xFF\\"},      // the last letter of the page
        {"D:\\\xC4\x80\\", false, "D:\\?\\"},                             // U+0100, the first one past it
        {"D:\\\xD0\x9A\xD0\xB0\\", false, "D:\\??\\"},                    // Cyrillic
        {"E:\\\xE5\x9C\xB0\\", false, "E:\\?\\"},                         // CJK
        {"", true, ""},
    };
    for (const Case& c : cases) {
        const CString text = CString::FromUtf8(c.utf8);
        EXPECT_EQ(PlatformFitsAnsi(text), c.fits) << c.utf8;
        EXPECT_EQ(ToAnsi(text), c.ansi) << c.utf8;
    }
    EXPECT_EQ(CString::FromAnsi("Caf\xE9"), CString::FromUtf8("Caf\xC3\xA9"));
    EXPECT_EQ(CString::FromAnsi("\xFF\x80", 2), CString(L"\u00FF\u0080"));
}

TEST_F(HeadlessCodePage, Utf8HoldsEveryCharacter) {
    const CString text = CString::FromUtf8("D:\\\xD0\x9A \xE5\x9C\xB0 \xF0\x9F\x97\xBA\\");
    EXPECT_TRUE(PlatformFitsAnsi(text));
    EXPECT_EQ(ToAnsi(text), text.ToUtf8());
    EXPECT_EQ(CString::FromAnsi("\xD0\x9A"), CString::FromUtf8("\xD0\x9A"));
}

}  // namespace
