// The end-to-end driver: starts the real vexlor.exe under wine and works its
// windows from outside, the way a user would, through window messages.
//
// Writing a scenario
// ------------------
// Put it in tests/e2e/<topic>_scenarios.cpp (picked up by CMake without any
// edit; each scenario becomes its own CTest test "e2e.<name>", label e2e):
//
//     #include "tests/e2e/driver.h"
//
//     E2E_SCENARIO(startup_defaults) {
//         e2e::Process app = ctx.StartVexlor(ctx.WorkDir());
//         e2e::Window dlg = app.WaitMainDialog();
//         E2E_ASSERT(dlg);                       // ends the scenario if false
//         E2E_EXPECT_EQ(dlg.Text(IDC_RANGE), L"5.0");
//         ctx.Screenshot(dlg, "main");           // build/e2e-screenshots/<name>-main.png
//         dlg.PressEscape();
//         E2E_EXPECT(app.WaitExit(10000));
//     }
//
// A scenario that needs the test tile server is declared with
// E2E_TILESERVER_SCENARIO(name) instead; it gets the fixture "tileserver"
// and reads the server's base URL with ctx.TileServerUrl() ("http://
// 127.0.0.1:<port>/"). Without a server that answers, such a scenario is
// skipped (exit 77); on CI (CI=true) it fails.
//
// E2E_BENCH_SCENARIO(name) declares a tile-server scenario that a benchmark
// runs (bench/dialog_bench.py) and CTest does not: it takes its settings from
// the environment and times what it does.
//
// Rules: scenario names are C identifiers, unique over all files. Scenarios
// never run in parallel (the single-instance mutex lives in the wineserver).
// Every process a scenario starts is killed when the scenario ends, so a
// failed check never leaves a window behind. Keep scenarios few and fast:
// what can be tested in-process (tests/wine) or natively belongs there.
//
// Names of controls: include "res/resource.h" for the IDC_ identifiers.
#pragma once

#include <windows.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "res/resource.h"

namespace e2e {

// Caption of the main dialog and of every message box of Vexlor.
constexpr const wchar_t* kMainCaption = L"Vexlor for Wayquill(PalmOS)";
constexpr const wchar_t* kBoxCaption = L"vexlor";
// The identifier of a message box's text.
constexpr int kBoxTextId = 0xFFFF;
// Default time-out of the waits, in milliseconds.
constexpr int kDefaultTimeout = 15000;
// How long the start-up Calculate may take to show its message box: it
// fetches from a built-in server, which a test machine cannot reach.
constexpr int kStartupBoxTimeout = 20000;

// A top-level window of another process, worked by messages.
class Window {
public:
    Window() = default;
    explicit Window(HWND hwnd) : m_hwnd(hwnd) {}
    explicit operator bool() const { return m_hwnd != nullptr && ::IsWindow(m_hwnd); }
    HWND hwnd() const { return m_hwnd; }
    bool Exists() const { return m_hwnd != nullptr && ::IsWindow(m_hwnd) != FALSE; }
    bool Visible() const { return Exists() && ::IsWindowVisible(m_hwnd) != FALSE; }

    // The window's own caption.
    std::wstring Caption() const;
    HWND Item(int id) const { return ::GetDlgItem(m_hwnd, id); }
    bool HasItem(int id) const { return Item(id) != nullptr; }
    // A control's text, read with one WM_GETTEXT into a large buffer (a
    // length query first could tear against the download worker).
    std::wstring Text(int id) const;
    // WM_SETTEXT, as typing would leave it.
    void SetText(int id, const std::wstring& text) const;
    bool Enabled(int id) const;
    int Checked(int id) const;  // BM_GETCHECK
    int Selection(int id) const;  // CB_GETCURSEL
    std::vector<std::wstring> ListItems(int id) const;
    // A user's choice in a list: CB_SETCURSEL, then the CBN_SELCHANGE
    // notification it sends (posted, so a message box it opens cannot block us).
    void ChooseEntry(int id, int index) const;
    // A click: BM_CLICK posted to the button (a sent click on a button that
    // opens a modal dialog would block the driver).
    void Click(int id) const;
    // A command posted to the window as if from a button: WM_COMMAND(id, BN_CLICKED).
    void PostCommand(int id) const;
    // The Escape key, given to the control that has the focus (or the
    // dialog); the dialog manager turns it into IDCANCEL.
    void PressEscape() const;
    // The close box (WM_CLOSE).
    void Close() const;
    // Client rectangle of a control in screen coordinates.
    RECT ItemScreenRect(int id) const;
    RECT ScreenRect() const;
    // The control that holds the keyboard focus in the window's thread.
    HWND FocusedItem() const;

private:
    HWND m_hwnd = nullptr;
};

// A message box of Vexlor: a "#32770" window captioned "vexlor".
struct MessageBoxInfo {
    Window window;
    std::wstring caption;
    std::wstring text;
    // Identifiers of its push buttons (IDOK, IDYES, IDNO, ...).
    std::vector<int> buttons;
    explicit operator bool() const { return static_cast<bool>(window); }
    // Presses a button (IDOK, IDYES, IDNO): the command its click sends, posted.
    void Answer(int buttonId) const;
};

// A program started by the scenario; killed when the scenario ends if it
// still runs.
class Process {
public:
    Process() = default;
    Process(HANDLE process, DWORD pid) : m_process(process), m_pid(pid) {}
    explicit operator bool() const { return m_process != nullptr; }
    DWORD Pid() const { return m_pid; }
    HANDLE Handle() const { return m_process; }
    bool Running() const;
    // Waits for the end of the process; true when it ended in time.
    bool WaitExit(int timeoutMs = kDefaultTimeout) const;
    DWORD ExitCode() const;
    // The first visible "#32770" window of this process with that caption.
    Window WaitDialog(const std::wstring& caption, int timeoutMs = kDefaultTimeout) const;
    Window WaitMainDialog(int timeoutMs = kDefaultTimeout) const { return WaitDialog(kMainCaption, timeoutMs); }
    // Waits for a message box of this process; its text must contain
    // textPart when one is given.
    MessageBoxInfo WaitMessageBox(int timeoutMs = kDefaultTimeout, const std::wstring& textPart = L"") const;
    // Waits for such a message box, presses buttonId and waits until the box
    // has gone; false when none came. For boxes a scenario only gets out of
    // the way, such as the one of the start-up Calculate, whose built-in
    // server the test machine cannot reach.
    bool AnswerMessageBox(int timeoutMs, int buttonId = IDOK, const std::wstring& textPart = L"") const;
    // Every visible message box of this process, now.
    std::vector<MessageBoxInfo> MessageBoxes() const;
    // Visible top-level windows of this process.
    std::vector<HWND> TopWindows() const;
    void Kill() const;

private:
    HANDLE m_process = nullptr;
    DWORD m_pid = 0;
};

// Reads a message box's caption, text and buttons.
MessageBoxInfo ReadMessageBox(HWND box);

// Polls cond every 20 ms until it holds or the time-out passes.
template <typename Cond>
bool WaitFor(Cond cond, int timeoutMs = kDefaultTimeout) {
    const DWORD start = ::GetTickCount();
    for (;;) {
        if (cond()) return true;
        if (static_cast<int>(::GetTickCount() - start) >= timeoutMs) return cond();
        ::Sleep(20);
    }
}

// What a scenario works with.
class Context {
public:
    explicit Context(const std::string& name);
    ~Context();
    const std::string& Name() const { return m_name; }

    // Windows paths (drive Z: under wine), without a final backslash.
    std::wstring BuildDir() const;
    std::wstring VexlorExe() const;
    // A fresh empty folder for this scenario (emptied at the scenario's
    // start), or a fresh sub-folder of it.
    std::wstring WorkDir(const std::wstring& sub = L"") const;
    // Base URL of the test tile server, ending with "/"; "" when it runs not.
    std::wstring TileServerUrl() const;

    // Starts vexlor.exe (or another program) with the given current
    // directory; the process is killed at the scenario's end if it runs.
    Process StartVexlor(const std::wstring& workDir, const std::wstring& exe = L"");
    // Starts vexlor.exe in workDir, waits for its main dialog and answers the
    // message box of the start-up Calculate, whose built-in server a test
    // machine cannot reach. A program that does not start, or shows no main
    // dialog, fails and ends the scenario. *startupBox, when given, says
    // whether that message box came within boxTimeoutMs.
    Window StartMainDialog(Process& app, const std::wstring& workDir, int boxTimeoutMs = kStartupBoxTimeout,
                           bool* startupBox = nullptr);
    // The same with a save folder: the current directory is WorkDir(L"work"),
    // whose config.dat names SaveFolder().
    Window StartWithSaveFolder(Process& app);
    // The scenario's sub-folder "tiles", ending with a backslash.
    std::wstring SaveFolder() const { return WorkDir(L"tiles") + L"\\"; }

    // Saves the window as it shows on the screen as
    // <build>/e2e-screenshots/<scenario>-<label>.png; returns the path, or
    // "" on failure (which also counts as a failed check).
    std::wstring Screenshot(const Window& window, const std::string& label);
    // Counts the pixels inside rect (screen coordinates) for which pred(r, g, b) holds.
    template <typename Pred>
    int CountPixels(const RECT& rect, Pred pred) const;

    // --- results ---
    void Fail(const char* file, int line, const std::string& message);
    void Skip(const std::string& reason);
    bool Failed() const { return m_failures > 0; }
    bool Skipped() const { return m_skipped; }
    void Log(const std::string& message) const;

    // Raw screen pixels of rect, 24-bit BGR rows top-down (helper of the above).
    std::vector<unsigned char> GrabScreen(const RECT& rect) const;

private:
    std::string m_name;
    int m_failures = 0;
    bool m_skipped = false;
    std::vector<Process> m_started;
};

template <typename Pred>
int Context::CountPixels(const RECT& rect, Pred pred) const {
    const std::vector<unsigned char> px = GrabScreen(rect);
    const int width = rect.right - rect.left;
    const size_t stride = ((static_cast<size_t>(width) * 3 + 3) / 4) * 4;
    int count = 0;
    for (int y = 0; y < rect.bottom - rect.top; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t at = static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
            if (at + 2 < px.size() && pred(px[at + 2], px[at + 1], px[at])) ++count;
        }
    return count;
}

// The main dialog's area: the center and range typed, and the zoom chosen
// from the list (which recalculates). TypeArea also types the server and
// waits until that Calculate has shown the server's tile URL.
void TypeCenter(const Window& dlg, const wchar_t* lat, const wchar_t* lon, const wchar_t* range);
void TypeArea(const Window& dlg, const std::wstring& server, const wchar_t* lat, const wchar_t* lon,
              const wchar_t* range, int zoom);
// Waits until the main dialog is idle again after a run: Start reads "Start"
// and the input controls are enabled.
bool WaitIdle(const Window& dlg, int timeoutMs);

// Thrown by E2E_ASSERT to end a scenario.
struct ScenarioAbort {};

std::string Narrow(const std::wstring& text);
// A file's bytes ("" when it cannot be read), and a file written whole.
std::string ReadAll(const std::wstring& path);
bool WriteAll(const std::wstring& path, const std::string& bytes);
inline std::string Describe(const std::wstring& v) { return "\"" + Narrow(v) + "\""; }
inline std::string Describe(const wchar_t* v) { return Describe(std::wstring(v ? v : L"")); }
inline std::string Describe(const std::string& v) { return "\"" + v + "\""; }
inline std::string Describe(const char* v) { return Describe(std::string(v ? v : "")); }
template <typename T>
std::string Describe(const std::vector<T>& v);
template <typename T>
std::string Describe(const T& v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

template <typename T>
std::string Describe(const std::vector<T>& v) {
    std::string out = "{";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + Describe(v[i]);
    return out + "}";
}

// --- registration (used by the macros below) ---
typedef void (*ScenarioFn)(Context&);
struct Registrar {
    Registrar(const char* name, bool needsTileServer, ScenarioFn fn);
};

}  // namespace e2e

#define E2E_SCENARIO_IMPL(name, tileserver)                                              \
    static void e2e_scenario_##name(e2e::Context& ctx);                                  \
    static const e2e::Registrar e2e_registrar_##name(#name, tileserver, e2e_scenario_##name); \
    static void e2e_scenario_##name(e2e::Context& ctx)
#define E2E_SCENARIO(name) E2E_SCENARIO_IMPL(name, false)
#define E2E_TILESERVER_SCENARIO(name) E2E_SCENARIO_IMPL(name, true)
#define E2E_BENCH_SCENARIO(name) E2E_SCENARIO_IMPL(name, true)

// A failed check is reported and the scenario goes on.
#define E2E_EXPECT(cond)                                          \
    do {                                                          \
        if (!(cond)) ctx.Fail(__FILE__, __LINE__, "expected: " #cond); \
    } while (0)
#define E2E_EXPECT_EQ(actual, expected)                                                      \
    do {                                                                                    \
        const auto& e2e_a = (actual);                                                       \
        const auto& e2e_e = (expected);                                                     \
        if (!(e2e_a == e2e_e))                                                              \
            ctx.Fail(__FILE__, __LINE__,                                                    \
                     std::string(#actual " == " #expected ": got ") + e2e::Describe(e2e_a) + \
                         ", expected " + e2e::Describe(e2e_e));                             \
    } while (0)
// A failed assertion is reported and ends the scenario.
#define E2E_ASSERT(cond)                                          \
    do {                                                          \
        if (!(cond)) {                                            \
            ctx.Fail(__FILE__, __LINE__, "required: " #cond);     \
            throw e2e::ScenarioAbort{};                           \
        }                                                         \
    } while (0)
