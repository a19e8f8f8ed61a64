// Test hooks of the native platform (testing.h); linked by tests only.
#include "platform/scripted/testing.h"

#include "platform/common/http_limits_hold.h"
#include "platform/http_testing.h"
#include "platform/scripted/dialog_impl.h"
#include "platform/posix/code_page.h"
#include "platform/scripted/state.h"

namespace scripted {

// --- Driving a dialog -------------------------------------------------------

bool Click(CDialog& dlg, int id) {
    {
        // The lock covers just the check and is released before routing, so the command's handler
        // does not run under it and other threads can still reach the dialog.
        std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
        const Control* c = dlg.impl()->Find(id);
        if (!dlg.impl()->open || c == nullptr || !c->enabled) return false;
    }
    dlg.RouteCommand(id, kBnClicked);
    return true;
}

bool ChooseListEntry(CDialog& dlg, int id, int index) {
    {
        std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
        const Control* c = dlg.impl()->Find(id);
        if (!dlg.impl()->open || c == nullptr || !c->enabled) return false;
    }
    // The selection is set before the notification so that a handler reading it back sees the new
    // entry. The index is passed on unchecked.
    dlg.SetItemSelection(id, index);
    dlg.RouteCommand(id, kCbnSelChange);
    return true;
}

// Unlike Click, this does not check that the dialog is open or the control enabled, and it routes
// no command itself.
void Type(CDialog& dlg, int id, const CString& text) { dlg.SetItemText(id, text); }

// Routed directly, without Click's checks, so it reaches the dialog even if it has no enabled
// Cancel button.
void PressEscape(CDialog& dlg) { dlg.RouteCommand(kIdCancel, kBnClicked); }
void PressEnter(CDialog& dlg) { dlg.RouteCommand(kIdOk, kBnClicked); }

int RunPosted(CDialog& dlg) { return RunPostedCommands(dlg); }

void PostInput(CDialog& dlg, std::function<void()> input) {
    // Input may come from any thread, so the queue is changed under the dialog's lock; adding at
    // the back keeps the posting order.
    std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
    dlg.impl()->input.push_back(std::move(input));
}

bool IsEnded(const CDialog& dlg) { return DialogEnded(dlg); }

// Reads the stored result whether or not the dialog has ended; ask IsEnded first when that
// matters.
int EndResult(const CDialog& dlg) {
    std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
    return dlg.impl()->result;
}

bool IsOpen(const CDialog& dlg) {
    std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
    return dlg.impl()->open;
}

bool HasControl(const CDialog& dlg, int id) {
    std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
    return dlg.impl()->Find(id) != nullptr;
}

// Returns copies, which later changes to the list do not affect. A missing control gives an empty
// vector, just like an empty list; HasControl tells them apart.
std::vector<CString> ListItems(const CDialog& dlg, int id) {
    std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
    std::vector<CString> out;
    if (const Control* c = dlg.impl()->Find(id))
        for (const std::wstring& s : c->items) out.emplace_back(s);
    return out;
}

// Null means either no such control or no picture set on it.
HBITMAP ShownBitmap(const CDialog& dlg, int id) {
    std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
    const Control* c = dlg.impl()->Find(id);
    return c ? c->bitmap : nullptr;
}

std::vector<std::pair<int, bool>> EnableCalls(const CDialog& dlg) {
    std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
    return dlg.impl()->enableCalls;
}

HICON BigIcon(const CDialog& dlg) {
    std::lock_guard<std::recursive_mutex> g(dlg.impl()->lock);
    return dlg.impl()->bigIcon;
}

// --- Modal dialogs, message boxes, shell ------------------------------------

CString ShownDialog::TextOf(int id) const {
    // The first entry with this id wins. An id that was not recorded gives an empty string, the
    // same as a blank control.
    for (const auto& t : texts)
        if (t.first == id) return t.second;
    return CString();
}

void FailNextModal(int templateId) {
    std::lock_guard<std::mutex> g(TheRecord().lock);
    // Requests add up: two calls with the same template leave two entries.
    TheRecord().failingModals.push_back(templateId);
}

void SetModalDriver(std::function<void(CDialog&)> driver) {
    std::lock_guard<std::mutex> g(TheRecord().lock);
    // The previous driver is replaced while the record's lock is held. That mutex is not
    // recursive, so nothing destroyed with the old driver may call a hook that takes it.
    TheRecord().modalDriver = std::move(driver);
}

std::vector<ShownDialog> ShownDialogs() {
    std::lock_guard<std::mutex> g(TheRecord().lock);
    // The copy is made before the guard is released, so the caller gets a consistent snapshot and
    // needs no lock to read it.
    return TheRecord().dialogs;
}

void PushAnswer(int answer) {
    std::lock_guard<std::mutex> g(TheRecord().lock);
    TheRecord().answers.push_back(answer);
}

void SetMessageHandler(std::function<int(const ShownMessage&)> handler) {
    std::lock_guard<std::mutex> g(TheRecord().lock);
    TheRecord().messageHandler = std::move(handler);
}

std::vector<ShownMessage> ShownMessages() {
    std::lock_guard<std::mutex> g(TheRecord().lock);
    return TheRecord().messages;
}

void PushBrowseResult(const CString& folder) {
    std::lock_guard<std::mutex> g(TheRecord().lock);
    TheRecord().browseResults.push_back(folder);
}

std::vector<BrowseCall> BrowseCalls() {
    std::lock_guard<std::mutex> g(TheRecord().lock);
    return TheRecord().browseCalls;
}

std::vector<CString> ShellOpened() {
    std::lock_guard<std::mutex> g(TheRecord().lock);
    return TheRecord().opened;
}

// Clears everything in one locked step, so no other thread sees a half-cleared record. Live
// bitmaps are not part of the record: they survive, and LiveBitmapCount goes on counting them.
void Reset() {
    std::lock_guard<std::mutex> g(TheRecord().lock);
    TheRecord().messages.clear();
    TheRecord().answers.clear();
    TheRecord().messageHandler = nullptr;
    TheRecord().modalDriver = nullptr;
    TheRecord().failingModals.clear();
    TheRecord().dialogs.clear();
    TheRecord().browseResults.clear();
    TheRecord().browseCalls.clear();
    TheRecord().opened.clear();
}

// --- Bitmaps ----------------------------------------------------------------

const Bitmap* InspectBitmap(HBITMAP bitmap) {
    std::lock_guard<std::mutex> g(Bitmaps().lock);
    // The handle is only compared as an address, so a stale one can be asked about without
    // touching freed memory. The result points at the bitmap itself and is valid until that bitmap
    // is deleted.
    auto it = Bitmaps().live.find(reinterpret_cast<const Bitmap*>(bitmap));
    return it == Bitmaps().live.end() ? nullptr : *it;
}

// Counts decoded and resource bitmaps alike, across the whole process, so a leak check should
// compare the counts before and after.
int LiveBitmapCount() {
    std::lock_guard<std::mutex> g(Bitmaps().lock);
    return static_cast<int>(Bitmaps().live.size());
}

// --- Code page --------------------------------------------------------------

CodePage SetCodePage(CodePage page) { return posix::CodePageInUse().exchange(page); }

}  // namespace scripted

// --- HTTP limits -------------------------------------------------------------

int HttpSetTimeoutForTesting(int seconds) { return httplimits::TimeoutHeld().exchange(seconds > 0 ? seconds : 0); }
// Negative values are stored as 0, so -5 has the same effect as 0. The swap is a single exchange
// that returns the value it replaced.
int HttpSetDeadlineForTesting(int seconds) { return httplimits::DeadlineHeld().exchange(seconds > 0 ? seconds : 0); }
