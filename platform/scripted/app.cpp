// Headless application services: the application object, message boxes and
// the shell answered from the test's script, an in-process named mutex.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/app.h"
#include "platform/scripted/state.h"

namespace {

// The constructor sets this, the latest object winning; a destructor clears it only if it still
// points to that object.
CWinApp* g_app = nullptr;

scripted::Record& record() { return scripted::TheRecord(); }

// A named mutex shared by every handle opened on the name, owned by a thread
// and recursive for it, as kernel mutexes are.
struct NamedMutex {
    // Guards owner and count for a moment at a time. Owning the named mutex means count > 0, not
    // holding this lock.
    std::mutex lock;
    std::thread::id owner;
    int count = 0;
};

// What a mutex HANDLE points to. Its shared_ptr keeps the NamedMutex alive until the last handle
// on it is closed.
struct MutexHandle {
    std::shared_ptr<NamedMutex> mutex;
};

std::mutex g_namesLock;
// Weak, so the map does not keep a mutex alive. The name stays behind with an expired pointer, and
// the next create on it makes a fresh, unowned mutex.
std::map<std::wstring, std::weak_ptr<NamedMutex>> g_names;

}  // namespace

CWinApp::CWinApp(const wchar_t* appName) : m_appName(appName ? appName : L"") { g_app = this; }

CWinApp::~CWinApp() {
    if (g_app == this) g_app = nullptr;
}

CString CWinApp::GetTitle() const { return m_appName.IsEmpty() ? scripted::DefaultTitle() : m_appName; }

CWinApp* CWinApp::Current() { return g_app; }

// The result of InitInstance is not used: ExitInstance runs either way and supplies the return
// value.
int CWinApp::Run() {
    InitInstance();
    return ExitInstance();
}

int AfxMessageBox(const CString& text, unsigned style) {
    return scripted::RecordMessage(text, g_app ? g_app->GetTitle() : scripted::DefaultTitle(), style, true);
}

BOOL AfxSocketInit() { return TRUE; }

HANDLE PlatformCreateMutex(const wchar_t* name) {
    std::lock_guard<std::mutex> g(g_namesLock);
    std::shared_ptr<NamedMutex> m = g_names[name].lock();
    if (!m) {
        m = std::make_shared<NamedMutex>();
        g_names[name] = m;
    }
    return new MutexHandle{m};
}

// Polls once a millisecond. The attempt comes before the deadline check, so a timeout of 0 still
// tries once. The owning thread succeeds again at once and raises count, so two waits need two
// releases.
unsigned PlatformWaitForObject(HANDLE handle, unsigned timeoutMs) {
    if (handle == nullptr) return kWaitFailed;
    NamedMutex& m = *static_cast<MutexHandle*>(handle)->mutex;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m.lock);
            if (m.count == 0 || m.owner == std::this_thread::get_id()) {
                m.owner = std::this_thread::get_id();
                ++m.count;
                return kWaitObject0;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return kWaitTimeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

BOOL PlatformReleaseMutex(HANDLE handle) {
    if (handle == nullptr) return FALSE;
    NamedMutex& m = *static_cast<MutexHandle*>(handle)->mutex;
    std::lock_guard<std::mutex> g(m.lock);
    if (m.count == 0 || m.owner != std::this_thread::get_id()) return FALSE;
    if (--m.count == 0) m.owner = std::thread::id();
    return TRUE;
}

BOOL PlatformCloseHandle(HANDLE handle) {
    // Closing is no release: while other handles share the mutex, its owner and count stay as they
    // are.
    delete static_cast<MutexHandle*>(handle);
    return TRUE;
}

// size must leave room for the terminator, but the result leaves it out: a path of 10 characters
// needs size 11 and returns 10. On failure the result is 0 and buf is not written.
int PlatformGetCurrentDirectory(wchar_t* buf, int size) {
    char path[PATH_MAX];
    if (getcwd(path, sizeof path) == nullptr) return 0;
    const CString dir = CString::FromUtf8(path);
    if (dir.GetLength() + 1 > size) return 0;
    std::wcscpy(buf, dir);
    return dir.GetLength();
}

HICON PlatformLoadIcon(int id) {
    // A distinct non-null handle per resource id; nothing to release.
    return reinterpret_cast<HICON>(static_cast<intptr_t>(0x10000 + id));
}

void PlatformShellOpen(const CString& target) {
    std::lock_guard<std::mutex> g(record().lock);
    record().opened.push_back(target);
}

CString PlatformBrowseForFolder(HWND owner, const CString& title) {
    std::lock_guard<std::mutex> g(record().lock);
    // The call is recorded even when no scripted result is left and the empty string is returned.
    record().browseCalls.push_back({title, owner});
    if (record().browseResults.empty()) return CString();
    CString result = record().browseResults.front();
    record().browseResults.pop_front();
    return result;
}

namespace scripted {

Record& TheRecord() {
    static Record r;
    return r;
}

CString DefaultTitle() {
    const char* name = program_invocation_short_name;
    std::string title = name ? name : "vexlor";
    // Only the last extension goes, and a leading dot is kept: "a.b.c" gives "a.b", ".x" stays
    // whole.
    const size_t dot = title.rfind('.');
    if (dot != std::string::npos && dot > 0) title.resize(dot);
    return CString::FromUtf8(title);
}

// The answer comes from the first source that has one: the handler if it returns non-zero, then
// the queued answers in order, then the default. The message is recorded first, so the handler
// already finds it there.
int RecordMessage(const CString& text, const CString& caption, unsigned style, bool fromApplication) {
    ShownMessage shown{text, caption, style, fromApplication};
    std::function<int(const ShownMessage&)> handler;
    {
        std::lock_guard<std::mutex> g(record().lock);
        record().messages.push_back(shown);
        // Copied so that it runs with the lock released: the mutex is not recursive, and a handler
        // may show another message.
        handler = record().messageHandler;
    }
    if (handler) {
        const int answer = handler(shown);
        if (answer != 0) return answer;
    }
    std::lock_guard<std::mutex> g(record().lock);
    if (!record().answers.empty()) {
        const int answer = record().answers.front();
        record().answers.pop_front();
        return answer;
    }
    // The low four bits of style choose the buttons: 0x24 & 0x0F is 4, which is answered Yes;
    // other sets get OK.
    return (style & 0x0F) == 0x04 ? kIdYes : kIdOk;
}

// Stands in for the modal loop: queued work, then the test's driver, then what the driver queued.
// A dialog that nobody ended is cancelled last, so it has a result on return.
void RunModal(CDialog& dlg) {
    RunPostedCommands(dlg);
    std::function<void(CDialog&)> driver;
    {
        std::lock_guard<std::mutex> g(record().lock);
        driver = record().modalDriver;
    }
    if (driver && !DialogEnded(dlg)) driver(dlg);
    RunPostedCommands(dlg);
    {
        std::lock_guard<std::mutex> g(record().lock);
        // SnapshotTexts takes the dialog's lock while the record's is held. Code holding a
        // dialog's lock must not take the record's, or two threads could deadlock.
        record().dialogs.push_back({dlg.TemplateId(), SnapshotTexts(dlg)});
    }
    if (!DialogEnded(dlg)) dlg.EndDialog(kIdCancel);
}

// Each entry fails one modal call, so an id listed twice fails twice.
bool TakeModalFailure(int templateId) {
    std::lock_guard<std::mutex> g(record().lock);
    std::vector<int>& failing = record().failingModals;
    for (auto it = failing.begin(); it != failing.end(); ++it) {
        if (*it == templateId) {
            failing.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace scripted
