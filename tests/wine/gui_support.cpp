/*
 * Drives and checks real dialogs from a test. The test's thread pumps messages and posts keys,
 * while a live dialog and the dialog resource in the executable are each compared with the same
 * DialogTemplate table, under style rules shared by both comparisons. Answerer runs a second
 * thread, because a modal box keeps the thread that opened it inside the box's own message loop.
 * Answers and handlers are therefore registered before the box opens, and Shown is read
 * afterwards; one mutex guards everything the two threads share.
 */
#include "tests/wine/gui_support.h"

#include <gtest/gtest.h>

#include "res/templates.h"

namespace gui {

// Gives one character for each wchar_t, with '?' for anything outside ASCII, so the result is for
// messages and not for comparing texts.
std::string Narrowed(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

void Pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // IsDialogMessageW wants the dialog itself, but a key message names the control with the
        // focus, so the top-level window is looked up. A thread message has no window and goes
        // straight to dispatch.
        HWND top = msg.hwnd ? ::GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
        // This call does the dialog's keyboard handling, such as Tab and Enter, and has already
        // dispatched a message it accepts. Dispatching that again would deliver it twice.
        if (top != nullptr && ::IsDialogMessageW(top, &msg)) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

// The condition is checked after each pump and before the time, so it is tried at least once even
// with a time-out of 0. The wait between rounds ends after 10 ms at the latest, so a change that
// brings no message is noticed too.
bool PumpUntil(const std::function<bool()>& cond, int timeoutMs) {
    const DWORD start = ::GetTickCount();
    for (;;) {
        Pump();
        if (cond()) return true;
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        if (static_cast<int>(::GetTickCount() - start) >= timeoutMs) return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// A condition that is never true uses up the whole time while the windows stay responsive.
void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
}

void PressKey(HWND window, UINT key) {
    // GetFocus sees only the calling thread's focus, so window should belong to this thread. A
    // focus outside window is ignored and the key goes to window itself. The keys are posted, not
    // sent, so that they pass through the dialog handling in Pump.
    HWND target = ::GetFocus();
    if (target == nullptr || (target != window && !::IsChild(window, target))) target = window;
    ::PostMessageW(target, WM_KEYDOWN, key, 0x00000001);
    ::PostMessageW(target, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
    Pump();
}

std::wstring ClassOf(HWND hwnd) {
    // Zeroed so that a failed call yields an empty name.
    wchar_t name[128] = {};
    ::GetClassNameW(hwnd, name, 128);
    return name;
}

std::wstring TextOf(HWND hwnd) {
    // Room for 65535 characters and the terminator; longer text is cut. SendMessageW waits for the
    // window's thread without limit, which is why the Answerer thread uses TextOfSoon instead.
    std::vector<wchar_t> buf(1 << 16);
    const LRESULT n = ::SendMessageW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
    return std::wstring(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
}

std::vector<HWND> Children(HWND dialog) {
    std::vector<HWND> out;
    // Visits direct children only, in z-order. For a freshly built dialog that is the order of its
    // template, which ExpectMatchesTemplate relies on when it pairs controls by index.
    for (HWND c = ::GetWindow(dialog, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) out.push_back(c);
    return out;
}

RECT DialogUnitsToPixels(HWND dialog, int x, int y, int width, int height) {
    // The dialog manager converts position and size each on its own, so the
    // far edge is not the converted x + width.
    RECT at = {x, y, 0, 0};
    RECT size = {0, 0, width, height};
    ::MapDialogRect(dialog, &at);
    ::MapDialogRect(dialog, &size);
    // Example with 6 pixels to 4 units: x = 5 and width = 5 are 7.5 each and round to 8, so the
    // right edge is 16, whereas converting 10 in one go gives 15.
    return RECT{at.left, at.top, at.left + size.right, at.top + size.bottom};
}

// The rectangle is mapped from the screen to the parent's client area as two points, its top left
// and bottom right corners.
RECT RectInParent(HWND child) {
    RECT r = {};
    ::GetWindowRect(child, &r);
    ::MapWindowPoints(nullptr, ::GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

namespace {

// A style fits when the bits under typeMask equal type, all of required are set and all of
// forbidden are clear. The type has its own mask because it is a number within the style, not a
// set of flags.
struct KindRule {
    const wchar_t* className;
    DWORD typeMask;   // bits that select the control type
    DWORD type;       // their value
    DWORD required;   // further bits that must be set
    DWORD forbidden;  // bits that must be clear
};

KindRule RuleFor(ControlKind kind) {
    switch (kind) {
        // Differs from BitmapButton only in BS_BITMAP, so that bit is forbidden here and required
        // there.
        case ControlKind::PushButton: return {L"Button", BS_TYPEMASK, BS_PUSHBUTTON, 0, BS_BITMAP};
        case ControlKind::DefPushButton: return {L"Button", BS_TYPEMASK, BS_DEFPUSHBUTTON, 0, 0};
        case ControlKind::BitmapButton: return {L"Button", BS_TYPEMASK, BS_PUSHBUTTON, BS_BITMAP, 0};
        case ControlKind::CheckBox: return {L"Button", BS_TYPEMASK, BS_AUTOCHECKBOX, 0, 0};
        case ControlKind::GroupBox: return {L"Button", BS_TYPEMASK, BS_GROUPBOX, 0, 0};
        case ControlKind::Edit: return {L"Edit", ES_MULTILINE, 0, ES_AUTOHSCROLL, ES_READONLY};
        case ControlKind::ReadOnlyEdit: return {L"Edit", ES_MULTILINE, 0, ES_READONLY, 0};
        case ControlKind::MultiLineReadOnly:
            return {L"Edit", ES_MULTILINE, ES_MULTILINE, ES_READONLY | WS_VSCROLL, ES_AUTOHSCROLL | WS_HSCROLL};
        // A combo box hands its WS_VSCROLL on to its list (checked apart).
        case ControlKind::DropList: return {L"ComboBox", 0x3, CBS_DROPDOWNLIST, 0, CBS_SORT};
        // The two low bits hold a number: CBS_DROPDOWN is 2 and CBS_DROPDOWNLIST is 3, so both
        // bits must be compared to tell the two apart.
        case ControlKind::ComboEdit: return {L"ComboBox", 0x3, CBS_DROPDOWN, CBS_AUTOHSCROLL, CBS_SORT};
        case ControlKind::Picture: return {L"Static", SS_TYPEMASK, SS_BITMAP, 0, 0};
        case ControlKind::Label: return {L"Static", SS_TYPEMASK, SS_LEFT, 0, 0};
    }
    // A kind without a rule gets an empty class name, which no window has, so the comparison fails
    // instead of passing unchecked.
    return {L"", 0, 0, 0, 0};
}

}  // namespace

bool HasBorder(HWND hwnd) {
    const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
    const LONG_PTR ex = ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    // The dialog manager may give an edit's border as a client edge.
    return (style & WS_BORDER) != 0 || (ex & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE)) != 0;
}

void ExpectMatchesTemplate(HWND dialog, int templateId) {
    const DialogTemplate* t = FindDialogTemplate(templateId);
    // An ASSERT leaves only this function. The caller's test goes on unless it checks for a fatal
    // failure.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TextOf(dialog), t->caption);
    RECT client = {};
    ::GetClientRect(dialog, &client);
    // The conversion uses the dialog's own font, so a wrong font can show up here as a wrong size.
    const RECT size = DialogUnitsToPixels(dialog, 0, 0, t->width, t->height);
    EXPECT_EQ(client.right, size.right) << "client width";
    EXPECT_EQ(client.bottom, size.bottom) << "client height";

    const std::vector<HWND> children = Children(dialog);
    // Fatal, because the loop indexes the children by the template's control number.
    ASSERT_EQ(static_cast<int>(children.size()), t->controlCount);
    for (int i = 0; i < t->controlCount; ++i) {
        const ControlTemplate& c = t->controls[i];
        HWND hwnd = children[static_cast<size_t>(i)];
        SCOPED_TRACE(testing::Message() << "control " << i << " id " << c.id);
        // Only the low 16 bits count: an id of -1 may come back as 65535, and both are 0xFFFF
        // here.
        EXPECT_EQ(::GetDlgCtrlID(hwnd) & 0xFFFF, c.id & 0xFFFF);
        const KindRule rule = RuleFor(c.kind);
        EXPECT_EQ(ClassOf(hwnd), rule.className);
        const DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE));
        EXPECT_EQ(style & rule.typeMask, rule.type) << std::hex << style;
        EXPECT_EQ(style & rule.required, rule.required) << std::hex << style;
        EXPECT_EQ(style & rule.forbidden, 0u) << std::hex << style;
        EXPECT_EQ((style & WS_TABSTOP) != 0, c.tabStop);
        EXPECT_TRUE((style & WS_CHILD) && (style & WS_VISIBLE));
        if (c.kind == ControlKind::Edit || c.kind == ControlKind::ReadOnlyEdit ||
            c.kind == ControlKind::MultiLineReadOnly || c.kind == ControlKind::Picture)
            EXPECT_TRUE(HasBorder(hwnd));
        // Captions of the controls that show one (edits and lists get theirs
        // at run time; a picture's is its image; an empty label is filled in
        // by its dialog).
        if ((rule.className == std::wstring(L"Button") || c.kind == ControlKind::Label) && c.text[0] != L'\0')
            EXPECT_EQ(TextOf(hwnd), c.text);

        const RECT want = DialogUnitsToPixels(dialog, c.x, c.y, c.width, c.height);
        const RECT got = RectInParent(hwnd);
        EXPECT_EQ(got.left, want.left);
        EXPECT_EQ(got.top, want.top);
        if (c.kind == ControlKind::Picture) continue;  // takes its bitmap's size
        EXPECT_EQ(got.right - got.left, want.right - want.left);
        if (c.kind == ControlKind::DropList || c.kind == ControlKind::ComboEdit) {
            // The template's height is the height with the list open, which
            // each system spends on the list in its own way: the resource
            // holds it (ExpectResourceMatchesTemplate). The list opens below.
            RECT dropped = {};
            ::SendMessageW(hwnd, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
            EXPECT_GT(dropped.bottom - dropped.top, got.bottom - got.top);
        } else {
            EXPECT_EQ(got.bottom - got.top, want.bottom - want.top);
        }
    }
}

namespace {

// Reads the little-endian words of a resource with bounds checks.
class WordReader {
public:
    // Reading past the end clears m_ok for good and yields 0, so a caller can read many fields and
    // check ok() once. AlignDword and Skip move without a check; the next Word finds out whether
    // they went too far.
    WordReader(const BYTE* data, size_t size) : m_data(data), m_size(size) {}
    bool ok() const { return m_ok; }
    WORD Word() {
        if (m_at + 2 > m_size) {
            m_ok = false;
            return 0;
        }
        // Built from single bytes, low byte first: 0x34, 0x12 gives 0x1234.
        const WORD w = static_cast<WORD>(m_data[m_at] | (m_data[m_at + 1] << 8));
        m_at += 2;
        return w;
    }
    DWORD Dword() {
        // The low word is read in a statement of its own, because the order of two calls within
        // one expression is not fixed.
        const WORD lo = Word();
        return lo | (static_cast<DWORD>(Word()) << 16);
    }
    short Short() { return static_cast<short>(Word()); }
    std::wstring String() {
        std::wstring s;
        for (WORD w = Word(); m_ok && w != 0; w = Word()) s += static_cast<wchar_t>(w);
        return s;
    }
    // A string or an ordinal (0xFFFF, n).
    std::wstring StringOrOrdinal() {
        // Looks ahead without consuming, so that an ordinary string is still read from its first
        // character. The bytes FF FF 80 00 become "#128".
        if (m_at + 2 <= m_size && m_data[m_at] == 0xFF && m_data[m_at + 1] == 0xFF) {
            Word();
            return L"#" + std::to_wstring(Word());
        }
        return String();
    }
    // Rounds the offset up to a multiple of 4: 18 becomes 20, and 20 stays.
    void AlignDword() { m_at = (m_at + 3) & ~size_t{3}; }
    void Skip(size_t n) { m_at += n; }

private:
    const BYTE* m_data;
    size_t m_size;
    size_t m_at = 0;
    bool m_ok = true;
};

// Turns the predefined class ordinals into names, so "#128" (0x80) is Button and "#133" (0x85) is
// ComboBox. Names and other ordinals pass unchanged.
std::wstring ClassFromOrdinal(const std::wstring& name) {
    static const wchar_t* const kNames[] = {L"Button", L"Edit", L"Static", L"ListBox", L"ScrollBar", L"ComboBox"};
    if (name.size() > 1 && name[0] == L'#') {
        const int n = std::stoi(name.substr(1));
        if (n >= 0x80 && n <= 0x85) return kNames[n - 0x80];
    }
    return name;
}

}  // namespace

bool LoadDialogResource(int templateId, ResourceDialog* out) {
    HMODULE module = ::GetModuleHandleW(nullptr);
    HRSRC info = ::FindResourceW(module, MAKEINTRESOURCEW(templateId), MAKEINTRESOURCEW(5));
    if (info == nullptr) return false;
    HGLOBAL data = ::LoadResource(module, info);
    const BYTE* bytes = data ? static_cast<const BYTE*>(::LockResource(data)) : nullptr;
    if (bytes == nullptr) return false;
    WordReader r(bytes, ::SizeofResource(module, info));
    ResourceDialog d;
    int count = 0;
    // An extended template starts with the words 1 and 0xFFFF. A plain one has no such header and
    // starts with its style.
    if (r.Word() == 1 && r.Word() == 0xFFFF) {
        d.extended = true;
        r.Dword();  // help id
        d.exStyle = r.Dword();
        d.style = r.Dword();
    } else {
        // The words just probed belong to the plain template's style, so reading starts again from
        // the first byte.
        WordReader plain(bytes, ::SizeofResource(module, info));
        r = plain;
        d.style = r.Dword();
        d.exStyle = r.Dword();
    }
    count = r.Word();
    d.x = r.Short();
    d.y = r.Short();
    d.cx = r.Short();
    d.cy = r.Short();
    r.StringOrOrdinal();  // menu
    r.StringOrOrdinal();  // class
    d.caption = r.String();
    // The font fields exist only with this style bit. Reading them without it would swallow the
    // start of the first item.
    if (d.style & DS_SETFONT) {
        d.pointSize = r.Word();
        if (d.extended) {
            r.Word();  // weight
            r.Word();  // italic, charset
        }
        d.font = r.String();
    }
    // Checking ok() here stops a damaged count from adding empty items once the data has run out.
    for (int i = 0; i < count && r.ok(); ++i) {
        // Each item starts on a 4-byte boundary, while the strings before it can end on any word.
        r.AlignDword();
        ResourceItem item = {};
        if (d.extended) {
            r.Dword();  // help id
            item.exStyle = r.Dword();
            item.style = r.Dword();
        } else {
            item.style = r.Dword();
            item.exStyle = r.Dword();
        }
        item.x = r.Short();
        item.y = r.Short();
        item.cx = r.Short();
        item.cy = r.Short();
        // The id takes 32 bits in the extended form and 16 in the plain one; a wrong width would
        // shift every field after it.
        item.id = d.extended ? r.Dword() : r.Word();
        item.className = ClassFromOrdinal(r.StringOrOrdinal());
        item.title = r.StringOrOrdinal();
        const WORD extra = r.Word();
        // Creation data is passed over by its size, to reach the next item.
        r.Skip(extra);
        d.items.push_back(item);
    }
    // The caller's object is written only after a complete read, so it is unchanged when the
    // result is false.
    if (!r.ok()) return false;
    *out = d;
    return true;
}

// Compares in dialog units, before any conversion to pixels, so neither font nor system affects
// the numbers. It also covers what a live window cannot show reliably, such as the open height of
// a combo box.
void ExpectResourceMatchesTemplate(int templateId) {
    const DialogTemplate* t = FindDialogTemplate(templateId);
    ASSERT_NE(t, nullptr);
    ResourceDialog d;
    ASSERT_TRUE(LoadDialogResource(templateId, &d));
    EXPECT_EQ(d.caption, t->caption);
    EXPECT_EQ(d.cx, t->width);
    EXPECT_EQ(d.cy, t->height);
    EXPECT_EQ(d.font, L"Tahoma");
    EXPECT_EQ(d.pointSize, 8);
    ASSERT_EQ(static_cast<int>(d.items.size()), t->controlCount);
    for (int i = 0; i < t->controlCount; ++i) {
        const ControlTemplate& c = t->controls[i];
        const ResourceItem& item = d.items[static_cast<size_t>(i)];
        SCOPED_TRACE(testing::Message() << "item " << i << " id " << c.id);
        EXPECT_EQ(item.id & 0xFFFF, static_cast<DWORD>(c.id) & 0xFFFF);
        const KindRule rule = RuleFor(c.kind);
        // Window class names are not case-sensitive, so "BUTTON" in a resource is as good as
        // "Button".
        EXPECT_EQ(::lstrcmpiW(item.className.c_str(), rule.className), 0) << gui::Narrowed(item.className);
        EXPECT_EQ(item.style & rule.typeMask, rule.type) << std::hex << item.style;
        EXPECT_EQ(item.style & rule.required, rule.required) << std::hex << item.style;
        EXPECT_EQ(item.style & rule.forbidden, 0u) << std::hex << item.style;
        if (c.kind == ControlKind::DropList || c.kind == ControlKind::ComboEdit)
            EXPECT_TRUE(item.style & WS_VSCROLL);
        if (c.kind == ControlKind::Edit || c.kind == ControlKind::ReadOnlyEdit ||
            c.kind == ControlKind::MultiLineReadOnly || c.kind == ControlKind::Picture)
            EXPECT_TRUE(item.style & WS_BORDER);
        if (c.kind == ControlKind::Edit) EXPECT_EQ(item.style & ES_READONLY, 0u);
        if (c.kind == ControlKind::Label) EXPECT_EQ(item.style & SS_TYPEMASK, static_cast<DWORD>(SS_LEFT));
        EXPECT_EQ((item.style & WS_TABSTOP) != 0, c.tabStop);
        EXPECT_TRUE((item.style & WS_CHILD) && (item.style & WS_VISIBLE));
        EXPECT_EQ(item.x, c.x);
        EXPECT_EQ(item.y, c.y);
        EXPECT_EQ(item.cx, c.width);
        EXPECT_EQ(item.cy, c.height);
        if (c.kind != ControlKind::Picture)
            EXPECT_EQ(item.title, c.text);
    }
}

// Run uses the other members as soon as the thread starts, so they must be constructed before
// m_thread.
Answerer::Answerer() : m_thread([this] { Run(); }) {}

Answerer::~Answerer() {
    {
        // The lock is released before the join: Run needs it to read m_stop, and holding it would
        // leave both threads waiting. A handler already running is finished first.
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
    }
    m_thread.join();
}

// Each answer serves one message box, in the order pushed. A dialog taken by a handler uses none.
void Answerer::PushAnswer(int buttonId) {
    std::lock_guard<std::mutex> g(m_lock);
    m_answers.push_back(buttonId);
}

// A handler stays registered until Clear and serves every later dialog with exactly this caption.
// It is called on the Answerer's thread, not the test's.
void Answerer::OnDialog(const std::wstring& caption, std::function<void(HWND)> handler) {
    std::lock_guard<std::mutex> g(m_lock);
    m_handlers.emplace_back(caption, std::move(handler));
}

// Returns a copy, so the caller can go through it while further boxes are recorded.
std::vector<Box> Answerer::Shown() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_shown;
}

void Answerer::Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_shown.clear();
    m_answers.clear();
    m_handlers.clear();
}

namespace {

const wchar_t kSeenProperty[] = L"vexlor.test.answered";

// The text of a window of the dialog's thread, or "" when that thread does
// not answer soon: it may be waiting for this thread to end (the join in
// ~Answerer), so a plain SendMessage could wait for ever.
std::wstring TextOfSoon(HWND hwnd) {
    std::vector<wchar_t> buf(4096);
    DWORD_PTR n = 0;
    // Waits at most 200 ms and gives "" on failure. A caption lost this way matches no handler
    // registered for the real one.
    if (!::SendMessageTimeoutW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()), SMTO_NORMAL, 200,
                               &n))
        return std::wstring();
    return std::wstring(buf.data(), static_cast<size_t>(n));
}

}  // namespace

void Answerer::Run() {
    const DWORD pid = ::GetCurrentProcessId();
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_stop) return;
        }
        std::vector<HWND> dialogs;
        // The callback must be a plain function, so the lambda captures nothing and gets its data
        // through the LPARAM.
        struct Search {
            DWORD pid;
            std::vector<HWND>* out;
        } search{pid, &dialogs};
        ::EnumWindows(
            [](HWND hwnd, LPARAM param) -> BOOL {
                Search* s = reinterpret_cast<Search*>(param);
                DWORD owner = 0;
                ::GetWindowThreadProcessId(hwnd, &owner);
                // Takes visible windows of this process with the system's dialog class, which
                // covers message boxes and ordinary dialogs alike.
                if (owner == s->pid && ::IsWindowVisible(hwnd) && ClassOf(hwnd) == L"#32770")
                    s->out->push_back(hwnd);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        for (HWND hwnd : dialogs) {
            // Marked in the window itself: a handle value can come back for
            // the next box once the last one is gone.
            if (::GetPropW(hwnd, kSeenProperty) != nullptr) continue;
            // Window messages only outside the lock: the dialog's thread may
            // be waiting for it (PushAnswer) and could not answer them.
            const std::wstring caption = TextOfSoon(hwnd);
            HWND text = ::GetDlgItem(hwnd, 0xFFFF);
            // A static control with id 0xFFFF is taken as the text of a message box. Other dialogs
            // are touched only when a handler names them.
            const bool isBox = text != nullptr && ClassOf(text) == L"Static";
            Box box{caption, isBox ? TextOfSoon(text) : std::wstring(), ::GetWindow(hwnd, GW_OWNER), {}, 0};
            for (HWND c : Children(hwnd))
                if (ClassOf(c) == L"Button") box.buttons.push_back(::GetDlgCtrlID(c));

            std::function<void(HWND)> handler;
            int answer = 0;
            {
                std::lock_guard<std::mutex> g(m_lock);
                // There is no break, so the last handler registered for a caption wins. It is
                // copied, which keeps it valid if Clear runs before the call.
                for (const auto& h : m_handlers)
                    if (h.first == caption) handler = h.second;
                // Left unmarked, so a handler registered later can still take a dialog that is
                // already open.
                if (!handler && !isBox) continue;
                ::SetPropW(hwnd, kSeenProperty, reinterpret_cast<HANDLE>(1));
                if (!handler) {
                    // With only IDNO queued, the first box gets IDNO and the next one gets its own
                    // first button, or IDOK if it has no button.
                    if (!m_answers.empty()) {
                        answer = m_answers.front();
                        m_answers.erase(m_answers.begin());
                    } else {
                        answer = box.buttons.empty() ? IDOK : box.buttons.front();
                    }
                    box.answer = answer;
                    // Recorded before the answer is posted, so the box is already in Shown when
                    // the call that opened it returns.
                    m_shown.push_back(box);
                }
            }
            if (handler) {
                // Runs without the lock, so the handler may itself call PushAnswer or OnDialog. No
                // other box is answered until it returns.
                handler(hwnd);
            } else {
                // The command a click sends. A posted BM_CLICK can be lost
                // while the box is still taking the focus.
                ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED),
                               reinterpret_cast<LPARAM>(::GetDlgItem(hwnd, answer)));
            }
        }
        ::Sleep(10);
    }
}

}  // namespace gui
