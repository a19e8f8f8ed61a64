/*
 * Runs a procedure on a detached thread, which cannot be joined; FALSE means none started.
 */
#include <system_error>
#include <thread>

#include "platform/thread.h"

BOOL PlatformCreateThread(PlatformThreadProc proc, void* param) {
    try {
        std::thread([proc, param] { proc(param); }).detach();
        return TRUE;
    } catch (const std::system_error&) {
        return FALSE;
    }
}
