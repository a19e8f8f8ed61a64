// Paths the tests need: the shared corpus (may be absent) and temporary folders.
#pragma once

#include <string>

namespace testpaths {

// The folder of the shared test corpus, or "" when this checkout has none.
std::string CorpusDir();
// A new empty folder under the system's temporary folder; removed by the
// returned object's destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Plants a symbolic link at link (a path as the platform writes it) that
// leads to the folder target, as a hostile program on the same machine
// would: symlink() natively; under wine a real Unix link, made by /bin/ln
// (Win32 cannot make one there), so that the Windows build meets exactly
// what a Linux user planted. False, with *why, when no link could be made.
bool PlantFolderLink(const std::string& link, const std::string& target, std::string* why);

}  // namespace testpaths
