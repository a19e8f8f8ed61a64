// Detached worker threads.
#include <windows.h>

#include <new>

#include "platform/thread.h"

namespace {

// Lives on the heap because PlatformCreateThread may return before the new thread reads it.
struct Start {
    PlatformThreadProc proc;
    void* param;
};

DWORD WINAPI Trampoline(LPVOID raw) {
    Start* start = static_cast<Start*>(raw);
    const PlatformThreadProc proc = start->proc;
    void* const param = start->param;
    // Freed before proc runs, so nothing leaks if proc ends the thread without returning here.
    delete start;
    return proc(param);
}

}  // namespace

BOOL PlatformCreateThread(PlatformThreadProc proc, void* param) {
    Start* start = new (std::nothrow) Start{proc, param};
    if (start == nullptr) return FALSE;
    HANDLE thread = ::CreateThread(nullptr, 0, Trampoline, start, 0, nullptr);
    if (thread == nullptr) {
        // No thread started, so Trampoline will not free it.
        delete start;
        return FALSE;
    }
    // Detached: nobody waits for it.
    ::CloseHandle(thread);
    return TRUE;
}
