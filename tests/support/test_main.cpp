// The main of every test program. On Windows a crash must end the program
// with a fixed non-zero code: wine would otherwise report a random one. The
// tests create the program's dialogs without its application object, so the
// templates are handed to the platform here, as the application does.
#include <gtest/gtest.h>

#include "app/app.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>

namespace {
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    std::fprintf(stderr, "unhandled exception 0x%08lx\n",
                 static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 99);
    return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(OnCrash);
    testing::InitGoogleTest(&argc, argv);
    UseDialogTemplates();
    return RUN_ALL_TESTS();
}
#else
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    UseDialogTemplates();
    return RUN_ALL_TESTS();
}
#endif
