// The terminal on Linux: signals, isatty and plain writes.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace {

void (*g_onInterrupt)(int) = nullptr;

void OnSignal(int signal) {
    if (g_onInterrupt != nullptr) g_onInterrupt(128 + signal);
}

}  // namespace

void PlatformWatchInterrupt(void (*onInterrupt)(int)) {
    g_onInterrupt = onInterrupt;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Once only: a second Ctrl-C finds the default action back and ends the
    // process.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that went away is seen as a failed write.
    ::signal(SIGPIPE, SIG_IGN);
}

bool PlatformIsTerminal(ConsoleStream stream) { return ::isatty(stream == kConsoleOut ? 1 : 2) == 1; }

size_t PlatformTerminalWidth(ConsoleStream stream) {
    struct winsize size {};
    if (::ioctl(stream == kConsoleOut ? 1 : 2, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

bool PlatformWriteConsole(ConsoleStream stream, const std::string& utf8) {
    const int fd = stream == kConsoleOut ? 1 : 2;
    const char* p = utf8.data();
    size_t left = utf8.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // a closed pipe: nothing more can be said
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}
