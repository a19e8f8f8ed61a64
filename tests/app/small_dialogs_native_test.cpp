// The About and Help dialogs and the main dialog's buttons that open them,
// through the scripted platform; and the layout of the help text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/about_dlg.h"
#include "app/help_dlg.h"
#include "app/help_text.h"
#include "app/main_dlg.h"
#include "platform/scripted/testing.h"
#include "res/resource.h"
#include "vexlor_config.h"

namespace {

// Opens the About and Help dialogs through the scripted platform, then reads back what was shown,
// opened and returned. The tests share that platform's state, so the fixture resets it before and
// after each one. A modal driver has to be set before DoModal, since it plays the user while the
// dialog is up. The HelpText tests need no dialog: they split the text with HelpLines, find
// headings with IndexOf and check the lines around them by index.
class SmallDialogs : public testing::Test {
protected:
    void SetUp() override { scripted::Reset(); }
    void TearDown() override { scripted::Reset(); }
};

// The help text split at CR LF; fails the test on a bare CR or LF.
std::vector<std::string> HelpLines() {
    std::vector<std::string> lines;
    const std::string text = kHelpText;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find("\r\n", start);
        // For the last piece npos goes in as the count, which takes the rest of the text; npos
        // minus start would not say that plainly.
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "bare line end in: " << line;
        // The piece after the last CR LF is kept too, so "\r\nA\r\n" gives three lines: "", "A"
        // and "".
        lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return lines;
}

// Compares whole lines, leading tab included, and returns the first match counted from 0. The
// result is -1 when nothing matches, so callers check it before using it as an index.
int IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line) return static_cast<int>(i);
    return -1;
}

TEST_F(SmallDialogs, AboutShowsTheVersionAndTheWebAddress) {
    CMainDlg main;
    ASSERT_TRUE(main.Create());
    ASSERT_TRUE(scripted::Click(main, IDC_ABOUT));

    const std::vector<scripted::ShownDialog> shown = scripted::ShownDialogs();
    // An ASSERT leaves the test on failure, so shown[0] is read only when there is an element.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].templateId, IDD_ABOUTBOX);
    EXPECT_EQ(shown[0].TextOf(IDC_VERSION), L"v1.2  build 11/23/10");
    EXPECT_EQ(shown[0].TextOf(IDC_WEBLINK), CString::FromUtf8(VEXLOR_WEB_ADDRESS));
    // The About dialog changes nothing of the main dialog.
    EXPECT_FALSE(scripted::IsEnded(main));
    EXPECT_EQ(main.GetItemText(IDC_LATITUDE), L"47.005767");
}

TEST_F(SmallDialogs, WebLinkOpensItsOwnCaptionAndLeavesTheDialogOpen) {
    // Starts false so that the check at the end also fails if the driver never runs.
    bool openAfterClick = false;
    scripted::SetModalDriver([&](CDialog& dlg) {
        // Whatever the button says is what gets opened.
        dlg.SetItemText(IDC_WEBLINK, L"http://127.0.0.1:1/elsewhere");
        // Inside the lambda a failed ASSERT leaves only the lambda, not the test, and it compiles
        // only because the lambda returns void.
        ASSERT_TRUE(scripted::Click(dlg, IDC_WEBLINK));
        openAfterClick = !scripted::IsEnded(dlg);
        // The second click shows that the button still works after its first use; it accounts for
        // the second entry in the opened list.
        ASSERT_TRUE(scripted::Click(dlg, IDC_WEBLINK));
        scripted::PressEnter(dlg);
    });
    CAboutDlg about;
    EXPECT_EQ(about.DoModal(), kIdOk);

    EXPECT_TRUE(openAfterClick);
    const std::vector<CString> opened = scripted::ShellOpened();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], L"http://127.0.0.1:1/elsewhere");
    EXPECT_EQ(opened[1], L"http://127.0.0.1:1/elsewhere");
    EXPECT_TRUE(scripted::ShownMessages().empty()) << "no message box, whatever the shell did";
}

TEST_F(SmallDialogs, EscapeAndOkEndTheSmallDialogs) {
    scripted::SetModalDriver([](CDialog& dlg) { scripted::PressEscape(dlg); });
    CAboutDlg about;
    EXPECT_EQ(about.DoModal(), kIdCancel);
    CHelpDlg help;
    EXPECT_EQ(help.DoModal(), kIdCancel);
    // Replaces the Escape driver for the dialog that follows. About is not repeated here because
    // the web link test already ends it with Enter.
    scripted::SetModalDriver([](CDialog& dlg) { scripted::PressEnter(dlg); });
    CHelpDlg help2;
    EXPECT_EQ(help2.DoModal(), kIdOk);
}

TEST_F(SmallDialogs, HelpShowsTheHelpText) {
    CMainDlg main;
    ASSERT_TRUE(main.Create());
    ASSERT_TRUE(scripted::Click(main, IDC_HELP_BUTTON));

    const std::vector<scripted::ShownDialog> shown = scripted::ShownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].templateId, IDD_HELP);
    EXPECT_EQ(shown[0].TextOf(IDC_HELP_TEXT), CString::FromAnsi(kHelpText));
    EXPECT_FALSE(scripted::IsEnded(main));
}

TEST(HelpText, IsPlainTextOfTheExpectedSize) {
    const size_t length = std::strlen(kHelpText);
    EXPECT_GT(length, 3000u);
    EXPECT_LT(length, 4500u);
    for (const char* p = kHelpText; *p; ++p) {
        // Where char is signed, byte 0xE9 would otherwise be reported as -23 instead of 233.
        const unsigned char c = static_cast<unsigned char>(*p);
        EXPECT_TRUE(c == '\t' || c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(c);
    }
    // Begins with an empty line and ends its last line.
    EXPECT_EQ(std::string(kHelpText).substr(0, 2), "\r\n");
    EXPECT_EQ(std::string(kHelpText).substr(length - 2), "\r\n");
}

TEST(HelpText, HasThreeSectionsSeparatedByTwoEmptyLines) {
    const std::vector<std::string> lines = HelpLines();
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0], "");
    const int s1 = IndexOf(lines, "1. Download tiles");
    const int s2 = IndexOf(lines, "2. Usage");
    const int s3 = IndexOf(lines, "3. Tricks");
    ASSERT_EQ(s1, 1);
    ASSERT_GT(s2, s1);
    ASSERT_GT(s3, s2);
    for (int heading : {s2, s3}) {
        EXPECT_EQ(lines[static_cast<size_t>(heading - 1)], "") << lines[static_cast<size_t>(heading)];
        EXPECT_EQ(lines[static_cast<size_t>(heading - 2)], "") << lines[static_cast<size_t>(heading)];
        EXPECT_NE(lines[static_cast<size_t>(heading - 3)], "") << "exactly two empty lines";
    }
    EXPECT_EQ(lines[static_cast<size_t>(s2 + 1)], "Download the map with the following steps.");

    // Cutting the text before the second heading means that a fact mentioned only in a later
    // section does not count.
    const std::string intro = std::string(kHelpText).substr(0, std::string(kHelpText).find("2. Usage"));
    for (const char* fact : {"OpenStreetMap", "Wayquill", "PalmOS", "/Palm/Wayquill/Map", "HotSync", "/Palm/Launcher"})
        EXPECT_NE(intro.find(fact), std::string::npos) << fact;
    // A phrase is found only if it stands unbroken on one line, so rewrapping the help text can
    // fail this check.
    EXPECT_NE(intro.find("card-reader program"), std::string::npos);
    EXPECT_NE(intro.find("memory-card reader"), std::string::npos);
}

TEST(HelpText, ListsTheTwelveStepsWithTheirTitles) {
    const std::vector<std::string> lines = HelpLines();
    const int s2 = IndexOf(lines, "2. Usage");
    const int s3 = IndexOf(lines, "3. Tricks");
    ASSERT_GT(s2, 0);
    ASSERT_GT(s3, s2);
    // Each entry is a complete line, not a prefix: steps 8, 10 and 11 must have nothing after the
    // number.
    const char* const steps[] = {
        "\t(1.) Server",   "\t(2.) Path",      "\t(3.) Skip",  "\t(4.) Position",
        "\t(5.) Range",    "\t(6.) Zoom",      "\t(7.) Calculate", "\t(8.)",
        "\t(9.) Start",    "\t(10.)",          "\t(11.)",      "\t(12.) Wayquill on Palm",
    };
    int previous = s2 + 1;
    for (const char* step : steps) {
        // A missing step gives -1, which is below previous and so fails the same check as a step
        // out of order.
        const int at = IndexOf(lines, step);
        ASSERT_GT(at, previous) << step << " missing or out of order";
        EXPECT_EQ(lines[static_cast<size_t>(at - 1)], "") << "an empty line before " << step;
        // One to three tab-indented lines of text, then an empty line.
        int body = 0;
        // The empty element HelpLines adds after a final CR LF stops this loop even for a step at
        // the very end. Lines inside the loop are not empty, so their first character exists.
        while (lines[static_cast<size_t>(at + 1 + body)] != "") {
            EXPECT_EQ(lines[static_cast<size_t>(at + 1 + body)][0], '\t') << step;
            // A step number here would mean that the next step follows without an empty line and
            // is being counted as body text.
            EXPECT_EQ(lines[static_cast<size_t>(at + 1 + body)].find("\t("), std::string::npos) << step;
            ++body;
        }
        EXPECT_GE(body, 1) << step;
        EXPECT_LE(body, 3) << step;
        previous = at;
    }
    EXPECT_LT(previous, s3);
}

TEST(HelpText, GivesTheFourTipsWithTheirFigures) {
    const std::vector<std::string> lines = HelpLines();
    const int s3 = IndexOf(lines, "3. Tricks");
    ASSERT_GT(s3, 0);
    // The number is what the tip's line starts with; all its figures must be on that same line, in
    // any order.
    struct Tip {
        const char* number;
        std::vector<const char*> figures;
    };
    const Tip tips[] = {
        {"\t1. ", {"whole Earth", "40000 km", "0 to 5", "about 10 MB"}},
        {"\t2. ", {"continent", "2000 to 3000 km", "6 to 7", "about 11 MB"}},
        {"\t3. ", {"state", "500 to 1000 km", "8 to 14", "about 60 to 100 MB"}},
        {"\t4. ", {"city", "10 to 50 km", "15 to 16", "about 30 MB"}},
    };
    int previous = s3;
    for (const Tip& tip : tips) {
        int at = -1;
        // Searches on from the line after the previous tip and stops at the first match. Calling
        // rfind with position 0 tests only the start of the line, so "\t1. " does not match a step
        // such as "\t(1.) Server".
        for (size_t i = static_cast<size_t>(previous) + 1; i < lines.size() && at < 0; ++i)
            if (lines[i].rfind(tip.number, 0) == 0) at = static_cast<int>(i);
        ASSERT_GT(at, previous) << tip.number;
        for (const char* figure : tip.figures)
            EXPECT_NE(lines[static_cast<size_t>(at)].find(figure), std::string::npos) << tip.number << figure;
        previous = at;
    }
    const std::string tricks = std::string(kHelpText).substr(std::string(kHelpText).find("3. Tricks"));
    // Unlike the figures above, this range may stand anywhere in the section.
    EXPECT_NE(tricks.find("6 to 16"), std::string::npos);
    // The closing paragraphs follow the tips.
    const size_t afterTips = tricks.find("\t4. ");
    for (const char* closing : {"low zoom levels", "overlaps", "\"Skip all\""})
        EXPECT_GT(tricks.find(closing), afterTips) << closing;
}

}  // namespace
