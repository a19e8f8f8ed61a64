// Reading numbers from field texts the way atof does, through the 260-byte
// conversion buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "geo/field_number.h"

namespace {

// The parse takes the longest leading part that forms a number and gives 0 when there is none. An
// exponent counts only with digits behind it, so "1e+" reads as 1 while "2E-1" reads as 0.2.
// Hexadecimal is not read: "0x10" stops at the x and gives 0.
TEST(FieldNumber, DecimalPrefixLikeAtof) {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"47.005767", 47.005767}, {"19.687500", 19.6875}, {"5.0", 5.0},       {"5.04", 5.04},
        {"abc", 0},               {"", 0},                {"   12.5xyz", 12.5}, {"\t\n\v\f\r7", 7},
        {"-3e2", -300},           {"+.5", 0.5},           {"5.", 5},          {".", 0},
        {"-", 0},                 {"+.e3", 0},            {"1e", 1},          {"1e+", 1},
        {"2E-1", 0.2},            {"1.2.3", 1.2},         {"--5", 0},         {"- 5", 0},
        {"85.0000001", 85.0000001}, {"0x10", 0},          {"0X1p3", 0},       {"1,5", 1},
        {"007", 7},               {"-0", -0.0},           {"1e-400", 0},      {"12 34", 12},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseDecimalPrefix(c.text), c.value) << '"' << c.text << '"';
    // The table's comparison cannot see the sign of zero, since -0.0 == 0.0 holds, so the sign bit
    // is checked on its own.
    EXPECT_TRUE(std::signbit(ParseDecimalPrefix("-0")));
}

TEST(FieldNumber, InfinitiesAndNaNAreReadAsAtofReadsThem) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        // The expected value doubles as the marker that selects which check the loop below makes.
        double value;  // NaN: expect NaN
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"inf", inf},   {"INF", inf},       {"-inf", -inf},    {"+Infinity", inf}, {" infinite", inf},
        {"1e999", inf}, {"-1e999", -inf},   {"nan", nan},      {"NaN", nan},       {"-nan", nan},
        {"nan(123)", nan}, {"in", 0},       {"na", 0},
    };
    for (const Case& c : cases) {
        const double v = ParseDecimalPrefix(c.text);
        // NaN compares unequal even to itself, so an equality check would fail on a correct
        // result.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(v)) << '"' << c.text << '"';
        else
            EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
}

TEST(FieldNumber, FieldTextsGoThroughTheConversion) {
    EXPECT_EQ(ReadFieldNumber(L"47.5"), 47.5);
    EXPECT_EQ(ReadFieldNumber(L""), 0);
    EXPECT_EQ(ReadFieldNumber(L" -19.05 deg"), -19.05);
    EXPECT_TRUE(std::isnan(ReadFieldNumber(L"nan")));
    EXPECT_EQ(ReadFieldNumber(L"-inf"), -std::numeric_limits<double>::infinity());
}

// A text whose conversion does not fit the buffer is cut to the longest prefix
// that fits: 259 bytes and the terminator.
TEST(FieldNumber, OversizedTextsAreCutToWhatFits) {
    const std::wstring digits259(259, L'9');
    // The 1 and its 258 zeros make 259 characters, the longest text that still fits uncut.
    EXPECT_EQ(ReadFieldNumber(CString(L"1" + std::wstring(258, L'0'))), 1e258);
    // 1 followed by 300 zeros: only 1e258 fits.
    EXPECT_EQ(ReadFieldNumber(CString(L"1" + std::wstring(300, L'0'))), 1e258);
    // A number after 259 blanks lies beyond the buffer.
    EXPECT_EQ(ReadFieldNumber(CString(std::wstring(259, L' ') + L"5")), 0);
    // One blank fewer than above puts the 5 at position 259, the last one kept, so it is still
    // read.
    EXPECT_EQ(ReadFieldNumber(CString(std::wstring(258, L' ') + L"5")), 5);
    // The number at the front is read whatever follows it.
    EXPECT_EQ(ReadFieldNumber(CString(L"12.25" + std::wstring(1000000, L'x'))), 12.25);
    EXPECT_EQ(ReadFieldNumber(CString(L"-33.5" + std::wstring(5000, L' ') + L"99")), -33.5);
}

TEST(FieldNumber, FixedFormats) {
    EXPECT_EQ(FormatFixed(47.5, 6), L"47.500000");
    // The digits beyond the requested count are rounded away: 85.0000001 loses its seventh
    // decimal, and 5.04 with one decimal becomes 5.0.
    EXPECT_EQ(FormatFixed(85.0000001, 6), L"85.000000");
    EXPECT_EQ(FormatFixed(5.04, 1), L"5.0");
    EXPECT_EQ(FormatFixed(-1, 1), L"-1.0");
    EXPECT_EQ(FormatFixed(177.1875, 6), L"177.187500");
    EXPECT_EQ(FormatFixed(0, 6), L"0.000000");
}

}  // namespace
