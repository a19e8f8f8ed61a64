// 8-bit text in the system (ANSI) code page.
#include <windows.h>

#include <climits>
#include <vector>

#include "platform/cstring.h"

CString CString::FromAnsi(const char* text, size_t length) {
    if (text == nullptr || length == 0 || length > static_cast<size_t>(INT_MAX)) return CString();
    const int n = static_cast<int>(length);
    const int wide = ::MultiByteToWideChar(CP_ACP, 0, text, n, nullptr, 0);
    if (wide <= 0) return CString();
    std::wstring out(static_cast<size_t>(wide), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text, n, &out[0], wide);
    return CString(std::move(out));
}

int PlatformWideToAnsi(const wchar_t* src, char* dst, int dstSize) {
    if (dst == nullptr || dstSize <= 0) return 0;
    // The conversion writes at most dstSize bytes; when the text does not fit
    // it fails, and the partial, unterminated result is cleared.
    const int n = ::WideCharToMultiByte(CP_ACP, 0, src ? src : L"", -1, dst, dstSize, nullptr, nullptr);
    if (n <= 0) {
        dst[0] = '\0';
        return 0;
    }
    return n;
}

bool PlatformFitsAnsi(const CString& text) {
    if (text.IsEmpty()) return true;
    BOOL usedDefault = FALSE;
    const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, text.GetLength(), nullptr, 0,
                                        nullptr, &usedDefault);
    if (n <= 0 || usedDefault) return false;
    std::vector<char> bytes(static_cast<size_t>(n));
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, text.GetLength(), bytes.data(), n, nullptr,
                          &usedDefault);
    if (usedDefault) return false;
    return CString::FromAnsi(bytes.data(), bytes.size()) == text;
}
