#include "tests/support/paths.h"

#include <filesystem>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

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
        if (fs::create_directory(candidate, ec)) {
            m_path = candidate.u8string();
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(fs::u8path(m_path), ec);
}

#ifdef _WIN32
namespace {

// wine's name of a Windows path on the Linux side; empty outside wine.
std::string UnixName(const std::string& path) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    const auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix == nullptr) return std::string();
    char* name = toUnix(fs::u8path(path).wstring().c_str());
    if (name == nullptr) return std::string();
    std::string result = name;
    ::HeapFree(::GetProcessHeap(), 0, name);
    return result;
}

}  // namespace

bool PlantFolderLink(const std::string& link, const std::string& target, std::string* why) {
    const std::string unixLink = UnixName(link), unixTarget = UnixName(target);
    if (unixLink.empty() || unixTarget.empty()) {
        *why = "not under wine: no Unix link can be planted";
        return false;
    }
    // wine starts a Unix program as a process of its own, with no handle to
    // wait on: the link is waited for instead.
    std::wstring command = fs::u8path("/bin/ln -s '" + unixTarget + "' '" + unixLink + "'").wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        *why = "cannot start /bin/ln";
        return false;
    }
    if (pi.hProcess != nullptr) ::CloseHandle(pi.hProcess);
    if (pi.hThread != nullptr) ::CloseHandle(pi.hThread);
    const std::wstring wide = fs::u8path(link).wstring();
    for (int i = 0; i < 500; ++i) {
        if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        ::Sleep(10);
    }
    *why = "/bin/ln made no link at " + link;
    return false;
}
#else
bool PlantFolderLink(const std::string& link, const std::string& target, std::string* why) {
    if (::symlink(target.c_str(), link.c_str()) == 0) return true;
    *why = "symlink failed for " + link;
    return false;
}
#endif

}  // namespace testpaths
