// The end-to-end driver's machinery and its main: runs one scenario, named
// on the command line, and exits 0 (passed), 1 (failed) or 77 (skipped).
// A scenario whose tile server cannot be reached is skipped, except on CI
// (environment CI=true), where it fails.
#include <winsock2.h>

#include "tests/e2e/driver.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>

namespace e2e {

namespace {

// Runs one named scenario against vexlor.exe in a separate process and turns the outcome into an
// exit code. Registrar fills the registry, wmain fills the settings, looks the scenario up, probes
// the tile server if it is needed, and passes a Context to the scenario function. Context starts
// the program, owns the process handles and counts failures; Process finds windows by process id,
// and Window works the controls through messages. Reads are sent with a timeout, so a hung dialog
// cannot block the driver for good, while clicks are posted, so a modal box they open does not
// hold it up.
struct Settings {
    std::wstring buildDir;    // Windows path of the build folder
    std::wstring vexlorExe;   // Windows path of vexlor.exe
    std::wstring portFile;    // file with the tile server's port
};

Settings& settings() {
    static Settings s;
    return s;
}

struct Entry {
    bool needsTileServer;
    ScenarioFn fn;
};

std::map<std::string, Entry>& registry() {
    // Built on first use, so a Registrar in another source file can add to it during static
    // initialization, whatever order the files are initialized in. The map also keeps the names
    // sorted for --list.
    static std::map<std::string, Entry> r;
    return r;
}

std::wstring Widen(const std::string& text) {
    // The conversion call treats a length of 0 as an error, so empty text never reaches it.
    if (text.empty()) return std::wstring();
    // The explicit length leaves the terminator out of the count, so the string gets exactly n
    // characters.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::wstring ClassOf(HWND hwnd) {
    wchar_t name[128] = {};
    ::GetClassNameW(hwnd, name, 128);
    return name;
}

// Uses WM_GETTEXT because GetWindowText does not read a control's text in another process. A
// missing window, a timeout and an empty text all give an empty string.
std::wstring TextOfWindow(HWND hwnd) {
    if (hwnd == nullptr) return std::wstring();
    // One read into a buffer large enough for every text of the program.
    std::vector<wchar_t> buf(1 << 16);
    DWORD_PTR n = 0;
    if (!::SendMessageTimeoutW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()),
                               SMTO_ABORTIFHUNG, 5000, &n))
        return std::wstring();
    return std::wstring(buf.data(), static_cast<size_t>(n));
}

// The result stays 0 when the call fails or takes longer than 5 s; ListItems then sees a count of
// 0 and returns an empty list.
LRESULT Send(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(hwnd, message, w, l, SMTO_ABORTIFHUNG, 5000, &result);
    return static_cast<LRESULT>(result);
}

void MakeFolders(const std::wstring& path) {
    for (size_t i = 3; i <= path.size(); ++i)
        if (i == path.size() || path[i] == L'\\' || path[i] == L'/')
            ::CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
}

// Works depth first, because RemoveDirectoryW takes only empty folders. Files lose their
// attributes first, since a read-only file cannot be deleted.
void RemoveTree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // Following these two entries would recurse without end and climb into the parent
            // folder.
            if (name == L"." || name == L"..") continue;
            const std::wstring full = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(full);
            } else {
                ::SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(full.c_str());
            }
        } while (::FindNextFileW(find, &found));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(path.c_str());
}

// --- PNG writing: stored (uncompressed) deflate blocks, which any reader takes.
uint32_t Crc32(const unsigned char* data, size_t size, uint32_t crc = 0) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            // One step of the bitwise CRC-32 in reflected form, lowest bit first, as PNG requires.
            // Eight steps per byte value fill the table.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        ready = true;
    }
    // The inversion here and at the return cancel out between calls, so passing an earlier result
    // as crc continues the sum over the next piece of data.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// PNG stores its integers with the high byte first: 258 becomes 0, 0, 1, 2.
void PutBE32(std::vector<unsigned char>& out, uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

void PutChunk(std::vector<unsigned char>& out, const char* type, const std::vector<unsigned char>& data) {
    // The length counts the data alone, while the CRC below covers type and data together; that is
    // why the two are joined in body.
    PutBE32(out, static_cast<uint32_t>(data.size()));
    std::vector<unsigned char> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    PutBE32(out, Crc32(body.data(), body.size()));
}

// rgb: top-down rows of width * 3 bytes (R, G, B).
std::vector<unsigned char> EncodePng(int width, int height, const std::vector<unsigned char>& rgb) {
    std::vector<unsigned char> raw;
    raw.reserve(static_cast<size_t>(height) * (static_cast<size_t>(width) * 3 + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        const unsigned char* row = rgb.data() + static_cast<size_t>(y) * width * 3;
        raw.insert(raw.end(), row, row + static_cast<size_t>(width) * 3);
    }
    // The zlib header. Read as one big-endian number the two bytes must be a multiple of 31, and
    // 0x7801 = 31 * 991.
    std::vector<unsigned char> z = {0x78, 0x01};
    size_t pos = 0;
    do {
        // A stored block has a 16-bit length, so longer data is split. A 200 x 200 image has 200 *
        // 601 = 120200 raw bytes and makes blocks of 65535 and 54665.
        const size_t n = std::min<size_t>(65535, raw.size() - pos);
        // Bit 0 marks the last block and the zero bits above it mean "stored". Stored data ends on
        // a byte boundary, so each block header can begin with a whole byte.
        z.push_back(pos + n == raw.size() ? 1 : 0);
        // The length goes low byte first, unlike the PNG fields, and is followed by its
        // complement, which a reader compares with it.
        z.push_back(static_cast<unsigned char>(n));
        z.push_back(static_cast<unsigned char>(n >> 8));
        z.push_back(static_cast<unsigned char>(~n));
        z.push_back(static_cast<unsigned char>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
    } while (pos < raw.size());
    // Adler-32 over the unpacked bytes, filter bytes included, closes the zlib stream. The single
    // byte 0 would give a = 1, b = 1 and so 0x00010001.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    PutBE32(z, (b << 16) | a);

    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> ihdr;
    PutBE32(ihdr, static_cast<uint32_t>(width));
    PutBE32(ihdr, static_cast<uint32_t>(height));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    PutChunk(png, "IHDR", ihdr);
    PutChunk(png, "IDAT", z);
    PutChunk(png, "IEND", {});
    return png;
}

}  // namespace

// Returns an empty string for an empty file and also for one that cannot be opened, for example
// while another process holds it open for writing.
std::string ReadAll(const std::wstring& path) {
    std::string bytes;
    HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return bytes;
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
    ::CloseHandle(f);
    return bytes;
}

// Replaces an existing file. A short write counts as a failure, and the file is then left as it
// is.
bool WriteAll(const std::wstring& path, const std::string& bytes) {
    HANDLE f = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const bool ok = ::WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
                    put == bytes.size();
    ::CloseHandle(f);
    return ok;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// A name registered twice keeps the later entry. Only entries added before wmain does its lookup
// can be run.
Registrar::Registrar(const char* name, bool needsTileServer, ScenarioFn fn) {
    registry()[name] = Entry{needsTileServer, fn};
}

// --- Window ---

std::wstring Window::Caption() const { return TextOfWindow(m_hwnd); }

std::wstring Window::Text(int id) const { return TextOfWindow(Item(id)); }

// Sent rather than posted, because the text must stay alive until the control has taken it; the
// system carries the string of WM_SETTEXT across to the other process.
void Window::SetText(int id, const std::wstring& text) const {
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(Item(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                          5000, &result);
}

// A control that does not exist counts as disabled.
bool Window::Enabled(int id) const {
    HWND item = Item(id);
    return item != nullptr && ::IsWindowEnabled(item) != FALSE;
}

int Window::Checked(int id) const { return static_cast<int>(Send(Item(id), BM_GETCHECK, 0, 0)); }

int Window::Selection(int id) const { return static_cast<int>(Send(Item(id), CB_GETCURSEL, 0, 0)); }

std::vector<std::wstring> Window::ListItems(int id) const {
    std::vector<std::wstring> items;
    HWND item = Item(id);
    const int count = static_cast<int>(Send(item, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        std::vector<wchar_t> buf(4096);
        // CB_GETLBTEXT takes no buffer size, so the length is asked for first and must leave room
        // for the terminator.
        const int len = static_cast<int>(Send(item, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0));
        if (len < 0 || len >= static_cast<int>(buf.size())) {
            // An entry that is too long or cannot be read becomes an empty string, so the
            // positions in the result still match the combo box indexes.
            items.emplace_back();
            continue;
        }
        Send(item, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf.data()));
        items.emplace_back(buf.data());
    }
    return items;
}

void Window::ChooseEntry(int id, int index) const {
    HWND item = Item(id);
    // CB_SETCURSEL does not notify the parent, so the CBN_SELCHANGE of a user's choice is posted
    // by hand. The dialog may handle it only after this method has returned.
    Send(item, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    ::PostMessageW(m_hwnd, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(item));
}

// A sent BM_CLICK would return only once the button's handler is done, and a handler may sit in a
// message box that the scenario has yet to answer.
void Window::Click(int id) const { ::PostMessageW(Item(id), BM_CLICK, 0, 0); }

// Goes straight to the dialog, so the command arrives even when the control is disabled or there
// is none with this id.
void Window::PostCommand(int id) const {
    ::PostMessageW(m_hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(Item(id)));
}

// GetFocus sees only the calling thread's windows, so the focus is asked of the thread that owns
// the dialog.
HWND Window::FocusedItem() const {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    const DWORD thread = ::GetWindowThreadProcessId(m_hwnd, nullptr);
    if (!::GetGUIThreadInfo(thread, &info)) return nullptr;
    return info.hwndFocus;
}

// Posts the key to the focused control, as the keyboard would, so that it passes through the
// dialog's own message loop.
void Window::PressEscape() const {
    HWND target = FocusedItem();
    // Without a focus, or with the focus in a window outside this dialog, the key goes to the
    // dialog itself.
    if (target == nullptr || (target != m_hwnd && !::IsChild(m_hwnd, target))) target = m_hwnd;
    ::PostMessageW(target, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    ::PostMessageW(target, WM_KEYUP, VK_ESCAPE, static_cast<LPARAM>(0xC0010001u));
}

void Window::Close() const { ::PostMessageW(m_hwnd, WM_CLOSE, 0, 0); }

// Gives the client area, without the border, in screen coordinates; a missing control gives a
// rectangle of zeros. Both corners are mapped in one call as two points.
RECT Window::ItemScreenRect(int id) const {
    RECT r = {};
    HWND item = Item(id);
    if (item == nullptr) return r;
    ::GetClientRect(item, &r);
    ::MapWindowPoints(item, nullptr, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

RECT Window::ScreenRect() const {
    RECT r = {};
    ::GetWindowRect(m_hwnd, &r);
    return r;
}

// --- message boxes ---

MessageBoxInfo ReadMessageBox(HWND box) {
    MessageBoxInfo info;
    info.window = Window(box);
    info.caption = TextOfWindow(box);
    info.text = TextOfWindow(::GetDlgItem(box, kBoxTextId));
    // Lists the visible buttons in the order of the box's child windows, so a test can compare the
    // ids as a sequence.
    for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
        if (ClassOf(child) == L"Button" && ::IsWindowVisible(child))
            info.buttons.push_back(::GetDlgCtrlID(child));
    }
    return info;
}

void MessageBoxInfo::Answer(int buttonId) const {
    // The command the button's click sends, posted to the box.
    ::PostMessageW(window.hwnd(), WM_COMMAND, MAKEWPARAM(buttonId, BN_CLICKED),
                   reinterpret_cast<LPARAM>(window.Item(buttonId)));
}

// --- Process ---

bool Process::Running() const {
    // A wait of 0 ms only looks: a process handle is signaled once the process has ended, so a
    // timeout means it still runs.
    return m_process != nullptr && ::WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT;
}

bool Process::WaitExit(int timeoutMs) const {
    return m_process != nullptr && ::WaitForSingleObject(m_process, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

DWORD Process::ExitCode() const {
    // STILL_ACTIVE is also what the system reports for a running process, so it covers both that
    // case and a Process without a handle.
    DWORD code = STILL_ACTIVE;
    if (m_process != nullptr) ::GetExitCodeProcess(m_process, &code);
    return code;
}

std::vector<HWND> Process::TopWindows() const {
    // EnumWindows takes a plain function, so the lambda cannot capture; the process id and the
    // result list travel through its LPARAM.
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{m_pid, {}};
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            Search* s = reinterpret_cast<Search*>(param);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(hwnd, &pid);
            if (pid == s->pid && ::IsWindowVisible(hwnd)) s->found.push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Message boxes share the class #32770 with other dialogs, so the caption has to tell them apart.
// After a timeout the returned Window is empty.
Window Process::WaitDialog(const std::wstring& caption, int timeoutMs) const {
    HWND found = nullptr;
    WaitFor(
        [&] {
            for (HWND hwnd : TopWindows())
                if (ClassOf(hwnd) == L"#32770" && TextOfWindow(hwnd) == caption) {
                    found = hwnd;
                    return true;
                }
            return false;
        },
        timeoutMs);
    return Window(found);
}

// Takes a dialog for a message box when it has a child with the id kBoxTextId, since the class
// name alone also fits the main dialog.
std::vector<MessageBoxInfo> Process::MessageBoxes() const {
    std::vector<MessageBoxInfo> boxes;
    for (HWND hwnd : TopWindows())
        if (ClassOf(hwnd) == L"#32770" && ::GetDlgItem(hwnd, kBoxTextId) != nullptr)
            boxes.push_back(ReadMessageBox(hwnd));
    return boxes;
}

bool Process::AnswerMessageBox(int timeoutMs, int buttonId, const std::wstring& textPart) const {
    const MessageBoxInfo box = WaitMessageBox(timeoutMs, textPart);
    if (!box) return false;
    box.Answer(buttonId);
    // Waits for the box to go so that the next search does not find the same one again. The result
    // is true even if it is still open after 5 s.
    WaitFor([&] { return !box.window.Exists(); }, 5000);
    return true;
}

// An empty textPart accepts the first box found; otherwise boxes with other text stay open and the
// search goes on. A timeout gives an empty result, which callers must test.
MessageBoxInfo Process::WaitMessageBox(int timeoutMs, const std::wstring& textPart) const {
    MessageBoxInfo result;
    WaitFor(
        [&] {
            for (const MessageBoxInfo& box : MessageBoxes())
                if (textPart.empty() || box.text.find(textPart) != std::wstring::npos) {
                    result = box;
                    return true;
                }
            return false;
        },
        timeoutMs);
    return result;
}

// TerminateProcess only starts the end of the process, so the wait gives it up to 5 s to finish
// before the caller goes on.
void Process::Kill() const {
    if (Running()) {
        ::TerminateProcess(m_process, 3);
        ::WaitForSingleObject(m_process, 5000);
    }
}

// --- Context ---

Context::Context(const std::string& name) : m_name(name) {
    // Needs m_name, and without a sub folder only builds the path. Emptying the folder keeps files
    // of an earlier run from satisfying a check of this one.
    const std::wstring dir = WorkDir();
    RemoveTree(dir);
    MakeFolders(dir);
}

// Ends whatever the scenario left running, also after a ScenarioAbort, which wmain catches while
// the Context still lives. The handles are closed here, so a scenario's Process must not be used
// after this.
Context::~Context() {
    for (const Process& p : m_started) {
        p.Kill();
        ::CloseHandle(p.Handle());
    }
}

std::wstring Context::BuildDir() const { return settings().buildDir; }

std::wstring Context::VexlorExe() const { return settings().vexlorExe; }

// Creates the folder only when a sub folder is asked for: the scenario download_throughput with
// L"work" gets <build>\e2e-work\download_throughput\work.
std::wstring Context::WorkDir(const std::wstring& sub) const {
    std::wstring dir = BuildDir() + L"\\e2e-work\\" + Widen(m_name);
    if (!sub.empty()) {
        dir += L"\\" + sub;
        MakeFolders(dir);
    }
    return dir;
}

// Reads the port file anew on each call. An empty result stands for no port file, an unreadable
// one or a number outside 1 to 65535.
std::wstring Context::TileServerUrl() const {
    if (settings().portFile.empty()) return std::wstring();
    std::ifstream in(settings().portFile.c_str());
    int port = 0;
    if (!(in >> port) || port <= 0 || port > 65535) return std::wstring();
    return L"http://127.0.0.1:" + std::to_wstring(port) + L"/";
}

Process Context::StartVexlor(const std::wstring& workDir, const std::wstring& exe) {
    const std::wstring program = exe.empty() ? VexlorExe() : exe;
    // The quotes keep a path with spaces in one piece. CreateProcessW may write into its command
    // line, so it gets this modifiable string and not a literal.
    std::wstring command = L"\"" + program + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                          workDir.empty() ? nullptr : workDir.c_str(), &startup, &info)) {
        Fail(__FILE__, __LINE__, "cannot start " + Narrow(program) + ", error " + std::to_string(::GetLastError()));
        return Process();
    }
    ::CloseHandle(info.hThread);
    Process p(info.hProcess, info.dwProcessId);
    // Recorded before the wait for input, so from here on the destructor ends the process whatever
    // the scenario does.
    m_started.push_back(p);
    ::WaitForInputIdle(info.hProcess, 10000);
    return p;
}

Window Context::StartMainDialog(Process& app, const std::wstring& workDir, int boxTimeoutMs, bool* startupBox) {
    app = StartVexlor(workDir);
    if (!app) throw ScenarioAbort{};  // StartVexlor has said why
    Window dlg = app.WaitMainDialog();
    if (!dlg) {
        Fail(__FILE__, __LINE__, "no main dialog");
        throw ScenarioAbort{};
    }
    // The box at startup is optional: when none comes, this uses up boxTimeoutMs and goes on
    // without a failure. A caller who cares passes startupBox.
    const bool answered = app.AnswerMessageBox(boxTimeoutMs);
    if (startupBox != nullptr) *startupBox = answered;
    return dlg;
}

Window Context::StartWithSaveFolder(Process& app) {
    const std::wstring work = WorkDir(L"work");
    // The file must be in place before the program starts, because the save folder is taken from
    // it then.
    if (!WriteAll(work + L"\\config.dat", Narrow(SaveFolder()))) {
        Fail(__FILE__, __LINE__, "cannot write " + Narrow(work) + "\\config.dat");
        throw ScenarioAbort{};
    }
    return StartMainDialog(app, work, 30000);
}

void TypeCenter(const Window& dlg, const wchar_t* lat, const wchar_t* lon, const wchar_t* range) {
    dlg.SetText(IDC_LATITUDE, lat);
    dlg.SetText(IDC_LONGITUDE, lon);
    dlg.SetText(IDC_RANGE, range);
}

void TypeArea(const Window& dlg, const std::wstring& server, const wchar_t* lat, const wchar_t* lon,
              const wchar_t* range, int zoom) {
    dlg.SetText(IDC_SERVER, server);
    TypeCenter(dlg, lat, lon, range);
    // The zoom comes last, so the dialog already holds the new server and center when it handles
    // the selection. The list index is the zoom level.
    dlg.ChooseEntry(IDC_ZOOM, zoom);
    // The selection was only posted, so the URL field starting with the new server is the sign
    // that the dialog has caught up. A timeout is not reported; the scenario's own checks have to
    // notice it.
    WaitFor([&] { return dlg.Text(IDC_TILE_URL).rfind(server, 0) == 0; }, 10000);
}

bool WaitIdle(const Window& dlg, int timeoutMs) {
    // Both conditions are needed, because the button can read "Start" again while the other
    // controls are still disabled.
    return WaitFor([&] { return dlg.Text(IDC_START) == L"Start" && dlg.Enabled(IDC_ZOOM_OUT); }, timeoutMs);
}

// Returns the rows top-down in B, G, R order, each padded to a multiple of 4 bytes. It copies the
// screen, so anything lying over the window is in the picture. An empty result means failure or an
// empty rectangle.
std::vector<unsigned char> Context::GrabScreen(const RECT& rect) const {
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    std::vector<unsigned char> pixels;
    if (width <= 0 || height <= 0) return pixels;
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP dib = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (dib != nullptr) {
        // The old bitmap is kept to be selected back, since a bitmap cannot be deleted while a
        // device context holds it.
        HGDIOBJ old = ::SelectObject(memory, dib);
        ::BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY | CAPTUREBLT);
        ::GdiFlush();
        // Rounds the row up to 4 bytes: a width of 5 needs 15 bytes and takes 16.
        const size_t stride = ((static_cast<size_t>(width) * 3 + 3) / 4) * 4;
        const unsigned char* p = static_cast<const unsigned char*>(bits);
        // The pixels belong to the bitmap and vanish with it, so they are copied out first.
        // GdiFlush before this makes sure the drawing has reached them.
        pixels.assign(p, p + stride * static_cast<size_t>(height));
        ::SelectObject(memory, old);
        ::DeleteObject(dib);
    }
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    return pixels;
}

std::wstring Context::Screenshot(const Window& window, const std::string& label) {
    if (!window) {
        Fail(__FILE__, __LINE__, "screenshot " + label + ": no window");
        return std::wstring();
    }
    // Let the window finish painting before it is captured.
    ::RedrawWindow(window.hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    ::Sleep(300);
    const RECT r = window.ScreenRect();
    const int width = r.right - r.left, height = r.bottom - r.top;
    const std::vector<unsigned char> bgr = GrabScreen(r);
    if (bgr.empty()) {
        Fail(__FILE__, __LINE__, "screenshot " + label + ": screen not readable");
        return std::wstring();
    }
    // Must match the stride in GrabScreen, or the rows would shear.
    const size_t stride = ((static_cast<size_t>(width) * 3 + 3) / 4) * 4;
    // Drops the row padding and swaps blue and red: for x = 1 in row 0, the red byte rgb[3] comes
    // from bgr[5].
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = bgr[y * stride + x * 3 + (2 - c)];
    const std::wstring dir = BuildDir() + L"\\e2e-screenshots";
    MakeFolders(dir);
    const std::wstring path = dir + L"\\" + Widen(m_name + "-" + label) + L".png";
    const std::vector<unsigned char> png = EncodePng(width, height, rgb);
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    // The order matters: nothing is written through an invalid handle, and written is compared
    // only after a successful write.
    const bool ok = file != INVALID_HANDLE_VALUE &&
                    ::WriteFile(file, png.data(), static_cast<DWORD>(png.size()), &written, nullptr) &&
                    written == png.size();
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    if (!ok) {
        Fail(__FILE__, __LINE__, "screenshot " + label + ": cannot write " + Narrow(path));
        return std::wstring();
    }
    Log("screenshot " + Narrow(path));
    return path;
}

void Context::Fail(const char* file, int line, const std::string& message) {
    // A failure is only counted, so the scenario runs on and can report more; a caller that cannot
    // go on throws ScenarioAbort itself.
    ++m_failures;
    // Keeps what follows the last slash of either kind: tests/e2e/driver.cpp is printed as
    // driver.cpp.
    const char* base = file;
    for (const char* p = file; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    std::fprintf(stdout, "%s:%d: FAILED: %s\n", base, line, message.c_str());
    // Flushed at once, because OnCrash ends the process without writing out what stdout still
    // holds.
    std::fflush(stdout);
}

// Sets a mark and does not stop the scenario. In wmain a failure outweighs it.
void Context::Skip(const std::string& reason) {
    m_skipped = true;
    std::fprintf(stdout, "SKIPPED: %s\n", reason.c_str());
    std::fflush(stdout);
}

void Context::Log(const std::string& message) const {
    std::fprintf(stdout, "[%s] %s\n", m_name.c_str(), message.c_str());
    std::fflush(stdout);
}

}  // namespace e2e

namespace {

// Ends the process with 99, which differs from each code wmain returns, so a crash of the driver
// is not taken for a failed check.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    std::fprintf(stderr, "unhandled exception 0x%08lx\n",
                 static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), 99);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Why the tile server of the port file cannot be used; "" when it accepts a
// connection.
std::string TileServerProblem(const std::wstring& url) {
    if (url.empty()) return "the test tile server is not running (no port file)";
    const int port = std::stoi(url.substr(url.rfind(L':') + 1));
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return "the sockets layer does not start";
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    // Only opens a connection and sends no request, so it shows that something listens on the
    // port, not that it serves tiles.
    const bool reached = s != INVALID_SOCKET && ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (s != INVALID_SOCKET) ::closesocket(s);
    ::WSACleanup();
    return reached ? std::string() : "the test tile server does not answer on port " + std::to_string(port);
}

bool OnCi() {
    wchar_t value[16] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"CI", value, 16);
    // A value too long for the buffer returns the size it needs, 16 or more, and counts as not
    // set. Only lower-case "true" matches.
    return n > 0 && n < 16 && std::wstring(value) == L"true";
}

}  // namespace

// vexlor_e2e.exe <scenario> --build <dir> --exe <vexlor.exe> [--port-file <file>]
// vexlor_e2e.exe --list
int wmain(int argc, wchar_t** argv) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    ::SetUnhandledExceptionFilter(OnCrash);
    using namespace e2e;
    std::string scenario;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--list") {
            for (const auto& entry : registry()) std::printf("%s\n", entry.first.c_str());
            return 0;
        }
        // An option given last, without its value, matches none of these branches and ends up as
        // the scenario name, which then leads to the usage text.
        if (i + 1 < argc && arg == L"--build") {
            settings().buildDir = argv[++i];
        } else if (i + 1 < argc && arg == L"--exe") {
            settings().vexlorExe = argv[++i];
        } else if (i + 1 < argc && arg == L"--port-file") {
            settings().portFile = argv[++i];
        } else {
            scenario = Narrow(arg);
        }
    }
    // The paths may come with forward slashes, while the code joins its own parts with
    // backslashes.
    for (std::wstring* path : {&settings().buildDir, &settings().vexlorExe, &settings().portFile})
        for (wchar_t& c : *path)
            if (c == L'/') c = L'\\';
    const auto it = registry().find(scenario);
    // The port file is not demanded here, since scenarios that need no tile server run without it.
    if (it == registry().end() || settings().buildDir.empty() || settings().vexlorExe.empty()) {
        std::fprintf(stderr, "usage: vexlor_e2e <scenario> --build <dir> --exe <vexlor.exe> [--port-file <file>]\n");
        return 2;
    }
    // Created only after the checks above, because its constructor deletes and remakes a folder
    // below the build folder.
    Context ctx(scenario);
    const DWORD start = ::GetTickCount();
    if (it->second.needsTileServer) {
        const std::string problem = TileServerProblem(ctx.TileServerUrl());
        // On CI a missing server has to fail, or a broken setup would pass for a harmless skip.
        if (!problem.empty() && OnCi()) {
            ctx.Fail(__FILE__, __LINE__, problem);
            return 1;
        }
        if (!problem.empty()) {
            ctx.Skip(problem);
            return 77;
        }
    }
    // Catches only ScenarioAbort, which ends a scenario early; the verdict below rests on the
    // failures counted so far.
    try {
        it->second.fn(ctx);
    } catch (const ScenarioAbort&) {
    }
    ctx.Log(std::string(ctx.Failed() ? "FAILED" : "passed") + " in " + std::to_string(::GetTickCount() - start) +
            " ms");
    // Covers a scenario that called Skip itself; with a failure counted as well, the exit code is
    // 1.
    if (ctx.Skipped() && !ctx.Failed()) return 77;
    return ctx.Failed() ? 1 : 0;
}
