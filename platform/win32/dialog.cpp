// Win32 dialogs: a resource template run by the system's dialog manager,
// with one dialog procedure that forwards to the CDialog object stored in
// the window, and the control operations as messages to the controls.
//
// The download worker calls the control operations from its own thread.
// Writes from another thread (texts, enabled states, the picture, updates)
// are queued and carried out by the dialog's thread in order, so the worker
// never waits for the dialog: a sent message costs a round trip through the
// window system per call, which under wine is a millisecond. Reads and message boxes
// first carry out what is queued, and so does every operation on the
// dialog's own thread, so no queued write can overtake a later one.
#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/dialog.h"
#include "platform/win32/dialog_impl.h"

namespace {

// Carries out the writes queued by other threads.
constexpr UINT kApplyQueuedMessage = WM_APP + 0x3A1;
// While writes keep coming, they are carried out in batches at this pace: a
// person cannot follow a field that changes faster, and every batch costs
// the window system time that the worker would otherwise spend fetching.
constexpr UINT_PTR kApplyTimer = 0x3A1;
constexpr UINT kApplyIntervalMs = 40;

using win32dialog::QueuedWrite;

}  // namespace

namespace {

HINSTANCE Instance() { return ::GetModuleHandleW(nullptr); }

CString AppTitle() {
    CWinApp* app = CWinApp::Current();
    if (app != nullptr) return app->GetTitle();
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path);
    const size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0) name.resize(dot);
    return CString(name);
}

bool IsClass(HWND control, const wchar_t* className) {
    wchar_t name[64] = {};
    ::GetClassNameW(control, name, 64);
    return ::lstrcmpiW(name, className) == 0;
}

// A static control that shows a bitmap sizes itself to the bitmap's outer
// size; with a border its client area is then smaller than the bitmap and
// the picture gets scaled. Size the window so that its client area is the
// bitmap, keeping its top-left corner.
void FitPictureToBitmap(HWND control, HBITMAP bitmap) {
    BITMAP info = {};
    if (bitmap == nullptr || ::GetObjectW(bitmap, sizeof info, &info) == 0) return;
    const int height = info.bmHeight < 0 ? -info.bmHeight : info.bmHeight;
    RECT now = {};
    ::GetClientRect(control, &now);
    if (now.right == info.bmWidth && now.bottom == height) return;
    RECT rect = {0, 0, info.bmWidth, height};
    const DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(control, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(::GetWindowLongPtrW(control, GWL_EXSTYLE));
    ::AdjustWindowRectEx(&rect, style, FALSE, exStyle);
    ::SetWindowPos(control, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client = {};
    ::GetClientRect(control, &client);
    if (client.right != info.bmWidth || client.bottom != height) {
        // Some borders are not covered by AdjustWindowRectEx: correct by the difference.
        RECT outer = {};
        ::GetWindowRect(control, &outer);
        ::SetWindowPos(control, nullptr, 0, 0, (outer.right - outer.left) + (info.bmWidth - client.right),
                       (outer.bottom - outer.top) + (height - client.bottom),
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ::InvalidateRect(control, nullptr, TRUE);
}

}  // namespace

namespace {

bool OnOtherThread(const CDialog::Impl* impl) {
    return impl->hwnd != nullptr && impl->thread != ::GetCurrentThreadId();
}

// Sets the picture of a static control and fits the control to it; returns
// the picture shown before.
HBITMAP SetPicture(HWND control, HBITMAP bitmap) {
    HBITMAP old = reinterpret_cast<HBITMAP>(
        ::SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
    FitPictureToBitmap(control, bitmap);
    return old;
}

// How carrying out the queue leaves the pacing.
enum class Pacing {
    Start,      // the writes that arrive next wait for the pacing timer
    Continue,   // the timer goes on while writes came; an empty queue ends it
    Unchanged,  // a catch-up on the dialog's own thread
};

// On the dialog's thread: carries out the queued writes in order. Returns
// whether there was anything to carry out.
bool ApplyQueued(CDialog::Impl* impl, Pacing pacing) {
    if (impl->applying) return false;
    std::vector<QueuedWrite> batch;
    {
        std::lock_guard<std::mutex> g(impl->queueLock);
        batch.swap(impl->queue);
        if (pacing == Pacing::Start) impl->applyPosted = true;
        if (pacing == Pacing::Continue) impl->applyPosted = !batch.empty();
    }
    struct Applying {
        explicit Applying(bool& flag) : flag(flag) { flag = true; }
        ~Applying() { flag = false; }
        bool& flag;
    } applying(impl->applying);
    const auto item = [impl](int id) { return impl->hwnd ? ::GetDlgItem(impl->hwnd, id) : nullptr; };
    for (QueuedWrite& w : batch) {
        switch (w.kind) {
            case QueuedWrite::Text:
                if (HWND control = item(w.id)) ::SetWindowTextW(control, w.text.c_str());
                break;
            case QueuedWrite::Enable:
                if (HWND control = item(w.id)) ::EnableWindow(control, w.enable);
                break;
            case QueuedWrite::Picture: {
                // The writer handed the bitmap over: the one it replaces is ours to delete.
                HWND control = item(w.id);
                HBITMAP old = control ? SetPicture(control, w.bitmap) : w.bitmap;
                if (old != nullptr && old != w.bitmap) ::DeleteObject(old);
                if (control == nullptr && w.bitmap != nullptr) ::DeleteObject(w.bitmap);
                break;
            }
            case QueuedWrite::Update:
                w.update();
                break;
        }
    }
    return !batch.empty();
}

// Before any operation that must see every earlier write: carry out what
// is queued, on the dialog's thread.
void Settle(CDialog::Impl* impl) {
    if (impl->hwnd == nullptr) return;
    if (OnOtherThread(impl)) {
        bool pending;
        {
            std::lock_guard<std::mutex> g(impl->queueLock);
            pending = !impl->queue.empty();
        }
        if (pending) ::SendMessageW(impl->hwnd, kApplyQueuedMessage, 0, 0);
        return;
    }
    ApplyQueued(impl, Pacing::Unchanged);
}

// From another thread: queues a write; a newer text, picture or update for
// the same control replaces one that is still waiting.
void Enqueue(CDialog::Impl* impl, QueuedWrite write) {
    std::lock_guard<std::mutex> g(impl->queueLock);
    bool merged = false;
    if (write.kind != QueuedWrite::Enable) {
        for (QueuedWrite& waiting : impl->queue) {
            if (waiting.kind == write.kind && waiting.id == write.id) {
                if (waiting.bitmap != nullptr) ::DeleteObject(waiting.bitmap);  // never shown
                waiting = std::move(write);
                merged = true;
                break;
            }
        }
    }
    if (!merged) impl->queue.push_back(std::move(write));
    if (!impl->applyPosted)
        impl->applyPosted = ::PostMessageW(impl->hwnd, kApplyQueuedMessage, 0, 0) != FALSE;
}

}  // namespace

// The dialog procedure of every dialog: `this` travels in the creation
// parameter and is kept in DWLP_USER.
static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        CDialog* self = reinterpret_cast<CDialog*>(lParam);
        ::SetWindowLongPtrW(hwnd, DWLP_USER, static_cast<LONG_PTR>(lParam));
        self->impl()->hwnd = hwnd;
        self->impl()->thread = ::GetCurrentThreadId();
        return self->InitDialogFromPlatform();
    }
    CDialog* self = reinterpret_cast<CDialog*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
    if (self == nullptr) return FALSE;
    switch (message) {
        case kApplyQueuedMessage:
            // The first write of a burst shows at once; the rest follow in batches.
            ApplyQueued(self->impl(), Pacing::Start);
            ::SetTimer(hwnd, kApplyTimer, kApplyIntervalMs, nullptr);
            return TRUE;
        case WM_TIMER:
            if (wParam != kApplyTimer) return FALSE;
            if (!ApplyQueued(self->impl(), Pacing::Continue)) ::KillTimer(hwnd, kApplyTimer);
            return TRUE;
        case WM_COMMAND: {
            const int code = HIWORD(wParam);
            int routed;
            if (code == BN_CLICKED)
                routed = kBnClicked;
            else if (code == CBN_SELCHANGE && lParam != 0 && IsClass(reinterpret_cast<HWND>(lParam), L"ComboBox"))
                routed = kCbnSelChange;
            else
                return FALSE;
            return self->RouteCommand(LOWORD(wParam), routed);
        }
        case WM_PAINT: {
            CDialog::Impl* impl = self->impl();
            impl->inPaint = true;
            impl->paintBegun = false;
            const BOOL handled = self->RouteMessage(MapKind::Paint);
            impl->inPaint = false;
            if (impl->paintBegun) {
                ::EndPaint(hwnd, &impl->paint);
                impl->paintBegun = false;
                return TRUE;
            }
            return handled;
        }
        case WM_QUERYDRAGICON: {
            HICON icon = nullptr;
            if (!self->RouteMessage(MapKind::QueryDragIcon, &icon)) return FALSE;
            return reinterpret_cast<INT_PTR>(icon);
        }
        case WM_DESTROY:
            ::KillTimer(hwnd, kApplyTimer);
            ApplyQueued(self->impl(), Pacing::Unchanged);
            self->DestroyFromPlatform();
            return FALSE;
        case WM_NCDESTROY:
            ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
            self->impl()->hwnd = nullptr;
            return FALSE;
        default:
            return FALSE;
    }
}

CDialog::CDialog(int templateId, CDialog* parent)
    : m_templateId(templateId), m_parent(parent), m_impl(new Impl) {}

CDialog::~CDialog() {
    if (m_impl->hwnd != nullptr && !m_impl->modal) DestroyWindow();
    for (QueuedWrite& w : m_impl->queue)
        if (w.bitmap != nullptr) ::DeleteObject(w.bitmap);
    delete m_impl;
}

HWND CDialog::GetSafeHwnd() const { return m_impl->hwnd; }

namespace {

// The owner of a dialog created without a parent: the application's main
// window, or else the active window of this thread.
HWND DefaultOwner(const CDialog* self, CDialog* parent) {
    if (parent != nullptr && parent->GetSafeHwnd() != nullptr) return parent->GetSafeHwnd();
    CWinApp* app = CWinApp::Current();
    if (app != nullptr && app->m_pMainWnd != nullptr && app->m_pMainWnd != self &&
        app->m_pMainWnd->GetSafeHwnd() != nullptr)
        return app->m_pMainWnd->GetSafeHwnd();
    return ::GetActiveWindow();
}

}  // namespace

int CDialog::DoModal() {
    m_impl->modal = true;
    m_impl->ended = false;
    m_impl->result = 0;
    const INT_PTR result = ::DialogBoxParamW(Instance(), MAKEINTRESOURCEW(m_templateId),
                                             DefaultOwner(this, m_parent), DialogProc,
                                             reinterpret_cast<LPARAM>(this));
    m_impl->modal = false;
    return static_cast<int>(result);
}

BOOL CDialog::Create() {
    m_impl->modal = false;
    m_impl->ended = false;
    m_impl->result = 0;
    HWND hwnd = ::CreateDialogParamW(Instance(), MAKEINTRESOURCEW(m_templateId), DefaultOwner(this, m_parent),
                                     DialogProc, reinterpret_cast<LPARAM>(this));
    if (hwnd == nullptr) return FALSE;
    ::ShowWindow(hwnd, SW_SHOW);
    return TRUE;
}

void CDialog::DestroyWindow() {
    if (m_impl->hwnd != nullptr) ::DestroyWindow(m_impl->hwnd);
}

void CDialog::EndDialog(int result) {
    m_impl->ended = true;
    m_impl->result = result;
    // A modeless dialog is only hidden; its owner destroys it.
    if (m_impl->hwnd != nullptr) ::EndDialog(m_impl->hwnd, result);
}

CString CDialog::GetItemText(int id) const {
    Settle(m_impl);
    HWND control = ::GetDlgItem(m_impl->hwnd, id);
    if (control == nullptr) return CString();
    // One WM_GETTEXT into a buffer that grows until the text fits: a length
    // query first could tear against a thread that changes the text.
    std::vector<wchar_t> buf(512);
    for (;;) {
        const LRESULT n = ::SendMessageW(control, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
        if (n < 0) return CString();
        if (static_cast<size_t>(n) + 1 < buf.size() || buf.size() >= (1u << 22))
            return CString(buf.data(), static_cast<int>(n));
        buf.resize(buf.size() * 4);
    }
}

void CDialog::SetItemText(int id, const CString& text) {
    if (OnOtherThread(m_impl)) {
        Enqueue(m_impl, {QueuedWrite::Text, id, text.str(), FALSE, nullptr, {}});
        return;
    }
    Settle(m_impl);
    ::SetDlgItemTextW(m_impl->hwnd, id, text);
}

void CDialog::EnableItem(int id, BOOL enable) {
    if (OnOtherThread(m_impl)) {
        Enqueue(m_impl, {QueuedWrite::Enable, id, std::wstring(), enable, nullptr, {}});
        return;
    }
    Settle(m_impl);
    if (HWND control = ::GetDlgItem(m_impl->hwnd, id)) ::EnableWindow(control, enable);
}

BOOL CDialog::IsItemEnabled(int id) const {
    Settle(m_impl);
    HWND control = ::GetDlgItem(m_impl->hwnd, id);
    return control != nullptr && ::IsWindowEnabled(control) ? TRUE : FALSE;
}

int CDialog::GetItemCheck(int id) const {
    Settle(m_impl);
    return static_cast<int>(::IsDlgButtonChecked(m_impl->hwnd, id));
}

void CDialog::SetItemCheck(int id, int state) {
    Settle(m_impl);
    ::CheckDlgButton(m_impl->hwnd, id, static_cast<UINT>(state));
}

int CDialog::GetItemSelection(int id) const {
    Settle(m_impl);
    return static_cast<int>(::SendDlgItemMessageW(m_impl->hwnd, id, CB_GETCURSEL, 0, 0));
}

void CDialog::SetItemSelection(int id, int index) {
    Settle(m_impl);
    ::SendDlgItemMessageW(m_impl->hwnd, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void CDialog::AddItemString(int id, const CString& text) {
    ::SendDlgItemMessageW(m_impl->hwnd, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(static_cast<const wchar_t*>(text)));
}

void CDialog::UpdateItemLater(int id, std::function<void()> update) {
    if (OnOtherThread(m_impl)) {
        Enqueue(m_impl, {QueuedWrite::Update, id, std::wstring(), FALSE, nullptr, std::move(update)});
        return;
    }
    Settle(m_impl);
    update();
}

HBITMAP CDialog::SetItemBitmap(int id, HBITMAP bitmap) {
    HWND control = ::GetDlgItem(m_impl->hwnd, id);
    if (control == nullptr) return nullptr;
    if (IsClass(control, L"Button")) {
        Settle(m_impl);
        return reinterpret_cast<HBITMAP>(
            ::SendMessageW(control, BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
    }
    if (OnOtherThread(m_impl)) {
        // Handed over: the dialog's thread deletes whatever this replaces.
        Enqueue(m_impl, {QueuedWrite::Picture, id, std::wstring(), FALSE, bitmap, {}});
        return nullptr;
    }
    Settle(m_impl);
    return SetPicture(control, bitmap);
}

void CDialog::SetBigIcon(HICON icon) {
    ::SendMessageW(m_impl->hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
}

int CDialog::ShowMessage(const CString& text, unsigned style) {
    Settle(m_impl);
    return ::MessageBoxW(m_impl->hwnd, text, AppTitle(), style);
}

void CDialog::PostCommand(int id) { ::PostMessageW(m_impl->hwnd, WM_COMMAND, MAKEWPARAM(id, 0), 0); }

// A nested message loop, as the dialog manager's own: keyboard navigation
// through IsDialogMessage, everything else dispatched. A WM_QUIT is put back
// for the outer loop.
BOOL CDialog::RunMessagesUntil(const std::function<bool()>& done) {
    for (;;) {
        if (done()) return TRUE;
        if (m_impl->ended || m_impl->hwnd == nullptr) return FALSE;
        MSG msg;
        if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::MsgWaitForMultipleObjectsEx(0, nullptr, kDialogWaitPollMilliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            continue;
        }
        if (msg.message == WM_QUIT) {
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            return FALSE;
        }
        if (m_impl->hwnd != nullptr && ::IsDialogMessageW(m_impl->hwnd, &msg)) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

BOOL CDialog::IsIconic() const { return m_impl->hwnd != nullptr && ::IsIconic(m_impl->hwnd) ? TRUE : FALSE; }

void CDialog::GetClientSize(int* width, int* height) const {
    RECT rect = {};
    ::GetClientRect(m_impl->hwnd, &rect);
    *width = rect.right - rect.left;
    *height = rect.bottom - rect.top;
}

int CDialog::SystemIconWidth() { return ::GetSystemMetrics(SM_CXICON); }
int CDialog::SystemIconHeight() { return ::GetSystemMetrics(SM_CYICON); }

void CDialog::PaintIconAt(HICON icon, int x, int y) {
    HDC dc;
    if (m_impl->inPaint) {
        if (!m_impl->paintBegun) {
            ::BeginPaint(m_impl->hwnd, &m_impl->paint);
            m_impl->paintBegun = true;
        }
        dc = m_impl->paint.hdc;
        ::SendMessageW(m_impl->hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        ::DrawIcon(dc, x, y, icon);
        return;
    }
    dc = ::GetDC(m_impl->hwnd);
    ::SendMessageW(m_impl->hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    ::DrawIcon(dc, x, y, icon);
    ::ReleaseDC(m_impl->hwnd, dc);
}
