// The About and Help dialogs made from vexlor.rc, against their tables.
#include <gtest/gtest.h>

#include "app/about_dlg.h"
#include "app/help_dlg.h"
#include "app/help_text.h"
#include "res/resource.h"
#include "tests/wine/gui_support.h"

namespace {

// Works on the templates as they are stored in the program's resources, so a wrong style or item
// shows up here apart from what the dialog classes do at run time.
TEST(SmallDialogsResource, MatchTheirTables) {
    gui::ExpectResourceMatchesTemplate(IDD_ABOUTBOX);
    gui::ExpectResourceMatchesTemplate(IDD_HELP);
    gui::ResourceDialog about, help;
    ASSERT_TRUE(gui::LoadDialogResource(IDD_ABOUTBOX, &about));
    ASSERT_TRUE(gui::LoadDialogResource(IDD_HELP, &help));
    EXPECT_TRUE(about.extended);
    EXPECT_FALSE(help.extended) << "a plain dialog template";
    const DWORD frame = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    // The result is compared with the whole mask because WS_CAPTION is itself two bits, WS_BORDER
    // and WS_DLGFRAME; a test for nonzero would pass with only one of the styles set.
    EXPECT_EQ(about.style & frame, frame);
    EXPECT_EQ(help.style & frame, frame);
    EXPECT_EQ(about.style & WS_VISIBLE, 0u);
    // Must stop the test on a mismatch: items 0 and 4 are read by index below.
    ASSERT_EQ(about.items.size(), 6u);
    EXPECT_EQ(about.items[0].title, L"#" + std::to_wstring(IDB_ABOUT)) << "the picture shows IDB_ABOUT";
    // Picks the text labels: the class name is compared without regard to case, and a title
    // starting with # names a resource, not text. SS_NOPREFIX makes an ampersand in a label show
    // as it is instead of underlining the next letter.
    for (const gui::ResourceItem& item : about.items)
        if (::lstrcmpiW(item.className.c_str(), L"Static") == 0 && item.title[0] != L'#') {
            EXPECT_TRUE(item.style & SS_NOPREFIX);
        }
    EXPECT_EQ(about.items[4].exStyle, static_cast<DWORD>(WS_EX_DLGMODALFRAME));
}

TEST(SmallDialogsGui, AboutMatchesItsTemplate) {
    CAboutDlg about;
    ASSERT_TRUE(about.Create());
    HWND hwnd = about.GetSafeHwnd();
    gui::Pump();
    gui::ExpectMatchesTemplate(hwnd, IDD_ABOUTBOX);
    const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
    for (LONG_PTR bit : std::initializer_list<LONG_PTR>{WS_POPUP, WS_CAPTION, WS_SYSMENU, LONG_PTR{DS_MODALFRAME}}) EXPECT_EQ(style & bit, bit);
    EXPECT_TRUE(::GetWindowLongPtrW(::GetDlgItem(hwnd, IDC_WEBLINK), GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);
    EXPECT_EQ(gui::TextOf(::GetDlgItem(hwnd, IDC_VERSION)), L"v1.2  build 11/23/10");
    // The picture: IDB_ABOUT, 68x74 at 24 bits.
    HWND picture = gui::Children(hwnd)[0];
    // The control still owns the bitmap it returns, so the test only inspects it and does not
    // delete it.
    HBITMAP shown = reinterpret_cast<HBITMAP>(::SendMessageW(picture, STM_GETIMAGE, IMAGE_BITMAP, 0));
    ASSERT_NE(shown, nullptr);
    BITMAP info = {};
    ASSERT_NE(::GetObjectW(shown, sizeof info, &info), 0);
    EXPECT_EQ(info.bmWidth, 68);
    EXPECT_EQ(info.bmHeight, 74);
    about.DestroyWindow();
    gui::Pump();
}

TEST(SmallDialogsGui, HelpMatchesItsTemplateAndHoldsTheText) {
    CHelpDlg help;
    ASSERT_TRUE(help.Create());
    HWND hwnd = help.GetSafeHwnd();
    gui::Pump();
    gui::ExpectMatchesTemplate(hwnd, IDD_HELP);
    // The 8-bit help text is widened first, then must equal the control's content in full, so a
    // cut or altered text fails.
    EXPECT_EQ(gui::TextOf(::GetDlgItem(hwnd, IDC_HELP_TEXT)), CString::FromAnsi(kHelpText).str());
    // Long lines wrap: no horizontal scrolling.
    EXPECT_EQ(::GetWindowLongPtrW(::GetDlgItem(hwnd, IDC_HELP_TEXT), GWL_STYLE) & (ES_AUTOHSCROLL | WS_HSCROLL), 0);
    help.DestroyWindow();
    gui::Pump();
}

TEST(SmallDialogsGui, EscapeEndsTheAboutDialog) {
    CAboutDlg about;
    ASSERT_TRUE(about.Create());
    ::SetForegroundWindow(about.GetSafeHwnd());
    // Lets the activation messages run before the key is sent.
    gui::PumpFor(30);
    gui::PressKey(about.GetSafeHwnd(), VK_ESCAPE);
    gui::PumpFor(30);
    // IsWindowVisible is false for a hidden window and for a handle that is no longer valid, so
    // either way of ending passes.
    EXPECT_FALSE(::IsWindowVisible(about.GetSafeHwnd())) << "ended";
    about.DestroyWindow();
}

}  // namespace
