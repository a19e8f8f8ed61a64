// The entry point of the Windows program: the framework's start-up around
// the one application object.
#include <windows.h>
#include <commctrl.h>

#include "platform/app.h"
#include "platform/win32/entry.h"

void PlatformLinkEntryPoint() {}

// DPI awareness is declared in the application manifest, not set here: set at
// run time it would come after the system has already scaled the process.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    INITCOMMONCONTROLSEX controls = {};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES;
    ::InitCommonControlsEx(&controls);

    CWinApp* app = CWinApp::Current();
    if (app == nullptr) return 1;
    return app->Run();
}
