// The console on Windows: the control handler, console modes and wide writes.
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/console.h"

namespace {

// Stored before OnControl is registered, so the handler's thread finds it on the first event.
// While it is null, a first event is swallowed without a call.
void (*g_onInterrupt)(int) = nullptr;
// Counts all three events together: Ctrl+C followed by Ctrl+Break is already the second. Atomic
// because each event runs on its own thread.
std::atomic<int> g_interrupts{0};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            // The second one is left to the default handler, which ends the
            // process.
            if (g_interrupts.fetch_add(1) > 0) return FALSE;
            if (g_onInterrupt != nullptr) g_onInterrupt(130);
            return TRUE;
        default:
            return FALSE;
    }
}

HANDLE StreamHandle(ConsoleStream stream) {
    return GetStdHandle(stream == kConsoleOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

void PlatformWatchInterrupt(void (*onInterrupt)(int)) {
    g_onInterrupt = onInterrupt;
    SetConsoleCtrlHandler(OnControl, TRUE);
}

bool PlatformIsTerminal(ConsoleStream stream) {
    // The mode itself is not used: the query succeeds only on a console handle, so a stream
    // redirected to a file or pipe gives false.
    DWORD mode = 0;
    return GetConsoleMode(StreamHandle(stream), &mode) != 0;
}

size_t PlatformTerminalWidth(ConsoleStream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(StreamHandle(stream), &info)) return 0;
    // Both edges are inclusive, hence the + 1: Left 0 and Right 119 make 120 columns.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<size_t>(columns) : 0;
}

bool PlatformWriteConsole(ConsoleStream stream, const std::string& utf8) {
    const HANDLE handle = StreamHandle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    if (utf8.empty()) return true;
    DWORD mode = 0;
    // A console gets UTF-16; a redirected stream fails this query and gets the UTF-8 bytes
    // unchanged below.
    if (GetConsoleMode(handle, &mode)) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
        if (n <= 0) return true;
        std::wstring wide(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
        DWORD written = 0;
        return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
    }
    const char* p = utf8.data();
    DWORD left = static_cast<DWORD>(utf8.size());
    // One call may take only part: of 10 bytes with 4 written, 6 are left. Zero progress counts as
    // failure, or the loop would spin.
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, p, left, &written, nullptr) || written == 0) return false;
        p += written;
        left -= written;
    }
    return true;
}
