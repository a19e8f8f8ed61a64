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

}  // namespace testpaths
