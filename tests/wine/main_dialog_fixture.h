// The real main dialog created modeless in this test process, the fixture of
// the GUI tests that work it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include "app/main_dlg.h"
#include "platform/app.h"
#include "res/resource.h"
#include "tests/wine/gui_support.h"

namespace gui {

class MainDialogFixture : public testing::Test {
protected:
    void SetUp() override {
        app.m_pMainWnd = &dlg;
        ASSERT_TRUE(dlg.Create());
        hwnd = dlg.GetSafeHwnd();
        ASSERT_NE(hwnd, nullptr);
        // The start-up Calculate waits in the queue; it would fetch from a
        // built-in server, which these tests must not reach. Take it out.
        MSG msg;
        startupCalculatePosted = ::PeekMessageW(&msg, hwnd, WM_COMMAND, WM_COMMAND, PM_REMOVE) &&
                                 msg.wParam == MAKEWPARAM(IDC_CALCULATE, 0) && msg.lParam == 0;
        ::SetForegroundWindow(hwnd);
        PumpFor(50);
    }
    void TearDown() override {
        dlg.m_bBusy = 0;
        dlg.DestroyWindow();
        Pump();
        app.m_pMainWnd = nullptr;
    }
    HWND Item(int id) const { return ::GetDlgItem(hwnd, id); }
    // The bitmap IDC_PREVIEW shows (null when none).
    HBITMAP ShownPreview() const {
        return reinterpret_cast<HBITMAP>(::SendMessageW(Item(IDC_PREVIEW), STM_GETIMAGE, IMAGE_BITMAP, 0));
    }
    // The area in the fields, as Calculate and Start read them.
    void TypeArea(const CString& server, const wchar_t* lat, const wchar_t* lon, const wchar_t* range, int zoom) {
        dlg.SetItemText(IDC_SERVER, server);
        dlg.SetItemText(IDC_LATITUDE, lat);
        dlg.SetItemText(IDC_LONGITUDE, lon);
        dlg.SetItemText(IDC_RANGE, range);
        dlg.SetItemSelection(IDC_ZOOM, zoom);
    }

    CWinApp app;
    CMainDlg dlg;
    HWND hwnd = nullptr;
    bool startupCalculatePosted = false;
};

}  // namespace gui
