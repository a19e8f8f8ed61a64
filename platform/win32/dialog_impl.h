// Internal to the Win32 platform: the state behind a CDialog, shared by the
// dialog's implementation (dialog.cpp) and the test hooks (testing.cpp).
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialog.h"

namespace win32dialog {

// A control operation of another thread, carried out by the dialog's thread.
struct QueuedWrite {
    enum Kind { Text, Enable, Picture, Update } kind;
    int id;
    std::wstring text;
    BOOL enable;
    HBITMAP bitmap;
    std::function<void()> update;
};

}  // namespace win32dialog

struct CDialog::Impl {
    HWND hwnd = nullptr;
    DWORD thread = 0;  // the thread that owns the window
    std::mutex queueLock;
    std::vector<win32dialog::QueuedWrite> queue;
    bool applyPosted = false;
    // Carrying out a batch: an update that writes to a control must not
    // carry out the writes queued after it ahead of the rest of the batch.
    bool applying = false;
    bool modal = false;
    bool ended = false;
    int result = 0;
    // Inside WM_PAINT: the paint begun by PaintIconAt, ended by the procedure.
    bool inPaint = false;
    bool paintBegun = false;
    PAINTSTRUCT paint = {};
};
