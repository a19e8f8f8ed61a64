// Test hooks of the native platform: drive dialogs the way a user would,
// script message-box and folder-browser answers, and read what was shown.
// Only tests include this header; testing.cpp, which holds the hooks, is
// linked by tests only. (The types are in records.h.)
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "platform/gdi.h"
#include "platform/scripted/records.h"

namespace scripted {

// --- Driving a dialog -------------------------------------------------------

// A user's click on a button: routed only if the control exists and is
// enabled (a disabled button cannot be clicked). Returns whether it was routed.
bool Click(CDialog& dlg, int id);
// A user's choice in a list: sets the selection and sends CBN_SELCHANGE.
bool ChooseListEntry(CDialog& dlg, int id, int index);
// Typing: replaces the text of an edit or of a combo box's edit field.
void Type(CDialog& dlg, int id, const CString& text);
// Escape / close box (IDCANCEL) and Enter (IDOK).
void PressEscape(CDialog& dlg);
void PressEnter(CDialog& dlg);
// Runs the input posted below, then the commands posted to the dialog, in
// order; returns how many ran.
int RunPosted(CDialog& dlg);
// What a user does while the dialog's thread is busy in a handler: input
// (clicks, typing through the calls above) posted from any thread, run in
// order on the dialog's thread when it next handles its messages: RunPosted,
// or a handler's wait (CDialog::RunMessagesUntil), which runs this input
// but leaves the posted commands to RunPosted.
void PostInput(CDialog& dlg, std::function<void()> input);
bool IsEnded(const CDialog& dlg);
int EndResult(const CDialog& dlg);
// True once the dialog's window exists and has not been destroyed.
bool IsOpen(const CDialog& dlg);
bool HasControl(const CDialog& dlg, int id);
// Items of a list control, in order.
std::vector<CString> ListItems(const CDialog& dlg, int id);
// The bitmap a button or picture shows.
HBITMAP ShownBitmap(const CDialog& dlg, int id);
HICON BigIcon(const CDialog& dlg);
// Every enable (true) or disable (false) of a control since the dialog was
// created, in call order.
std::vector<std::pair<int, bool>> EnableCalls(const CDialog& dlg);

// The next modal run of a dialog with this template fails as if its window
// could not be created: DoModal returns -1 and the dialog never opens.
void FailNextModal(int templateId);

// What a modal dialog run inside the code does while it is open. Without a
// driver a modal dialog closes with IDCANCEL once its posted commands ran.
void SetModalDriver(std::function<void(CDialog&)> driver);

// Every modal dialog that was run, with the texts of its controls at the
// moment it closed.
std::vector<ShownDialog> ShownDialogs();

// --- Message boxes ----------------------------------------------------------

// Answers for the next message boxes, in order. Without a scripted answer a
// box is answered with its first button (OK, or Yes).
void PushAnswer(int answer);
// Called for every box before the scripted answer is taken; may return an
// answer of its own (0: take the scripted one). Runs on the showing thread.
void SetMessageHandler(std::function<int(const ShownMessage&)> handler);
std::vector<ShownMessage> ShownMessages();

// --- Shell ------------------------------------------------------------------

// The next folder the browser returns ("" for Cancel).
void PushBrowseResult(const CString& folder);
std::vector<BrowseCall> BrowseCalls();
std::vector<CString> ShellOpened();

// --- Bitmaps ----------------------------------------------------------------

// The bitmap behind a handle; null for a handle that is not a live bitmap.
const Bitmap* InspectBitmap(HBITMAP bitmap);
int LiveBitmapCount();

// --- Code page --------------------------------------------------------------

// The 8-bit code page that the ANSI conversions of platform/cstring.h use.
// UTF-8 (the default) holds every character. Latin-1 holds U+0000 to U+00FF,
// one byte each, as a single-byte code page of Windows does: other characters
// do not fit, and convert to '?'. Returns the page that was in use.
CodePage SetCodePage(CodePage page);

// --- Process ----------------------------------------------------------------

// Forgets every recorded message, dialog, answer, browse call and driver.
// (The code page stays as it was set.)
void Reset();

}  // namespace scripted
