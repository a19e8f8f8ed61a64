// Helpers of the in-process GUI tests: pumping the messages of dialogs
// created modeless in the test, answering message boxes from a helper
// thread, and comparing real dialogs with the template tables.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gui {

// Dispatches the pending messages of this thread, with the dialog keyboard
// handling (Tab, Escape, Enter) that a dialog's own loop gives.
void Pump();
// Pumps until cond() holds or the time-out passes; returns cond().
bool PumpUntil(const std::function<bool()>& cond, int timeoutMs = 10000);
void PumpFor(int ms);

// A key pressed in the control that has the focus (or the window): posted
// WM_KEYDOWN/WM_KEYUP, then pumped.
void PressKey(HWND window, UINT key);

std::wstring ClassOf(HWND hwnd);
// ASCII view of a text for failure messages.
std::string Narrowed(const std::wstring& text);
std::wstring TextOf(HWND hwnd);
// The children of a dialog in creation (template) order.
std::vector<HWND> Children(HWND dialog);
// A rectangle in dialog units converted to pixels of the dialog's client
// area, the way the dialog manager places a control.
RECT DialogUnitsToPixels(HWND dialog, int x, int y, int width, int height);
// A child's window rectangle in the dialog's client coordinates.
RECT RectInParent(HWND child);

// A window border, or the client edge the dialog manager may give instead.
bool HasBorder(HWND hwnd);

// Checks every control of the dialog against its template table: count,
// order, id, class and style bits, caption, rectangle, tab stop.
void ExpectMatchesTemplate(HWND dialog, int templateId);
// Checks the dialog resource itself against the table, unit for unit: size,
// caption, font, and every item's id, class, styles, rectangle and text.
void ExpectResourceMatchesTemplate(int templateId);

// A dialog template as the resource holds it (DIALOG or DIALOGEX).
struct ResourceItem {
    DWORD id;
    DWORD style;
    DWORD exStyle;
    int x, y, cx, cy;
    std::wstring className;  // "Button", "Edit", "Static", "ComboBox", ...
    std::wstring title;      // text, or "#<n>" for an ordinal (an image id)
};
struct ResourceDialog {
    bool extended = false;
    DWORD style = 0;
    DWORD exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::wstring caption;
    int pointSize = 0;
    std::wstring font;
    std::vector<ResourceItem> items;
};
// Parses the dialog resource of this program; false when it is missing or malformed.
bool LoadDialogResource(int templateId, ResourceDialog* out);

// A message box seen by the answerer.
struct Box {
    std::wstring caption;
    std::wstring text;
    HWND owner;
    std::vector<int> buttons;
    int answer;
};

// Watches this process for message boxes and answers each with the next
// scripted answer (the first button when there is none). Other dialogs (by
// caption) can be handed to a handler, which runs on the answerer's thread.
class Answerer {
public:
    Answerer();
    ~Answerer();
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;

    void PushAnswer(int buttonId);
    // handler(hwnd) is called once for each new dialog with that caption; it
    // closes the dialog itself (for instance by posting WM_COMMAND IDOK).
    void OnDialog(const std::wstring& caption, std::function<void(HWND)> handler);
    std::vector<Box> Shown() const;
    void Clear();

private:
    void Run();
    mutable std::mutex m_lock;
    std::vector<int> m_answers;
    std::vector<Box> m_shown;
    std::vector<std::pair<std::wstring, std::function<void(HWND)>>> m_handlers;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace gui
