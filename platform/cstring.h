// CString: the program's wide-character string, with the 8-bit conversions the
// dialogs and the decoder need.
//
// Formatting follows the C library's wide printf. Pass a string argument as
// "%ls" with (const wchar_t*)str: that is a wide string on Windows and on Linux.
#pragma once

#include <cstddef>
#include <string>

class CString {
public:
    CString() = default;
    CString(const wchar_t* text) : m_str(text ? text : L"") {}
    CString(const wchar_t* text, int length) : m_str(text, static_cast<size_t>(length)) {}
    CString(std::wstring text) : m_str(std::move(text)) {}

    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    wchar_t GetAt(int index) const { return m_str[static_cast<size_t>(index)]; }
    wchar_t operator[](int index) const { return GetAt(index); }
    operator const wchar_t*() const { return m_str.c_str(); }
    const std::wstring& str() const { return m_str; }

    CString Left(int count) const;
    CString Right(int count) const;
    CString Mid(int first, int count) const;
    // Case-insensitive comparison of ASCII letters; <0, 0 or >0.
    int CompareNoCase(const wchar_t* other) const;

    CString& operator+=(const CString& other) { m_str += other.m_str; return *this; }
    CString& operator+=(const wchar_t* other) { m_str += other; return *this; }
    CString& operator+=(wchar_t ch) { m_str += ch; return *this; }
    friend CString operator+(CString a, const CString& b) { a += b; return a; }
    friend CString operator+(CString a, const wchar_t* b) { a += b; return a; }
    friend CString operator+(const wchar_t* a, const CString& b) { return CString(a) + b; }
    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    friend bool operator!=(const CString& a, const CString& b) { return a.m_str != b.m_str; }
    friend bool operator==(const CString& a, const wchar_t* b) { return a.m_str == b; }
    friend bool operator!=(const CString& a, const wchar_t* b) { return a.m_str != b; }

    void Format(const wchar_t* format, ...);

    // 8-bit text in the system (ANSI) code page to a CString. On Linux the
    // 8-bit encoding is UTF-8.
    static CString FromAnsi(const char* text);
    static CString FromAnsi(const char* text, size_t length);
    // UTF-8 to a CString and back, the same on every platform.
    static CString FromUtf8(const std::string& text);
    std::string ToUtf8() const;

private:
    std::wstring m_str;
};

// Converts wide text to 8-bit text in the system code page into dst, a
// buffer of dstSize bytes that must also hold the terminating NUL. Returns
// the number of bytes written including the NUL, or 0 when the text does not
// fit or cannot be converted; never writes past dst + dstSize.
int PlatformWideToAnsi(const wchar_t* src, char* dst, int dstSize);

// True when every character of text survives a round trip through the
// system code page (so 8-bit files written with it can hold the text).
bool PlatformFitsAnsi(const CString& text);
