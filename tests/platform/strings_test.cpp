// The 8-bit conversions of the platform, the same contract on Win32 (system
// code page) and native (UTF-8).
#include <gtest/gtest.h>

#include <cstring>

#include "platform/cstring.h"

namespace {

// The return value counts the terminator: the nine characters of 47.005767 give 10 and an empty
// string gives 1, which leaves 0 free to mean failure.
TEST(PlatformStrings, WideToAnsiConvertsAsciiWithItsTerminator) {
    char buf[16];
    EXPECT_EQ(PlatformWideToAnsi(L"47.005767", buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "47.005767");
    EXPECT_EQ(PlatformWideToAnsi(L"", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
}

TEST(PlatformStrings, WideToAnsiNeverWritesPastTheBuffer) {
    struct Case {
        const wchar_t* text;
        int size;
        int expected;  // bytes written with the NUL, 0 when it does not fit
    };
    const Case cases[] = {
        {L"abcd", 5, 5},  // exactly fits
        {L"abcd", 4, 0},  // no room for the NUL
        {L"abcd", 1, 0},
        {L"", 1, 1},
    };
    for (const Case& c : cases) {
        char buf[16];
        // The size passed is smaller than the real 16 bytes, and the marker fill makes a write
        // beyond it show up in the tail. With size 4, bytes 4 to 15 must still be '#'; what a
        // refused call leaves in bytes 0 to 3 is not checked.
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(PlatformWideToAnsi(c.text, buf, c.size), c.expected) << c.size;
        for (int i = c.size; i < static_cast<int>(sizeof buf); ++i) EXPECT_EQ(buf[i], '#') << "byte " << i;
    }
    EXPECT_EQ(PlatformWideToAnsi(L"abc", nullptr, 4), 0);
    char one[1] = {'#'};
    EXPECT_EQ(PlatformWideToAnsi(L"abc", one, 0), 0);
    EXPECT_EQ(one[0], '#');
}

TEST(PlatformStrings, LongTextInThe260ByteBuffer) {
    const std::wstring text(300, L'7');
    char buf[260];
    EXPECT_EQ(PlatformWideToAnsi(text.c_str(), buf, sizeof buf), 0);
    // 259 characters and the terminator fill the 260 bytes exactly, so this is the longest text
    // that fits.
    const std::wstring fits(259, L'7');
    EXPECT_EQ(PlatformWideToAnsi(fits.c_str(), buf, sizeof buf), 260);
}

TEST(PlatformStrings, FromAnsiRoundTripsAscii) {
    EXPECT_EQ(CString::FromAnsi("v1.2  build 11/23/10"), L"v1.2  build 11/23/10");
    EXPECT_EQ(CString::FromAnsi("\r\n\tx\r\n"), L"\r\n\tx\r\n");
    EXPECT_EQ(CString::FromAnsi(nullptr), L"");
    EXPECT_EQ(CString::FromAnsi("abcdef", 3), L"abc");
    // A length of 0 is taken as a count and gives an empty string; it does not ask for the text to
    // be measured.
    EXPECT_EQ(CString::FromAnsi("abc", 0), L"");
}

TEST(PlatformStrings, AsciiAlwaysFitsTheCodePage) {
    EXPECT_TRUE(PlatformFitsAnsi(L"C:\\tiles\\"));
    EXPECT_TRUE(PlatformFitsAnsi(L""));
}

}  // namespace
