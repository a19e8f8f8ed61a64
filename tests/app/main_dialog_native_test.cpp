// The main dialog's start-up state and its closing rules, through the
// scripted platform.
#include <gtest/gtest.h>

#include "app/main_dlg.h"
#include "platform/file.h"
#include "platform/scripted/testing.h"
#include "res/resource.h"
#include "vexlor_config.h"

namespace {

// Builds the dialog and reads its members and controls back through the scripted calls. The tests
// rest on the order constructor, Create, posted messages: the constructor sets the members, Create
// fills the controls and leaves one Calculate queued, and RunPosted lets it go. The scripted state
// outlives a single dialog, so the fixture resets it before and after each test.
class MainDialog : public testing::Test {
protected:
    void SetUp() override { scripted::Reset(); }
    void TearDown() override { scripted::Reset(); }
};

TEST_F(MainDialog, ConstructorStartsFromZeroAndTheWorkingDirectory) {
    CMainDlg dlg;
    EXPECT_EQ(dlg.m_bStop, 0);
    EXPECT_EQ(dlg.m_bBusy, 0);
    EXPECT_NE(dlg.m_hIcon, nullptr);
    ASSERT_FALSE(dlg.m_strWorkDir.IsEmpty());
    EXPECT_EQ(dlg.m_strWorkDir[dlg.m_strWorkDir.GetLength() - 1], kPathSeparator);
    EXPECT_TRUE(dlg.m_strServer.IsEmpty());
    EXPECT_TRUE(dlg.m_strSavePath.IsEmpty());
    EXPECT_EQ(dlg.m_nTileCount, 0);
    EXPECT_EQ(dlg.m_nZoom, 0);
    // The OR is zero only when all four bounds are zero, so one check covers them.
    EXPECT_EQ(dlg.m_nMinX | dlg.m_nMaxX | dlg.m_nMinY | dlg.m_nMaxY, 0);
}

TEST_F(MainDialog, InitialisationFillsTheDefaultsAndPostsCalculate) {
    CMainDlg dlg;
    ASSERT_TRUE(dlg.Create());

    const std::vector<CString> zoom = scripted::ListItems(dlg, IDC_ZOOM);
    ASSERT_EQ(zoom.size(), 19u);
    // Entry i must read as the number i, from 0 to 18, so a list index can stand directly for the
    // zoom level.
    for (int i = 0; i < 19; ++i) {
        CString expected;
        expected.Format(L"%d", i);
        EXPECT_EQ(zoom[static_cast<size_t>(i)], expected);
    }
    EXPECT_EQ(dlg.GetItemSelection(IDC_ZOOM), 6);
    EXPECT_EQ(dlg.GetItemText(IDC_ZOOM), L"6");

    const std::vector<CString> servers = scripted::ListItems(dlg, IDC_SERVER);
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0], CString::FromUtf8(VEXLOR_SERVER_URL_0));
    EXPECT_EQ(dlg.GetItemSelection(IDC_SERVER), 0);
    EXPECT_EQ(dlg.GetItemText(IDC_SERVER), servers[0]);
    const wchar_t* paths[] = {L"/Tiles/tile/", L"/", L"/tiles/cycle/"};
    for (size_t i = 0; i < 3; ++i) {
        const CString& url = servers[i];
        EXPECT_EQ(url.Left(7), L"http://") << i;
        const int tail = static_cast<int>(std::wcslen(paths[i]));
        EXPECT_EQ(url.Right(tail), paths[i]) << i;
        EXPECT_GT(url.GetLength(), 7 + tail) << "a host stands between scheme and path";
    }

    EXPECT_EQ(dlg.GetItemText(IDC_LATITUDE), L"47.005767");
    EXPECT_EQ(dlg.GetItemText(IDC_LONGITUDE), L"19.687500");
    EXPECT_EQ(dlg.GetItemText(IDC_RANGE), L"5.0");
    EXPECT_EQ(dlg.GetItemCheck(IDC_SKIP), 1);
    EXPECT_EQ(scripted::BigIcon(dlg), dlg.m_hIcon);

    // Each picture button shows its own bitmap.
    const std::pair<int, int> buttons[] = {{IDC_UP, IDB_UP},           {IDC_DOWN, IDB_DOWN},
                                           {IDC_LEFT, IDB_LEFT},       {IDC_RIGHT, IDB_RIGHT},
                                           {IDC_ZOOM_IN, IDB_ZOOM_IN}, {IDC_ZOOM_OUT, IDB_ZOOM_OUT}};
    for (const auto& b : buttons) {
        const scripted::Bitmap* shown = scripted::InspectBitmap(scripted::ShownBitmap(dlg, b.first));
        ASSERT_NE(shown, nullptr) << b.first;
        EXPECT_EQ(shown->resourceId, b.second) << b.first;
    }

    // Calculate waits in the queue until the modal loop runs. A closed
    // loopback port keeps the fetch of the centre tile off the internet.
    EXPECT_TRUE(scripted::ShownMessages().empty());
    // The address has to be replaced before RunPosted, because Calculate takes it from the field
    // when it runs, not when it is queued.
    scripted::Type(dlg, IDC_SERVER, L"http://127.0.0.1:1/");
    EXPECT_EQ(scripted::RunPosted(dlg), 1);
    EXPECT_EQ(dlg.GetItemText(IDC_TILE_COUNT), L"1") << "Calculate ran on the defaults";
    // Zoom 6 has 64 columns: (19.6875 + 180) / 360 * 64 = 35.5, cut to column 35. The default
    // latitude falls near the middle of row 22.
    EXPECT_EQ(dlg.GetItemText(IDC_TILE_URL), L"http://127.0.0.1:1/6/35/22.png");
}

TEST_F(MainDialog, EscapeAndEnterCloseOnlyWhenIdle) {
    struct Case {
        const char* name;
        void (*press)(CDialog&);
        int result;
    };
    const Case cases[] = {{"escape", scripted::PressEscape, kIdCancel}, {"enter", scripted::PressEnter, kIdOk}};
    for (const Case& c : cases) {
        CMainDlg dlg;
        dlg.Create();
        // The flag is set by hand, so no download has to run. The same dialog takes both presses:
        // the first must leave it open, the second must end it.
        dlg.m_bBusy = 1;
        c.press(dlg);
        EXPECT_FALSE(scripted::IsEnded(dlg)) << c.name << " while busy";
        dlg.m_bBusy = 0;
        c.press(dlg);
        EXPECT_TRUE(scripted::IsEnded(dlg)) << c.name << " when idle";
        EXPECT_EQ(scripted::EndResult(dlg), c.result) << c.name;
    }
}

TEST_F(MainDialog, ExitEndsTheDialog) {
    CMainDlg dlg;
    dlg.Create();
    EXPECT_TRUE(scripted::Click(dlg, IDC_EXIT));
    EXPECT_TRUE(scripted::IsEnded(dlg));
    EXPECT_EQ(scripted::EndResult(dlg), kIdCancel);
}

TEST_F(MainDialog, DraggedIconIsTheApplicationIcon) {
    CMainDlg dlg;
    dlg.Create();
    // Starting from null shows that the handler wrote the handle through the pointer.
    HICON icon = nullptr;
    EXPECT_TRUE(dlg.RouteMessage(MapKind::QueryDragIcon, &icon));
    EXPECT_EQ(icon, dlg.m_hIcon);
}

}  // namespace
