// The 8-bit code page of the native build's ANSI conversions: UTF-8, as on
// Linux desktops, unless a test chooses the single-byte Latin-1 page
// (scripted::SetCodePage), which, like the code pages of Windows, cannot hold
// every character.
#pragma once

#include <atomic>

namespace posix {

enum class CodePage { kUtf8, kLatin1 };

std::atomic<CodePage>& CodePageInUse();

}  // namespace posix
