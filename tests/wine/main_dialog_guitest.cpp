// The real main dialog, made from vexlor.rc and created modeless in this
// process: its template against the table, its start-up state, the picture
// buttons and the preview, the closing rules, message boxes, and the About
// and Help dialogs it opens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/main_dlg.h"
#include "download/engine_testing.h"
#include "platform/app.h"
#include "platform/win32/testing.h"
#include "res/resource.h"
#include "res/templates.h"
#include "tests/support/paths.h"
#include "tests/support/tileserver.h"
#include "tests/wine/gui_support.h"
#include "tests/wine/main_dialog_fixture.h"
#include "vexlor_config.h"

namespace {

class MainDialogGui : public gui::MainDialogFixture {};

TEST_F(MainDialogGui, WindowHasTheTemplateCaptionStylesAndSize) {
    EXPECT_EQ(gui::TextOf(hwnd), L"Vexlor for Wayquill(PalmOS)");
    EXPECT_EQ(gui::ClassOf(hwnd), L"#32770");
    const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
    // Comparing with the whole value matters for WS_CAPTION, which is WS_BORDER and WS_DLGFRAME
    // together: a test for non-zero would pass with only one of the two set.
    for (LONG_PTR bit : std::initializer_list<LONG_PTR>{WS_POPUP, WS_VISIBLE, WS_CAPTION, WS_SYSMENU, WS_MINIMIZEBOX, LONG_PTR{DS_MODALFRAME}})
        EXPECT_EQ(style & bit, bit) << std::hex << bit;
    EXPECT_EQ(style & WS_MAXIMIZEBOX, 0);
    EXPECT_EQ(style & WS_THICKFRAME, 0) << "not resizable";
    EXPECT_EQ(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_APPWINDOW, WS_EX_APPWINDOW);
    // Tahoma 8, and the font really installed (not a substitute).
    HFONT font = reinterpret_cast<HFONT>(::SendMessageW(hwnd, WM_GETFONT, 0, 0));
    // WM_GETFONT answers null for a window that uses the system font, so null would mean that the
    // template's font was not applied.
    ASSERT_NE(font, nullptr);
    LOGFONTW logical = {};
    ASSERT_NE(::GetObjectW(font, sizeof logical, &logical), 0);
    // lfFaceName is only the name that was asked for. The face the font mapper really chose is
    // known once the font is selected into a device context, hence the second check through
    // GetTextFaceW.
    EXPECT_EQ(std::wstring(logical.lfFaceName), L"Tahoma");
    HDC dc = ::GetDC(hwnd);
    HGDIOBJ old = ::SelectObject(dc, font);
    wchar_t face[LF_FACESIZE] = {};
    ::GetTextFaceW(dc, LF_FACESIZE, face);
    ::SelectObject(dc, old);
    ::ReleaseDC(hwnd, dc);
    EXPECT_EQ(std::wstring(face), L"Tahoma");
    // No default push button.
    for (HWND child : gui::Children(hwnd))
        if (gui::ClassOf(child) == L"Button") {
            // The button type is a number in the low bits, not a set of flags, so it is masked and
            // compared whole. BS_AUTOCHECKBOX is 3 and contains the bit of BS_DEFPUSHBUTTON, which
            // is 1; a plain bit test would take a check box for a default button.
            EXPECT_NE(::GetWindowLongPtrW(child, GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON) << gui::TextOf(child);
        }
}

// Needs no fixture, because it reads the resource and creates no window. Styles are compared here
// as they are stored, before the dialog manager can change them.
TEST(MainDialogResource, MatchesTheTemplateTable) {
    gui::ExpectResourceMatchesTemplate(IDD_MAIN);
    gui::ResourceDialog d;
    // Fatal on failure, since the checks below read the fields that this call fills.
    ASSERT_TRUE(gui::LoadDialogResource(IDD_MAIN, &d));
    EXPECT_TRUE(d.extended);
    EXPECT_EQ(d.style & (WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME),
              static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME));
    EXPECT_EQ(d.style & (WS_MAXIMIZEBOX | WS_THICKFRAME), 0u);
    EXPECT_EQ(d.exStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
    // Item ids are 32 bits wide in an extended template, so a label's id of -1 arrives as
    // 0xFFFFFFFF. The class name is compared without regard to case, as window class names are.
    for (const gui::ResourceItem& item : d.items) {
        // Only the Help button has an extended style: its modal frame.
        EXPECT_EQ(item.exStyle, item.id == IDC_HELP_BUTTON ? static_cast<DWORD>(WS_EX_DLGMODALFRAME) : 0u) << item.id;
        // Labels are centred vertically in their rectangle.
        if (::lstrcmpiW(item.className.c_str(), L"Static") == 0 && item.id == 0xFFFFFFFF) {
            EXPECT_TRUE(item.style & SS_CENTERIMAGE);
        }
    }
}

// The counterpart of the resource test for the live window: here the controls are looked at after
// the dialog manager has created them.
TEST_F(MainDialogGui, EveryControlMatchesTheTemplateTable) {
    gui::ExpectMatchesTemplate(hwnd, IDD_MAIN);
    // The Help button's modal-frame border.
    EXPECT_TRUE(::GetWindowLongPtrW(Item(IDC_HELP_BUTTON), GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);
}

TEST_F(MainDialogGui, TabOrderIsTheTemplateOrder) {
    const DialogTemplate* t = FindDialogTemplate(IDD_MAIN);
    // The expected walk is the table's order with the controls that are not tab stops left out.
    std::vector<int> expected;
    for (int i = 0; i < t->controlCount; ++i)
        if (t->controls[i].tabStop) expected.push_back(t->controls[i].id);
    std::vector<int> walked;
    HWND first = ::GetNextDlgTabItem(hwnd, nullptr, FALSE);
    // The walk normally ends when it comes round to the first control. Should it circle without
    // meeting that one again, the size limit stops it: with 3 expected stops it takes at most 5
    // steps, and the longer list then fails the comparison.
    for (HWND at = first; at != nullptr && walked.size() < expected.size() + 2;) {
        walked.push_back(::GetDlgCtrlID(at));
        at = ::GetNextDlgTabItem(hwnd, at, FALSE);
        // Checked after the step and before the next push, so the first control is not listed
        // twice.
        if (at == first) break;
    }
    EXPECT_EQ(walked, expected);
    // The focus starts on the first tab stop, Exit.
    EXPECT_EQ(::GetFocus(), Item(IDC_EXIT));
}

TEST_F(MainDialogGui, StartsWithTheDefaultsAndPostsCalculate) {
    EXPECT_TRUE(startupCalculatePosted);
    ASSERT_EQ(::SendMessageW(Item(IDC_SERVER), CB_GETCOUNT, 0, 0), 3);
    EXPECT_EQ(::SendMessageW(Item(IDC_SERVER), CB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(gui::TextOf(Item(IDC_SERVER)), CString::FromUtf8(VEXLOR_SERVER_URL_0).str());
    // The entries run from 0 to 18, so a list index and its zoom level are the same number. That
    // is why selection 6 and text "6" below have to agree.
    ASSERT_EQ(::SendMessageW(Item(IDC_ZOOM), CB_GETCOUNT, 0, 0), 19);
    for (int i = 0; i < 19; ++i) {
        wchar_t entry[16] = {};
        ::SendMessageW(Item(IDC_ZOOM), CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(entry));
        EXPECT_EQ(std::wstring(entry), std::to_wstring(i));
    }
    EXPECT_EQ(dlg.GetItemSelection(IDC_ZOOM), 6);
    EXPECT_EQ(dlg.GetItemText(IDC_ZOOM), L"6");
    EXPECT_EQ(dlg.GetItemText(IDC_LATITUDE), L"47.005767");
    EXPECT_EQ(dlg.GetItemText(IDC_LONGITUDE), L"19.687500");
    EXPECT_EQ(dlg.GetItemText(IDC_RANGE), L"5.0");
    EXPECT_EQ(dlg.GetItemCheck(IDC_SKIP), 1);
    // Asks the control itself, where the line above asks through the dialog's own method; the two
    // views must agree.
    EXPECT_EQ(::IsDlgButtonChecked(hwnd, IDC_SKIP), BST_CHECKED);
    // The window has to hold the very handle kept in m_hIcon; the next check rules out that both
    // are merely null.
    EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0)), dlg.m_hIcon);
    EXPECT_NE(dlg.m_hIcon, nullptr);
    // Selecting by program raises no notification: nothing else was queued.
    MSG msg;
    EXPECT_FALSE(::PeekMessageW(&msg, hwnd, WM_COMMAND, WM_COMMAND, PM_NOREMOVE));
}

TEST_F(MainDialogGui, PictureButtonsShowTheirBitmapsNotTheirTexts) {
    struct Case {
        int id;
        // A reference, so that the handle compared below is the one in the dialog's own member.
        const CBitmap& bitmap;
    };
    const Case cases[] = {{IDC_UP, dlg.m_bmpUp},         {IDC_DOWN, dlg.m_bmpDown},
                          {IDC_LEFT, dlg.m_bmpLeft},     {IDC_RIGHT, dlg.m_bmpRight},
                          {IDC_ZOOM_IN, dlg.m_bmpZoomIn}, {IDC_ZOOM_OUT, dlg.m_bmpZoomOut}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        HBITMAP shown = reinterpret_cast<HBITMAP>(::SendMessageW(Item(c.id), BM_GETIMAGE, IMAGE_BITMAP, 0));
        ASSERT_NE(shown, nullptr);
        // Equal handles mean that the button shows the member's bitmap itself and not a copy of
        // it.
        EXPECT_EQ(shown, c.bitmap.GetSafeHandle());
        BITMAP info = {};
        ASSERT_NE(::GetObjectW(shown, sizeof info, &info), 0);
        EXPECT_EQ(info.bmWidth, 30);
        EXPECT_EQ(info.bmHeight, 30);
        // A bitmap button draws only its image; the text stays in the template.
        EXPECT_TRUE(::GetWindowLongPtrW(Item(c.id), GWL_STYLE) & BS_BITMAP);
    }
}

TEST_F(MainDialogGui, PreviewShowsATileOneToOneInsideItsBorder) {
    // A 256x256 tile with distinct corners and a marked center.
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = 256;
    // A negative height makes the rows run from the top down, so pixel (x, y) is px[y * 256 + x].
    // With a positive height the top and bottom corners would change places.
    info.bmiHeader.biHeight = -256;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP tile = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    ASSERT_NE(tile, nullptr);
    // A pixel of the section is 0x00RRGGBB, while GetPixel returns a COLORREF with red in the
    // lowest byte. So 0x00FF0000 written here is read back as RGB(255, 0, 0).
    auto* px = static_cast<uint32_t*>(bits);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) px[y * 256 + x] = 0x00C0C0C0;
    px[0] = 0x00FF0000;              // top left: red
    px[255] = 0x0000FF00;            // top right: green
    // Index 255 * 256 = 65280 is the first pixel of the last row; adding 255 gives 65535, the last
    // pixel of the tile.
    px[255 * 256] = 0x000000FF;      // bottom left: blue
    px[255 * 256 + 255] = 0x00FFFF00; // bottom right: yellow
    px[128 * 256 + 128] = 0x00000000; // center: black

    HWND preview = Item(IDC_PREVIEW);
    // Taken before the bitmap is set, because a static control may resize itself to its picture.
    // Its top left corner must stay where the template put it.
    const RECT before = gui::RectInParent(preview);
    // Null because the preview is still empty: SetUp removed the start-up Calculate before it
    // could run.
    EXPECT_EQ(dlg.SetItemBitmap(IDC_PREVIEW, tile), nullptr);
    gui::PumpFor(50);
    ::UpdateWindow(preview);

    RECT client = {};
    ::GetClientRect(preview, &client);
    // A client area of exactly 256 by 256 leaves no room for cropping, and the corner pixels read
    // below rule out scaling or an offset.
    EXPECT_EQ(client.right, 256);
    EXPECT_EQ(client.bottom, 256);
    const RECT after = gui::RectInParent(preview);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    // The border stays around the picture.
    EXPECT_GT(after.right - after.left, 256);
    EXPECT_TRUE(gui::HasBorder(preview));

    HDC dc = ::GetDC(preview);
    EXPECT_EQ(::GetPixel(dc, 0, 0), RGB(255, 0, 0));
    EXPECT_EQ(::GetPixel(dc, 255, 0), RGB(0, 255, 0));
    EXPECT_EQ(::GetPixel(dc, 0, 255), RGB(0, 0, 255));
    EXPECT_EQ(::GetPixel(dc, 255, 255), RGB(255, 255, 0));
    EXPECT_EQ(::GetPixel(dc, 128, 128), RGB(0, 0, 0));
    // The left neighbour of the black center is still grey, so a shift or blur of a single pixel
    // would show.
    EXPECT_EQ(::GetPixel(dc, 127, 128), RGB(192, 192, 192));
    ::ReleaseDC(preview, dc);

    // The next bitmap hands the previous one back to the caller.
    HBITMAP second = ::CreateBitmap(256, 256, 1, 32, nullptr);
    // The caller owns what comes back and deletes it, but only after the control has let go of it.
    // For the same reason the last bitmap is replaced by null before it is deleted.
    EXPECT_EQ(dlg.SetItemBitmap(IDC_PREVIEW, second), tile);
    ::DeleteObject(tile);
    EXPECT_EQ(dlg.SetItemBitmap(IDC_PREVIEW, nullptr), second);
    ::DeleteObject(second);
}

TEST_F(MainDialogGui, StringResourceOfTheSocketsFailure) {
    wchar_t text[128] = {};
    // LoadStringW returns the number of characters copied, and 0 when the module has no such
    // string.
    ASSERT_GT(::LoadStringW(::GetModuleHandleW(nullptr), IDS_SOCKETS_INIT_FAILED, text, 128), 0);
    EXPECT_EQ(std::wstring(text), L"Windows sockets initialization failed.");
}

TEST_F(MainDialogGui, BusyDropsCancelAndOkOnTheRealWindow) {
    // Four ways to close are tried while busy: Escape, WM_CLOSE, the close command of the system
    // menu, and Enter in an edit. The first three arrive as IDCANCEL, the last as IDOK.
    dlg.m_bBusy = 1;
    gui::PressKey(hwnd, VK_ESCAPE);
    ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
    ::SendMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    ::SetFocus(Item(IDC_LATITUDE));
    // The dialog has no default push button, and in that case the dialog keyboard handling turns
    // Enter into IDOK.
    gui::PressKey(hwnd, VK_RETURN);
    gui::PumpFor(50);
    EXPECT_FALSE(win32test::IsEnded(dlg));
    EXPECT_TRUE(::IsWindowVisible(hwnd));

    // The same key now ends the dialog, which shows that the busy flag held it open before and not
    // a key press that never arrived.
    dlg.m_bBusy = 0;
    gui::PressKey(hwnd, VK_ESCAPE);
    EXPECT_TRUE(gui::PumpUntil([&] { return win32test::IsEnded(dlg); }, 2000));
    EXPECT_EQ(win32test::EndResult(dlg), IDCANCEL);
}

TEST_F(MainDialogGui, EnterInAnEditEndsTheIdleDialogWithOk) {
    ::SetFocus(Item(IDC_LATITUDE));
    gui::PressKey(hwnd, VK_RETURN);
    EXPECT_TRUE(gui::PumpUntil([&] { return win32test::IsEnded(dlg); }, 2000));
    EXPECT_EQ(win32test::EndResult(dlg), IDOK);
}

// A tile that the server holds silent on its first request is given up at
// the engine's request timeout (shortened here to 2 s) and fetched again, so
// the run ends in seconds rather than waiting out the stall.
TEST_F(MainDialogGui, AStalledTileIsGivenUpAtTheEngineRequestTimeoutAndRetried) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    ScopedEngineRequestTimeout timeout(2);
    testpaths::TempDir dir;
    gui::Answerer answerer;  // a message box must not stop the pump
    dlg.m_strWorkDir = CString::FromUtf8(dir.path() + "\\");
    dlg.m_strSavePath = CString::FromUtf8(dir.path() + "\\");
    // Zoom 6 around 0,-180: 20 tiles, the centre one 6/0/32. The path is this
    // test's own on the shared server: its first request is the stalled one.
    const std::string stalled = "only/6/1/31/first/1/stall/31/";
    TypeArea(server.BaseUrlW(stalled), L"0", L"-180", L"1000", 6);
    const DWORD start = ::GetTickCount();
    dlg.OnStart();
    ASSERT_TRUE(dlg.m_bBusy);
    ASSERT_TRUE(gui::PumpUntil([&] { return !dlg.m_bBusy; }, 60000));
    const DWORD took = ::GetTickCount() - start;
    EXPECT_LT(took, 15000u) << "ms";
    for (const gui::Box& box : answerer.Shown()) ADD_FAILURE() << "message: " << gui::Narrowed(box.text);
    EXPECT_EQ(dlg.m_nTileCount, 20);
    EXPECT_EQ(dlg.GetItemText(IDC_DOWNLOADED), L"20");
    EXPECT_EQ(server.RequestsEndingWith("/" + stalled + "6/1/31.png").size(), 2u);
    EXPECT_EQ(dlg.GetItemText(IDC_START), L"Start");
}

// The default handling turns SC_CLOSE into WM_CLOSE, and that into IDCANCEL, so the close box
// gives the same result as Escape.
TEST_F(MainDialogGui, CloseBoxEndsTheIdleDialog) {
    ::PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(gui::PumpUntil([&] { return win32test::IsEnded(dlg); }, 2000));
    EXPECT_EQ(win32test::EndResult(dlg), IDCANCEL);
}

// While Calculate waits for a server that drips its answer, the dialog still
// answers what another thread sends it (how the system tells a hung window)
// and paints what was invalidated. Everything is looked at before the
// deadline can have ended the fetch, so before its message box runs a loop.
TEST_F(MainDialogGui, StaysResponsiveWhileCalculateWaitsForTheServer) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    const int deadlineSeconds = 5;
    testserver::ScopedHttpDeadline deadline(deadlineSeconds);
    testpaths::TempDir dir;
    gui::Answerer answerer;  // the connection error that ends the wait
    dlg.m_strWorkDir = CString::FromUtf8(dir.path() + "\\");
    dlg.SetItemText(IDC_SERVER, server.BaseUrlW("drip/500/"));

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // Plain variables are enough here: the prober writes them, and this thread reads them only
    // after join().
    bool answered = false, painted = false;
    double lastLook = 0;
    // The looks need a second thread, as OnCalculate keeps this one until it returns. They are
    // normally over after about 0.8 s; even if the message uses up its full second, 0.3 + 1 + 0.5
    // = 1.8 s is well inside the deadline of 5 s.
    std::thread prober([&] {
        ::Sleep(300);
        DWORD_PTR result = 0;
        // The call returns 0 if the dialog's thread does not take the message within 1000 ms.
        answered = ::SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result) != 0;
        ::InvalidateRect(Item(IDC_TILE_COUNT), nullptr, TRUE);
        ::Sleep(500);
        // GetUpdateRect returns zero when nothing is left to paint, so the area invalidated half a
        // second earlier has been drawn by now.
        painted = !::GetUpdateRect(Item(IDC_TILE_COUNT), nullptr, FALSE);
        lastLook = std::chrono::duration<double>(Clock::now() - start).count();
    });
    dlg.OnCalculate();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    prober.join();

    // Fatal, because looks later than 4.5 s would say nothing about the wait and the checks below
    // would be meaningless.
    ASSERT_LT(lastLook, deadlineSeconds - 0.5) << "the looks came too late to be sure the fetch was still waiting";
    // At least 4.8 s shows that the fetch really waited for its deadline; an early failure would
    // make the other checks pass too easily.
    EXPECT_GE(took, deadlineSeconds - 0.2);
    EXPECT_TRUE(answered) << "a message sent to the dialog waited for the fetch";
    EXPECT_TRUE(painted) << "the dialog was not painted while the fetch waited";
    ASSERT_EQ(answerer.Shown().size(), 1u);
    const std::wstring box = answerer.Shown()[0].text;
    EXPECT_NE(box.find(L"connection"), std::wstring::npos) << gui::Narrowed(box);
}

// While Calculate waits for a server that drips its answer, the user turns to
// a good server and presses Calculate again: that one sends its request and
// shows its tile within a couple of seconds, and the dripping one is given up
// at once, without a message.
TEST_F(MainDialogGui, CalculateWhileAnEarlierOneWaitsFetchesItsOwnTileAtOnce) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    testserver::ScopedHttpDeadline deadline(15);
    testpaths::TempDir dir;
    gui::Answerer answerer;
    dlg.m_strWorkDir = CString::FromUtf8(dir.path() + "\\");
    const std::string dripping = "drip/1000/";
    TypeArea(server.BaseUrlW(dripping), L"-33.86", L"151.21", L"0", 13);
    const HBITMAP before = ShownPreview();

    using Clock = std::chrono::steady_clock;
    Clock::time_point clicked, shown;
    std::string failure, tile;
    std::atomic<bool> userDone{false};
    std::thread user([&] {
        struct Finished {
            std::atomic<bool>& done;
            ~Finished() { done = true; }
        } finished{userDone};
        const auto dripRequest = [&] {
            for (const auto& r : server.Requests())
                if (r.path.rfind("/" + dripping, 0) == 0) return r.path;
            return std::string();
        };
        const Clock::time_point waitEnd = Clock::now() + std::chrono::seconds(5);
        while (dripRequest().empty() && Clock::now() < waitEnd) ::Sleep(10);
        tile = dripRequest();
        if (tile.empty()) {
            failure = "the dripping Calculate sent nothing";
            return;
        }
        tile.erase(0, dripping.size());
        const std::wstring good = server.BaseUrlW().str();
        ::SendMessageW(Item(IDC_SERVER), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(good.c_str()));
        clicked = Clock::now();
        ::PostMessageW(Item(IDC_CALCULATE), BM_CLICK, 0, 0);
        const Clock::time_point showEnd = clicked + std::chrono::seconds(5);
        while (ShownPreview() == before && Clock::now() < showEnd) ::Sleep(10);
        shown = Clock::now();
        if (ShownPreview() == before) failure = "the preview did not change within 5 s of the second Calculate";
    });
    dlg.OnCalculate();
    const Clock::time_point ended = Clock::now();
    // The user's thread asks the dialog for its preview: keep answering.
    EXPECT_TRUE(gui::PumpUntil([&] { return userDone.load(); }, 10000));
    user.join();

    ASSERT_EQ(failure, "");
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    EXPECT_LT(seconds(shown - clicked), 2.0);
    EXPECT_LT(seconds(ended - clicked), 2.5) << "the dripping Calculate waited on after the next one";
    EXPECT_TRUE(answerer.Shown().empty()) << gui::Narrowed(answerer.Shown()[0].text);
    EXPECT_EQ(server.RequestsEndingWith(tile).size(), 2u) << tile;  // the drip's and the good one
    EXPECT_EQ(gui::TextOf(Item(IDC_TILE_URL)), server.BaseUrlW().str() + CString::FromUtf8(tile.substr(1)).str());
}

// A server text that cannot head a request line as it stands is refused
// with the server message, and nothing reaches the server.
TEST_F(MainDialogGui, ServerTextWithAControlCharacterOrAFragmentIsRefused) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    testpaths::TempDir dir;
    gui::Answerer answerer;
    dlg.m_strWorkDir = CString::FromUtf8(dir.path() + "\\");
    const std::wstring base = server.BaseUrlW("refused/").str();
    const std::wstring texts[] = {base + L"\r\nX-Injected: 1", base + L"\x1b[0m", base + L"#top"};
    for (const std::wstring& text : texts) {
        ::SendMessageW(Item(IDC_SERVER), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        ASSERT_EQ(dlg.GetItemText(IDC_SERVER).str(), text) << "the field did not keep the text as typed";
        answerer.Clear();
        dlg.OnCalculate();
        const auto boxes = answerer.Shown();
        ASSERT_EQ(boxes.size(), 1u) << gui::Narrowed(text);
        EXPECT_EQ(boxes[0].text, std::wstring(L"Wrong server address format. Address must begin with 'http://'"));
    }
    for (const auto& r : server.Requests()) EXPECT_NE(r.path.rfind("/refused/", 0), 0u) << r.path;
}

TEST_F(MainDialogGui, ControlOperationsWorkFromAnotherThread) {
    // The download worker changes controls while the dialog's thread pumps.
    std::atomic<bool> done{false};
    // The lambda captures locals by reference, so the thread has to be joined before this test's
    // scope ends.
    std::thread worker([&] {
        dlg.SetItemText(IDC_PROGRESS, L"42 %");
        dlg.EnableItem(IDC_CALCULATE, FALSE);
        dlg.SetItemText(IDC_START, L"Stop");
        done = true;
    });
    EXPECT_TRUE(gui::PumpUntil([&] { return done.load(); }, 5000));
    worker.join();
    EXPECT_EQ(gui::TextOf(Item(IDC_PROGRESS)), L"42 %");
    // The state is read once from the window and once through the dialog's method, to see that the
    // two agree after a change from another thread.
    EXPECT_FALSE(::IsWindowEnabled(Item(IDC_CALCULATE)));
    EXPECT_FALSE(dlg.IsItemEnabled(IDC_CALCULATE));
    EXPECT_EQ(dlg.GetItemText(IDC_START), L"Stop");
}

// How the worker leaves the preview to the dialog: of the updates of one
// control that wait together only the newest runs, on the dialog's thread,
// in its place among the writes; and the writes it makes itself do not let
// writes queued after it overtake it.
TEST_F(MainDialogGui, UpdatesFromAnotherThreadRunOnceInOrderOnTheDialogThread) {
    const DWORD dialogThread = ::GetCurrentThreadId();
    std::vector<int> ran;  // only touched on the dialog's thread
    DWORD ranOn = 0;
    // Both events are manual-reset: once set they stay set, so a wait that begins late still
    // returns at once.
    HANDLE started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE queuedLater = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::wstring urlSeenByUpdate;
    std::atomic<bool> done{false};

    std::thread worker([&] {
        // Queued while the dialog's thread is not pumping, so all wait together.
        dlg.SetItemText(IDC_TILE_URL, L"first");
        // Superseded by the next update of IDC_PREVIEW before the dialog's thread pumps, so 1 must
        // never turn up in ran.
        dlg.UpdateItemLater(IDC_PREVIEW, [&] { ran.push_back(1); });
        dlg.SetItemText(IDC_TILE_URL, L"second");
        // It must read "second", which was written just before it was queued. It then holds the
        // dialog's thread until the worker has queued one more write, so that its own write to
        // IDC_PROGRESS is made while that later one waits.
        dlg.UpdateItemLater(IDC_PREVIEW, [&] {
            ran.push_back(2);
            ranOn = ::GetCurrentThreadId();
            urlSeenByUpdate = gui::TextOf(Item(IDC_TILE_URL));
            ::SetEvent(started);
            ::WaitForSingleObject(queuedLater, 5000);
            dlg.SetItemText(IDC_PROGRESS, L"from the update");
        });
        // Set only when all four calls have been queued. Until then the dialog's thread just
        // sleeps, which keeps them waiting together.
        done = true;
        ::WaitForSingleObject(started, 5000);
        // Queued later than the update, so it has to land last: if it overtook the update's write,
        // the control would end with "from the update".
        dlg.SetItemText(IDC_PROGRESS, L"queued after");
        ::SetEvent(queuedLater);
    });
    while (!done.load()) ::Sleep(1);
    EXPECT_TRUE(gui::PumpUntil([&] { return gui::TextOf(Item(IDC_PROGRESS)) == L"queued after"; }, 5000));
    worker.join();
    // Gives a superseded update or a late write time to show itself before the final checks.
    gui::PumpFor(100);
    EXPECT_EQ(ran, std::vector<int>{2});
    EXPECT_EQ(ranOn, dialogThread);
    EXPECT_EQ(urlSeenByUpdate, L"second");
    EXPECT_EQ(gui::TextOf(Item(IDC_PROGRESS)), L"queued after");
    ::CloseHandle(started);
    ::CloseHandle(queuedLater);
}

TEST_F(MainDialogGui, MessageBoxesAreOwnedByTheDialogAndCaptionedWithTheTitle) {
    gui::Answerer answerer;
    // The answer is scripted first, because ShowMessage returns only after the box has been closed
    // from the answerer's thread. The two boxes with only an OK button get no script and are
    // answered with their first button.
    answerer.PushAnswer(IDNO);
    EXPECT_EQ(dlg.ShowMessage(L"Go on?", kBoxYesNoQuestion), kIdNo);
    answerer.PushAnswer(IDYES);
    EXPECT_EQ(dlg.ShowMessage(L"Go on?", kBoxYesNoQuestion), kIdYes);
    EXPECT_EQ(dlg.ShowMessage(L"Plain.", kBoxOk), kIdOk);
    EXPECT_EQ(AfxMessageBox(L"From the application.", kBoxOkWarning), kIdOk);

    const std::vector<gui::Box> shown = answerer.Shown();
    // Fatal on a wrong count, since the boxes are indexed below in the order they were shown.
    ASSERT_EQ(shown.size(), 4u);
    const std::wstring title = app.GetTitle().str();
    for (const gui::Box& box : shown) {
        EXPECT_EQ(box.caption, title);
        EXPECT_EQ(box.owner, hwnd) << "owned by the dialog (AfxMessageBox: the main window)";
    }
    EXPECT_EQ(shown[0].text, L"Go on?");
    EXPECT_EQ(shown[0].buttons, (std::vector<int>{IDYES, IDNO}));
    EXPECT_EQ(shown[2].buttons, std::vector<int>{IDOK});
    EXPECT_EQ(shown[3].text, L"From the application.");
}

TEST_F(MainDialogGui, TitleIsTheExecutableNameWithoutExtension) {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path);
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // string. For example, C:\out\gui.exe becomes gui.exe here and gui on the next line.
    name = name.substr(name.find_last_of(L"\\/") + 1);
    name = name.substr(0, name.rfind(L'.'));
    EXPECT_EQ(app.GetTitle().str(), name);
}

TEST_F(MainDialogGui, AboutRunsModallyOverTheMainDialog) {
    gui::Answerer answerer;
    // Filled on the answerer's thread while About is open and checked on the test's thread once it
    // has closed.
    struct Seen {
        std::wstring version, weblink, name;
        bool ownerDisabled = false;
        bool okHasFocus = false;
        bool versionRightOfName = false;
    };
    Seen seen;
    answerer.OnDialog(L"About Vexlor", [&](HWND about) {
        seen.version = gui::TextOf(::GetDlgItem(about, IDC_VERSION));
        seen.weblink = gui::TextOf(::GetDlgItem(about, IDC_WEBLINK));
        // A modal dialog disables its owner while it runs; the check at the end makes sure that
        // the main dialog is enabled again.
        seen.ownerDisabled = ::GetWindow(about, GW_OWNER) == hwnd && !::IsWindowEnabled(hwnd);
        // GetFocus reports only on the calling thread, and the handler runs on another one, so the
        // focus is asked for by the dialog's thread id. The call needs cbSize set beforehand.
        GUITHREADINFO info = {};
        info.cbSize = sizeof info;
        ::GetGUIThreadInfo(::GetWindowThreadProcessId(about, nullptr), &info);
        seen.okHasFocus = info.hwndFocus == ::GetDlgItem(about, IDOK);
        for (HWND c : gui::Children(about))
            if (gui::TextOf(c) == L"Vexlor") {
                // The version stands beside the name when both rectangles have the same top and
                // the version's left edge is further right.
                const RECT n = gui::RectInParent(c), v = gui::RectInParent(::GetDlgItem(about, IDC_VERSION));
                seen.versionRightOfName = v.left > n.left && v.top == n.top;
            }
        ::PostMessageW(about, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(about, IDOK)));
    });
    ::SendMessageW(Item(IDC_ABOUT), BM_CLICK, 0, 0);  // returns when the About dialog has closed
    EXPECT_EQ(seen.version, L"v1.2  build 11/23/10");
    EXPECT_EQ(seen.weblink, CString::FromUtf8(VEXLOR_WEB_ADDRESS).str());
    EXPECT_TRUE(seen.ownerDisabled);
    EXPECT_TRUE(seen.okHasFocus);
    EXPECT_TRUE(seen.versionRightOfName);
    EXPECT_TRUE(::IsWindowEnabled(hwnd));
    // The IDOK that closed About must not have reached the main dialog and ended it as well.
    EXPECT_FALSE(win32test::IsEnded(dlg));
}

TEST_F(MainDialogGui, HelpShowsTheTextScrolledToTheTop) {
    gui::Answerer answerer;
    std::wstring text;
    LRESULT firstLine = -1;
    DWORD selection = 0xFFFFFFFF;
    bool okHasFocus = false;
    answerer.OnDialog(L"Help", [&](HWND help) {
        HWND edit = ::GetDlgItem(help, IDC_HELP_TEXT);
        text = gui::TextOf(edit);
        firstLine = ::SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0);
        // EM_GETSEL packs the start of the selection in the low word and its end in the high word.
        // Equal words mean a bare caret, whereas a fully selected text would give 0 and its
        // length.
        selection = static_cast<DWORD>(::SendMessageW(edit, EM_GETSEL, 0, 0));
        GUITHREADINFO info = {};
        info.cbSize = sizeof info;
        ::GetGUIThreadInfo(::GetWindowThreadProcessId(help, nullptr), &info);
        okHasFocus = info.hwndFocus == ::GetDlgItem(help, IDOK);
        ::PostMessageW(help, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
    ::SendMessageW(Item(IDC_HELP_BUTTON), BM_CLICK, 0, 0);
    EXPECT_EQ(text.substr(0, 2), L"\r\n");
    // The line breaks on both sides make sure that the heading stands alone on its line.
    EXPECT_NE(text.find(L"\r\n2. Usage\r\n"), std::wstring::npos);
    EXPECT_EQ(firstLine, 0);
    EXPECT_EQ(LOWORD(selection), HIWORD(selection)) << "nothing selected";
    EXPECT_TRUE(okHasFocus);
}

}  // namespace
