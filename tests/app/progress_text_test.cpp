// The four progress texts from the run's counters.
#include <gtest/gtest.h>

#include <cstdint>

#include "app/progress_text.h"

namespace {

// Checks the texts built from a run's counters, first the byte total and the percentage alone,
// then all four together. The functions take plain numbers and return text, so no dialog or
// scripted platform is needed. Divisions cut off the remainder, so a value is not shown before it
// is fully reached.
TEST(ProgressText, TransferredSwitchesFromKilobytesToMegabytesAtOneMebibyte) {
    struct Case {
        int64_t bytes;
        const wchar_t* text;
    };
    const Case cases[] = {
        {0, L"0 kB"},
        {1023, L"0 kB"},
        {1024, L"1 kB"},
        {1048575, L"1023 kB"},
        {1048576, L"1 MB"},
        {2097151, L"1 MB"},
        {3000000, L"2 MB"},
        // Beyond what a 32-bit total could hold.
        {int64_t{5} * 1024 * 1024 * 1024, L"5120 MB"},
        {int64_t{3000} * 1024 * 1024 * 1024, L"3072000 MB"},
    };
    for (const Case& c : cases) EXPECT_EQ(TransferredText(c.bytes), c.text) << c.bytes;
}

TEST(ProgressText, PercentTruncatesAndDoesNotOverflow) {
    struct Case {
        int done;
        int count;
        const wchar_t* text;
    };
    // The pair around 1 % pins the exact boundary: 21474837 * 100 = 2147483700 just passes the
    // count 2147483647, while 21474836 * 100 = 2147483600 falls short and gives 0.
    const Case cases[] = {
        {0, 1, L"0 %"},
        {1, 1, L"100 %"},
        {1, 3, L"33 %"},
        {2, 3, L"66 %"},
        {199, 200, L"99 %"},
        {200, 200, L"100 %"},
        // done * 100 would overflow 32 bits.
        {2147483647, 2147483647, L"100 %"},
        {1073741824, 2147483647, L"50 %"},
        {21474837, 2147483647, L"1 %"},
        {21474836, 2147483647, L"0 %"},
        // A count that was never computed divides nothing.
        {5, 0, L"0 %"},
    };
    for (const Case& c : cases) EXPECT_EQ(PercentText(c.done, c.count), c.text) << c.done << "/" << c.count;
}

TEST(ProgressText, FourFieldsFromTheCounters) {
    // Skipped tiles count as done: (7 + 3) * 100 / 40 = 25. The bytes give 150000 / 1024 = 146
    // after truncation.
    const ProgressTexts t = MakeProgressTexts(7, 3, 40, 150000);
    EXPECT_EQ(t.downloaded, L"7");
    EXPECT_EQ(t.skipped, L"3");
    EXPECT_EQ(t.percent, L"25 %");
    EXPECT_EQ(t.transferred, L"146 kB");

    const ProgressTexts all = MakeProgressTexts(0, 12, 12, 0);
    EXPECT_EQ(all.downloaded, L"0");
    EXPECT_EQ(all.skipped, L"12");
    EXPECT_EQ(all.percent, L"100 %");
    EXPECT_EQ(all.transferred, L"0 kB");
}

}  // namespace
