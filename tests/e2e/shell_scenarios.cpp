// Start-up, single instance, closing, and the About and Help dialogs of the
// real program.
#include <string>
#include <vector>

#include "tests/e2e/driver.h"

namespace {

// A visible static control of window that shows an icon.
HWND IconOf(HWND window) {
    for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
        wchar_t name[32] = {};
        ::GetClassNameW(child, name, 32);
        const LONG_PTR style = ::GetWindowLongPtrW(child, GWL_STYLE);
        if (::lstrcmpiW(name, L"Static") == 0 && (style & SS_TYPEMASK) == SS_ICON && ::IsWindowVisible(child))
            return child;
    }
    return nullptr;
}

// The first child of window whose text is text.
HWND ChildWithText(HWND window, const std::wstring& text) {
    for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
        wchar_t buf[256] = {};
        ::GetWindowTextW(child, buf, 256);
        if (text == buf) return child;
    }
    return nullptr;
}

RECT ScreenRectOf(HWND hwnd) {
    RECT r = {};
    ::GetWindowRect(hwnd, &r);
    return r;
}

bool IsYellow(int r, int g, int b) { return r > 200 && g > 170 && b < 90; }
bool IsBlue(int r, int g, int b) { return b > 200 && r < 60 && g < 60; }
bool IsRed(int r, int g, int b) { return r > 200 && g < 60 && b < 60; }

}  // namespace

// A second start shows the warning and ends; the first keeps running; once
// the first has ended, the next start runs normally.
E2E_SCENARIO(single_instance) {
    e2e::Process first;
    e2e::Window main = ctx.StartMainDialog(first, ctx.WorkDir());

    e2e::Process second = ctx.StartVexlor(ctx.WorkDir());
    E2E_ASSERT(second);
    e2e::MessageBoxInfo box = second.WaitMessageBox();
    E2E_ASSERT(box);
    E2E_EXPECT_EQ(box.caption, std::wstring(e2e::kBoxCaption));
    E2E_EXPECT_EQ(box.text, std::wstring(L"Application already running!"));
    E2E_EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
    // The exclamation icon is the yellow warning sign.
    HWND icon = IconOf(box.window.hwnd());
    E2E_EXPECT(icon != nullptr);
    if (icon != nullptr) E2E_EXPECT(ctx.CountPixels(ScreenRectOf(icon), IsYellow) > 40);
    ctx.Screenshot(box.window, "already-running");
    // No main dialog in the second instance.
    E2E_EXPECT(!second.WaitDialog(e2e::kMainCaption, 200));

    box.Answer(IDOK);
    E2E_EXPECT(second.WaitExit(10000));
    E2E_EXPECT(first.Running());
    E2E_EXPECT(main.Visible());

    main.PressEscape();
    E2E_EXPECT(first.WaitExit(10000));

    e2e::Process third = ctx.StartVexlor(ctx.WorkDir());
    E2E_ASSERT(third);
    e2e::Window again = third.WaitMainDialog();
    E2E_EXPECT(again);
    E2E_EXPECT(third.AnswerMessageBox(e2e::kStartupBoxTimeout));
    for (const e2e::MessageBoxInfo& b : third.MessageBoxes())
        E2E_EXPECT(b.text.find(L"already running") == std::wstring::npos);
    if (again) again.PressEscape();
    E2E_EXPECT(third.WaitExit(10000));
}

// The fields right after start-up, the picture buttons, and the start-up
// Calculate, which runs once by itself.
E2E_SCENARIO(startup_defaults) {
    e2e::Process app;
    bool startupBox = false;
    e2e::Window dlg = ctx.StartMainDialog(app, ctx.WorkDir(), e2e::kStartupBoxTimeout, &startupBox);
    E2E_EXPECT(startupBox);
    // Exactly one calculation: no second box follows.
    E2E_EXPECT(!app.WaitMessageBox(1000));

    const std::vector<std::wstring> servers = dlg.ListItems(IDC_SERVER);
    E2E_EXPECT_EQ(servers.size(), size_t{3});
    if (servers.size() == 3) {
        E2E_EXPECT_EQ(dlg.Text(IDC_SERVER), servers[0]);
        const wchar_t* const paths[] = {L"/Tiles/tile/", L"/", L"/tiles/cycle/"};
        for (int i = 0; i < 3; ++i) {
            const std::wstring& s = servers[static_cast<size_t>(i)];
            const std::wstring path = paths[i];
            E2E_EXPECT(s.rfind(L"http://", 0) == 0);
            E2E_EXPECT(s.size() > path.size() && s.compare(s.size() - path.size(), path.size(), path) == 0);
        }
    }
    E2E_EXPECT_EQ(dlg.Selection(IDC_SERVER), 0);
    const std::vector<std::wstring> zooms = dlg.ListItems(IDC_ZOOM);
    E2E_EXPECT_EQ(zooms.size(), size_t{19});
    for (size_t i = 0; i < zooms.size(); ++i) E2E_EXPECT_EQ(zooms[i], std::to_wstring(i));
    E2E_EXPECT_EQ(dlg.Selection(IDC_ZOOM), 6);
    E2E_EXPECT_EQ(dlg.Text(IDC_ZOOM), std::wstring(L"6"));
    E2E_EXPECT_EQ(dlg.Text(IDC_LATITUDE), std::wstring(L"47.005767"));
    E2E_EXPECT_EQ(dlg.Text(IDC_LONGITUDE), std::wstring(L"19.687500"));
    E2E_EXPECT_EQ(dlg.Text(IDC_RANGE), std::wstring(L"5.0"));
    E2E_EXPECT_EQ(dlg.Checked(IDC_SKIP), BST_CHECKED);
    E2E_EXPECT_EQ(dlg.Text(IDC_PATH), std::wstring());
    E2E_EXPECT_EQ(dlg.Text(IDC_START), std::wstring(L"Start"));
    // The start-up Calculate showed the center tile's URL.
    E2E_EXPECT(dlg.Text(IDC_TILE_URL).rfind(servers.empty() ? L"http" : servers[0], 0) == 0);
    // Focus on the first tab stop, Exit.
    E2E_EXPECT(dlg.FocusedItem() == dlg.Item(IDC_EXIT));

    // The picture buttons show their pictures: blue arrows, red plus and minus.
    for (int id : {IDC_UP, IDC_DOWN, IDC_LEFT, IDC_RIGHT})
        E2E_EXPECT(ctx.CountPixels(dlg.ItemScreenRect(id), IsBlue) > 60);
    for (int id : {IDC_ZOOM_IN, IDC_ZOOM_OUT})
        E2E_EXPECT(ctx.CountPixels(dlg.ItemScreenRect(id), IsRed) > 30);
    ctx.Screenshot(dlg, "main");

    dlg.Click(IDC_EXIT);
    E2E_EXPECT(app.WaitExit(10000));
}

// Escape closes the idle dialog and ends the program; with no folder
// chosen no settings file is written.
E2E_SCENARIO(escape_closes_idle_dialog) {
    e2e::Process app;
    e2e::Window dlg = ctx.StartMainDialog(app, ctx.WorkDir());
    dlg.PressEscape();
    E2E_EXPECT(app.WaitExit(10000));
    E2E_EXPECT(!dlg.Exists());
    E2E_EXPECT(::GetFileAttributesW((ctx.WorkDir() + L"\\config.dat").c_str()) == INVALID_FILE_ATTRIBUTES);
}

// The About dialog's texts and the Help text, as the real dialogs show them.
E2E_SCENARIO(about_and_help) {
    e2e::Process app;
    e2e::Window dlg = ctx.StartMainDialog(app, ctx.WorkDir());

    dlg.Click(IDC_ABOUT);
    e2e::Window about = app.WaitDialog(L"About Vexlor");
    E2E_ASSERT(about);
    E2E_EXPECT_EQ(about.Text(IDC_VERSION), std::wstring(L"v1.2  build 11/23/10"));
    E2E_EXPECT(about.Text(IDC_WEBLINK).rfind(L"http", 0) == 0);
    HWND name = ChildWithText(about.hwnd(), L"Vexlor");
    E2E_EXPECT(name != nullptr);
    E2E_EXPECT(ChildWithText(about.hwnd(), L"for the PalmOS Wayquill application.") != nullptr);
    if (name != nullptr) {
        const RECT n = ScreenRectOf(name), v = ScreenRectOf(about.Item(IDC_VERSION));
        E2E_EXPECT(v.left >= n.left + (n.right - n.left) / 2);
        E2E_EXPECT_EQ(v.top, n.top);
    }
    E2E_EXPECT(about.FocusedItem() == about.Item(IDOK));
    // Modal: the main dialog is disabled while it is open.
    E2E_EXPECT(!::IsWindowEnabled(dlg.hwnd()));
    ctx.Screenshot(about, "about");
    about.Click(IDOK);
    E2E_EXPECT(e2e::WaitFor([&] { return !about.Exists(); }, 5000));
    E2E_EXPECT(e2e::WaitFor([&] { return ::IsWindowEnabled(dlg.hwnd()) != FALSE; }, 5000));

    dlg.Click(IDC_HELP_BUTTON);
    e2e::Window help = app.WaitDialog(L"Help");
    E2E_ASSERT(help);
    const std::wstring text = help.Text(IDC_HELP_TEXT);
    E2E_EXPECT(text.rfind(L"\r\n", 0) == 0);
    E2E_EXPECT(text.find(L"\r\n1. Download tiles\r\n") != std::wstring::npos);
    E2E_EXPECT(text.find(L"\r\n\t(12.) Wayquill on Palm\r\n") != std::wstring::npos);
    E2E_EXPECT(text.size() > 3000);
    HWND edit = help.Item(IDC_HELP_TEXT);
    E2E_EXPECT((::GetWindowLongPtrW(edit, GWL_STYLE) & ES_READONLY) != 0);
    DWORD_PTR firstLine = 1;
    ::SendMessageTimeoutW(edit, EM_GETFIRSTVISIBLELINE, 0, 0, SMTO_ABORTIFHUNG, 5000, &firstLine);
    E2E_EXPECT_EQ(firstLine, DWORD_PTR{0});
    E2E_EXPECT(help.FocusedItem() == help.Item(IDOK));
    ctx.Screenshot(help, "help");
    help.PressEscape();
    E2E_EXPECT(e2e::WaitFor([&] { return !help.Exists(); }, 5000));

    dlg.PressEscape();
    E2E_EXPECT(app.WaitExit(10000));
}
