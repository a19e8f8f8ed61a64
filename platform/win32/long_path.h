// The form of a path that the Win32 file calls accept at any length.
#pragma once

#include <cstddef>
#include <string>

namespace win32 {

// The file calls take a plain path of fewer than 260 characters (MAX_PATH),
// CreateDirectoryW one of fewer than 248. A path of at least `limit`
// characters comes back as \\?\C:\... or \\?\UNC\server\share\..., made
// absolute and with backslashes only, as that form requires; a shorter one,
// or one in that form already, comes back as it is.
std::wstring LongPathForm(const std::wstring& path, size_t limit);

constexpr size_t kFileLimit = 260;
constexpr size_t kFolderLimit = 248;

}  // namespace win32
