// CDialog: a dialog built from a resource template, its control operations
// by identifier, and the message map that binds commands and window messages
// to handlers.
//
// Control operations may be called from any thread. On Win32 they are carried
// out by the dialog's own thread: from another thread, texts, enabled states
// and pictures are queued (in order, a newer text or picture of a control
// replacing one still waiting) and the call returns at once; reads and
// message boxes see every earlier write. In the native build they take the
// dialog's lock.
#pragma once

#include <functional>

#include "platform/cstring.h"
#include "platform/types.h"

class CDialog;

// Notification codes of WM_COMMAND that the program routes.
enum : int {
    kBnClicked = 0,
    kCbnSelChange = 1,
};

// What a message-map entry reacts to.
enum class MapKind { End, Command, Paint, QueryDragIcon, Destroy };

struct MessageMapEntry {
    MapKind kind;
    int id;    // command id (Command entries)
    int code;  // notification code (Command entries)
    void (CDialog::*handler)();
    HICON (CDialog::*iconHandler)();
};

#define DECLARE_MESSAGE_MAP() \
protected:                    \
    const MessageMapEntry* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                   \
    const MessageMapEntry* theClass::GetMessageMap() const {     \
        using ThisClass = theClass;                              \
        static const MessageMapEntry entries[] = {
#define END_MESSAGE_MAP()                           \
    { MapKind::End, 0, 0, nullptr, nullptr } };     \
        return entries;                             \
    }

#define VX_HANDLER(fn) static_cast<void (CDialog::*)()>(&ThisClass::fn)
#define ON_BN_CLICKED(id, fn) { MapKind::Command, id, kBnClicked, VX_HANDLER(fn), nullptr },
#define ON_CBN_SELCHANGE(id, fn) { MapKind::Command, id, kCbnSelChange, VX_HANDLER(fn), nullptr },
#define ON_COMMAND(id, fn) ON_BN_CLICKED(id, fn)
#define ON_WM_PAINT() { MapKind::Paint, 0, 0, VX_HANDLER(OnPaint), nullptr },
#define ON_WM_DESTROY() { MapKind::Destroy, 0, 0, VX_HANDLER(OnDestroy), nullptr },
#define ON_WM_QUERYDRAGICON() \
    { MapKind::QueryDragIcon, 0, 0, nullptr, static_cast<HICON (CDialog::*)()>(&ThisClass::OnQueryDragIcon) },

class CDialog {
public:
    explicit CDialog(int templateId, CDialog* parent = nullptr);
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Runs the dialog modally; returns the result given to EndDialog.
    int DoModal();
    // Creates the dialog modeless and visible (OnInitDialog runs inside).
    // Used by tests that drive the real dialog in-process.
    BOOL Create();
    void DestroyWindow();

    int TemplateId() const { return m_templateId; }
    HWND GetSafeHwnd() const;

    // Control operations, always by identifier.
    CString GetItemText(int id) const;
    void SetItemText(int id, const CString& text);
    void EnableItem(int id, BOOL enable);
    BOOL IsItemEnabled(int id) const;
    int GetItemCheck(int id) const;
    void SetItemCheck(int id, int state);
    int GetItemSelection(int id) const;          // -1 when nothing is selected
    void SetItemSelection(int id, int index);    // raises no notification
    // Appends an entry to a list or combo box.
    void AddItemString(int id, const CString& text);
    // Sets the image of a button (BM_SETIMAGE) or of a picture control
    // (STM_SETIMAGE); returns the image shown before, or null. The control
    // keeps the new bitmap; the caller owns the returned one. (A picture set
    // from another thread is queued: the call returns null and the dialog's
    // thread deletes the bitmap it replaces.)
    HBITMAP SetItemBitmap(int id, HBITMAP bitmap);
    // Runs update, which renews control id, in order with the control
    // writes. From another thread on Win32 it is queued like a write, and a
    // newer update of the same control replaces one still waiting, so of a
    // burst only the last one runs. Otherwise it runs at once.
    void UpdateItemLater(int id, std::function<void()> update);
    void SetBigIcon(HICON icon);
    // A message box owned by this dialog, captioned with the application
    // title; style is one of kBox...; returns kIdOk, kIdYes or kIdNo.
    int ShowMessage(const CString& text, unsigned style);
    // Queues a WM_COMMAND with this id (code 0, no control) to the dialog.
    void PostCommand(int id);
    // On the dialog's own thread, inside a handler that waits for another
    // thread: carries on with the dialog's messages (the user's input,
    // posted commands, paints, the writes of other threads) until done()
    // is true or the dialog has ended, so that the dialog keeps working
    // meanwhile. Any handler may run inside, this one's caller included.
    // done() is looked at after every message and at least every
    // kDialogWaitPollMilliseconds. TRUE when done() came true, FALSE when the
    // dialog ended (or the thread was told to quit) first.
    BOOL RunMessagesUntil(const std::function<bool()>& done);
    static constexpr int kDialogWaitPollMilliseconds = 20;
    void EndDialog(int result);

    // Painting support for the minimised icon.
    BOOL IsIconic() const;
    void GetClientSize(int* width, int* height) const;
    static int SystemIconWidth();
    static int SystemIconHeight();
    // Erases the icon background and draws the icon at x, y of the client area.
    void PaintIconAt(HICON icon, int x, int y);

    // Routes one command through the message map, then to OnOK/OnCancel.
    // Returns TRUE when something handled it.
    BOOL RouteCommand(int id, int code);
    // Routes a window message (Paint, Destroy, QueryDragIcon) through the map.
    // Returns TRUE when the map handled it; for QueryDragIcon *icon is set.
    BOOL RouteMessage(MapKind kind, HICON* icon = nullptr);

protected:
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange() {}
    virtual const MessageMapEntry* GetMessageMap() const { return nullptr; }
    // Inside a window-message handler: leave the message to the system.
    void Default() { m_defaultRequested = true; }

public:
    struct Impl;  // platform state of the window; defined by each implementation
    Impl* impl() const { return m_impl; }
    // Called by the implementation while the window is being created.
    BOOL InitDialogFromPlatform() { return OnInitDialog(); }
    void DestroyFromPlatform();

private:
    int m_templateId;
    CDialog* m_parent;
    Impl* m_impl;
    bool m_defaultRequested = false;
};
