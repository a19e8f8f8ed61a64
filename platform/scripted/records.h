// What the scripted platform records of what it showed, and what the test
// hooks (testing.h) hand out: the platform's own files and the hooks share
// these types.
#pragma once

#include <utility>
#include <vector>

#include "platform/posix/code_page.h"
#include "platform/cstring.h"
#include "platform/gdi.h"
#include "platform/types.h"

namespace scripted {

// A modal dialog that was run, with the texts of its controls at the moment
// it closed.
struct ShownDialog {
    int templateId;
    std::vector<std::pair<int, CString>> texts;
    CString TextOf(int id) const;
};

// A message box that was shown.
struct ShownMessage {
    CString text;
    CString caption;
    unsigned style;
    bool fromApplication;  // AfxMessageBox rather than the dialog's own box
};

// A call of the folder browser.
struct BrowseCall {
    CString title;
    HWND owner;
};

// A bitmap, as made by the platform's bitmap calls or loaded as a resource.
struct Bitmap {
    int resourceId;            // 0 for decoded bitmaps
    bool deviceDependent;      // made by PlatformCreateDIBitmap
    platform::BITMAPINFO256 info;
    std::vector<unsigned char> bits;  // the pixel memory as laid out by info
};

// The 8-bit code pages of the native build (testing.h: SetCodePage).
using CodePage = posix::CodePage;

}  // namespace scripted
