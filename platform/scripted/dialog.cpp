// Headless dialogs: the controls of the template held in memory behind one
// lock per dialog, so the download worker may change them from its thread.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/app.h"
#include "platform/dialog.h"
#include "platform/dialog_template.h"
#include "platform/scripted/dialog_impl.h"
#include "platform/scripted/state.h"

using scripted::Control;

CDialog::CDialog(int templateId, CDialog* parent)
    : m_templateId(templateId), m_parent(parent), m_impl(new Impl) {}

CDialog::~CDialog() {
    // DestroyWindow still uses m_impl, so it must come before the delete.
    if (m_impl->open) DestroyWindow();
    delete m_impl;
}

// The address of Impl serves as the handle: distinct per dialog and non-null only while it is
// open. It is no real window.
HWND CDialog::GetSafeHwnd() const {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    return m_impl->open ? reinterpret_cast<HWND>(m_impl) : nullptr;
}

// Clears what an earlier opening left, so one object can be opened repeatedly. An id with no
// template still opens, as a dialog without controls.
BOOL CDialog::Create() {
    const DialogTemplate* t = PlatformFindDialogTemplate(m_templateId);
    {
        std::lock_guard<std::recursive_mutex> g(m_impl->lock);
        m_impl->controls.clear();
        m_impl->enableCalls.clear();
        m_impl->posted.clear();
        m_impl->input.clear();
        m_impl->ended = false;
        m_impl->result = 0;
        if (t != nullptr) {
            for (int i = 0; i < t->controlCount; ++i) {
                const ControlTemplate& c = t->controls[i];
                // A negative id gets no Control, so Find returns null for it.
                if (c.id < 0) continue;
                Control& ctl = m_impl->controls[c.id];
                ctl.kind = c.kind;
                // Lists and combo boxes start empty; their data comes from OnInitDialog.
                if (c.kind != ControlKind::DropList && c.kind != ControlKind::ComboEdit) ctl.text = c.text;
            }
        }
        m_impl->open = true;
    }
    // Called after open is set and the lock released, so set-up code sees a valid handle and other
    // threads can reach the controls meanwhile.
    InitDialogFromPlatform();
    return TRUE;
}

void CDialog::DestroyWindow() {
    if (!m_impl->open) return;
    // Runs while open is still true, so GetSafeHwnd keeps returning the handle during teardown.
    DestroyFromPlatform();
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    m_impl->open = false;
}

// A scripted failure returns -1 before anything is created. Otherwise RunModal returns only with
// the dialog ended, so result has been set by the time it is read.
int CDialog::DoModal() {
    if (scripted::TakeModalFailure(m_templateId)) return -1;
    Create();
    scripted::RunModal(*this);
    const int result = m_impl->result;
    DestroyWindow();
    return result;
}

// Only marks the dialog and stores the result; the window stays open until DestroyWindow. If
// called twice, the later result wins.
void CDialog::EndDialog(int result) {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    m_impl->ended = true;
    m_impl->result = result;
}

CString CDialog::GetItemText(int id) const {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    const Control* c = m_impl->Find(id);
    if (c == nullptr) return CString();
    // A DropList shows its selected item, or nothing without a valid selection. Other kinds,
    // ComboEdit included, show their own text.
    if (c->kind == ControlKind::DropList) {
        if (c->selection < 0 || c->selection >= static_cast<int>(c->items.size())) return CString();
        return CString(c->items[static_cast<size_t>(c->selection)]);
    }
    return CString(c->text);
}

void CDialog::SetItemText(int id, const CString& text) {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    if (Control* c = m_impl->Find(id)) c->text = text.str();
}

void CDialog::EnableItem(int id, BOOL enable) {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    // Logged before the lookup, so a call for an id the dialog lacks is recorded too.
    m_impl->enableCalls.emplace_back(id, enable != FALSE);
    if (Control* c = m_impl->Find(id)) c->enabled = enable != FALSE;
}

BOOL CDialog::IsItemEnabled(int id) const {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    const Control* c = m_impl->Find(id);
    return c != nullptr && c->enabled;
}

int CDialog::GetItemCheck(int id) const {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    const Control* c = m_impl->Find(id);
    return c ? c->check : 0;
}

void CDialog::SetItemCheck(int id, int state) {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    if (Control* c = m_impl->Find(id)) c->check = state;
}

// -1 means either no selection or no such control.
int CDialog::GetItemSelection(int id) const {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    const Control* c = m_impl->Find(id);
    return c ? c->selection : -1;
}

void CDialog::SetItemSelection(int id, int index) {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    Control* c = m_impl->Find(id);
    if (c == nullptr) return;
    // An index out of range clears the selection. A ComboEdit's text follows: with items "a" and
    // "b", index 1 sets "b" and index 2 empties it.
    if (index < 0 || index >= static_cast<int>(c->items.size())) {
        c->selection = -1;
        if (c->kind == ControlKind::ComboEdit) c->text.clear();
        return;
    }
    c->selection = index;
    if (c->kind == ControlKind::ComboEdit) c->text = c->items[static_cast<size_t>(index)];
}

void CDialog::AddItemString(int id, const CString& text) {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    if (Control* c = m_impl->Find(id)) c->items.push_back(text.str());
}

// Runs the update at once, on the calling thread, before returning.
void CDialog::UpdateItemLater(int, std::function<void()> update) { update(); }

// Frees neither bitmap: the replaced one goes back to the caller. For an unknown id the result is
// null and the new bitmap is not kept.
HBITMAP CDialog::SetItemBitmap(int id, HBITMAP bitmap) {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    Control* c = m_impl->Find(id);
    if (c == nullptr) return nullptr;
    HBITMAP old = c->bitmap;
    c->bitmap = bitmap;
    return old;
}

void CDialog::SetBigIcon(HICON icon) {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    m_impl->bigIcon = icon;
}

int CDialog::ShowMessage(const CString& text, unsigned style) {
    // The final false marks the message as a dialog's own; AfxMessageBox passes true.
    return scripted::RecordMessage(text, CWinApp::Current() ? CWinApp::Current()->GetTitle()
                                                             : scripted::DefaultTitle(),
                                   style, false);
}

void CDialog::PostCommand(int id) {
    std::lock_guard<std::recursive_mutex> g(m_impl->lock);
    m_impl->posted.push_back(id);
}

// The messages of a scripted dialog that a handler's wait handles are the
// input tests post (scripted::PostInput). Posted commands wait for the
// test's own loop (scripted::RunPosted), as the start-up Calculate, which
// would use a built-in server, must.
BOOL CDialog::RunMessagesUntil(const std::function<bool()>& done) {
    for (;;) {
        // Asked before each input, so a condition already met runs none. FALSE comes only when no
        // input could run and the dialog has ended or closed.
        if (done()) return TRUE;
        if (!scripted::RunOneInput(*this)) {
            {
                std::lock_guard<std::recursive_mutex> g(m_impl->lock);
                if (m_impl->ended || !m_impl->open) return FALSE;
            }
            // Keeps an idle wait from spinning while another thread works towards done.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

BOOL CDialog::IsIconic() const { return FALSE; }

void CDialog::GetClientSize(int* width, int* height) const {
    // The main dialog's client area at 96 dpi with Tahoma 8 (about 1.5 px per unit).
    *width = 588;
    *height = 510;
}

int CDialog::SystemIconWidth() { return 32; }
int CDialog::SystemIconHeight() { return 32; }
void CDialog::PaintIconAt(HICON, int, int) {}

namespace scripted {

bool RunOneInput(CDialog& dlg) {
    std::function<void()> next;
    {
        std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
        if (dlg.impl()->input.empty() || dlg.impl()->ended || !dlg.impl()->open) return false;
        // The entry leaves the queue before it runs, and runs without the lock, so it can wait for
        // other threads that change the controls, or run further input itself through
        // RunMessagesUntil.
        next = std::move(dlg.impl()->input.front());
        dlg.impl()->input.pop_front();
    }
    next();
    return true;
}

// Runs the waiting input first, then posted commands, including those that the commands themselves
// post. Input posted by a command is left for a handler's wait or a later call. Once the dialog
// ends, the remaining commands stay queued until Create clears them. Returns the number of inputs
// and commands run.
int RunPostedCommands(CDialog& dlg) {
    int ran = 0;
    while (RunOneInput(dlg)) ++ran;
    for (;;) {
        int id;
        {
            std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
            if (dlg.impl()->posted.empty() || dlg.impl()->ended) return ran;
            id = dlg.impl()->posted.front();
            dlg.impl()->posted.pop_front();
        }
        dlg.RouteCommand(id, kBnClicked);
        ++ran;
    }
}

bool DialogEnded(const CDialog& dlg) {
    std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
    return dlg.impl()->ended;
}

std::vector<std::pair<int, CString>> SnapshotTexts(const CDialog& dlg) {
    std::vector<std::pair<int, CString>> texts;
    // Reading through GetItemText gives a DropList's selected item instead of its unused text
    // field. The map yields the controls in ascending id order.
    for (const auto& entry : dlg.impl()->controls) texts.emplace_back(entry.first, dlg.GetItemText(entry.first));
    return texts;
}

}  // namespace scripted
