/*
 * Finds the corpus by its pngsuite subfolder, and gives a test a folder of its own for as long as
 * the object lives.
 */
#include "tests/support/paths.h"

#include <filesystem>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace testpaths {

std::string CorpusDir() {
    std::error_code ec;
#ifdef _WIN32
    // Under wine the Linux file system is drive Z:.
    const fs::path dir = fs::u8path(std::string("Z:") + VEXLOR_CORPUS_DIR);
#else
    const fs::path dir = fs::u8path(VEXLOR_CORPUS_DIR);
#endif
    if (fs::is_directory(dir / "pngsuite", ec)) return dir.u8string();
    return std::string();
}

TempDir::TempDir() {
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (;;) {
        const fs::path candidate = base / ("vexlor-test-" + std::to_string(rd()));
        std::error_code ec;
        // False without an error when the name already exists, so an existing folder is never
        // taken over and another number is tried.
        if (fs::create_directory(candidate, ec)) {
            m_path = candidate.u8string();
            return;
        }
    }
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(fs::u8path(m_path), ec);
}

}  // namespace testpaths
