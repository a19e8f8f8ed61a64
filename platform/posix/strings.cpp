// The ANSI conversions of the native build, in the code page that
// posix/code_page.h holds.
#include <atomic>
#include <cstring>
#include <string>

#include "platform/cstring.h"
#include "platform/posix/code_page.h"

namespace {

bool Latin1() { return posix::CodePageInUse().load() == posix::CodePage::kLatin1; }

// Where wchar_t is signed, the cast turns a negative value into a huge one, so the one comparison
// rejects it too.
bool FitsLatin1(wchar_t c) { return static_cast<unsigned long>(c) <= 0xFF; }

}  // namespace

namespace posix {

// The local static is built on the first call, so other static initialisers may already use it.
// UTF-8 holds until another page is stored.
std::atomic<CodePage>& CodePageInUse() {
    static std::atomic<CodePage> page{CodePage::kUtf8};
    return page;
}

}  // namespace posix

CString CString::FromAnsi(const char* text, size_t length) {
    if (text == nullptr) return CString();
    if (!Latin1()) return FromUtf8(std::string(text, length));
    std::wstring wide;
    wide.reserve(length);
    // Going through unsigned char stops sign extension: byte 0xE9 becomes U+00E9.
    for (size_t i = 0; i < length; ++i) wide += static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    return CString(std::move(wide));
}

int PlatformWideToAnsi(const wchar_t* src, char* dst, int dstSize) {
    if (dst == nullptr || dstSize <= 0) return 0;
    std::string bytes;
    if (Latin1()) {
        // A character the page lacks becomes the default character '?', as
        // the system conversion does.
        for (const wchar_t* p = src ? src : L""; *p != L'\0'; ++p)
            bytes += FitsLatin1(*p) ? static_cast<char>(static_cast<unsigned char>(*p)) : '?';
    } else {
        bytes = CString(src).ToUtf8();
    }
    // The terminator counts in the check and in the result: "abc" needs dstSize 4 and returns 4.
    // Text that does not fit is not cut; dst stays untouched.
    if (bytes.size() + 1 > static_cast<size_t>(dstSize)) return 0;
    std::memcpy(dst, bytes.c_str(), bytes.size() + 1);
    return static_cast<int>(bytes.size() + 1);
}

bool PlatformFitsAnsi(const CString& text) {
    if (!Latin1()) return true;
    for (int i = 0; i < text.GetLength(); ++i)
        if (!FitsLatin1(text[i])) return false;
    return true;
}
