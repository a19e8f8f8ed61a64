// CDownloaderApp: starts Vexlor as a single instance and runs the main dialog.
#pragma once

#include "platform/app.h"

class CDownloaderApp : public CWinApp {
public:
    CDownloaderApp();
    BOOL InitInstance() override;
    int ExitInstance() override;

    HANDLE m_hMutex = nullptr;
};

// Hands the templates of the program's dialogs (res/templates.h) to the
// platform. InitInstance does it first; code that creates the dialogs
// without the application object (tests, benchmarks) does it at its start.
void UseDialogTemplates();
