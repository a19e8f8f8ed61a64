// Win32 application services: the application object and its title,
// application message boxes, sockets start-up, the named mutex, the current
// directory, icons and the shell.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/app.h"
#include "platform/dialog.h"
#include "platform/win32/entry.h"

namespace {

// The most recently constructed application object; null before the first one exists and after the
// current one is destroyed.
CWinApp* g_app = nullptr;

// The executable's file name without its extension.
CString ModuleTitle() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result equal to the buffer size means the path was cut off, so the fixed name is used
    // instead of a partial one.
    if (n == 0 || n >= MAX_PATH) return CString(L"vexlor");
    std::wstring name(path, n);
    const size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind(L'.');
    // Only the last extension goes: C:\bin\my.tool.exe gives my.tool. A dot in first place is
    // kept, as cutting there would leave an empty title.
    if (dot != std::wstring::npos && dot > 0) name.resize(dot);
    return CString(name);
}

}  // namespace

CWinApp::CWinApp(const wchar_t* appName) : m_appName(appName ? appName : L"") {
    PlatformLinkEntryPoint();
    g_app = this;
}

CWinApp::~CWinApp() {
    // Only the registered object clears the pointer, so destroying an older one leaves its
    // successor current.
    if (g_app == this) g_app = nullptr;
}

CString CWinApp::GetTitle() const { return m_appName.IsEmpty() ? ModuleTitle() : m_appName; }

CWinApp* CWinApp::Current() { return g_app; }

int CWinApp::Run() {
    // The result of InitInstance is not looked at: ExitInstance runs either way and supplies the
    // return value. No message loop runs between the two.
    InitInstance();
    return ExitInstance();
}

int AfxMessageBox(const CString& text, unsigned style) {
    HWND owner = nullptr;
    // Without an application or main window the owner stays null, and the box is shown unowned.
    if (g_app != nullptr && g_app->m_pMainWnd != nullptr) owner = g_app->m_pMainWnd->GetSafeHwnd();
    const CString title = g_app ? g_app->GetTitle() : ModuleTitle();
    return ::MessageBoxW(owner, text, title, style);
}

BOOL AfxSocketInit() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) == 0) return TRUE;
    // Version 1.1 is requested only after 2.2 was refused; FALSE means that both failed.
    return ::WSAStartup(MAKEWORD(1, 1), &data) == 0 ? TRUE : FALSE;
}

// The creating thread does not own the mutex at first; it has to acquire it with a wait before it
// may release it.
HANDLE PlatformCreateMutex(const wchar_t* name) { return ::CreateMutexW(nullptr, FALSE, name); }

unsigned PlatformWaitForObject(HANDLE handle, unsigned timeoutMs) {
    // The system's wait code is passed through: 0 when the object was signaled, 258 on a time-out.
    return static_cast<unsigned>(::WaitForSingleObject(handle, timeoutMs));
}

BOOL PlatformReleaseMutex(HANDLE mutex) { return ::ReleaseMutex(mutex); }

BOOL PlatformCloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

int PlatformGetCurrentDirectory(wchar_t* buf, int size) {
    if (buf == nullptr || size <= 0) return 0;
    // The size counts the terminating null, the result does not. With size 4, "C:\" returns 3 and
    // fits; "C:\ab" returns the needed 6 and is treated as a failure.
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(size), buf);
    // A result not smaller than the buffer is the size it would have needed.
    if (n == 0 || n >= static_cast<DWORD>(size)) {
        buf[0] = L'\0';
        return 0;
    }
    return static_cast<int>(n);
}

HICON PlatformLoadIcon(int id) {
    // Shared: the system owns it, so it needs no release.
    return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON,
                                           ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON),
                                           LR_DEFAULTCOLOR | LR_SHARED));
}

void PlatformShellOpen(const CString& target) {
    ::ShellExecuteW(nullptr, nullptr, target, nullptr, nullptr, SW_SHOWNORMAL);
}

CString PlatformBrowseForFolder(HWND owner, const CString& title) {
    // Serves twice: the browser writes the display name here, then the full path overwrites it.
    // Both calls expect room for MAX_PATH characters.
    wchar_t buffer[MAX_PATH] = {};
    BROWSEINFOW info;
    ::ZeroMemory(&info, sizeof info);
    info.hwndOwner = owner;
    info.pidlRoot = nullptr;
    info.pszDisplayName = buffer;
    info.lpszTitle = title;
    info.ulFlags = BIF_RETURNONLYFSDIRS;

    CString result;
    LPITEMIDLIST list = ::SHBrowseForFolderW(&info);
    if (list != nullptr) {
        // Cancelling gives no list and so an empty result; a chosen item without a file system
        // path gives an empty result too.
        if (::SHGetPathFromIDListW(list, buffer)) result = buffer;
        IMalloc* allocator = nullptr;
        if (SUCCEEDED(::SHGetMalloc(&allocator)) && allocator != nullptr) {
            // The shell allocated the list and the caller owns it, so it goes back through the
            // shell's allocator whether or not a path was found.
            allocator->Free(list);
            allocator->Release();
        }
    }
    return result;
}
