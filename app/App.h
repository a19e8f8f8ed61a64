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
