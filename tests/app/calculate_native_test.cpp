// Calculate through the dialog: the checks in their order with their messages,
// the rewritten field texts, what a failing run leaves, the summary fields, the
// zoom list, and the temporary center tile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <string>

#include "tests/app/geo_dialog.h"
#include "tests/support/tileserver.h"
#include "tests/support/worker_run.h"

namespace {

using geotest::DialogTest;

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class Calculate : public DialogTest {
protected:
    // Values a failing run must not touch.
    void MarkResults() {
        dlg.m_nCenterX = -11;
        dlg.m_nCenterY = -12;
        dlg.m_nMinX = -13;
        dlg.m_nMaxX = -14;
        dlg.m_nMinY = -15;
        dlg.m_nMaxY = -16;
        dlg.m_nTileCount = -17;
        dlg.m_dSizeMB = -18;
        dlg.SetItemText(IDC_TILE_COUNT, L"old count");
        dlg.SetItemText(IDC_TOTAL_SIZE, L"old size");
        dlg.SetItemText(IDC_TILE_URL, L"old url");
    }
    void ExpectResultsUntouched(const char* name) {
        EXPECT_EQ(dlg.m_nCenterX, -11) << name;
        EXPECT_EQ(dlg.m_nCenterY, -12) << name;
        EXPECT_EQ(dlg.m_nMinX, -13) << name;
        EXPECT_EQ(dlg.m_nMaxX, -14) << name;
        EXPECT_EQ(dlg.m_nMinY, -15) << name;
        EXPECT_EQ(dlg.m_nMaxY, -16) << name;
        EXPECT_EQ(dlg.m_nTileCount, -17) << name;
        EXPECT_EQ(dlg.m_dSizeMB, -18) << name;
        EXPECT_EQ(Text(IDC_TILE_COUNT), L"old count") << name;
        EXPECT_EQ(Text(IDC_TOTAL_SIZE), L"old size") << name;
        EXPECT_EQ(Text(IDC_TILE_URL), L"old url") << name;
    }
};

// The first failing check reports, in the order server, latitude, longitude,
// range; the fields read so far show their rewritten texts, the rest stay as
// typed, and only the members written before the failure have changed.
TEST_F(Calculate, ValidationMessagesInOrderWithRewrittenFields) {
    struct Case {
        const char* name;
        const wchar_t *server, *lat, *lon, *range;
        const wchar_t* message;
        const wchar_t *serverShown, *latShown, *lonShown, *rangeShown;
        bool zoomRead;
        double rangeRead;  // NaN: expect m_dRange untouched
    };
    const double untouched = NAN;
    const Case cases[] = {
        {"https", L"https://host/", L"abc", L"x", L"y", geotest::kServerMessage, L"https://host/", L"abc", L"x", L"y",
         false, untouched},
        {"empty server", L"", L"95", L"200", L"-1", geotest::kServerMessage, L"", L"95", L"200", L"-1", false,
         untouched},
        {"ftp", L"ftp://host", L"1", L"1", L"1", geotest::kServerMessage, L"ftp://host", L"1", L"1", L"1", false,
         untouched},
        {"latitude just north", L"http://127.0.0.1:1", L"85.0000001", L"200", L"-1", geotest::kLatitudeMessage,
         L"http://127.0.0.1:1/", L"85.000000", L"200", L"-1", true, untouched},
        {"latitude south", L"http://127.0.0.1:1/", L"-85.5", L"0", L"1", geotest::kLatitudeMessage,
         L"http://127.0.0.1:1/", L"-85.500000", L"0", L"1", true, untouched},
        {"latitude nan", L"http://127.0.0.1:1/", L"nan", L"0", L"1", geotest::kLatitudeMessage,
         L"http://127.0.0.1:1/", L"nan", L"0", L"1", true, untouched},
        {"latitude overflow", L"http://127.0.0.1:1/", L"1e999", L"0", L"1", geotest::kLatitudeMessage,
         L"http://127.0.0.1:1/", L"inf", L"0", L"1", true, untouched},
        {"longitude", L"http://127.0.0.1:1/", L"abc", L"180.0000001", L"-1", geotest::kLongitudeMessage,
         L"http://127.0.0.1:1/", L"0.000000", L"180.000000", L"-1", true, untouched},
        {"longitude west", L"HTTP://127.0.0.1:1/", L"0", L"-181", L"-1", geotest::kLongitudeMessage,
         L"HTTP://127.0.0.1:1/", L"0.000000", L"-181.000000", L"-1", true, untouched},
        {"longitude -inf", L"http://127.0.0.1:1/", L"0", L"-inf", L"1", geotest::kLongitudeMessage,
         L"http://127.0.0.1:1/", L"0.000000", L"-inf", L"1", true, untouched},
        {"longitude nan", L"http://127.0.0.1:1/", L"0", L"NaN", L"1", geotest::kLongitudeMessage,
         L"http://127.0.0.1:1/", L"0.000000", L"nan", L"1", true, untouched},
        {"negative range", L"http://127.0.0.1:1/", L"47.5", L"19.05", L"-1", geotest::kRangeMessage,
         L"http://127.0.0.1:1/", L"47.500000", L"19.050000", L"-1.0", true, -1},
        {"range just over", L"http://127.0.0.1:1/", L"47.5", L"19.05", L"40000.04", geotest::kRangeMessage,
         L"http://127.0.0.1:1/", L"47.500000", L"19.050000", L"40000.0", true, 40000.04},
        {"range inf", L"http://127.0.0.1:1/", L"47.5", L"19.05", L"inf", geotest::kRangeMessage,
         L"http://127.0.0.1:1/", L"47.500000", L"19.050000", L"inf", true, INFINITY},
    };
    for (const Case& c : cases) {
        dlg.m_strServer = L"before";
        dlg.m_nZoom = 3;
        dlg.m_dRange = 777;
        dlg.SetItemSelection(IDC_ZOOM, 10);
        MarkResults();
        scripted::Type(dlg, IDC_SERVER, c.server);
        TypeCenter(c.lat, c.lon, c.range);
        NewMessages();

        EXPECT_TRUE(scripted::Click(dlg, IDC_CALCULATE)) << c.name;

        const auto shown = NewMessages();
        ASSERT_EQ(shown.size(), 1u) << c.name;
        EXPECT_EQ(shown[0].text, c.message) << c.name;
        EXPECT_EQ(shown[0].style, kBoxOk) << c.name;
        EXPECT_FALSE(shown[0].fromApplication) << c.name;
        EXPECT_EQ(Text(IDC_SERVER), c.serverShown) << c.name;
        EXPECT_EQ(Text(IDC_LATITUDE), c.latShown) << c.name;
        EXPECT_EQ(Text(IDC_LONGITUDE), c.lonShown) << c.name;
        EXPECT_EQ(Text(IDC_RANGE), c.rangeShown) << c.name;
        EXPECT_EQ(dlg.m_strServer, c.serverShown) << c.name;
        EXPECT_EQ(dlg.m_nZoom, c.zoomRead ? 10 : 3) << c.name;
        if (std::isnan(c.rangeRead))
            EXPECT_EQ(dlg.m_dRange, 777) << c.name;
        else
            EXPECT_EQ(dlg.m_dRange, c.rangeRead) << c.name;
        ExpectResultsUntouched(c.name);
    }
}

TEST_F(Calculate, RangeNaNIsRefused) {
    scripted::Type(dlg, IDC_SERVER, geotest::kRefusingServer);
    TypeCenter(L"47.5", L"19.05", L"-nan");
    MarkResults();
    EXPECT_EQ(dlg.ComputeArea(), 0);
    const auto shown = NewMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, geotest::kRangeMessage);
    EXPECT_TRUE(std::isnan(dlg.m_dRange));
    ExpectResultsUntouched("range nan");
}

// The limits themselves pass.
TEST_F(Calculate, LimitsAreAccepted) {
    struct Case {
        const wchar_t *lat, *lon, *range;
        int zoom;
        const wchar_t* url;
    };
    const Case cases[] = {
        {L"85", L"-180", L"0", 6, L"http://127.0.0.1:1/6/0/0.png"},
        {L"-85", L"180", L"40000", 6, L"http://127.0.0.1:1/6/64/63.png"},
        {L"abc", L"", L"", 0, L"http://127.0.0.1:1/0/0/0.png"},
        {L"0", L"180", L"0", 18, L"http://127.0.0.1:1/18/262144/131072.png"},
    };
    for (const Case& c : cases) {
        dlg.SetItemSelection(IDC_ZOOM, c.zoom);
        TypeCenter(c.lat, c.lon, c.range);
        NewMessages();
        EXPECT_EQ(dlg.ComputeArea(), 1) << c.url;
        EXPECT_TRUE(NewMessages().empty()) << c.url;
        EXPECT_EQ(dlg.ShowAreaSummary(), 0) << c.url;  // nothing answers on port 1
        EXPECT_EQ(Text(IDC_TILE_URL), c.url);
    }
}

// Worked example: the fields and every member, then the summary fields, which
// are set before the fetch (here refused).
TEST_F(Calculate, WorkedExample) {
    scripted::Type(dlg, IDC_SERVER, L"http://127.0.0.1:1");
    dlg.SetItemSelection(IDC_ZOOM, 10);
    TypeCenter(L"47.5", L"19.05", L"100");
    NewMessages();

    EXPECT_TRUE(scripted::Click(dlg, IDC_CALCULATE));

    EXPECT_EQ(dlg.m_strServer, L"http://127.0.0.1:1/");
    EXPECT_EQ(Text(IDC_SERVER), L"http://127.0.0.1:1/");
    EXPECT_EQ(Text(IDC_LATITUDE), L"47.500000");
    EXPECT_EQ(Text(IDC_LONGITUDE), L"19.050000");
    EXPECT_EQ(Text(IDC_RANGE), L"100.0");
    EXPECT_EQ(dlg.m_nZoom, 10);
    EXPECT_EQ(dlg.m_dRange, 100);
    EXPECT_EQ(dlg.m_nCenterX, 566);
    EXPECT_EQ(dlg.m_nCenterY, 358);
    EXPECT_EQ(dlg.m_nMinX, 564);
    EXPECT_EQ(dlg.m_nMaxX, 569);
    EXPECT_EQ(dlg.m_nMinY, 355);
    EXPECT_EQ(dlg.m_nMaxY, 361);
    EXPECT_EQ(dlg.m_nTileCount, 42);
    EXPECT_DOUBLE_EQ(dlg.m_dSizeMB, 0.63);
    EXPECT_EQ(Text(IDC_TILE_COUNT), L"42");
    EXPECT_EQ(Text(IDC_TOTAL_SIZE), L"0.63 MB");
    EXPECT_EQ(Text(IDC_TILE_URL), L"http://127.0.0.1:1/10/566/358.png");
    const auto shown = NewMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, geotest::kConnectionMessage);
    EXPECT_EQ(shown[0].style, kBoxOk);
}

// The start-up values, once the posted Calculate runs.
TEST_F(Calculate, StartUpValuesGiveOneTile) {
    EXPECT_EQ(scripted::RunPosted(dlg), 1);
    EXPECT_EQ(dlg.m_nZoom, 6);
    EXPECT_EQ(dlg.m_nCenterX, 35);
    EXPECT_EQ(dlg.m_nCenterY, 22);
    EXPECT_EQ(dlg.m_nTileCount, 1);
    EXPECT_DOUBLE_EQ(dlg.m_dSizeMB, 0.015);
    EXPECT_EQ(Text(IDC_TILE_COUNT), L"1");
    EXPECT_EQ(Text(IDC_TOTAL_SIZE), L"0.01 MB");  // 0.015 is stored a little below
    EXPECT_EQ(Text(IDC_TILE_URL), L"http://127.0.0.1:1/6/35/22.png");
    EXPECT_EQ(Text(IDC_LATITUDE), L"47.005767");
    EXPECT_EQ(Text(IDC_LONGITUDE), L"19.687500");
    EXPECT_EQ(Text(IDC_RANGE), L"5.0");
}

TEST_F(Calculate, ServerNormalisation) {
    struct Case {
        const wchar_t* typed;
        const wchar_t* kept;
    };
    const Case cases[] = {
        {L"HTTP://127.0.0.1:1", L"HTTP://127.0.0.1:1/"},
        {L"http://127.0.0.1:1/tiles", L"http://127.0.0.1:1/tiles/"},
        {L"http://127.0.0.1:1/tiles/", L"http://127.0.0.1:1/tiles/"},
    };
    for (const Case& c : cases) {
        scripted::Type(dlg, IDC_SERVER, c.typed);
        TypeCenter(L"47.5", L"19.05", L"0");
        EXPECT_EQ(dlg.ComputeArea(), 1) << CString(c.typed).ToUtf8();
        EXPECT_EQ(dlg.m_strServer, c.kept);
        EXPECT_EQ(Text(IDC_SERVER), c.kept);
    }
    // A selected built-in entry is read as its text.
    dlg.SetItemSelection(IDC_SERVER, 1);
    const CString builtIn = Text(IDC_SERVER);
    EXPECT_EQ(dlg.ComputeArea(), 1);
    EXPECT_EQ(dlg.m_strServer, builtIn);
}

// The parsed value is kept and used, not the rounded text.
TEST_F(Calculate, ParsedValuesAreUsedNotTheRoundedTexts) {
    dlg.SetItemSelection(IDC_ZOOM, 18);
    TypeCenter(L"47.5", L"-0.0000001", L"5.04");
    EXPECT_EQ(dlg.ComputeArea(), 1);
    EXPECT_EQ(Text(IDC_RANGE), L"5.0");
    EXPECT_EQ(dlg.m_dRange, 5.04);
    EXPECT_EQ(Text(IDC_LONGITUDE), L"-0.000000");
    // Just west of the zero meridian: the column west of 2^17.
    EXPECT_EQ(dlg.m_nCenterX, 131071);
}

// Whatever is typed, reading stays within the 260-byte buffer (the sanitizer
// build watches this): a text that does not fit is read as far as it fits.
TEST_F(Calculate, HugeTextsAreReadAsFarAsTheyFit) {
    TypeCenter(CString(L"12.25" + std::wstring(1000000, L'7')),
               CString(std::wstring(259, L' ') + L"19.05"),
               CString(L"1" + std::wstring(300, L'0')));
    EXPECT_EQ(dlg.ComputeArea(), 0);
    // "12.25777..." as far as it fits; the longitude lies beyond the buffer.
    EXPECT_EQ(Text(IDC_LATITUDE), L"12.257778");
    EXPECT_EQ(Text(IDC_LONGITUDE), L"0.000000");
    EXPECT_EQ(dlg.m_dRange, 1e258);
    const auto shown = NewMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, geotest::kRangeMessage);
}

// A user's choice in the zoom list recalculates once; the selection is the zoom.
TEST_F(Calculate, ChoosingAZoomRecalculates) {
    TypeCenter(L"47.5", L"19.05", L"100");
    NewMessages();
    EXPECT_TRUE(scripted::ChooseListEntry(dlg, IDC_ZOOM, 10));
    EXPECT_EQ(dlg.m_nZoom, 10);
    EXPECT_EQ(Text(IDC_TILE_COUNT), L"42");
    EXPECT_EQ(Text(IDC_TILE_URL), L"http://127.0.0.1:1/10/566/358.png");
    EXPECT_EQ(NewMessages().size(), 1u);  // the refused fetch, once

    // With a server the check refuses, the zoom member keeps the last zoom.
    scripted::Type(dlg, IDC_SERVER, L"www.example.org");
    EXPECT_TRUE(scripted::ChooseListEntry(dlg, IDC_ZOOM, 12));
    EXPECT_EQ(dlg.m_nZoom, 10);
    EXPECT_EQ(dlg.GetItemSelection(IDC_ZOOM), 12);
    const auto shown = NewMessages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, geotest::kServerMessage);
}

// ShowAreaSummary deletes the temporary file whatever the fetch gave, and a
// file that is not there is no error.
TEST_F(Calculate, SummaryRemovesTheCenterFile) {
    TypeCenter(L"47.5", L"19.05", L"0");
    ASSERT_EQ(dlg.ComputeArea(), 1);
    {
        std::ofstream stale(CenterFile(), std::ios::binary);
        stale << "left over";
    }
    ASSERT_TRUE(Exists(CenterFile()));
    EXPECT_EQ(dlg.ShowAreaSummary(), 0);
    EXPECT_FALSE(Exists(CenterFile()));
    EXPECT_EQ(dlg.ShowAreaSummary(), 0);
    EXPECT_FALSE(Exists(CenterFile()));
    const auto shown = NewMessages();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, geotest::kConnectionMessage);
    EXPECT_EQ(shown[1].text, geotest::kConnectionMessage);
}

// A server text that cannot form a request line as it stands is refused with
// the server message before anything is sent, by Calculate and by Start: a
// control character (CR and LF would cut the request short, an ESC would go
// into the request line) or a '#', which would send a fragment inside the
// path. A query is kept and sent with the tile's numbers after it, as the
// dialog has always appended them.
TEST_F(Calculate, ServerTextThatCannotFormARequestIsRefusedBeforeSending) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    testpaths::TempDir save;
    dlg.m_strSavePath = WithSeparator(CString::FromUtf8(save.path()));
    const CString base = server.BaseUrlW("ok/");
    struct Case {
        const char* name;
        CString text;
    };
    const Case refused[] = {
        {"CR LF", base + L"\r\nX-Injected: 1"},
        {"LF", base + L"\n"},
        {"CR", L"http://127.0.0.1:" + CString::FromUtf8(std::to_string(server.port())) + L"\r/ok/"},
        {"ESC", base + L"\x1b[0m"},
        {"tab", base + L"a\tb/"},
        {"DEL", base + L"\x7f"},
        {"C1 next line", base + L"\x85"},
        {"fragment", base + L"#top"},
        {"fragment after a query", base + L"?key=1#top"},
        {"lone '#'", base + L"#"},
    };
    const struct Entry {
        const char* name;
        void (*run)(CMainDlg&);
    } entries[] = {
        {"Calculate", [](CMainDlg& d) { scripted::Click(d, IDC_CALCULATE); }},
        {"Start", [](CMainDlg& d) { scripted::Click(d, IDC_START); }},
    };
    for (const Entry& entry : entries) {
        for (const Case& c : refused) {
            const std::string name = std::string(entry.name) + ", " + c.name;
            scripted::Type(dlg, IDC_SERVER, c.text);
            TypeCenter(L"47.5", L"19.05", L"0");
            MarkResults();
            const size_t sentBefore = server.Requests().size();
            entry.run(dlg);
            EXPECT_EQ(dlg.m_bBusy, 0) << name;
            ASSERT_TRUE(workerrun::WaitUntilIdle(dlg)) << name;
            const auto shown = NewMessages();
            EXPECT_EQ(shown.size(), 1u) << name;
            if (!shown.empty()) {
                EXPECT_EQ(shown[0].text, geotest::kServerMessage) << name;
            }
            EXPECT_EQ(Text(IDC_SERVER), c.text) << name;
            ExpectResultsUntouched(name.c_str());
            const auto sent = server.Requests();
            EXPECT_EQ(sent.size(), sentBefore) << name << ": " << sent.back().path;
        }
    }

    // A query stays where the text puts it.
    scripted::Type(dlg, IDC_SERVER, base + L"?key=abc");
    TypeCenter(L"47.5", L"19.05", L"0");
    dlg.SetItemSelection(IDC_ZOOM, 10);
    scripted::Click(dlg, IDC_CALCULATE);
    EXPECT_EQ(dlg.m_strServer, base + L"?key=abc/");
    EXPECT_EQ(Text(IDC_TILE_URL), base + L"?key=abc/10/566/358.png");
    // The server knows no tile under a query; what it answers is not the point.
    for (const auto& m : NewMessages()) EXPECT_NE(m.text, geotest::kServerMessage);
    const auto sent = server.Requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().path, "/ok/?key=abc/10/566/358.png");
}

}  // namespace
