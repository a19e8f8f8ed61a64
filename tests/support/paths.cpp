#include "tests/support/paths.h"

#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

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

#ifdef _WIN32
namespace {
void RemoveLinksBelow(const std::wstring& folder);
}
#endif

TempDir::~TempDir() {
#ifdef _WIN32
    // remove_all goes through a link to a folder as if it were one, and under
    // wine deletes what it leads to: the links a test planted go first.
    RemoveLinksBelow(fs::u8path(m_path).wstring());
#endif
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

// Runs a Unix program (wine starts it as a process of its own, with no handle
// to wait on); false when it cannot be started.
bool StartUnixProgram(const std::string& commandLine) {
    std::wstring command = fs::u8path(commandLine).wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    if (pi.hProcess != nullptr) ::CloseHandle(pi.hProcess);
    if (pi.hThread != nullptr) ::CloseHandle(pi.hThread);
    return true;
}

// Waits until the name exists (or, with !present, is gone); false after 5 s.
bool WaitForName(const std::wstring& name, bool present) {
    for (int i = 0; i < 500; ++i) {
        if ((::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) == present) return true;
        ::Sleep(10);
    }
    return false;
}

void RemoveLinksBelow(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> links, folders;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const DWORD attributes = ::GetFileAttributesW((folder + L"\\" + name).c_str());
        // A link whose folder went (or a pipe) cannot be looked at: it goes the same way.
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            links.push_back(folder + L"\\" + name);
        else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            folders.push_back(folder + L"\\" + name);
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
    for (const std::wstring& inner : folders) RemoveLinksBelow(inner);
    for (const std::wstring& link : links) {
        const std::string unixName = UnixName(fs::path(link).u8string());
        if (!unixName.empty() && StartUnixProgram("/bin/rm -f \"" + unixName + "\"")) WaitForName(link, false);
    }
}

}  // namespace

bool PlantFolderLink(const std::string& link, const std::string& target, std::string* why) {
    const std::string unixLink = UnixName(link), unixTarget = UnixName(target);
    if (unixLink.empty() || unixTarget.empty()) {
        *why = "not under wine: no Unix link can be planted";
        return false;
    }
    // Split by Windows' rules, no shell between: double quotes hold a name
    // together. The link is waited for, as nothing else tells that ln ended.
    if (!StartUnixProgram("/bin/ln -s \"" + unixTarget + "\" \"" + unixLink + "\"")) {
        *why = "cannot start /bin/ln";
        return false;
    }
    if (WaitForName(fs::u8path(link).wstring(), true)) return true;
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
