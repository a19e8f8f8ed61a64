// The 8-bit code page of the headless build is UTF-8, as on Linux desktops.
#include <cstring>

#include "platform/cstring.h"

CString CString::FromAnsi(const char* text, size_t length) {
    return FromUtf8(std::string(text ? text : "", text ? length : 0));
}

int PlatformWideToAnsi(const wchar_t* src, char* dst, int dstSize) {
    if (dst == nullptr || dstSize <= 0) return 0;
    const std::string bytes = CString(src).ToUtf8();
    if (bytes.size() + 1 > static_cast<size_t>(dstSize)) return 0;
    std::memcpy(dst, bytes.c_str(), bytes.size() + 1);
    return static_cast<int>(bytes.size() + 1);
}

bool PlatformFitsAnsi(const CString&) { return true; }
