// CWinApp: the application object, and the process-level services that
// start-up uses: the named mutex, sockets start-up, application message boxes.
#pragma once

#include "platform/cstring.h"
#include "platform/types.h"

class CDialog;

class CWinApp {
public:
    // appName null: the title is the executable's file name without extension.
    explicit CWinApp(const wchar_t* appName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance() { return FALSE; }
    virtual int ExitInstance() { return 0; }

    // The application title, the caption of every message box.
    CString GetTitle() const;

    // The dialog that owns application message boxes.
    CDialog* m_pMainWnd = nullptr;

    static CWinApp* Current();

    // What the framework's entry point does: InitInstance, then (since the
    // program has no message loop of its own) ExitInstance. Returns the exit code.
    int Run();

private:
    CString m_appName;
};

// A message box owned by the main window, captioned with the application title.
int AfxMessageBox(const CString& text, unsigned style);
// Starts the sockets layer; FALSE on failure.
BOOL AfxSocketInit();

// Named kernel mutex, not initially owned; null on failure.
HANDLE PlatformCreateMutex(const wchar_t* name);
enum : unsigned {
    kWaitObject0 = 0x000,
    kWaitAbandoned = 0x080,
    kWaitTimeout = 0x102,
    kWaitFailed = 0xFFFFFFFF,
};
unsigned PlatformWaitForObject(HANDLE handle, unsigned timeoutMs);
BOOL PlatformReleaseMutex(HANDLE mutex);
BOOL PlatformCloseHandle(HANDLE handle);

// The process's current directory into buf (size characters); returns the
// length, or 0 on failure (also when it does not fit).
int PlatformGetCurrentDirectory(wchar_t* buf, int size);

// Resources.
HICON PlatformLoadIcon(int id);  // standard large size
// Opens a document or web address with the shell (no owner, default verb).
void PlatformShellOpen(const CString& target);
// The shell's folder browser; returns the chosen file-system folder or "".
CString PlatformBrowseForFolder(HWND owner, const CString& title);
