// Paths written in a test as Windows writes them ("6\\35\\22.png"), in the
// form of the platform under test: as they are on Windows, with '/' on Linux.
#pragma once

#include <string>

#include "platform/cstring.h"
#include "platform/file.h"

inline CString PlatformPath(std::wstring path) {
    for (wchar_t& c : path)
        if (c == L'\\') c = kPathSeparator;
    return CString(path);
}
