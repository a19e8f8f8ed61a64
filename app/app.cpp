#include "app/app.h"

#include "app/main_dlg.h"
#include "platform/dialog_template.h"
#include "res/resource.h"
#include "res/templates.h"

namespace {
const wchar_t kMutexName[] = L"vexlor_mutex";
const wchar_t kAlreadyRunning[] = L"Application already running!";
// String resource IDS_SOCKETS_INIT_FAILED.
const wchar_t kSocketsFailed[] = L"Windows sockets initialization failed.";
const wchar_t kMainWindowFailed[] = L"The main window could not be created.";
// What DoModal returns when the dialog could not be created.
const int kModalFailed = -1;
}  // namespace

void UseDialogTemplates() { PlatformSetDialogTemplates({FindDialogTemplate, ListInitData}); }

CDownloaderApp::CDownloaderApp() : CWinApp(nullptr) {}

BOOL CDownloaderApp::InitInstance() {
    UseDialogTemplates();
    m_hMutex = nullptr;
    m_hMutex = PlatformCreateMutex(kMutexName);
    // Without a mutex the program runs without the single-instance rule; an
    // abandoned or failed wait counts as no other instance running.
    if (m_hMutex != nullptr && PlatformWaitForObject(m_hMutex, 0) == kWaitTimeout) {
        AfxMessageBox(kAlreadyRunning, kBoxOkWarning);
        return FALSE;
    }
    if (!AfxSocketInit()) {
        AfxMessageBox(kSocketsFailed, kBoxOk);
        return FALSE;
    }
    int result = 0;
    {
        CMainDlg dlg;
        m_pMainWnd = &dlg;
        result = dlg.DoModal();
        m_pMainWnd = nullptr;
    }
    // Every way of closing the dialog ends the program alike; a dialog that
    // never opened must not end it without a word.
    if (result == kModalFailed) AfxMessageBox(kMainWindowFailed, kBoxOk);
    return FALSE;
}

int CDownloaderApp::ExitInstance() {
    if (m_hMutex != nullptr) {
        PlatformReleaseMutex(m_hMutex);
        PlatformCloseHandle(m_hMutex);
    }
    return CWinApp::ExitInstance();
}
