// Win32 files: CFile and CStdioFile over CreateFileW, the folder and
// open-for-read calls, and the 8-bit-path read access of the PNG decoder.
#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "platform/heap.h"
#include "platform/win32/long_path.h"

namespace win32 {

std::wstring LongPathForm(const std::wstring& path, size_t limit) {
    // Device paths (\\.\) and paths in the long form already stay as they are.
    if (path.size() < limit || path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return path;
    std::wstring full(32768, L'\0');
    const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace win32

namespace {

std::wstring FilePath(const CString& path) { return win32::LongPathForm(path.str(), win32::kFileLimit); }

}  // namespace

struct CFile::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

CFile::~CFile() {
    if (m_impl != nullptr) {
        if (m_impl->handle != INVALID_HANDLE_VALUE) ::CloseHandle(m_impl->handle);
        delete m_impl;
    }
}

BOOL CFile::Open(const CString& path, unsigned flags) {
    if (IsOpen()) return FALSE;
    DWORD access = GENERIC_READ;
    DWORD share = FILE_SHARE_READ;
    DWORD disposition = OPEN_EXISTING;
    if (flags & modeWrite) {
        access = GENERIC_WRITE;
        share = 0;
    }
    if (flags & modeCreate) disposition = CREATE_ALWAYS;
    // CREATE_NEW fails on any existing name, a link included.
    if (flags & modeCreateNew) disposition = CREATE_NEW;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (flags & modeReadWrite) {
        if (flags != modeReadWrite) return FALSE;
        access = GENERIC_READ | GENERIC_WRITE;
        // The link itself is opened, never what it leads to, and refused below.
        attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    }
    const HANDLE h = ::CreateFileW(FilePath(path).c_str(), access, share, nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    if (flags & modeReadWrite) {
        BY_HANDLE_FILE_INFORMATION info;
        if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            ::CloseHandle(h);
            return FALSE;
        }
    }
    if (m_impl == nullptr) m_impl = new Impl;
    m_impl->handle = h;
    return TRUE;
}

BOOL CFile::IsOpen() const { return m_impl != nullptr && m_impl->handle != INVALID_HANDLE_VALUE; }

void CFile::Write(const void* data, UINT count) {
    if (!IsOpen()) throw CFileException(ERROR_INVALID_HANDLE);
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        DWORD written = 0;
        if (!::WriteFile(m_impl->handle, p, count, &written, nullptr)) throw CFileException(::GetLastError());
        if (written == 0) throw CFileException(ERROR_DISK_FULL);
        p += written;
        count -= written;
    }
}

UINT CFile::Read(void* data, UINT count) {
    if (!IsOpen()) throw CFileException(ERROR_INVALID_HANDLE);
    DWORD got = 0;
    if (!::ReadFile(m_impl->handle, data, count, &got, nullptr)) throw CFileException(::GetLastError());
    return got;
}

void CFile::Seek(uint64_t offset) {
    if (!IsOpen()) throw CFileException(ERROR_INVALID_HANDLE);
    if (offset > static_cast<uint64_t>(INT64_MAX)) throw CFileException(ERROR_NEGATIVE_SEEK);
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(m_impl->handle, to, nullptr, FILE_BEGIN)) throw CFileException(::GetLastError());
}

uint64_t CFile::GetLength() const {
    if (!IsOpen()) throw CFileException(ERROR_INVALID_HANDLE);
    LARGE_INTEGER length;
    if (!::GetFileSizeEx(m_impl->handle, &length)) throw CFileException(::GetLastError());
    return static_cast<uint64_t>(length.QuadPart);
}

void CFile::SetLength(uint64_t length) {
    if (!IsOpen()) throw CFileException(ERROR_INVALID_HANDLE);
    if (length > static_cast<uint64_t>(INT64_MAX)) throw CFileException(ERROR_INVALID_PARAMETER);
    // Set through the handle's information rather than SetEndOfFile, which
    // would move the position there.
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!::SetFileInformationByHandle(m_impl->handle, FileEndOfFileInfo, &end, sizeof end))
        throw CFileException(::GetLastError());
}

void CFile::Close() {
    if (!IsOpen()) return;
    const HANDLE h = m_impl->handle;
    m_impl->handle = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) throw CFileException(::GetLastError());
}

void CFile::Remove(const CString& path) {
    if (!::DeleteFileW(FilePath(path).c_str())) throw CFileException(::GetLastError());
}

void CFile::Rename(const CString& from, const CString& to) {
    const std::wstring source = FilePath(from), target = FilePath(to);
    // A target that another writer is replacing at this moment, or that a
    // reader holds open, refuses for a moment: try again for up to about a
    // fifth of a second before calling it a failure.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt >= 40) throw CFileException(error);
        ::Sleep(attempt < 10 ? 1 : 5);
    }
}

const wchar_t kPathSeparator = L'\\';

bool PlatformIsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool PlatformListFolder(const CString& folder, std::vector<CString>* names) {
    names->clear();
    std::wstring pattern = folder.str();
    if (!pattern.empty() && !PlatformIsPathSeparator(pattern.back())) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    const HANDLE h = ::FindFirstFileW(win32::LongPathForm(pattern, win32::kFileLimit).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names->push_back(CString(name));
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    return true;
}

unsigned long PlatformProcessId() { return ::GetCurrentProcessId(); }

bool PlatformProcessRuns(unsigned long pid) {
    if (pid == 0) return false;
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool runs = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return runs;
}

// An exclusive byte-range lock on the lock file: the system lets it go with
// the holder's handle, however the holder ends, so a file left behind locks
// nothing and the next run simply takes it over. The locked byte lies far past
// the holder's process id at the start of the file, which others can read
// while it is held. No handle on the file shares deletion: while anyone has it
// open its name cannot be deleted or renamed, so the file a holder locked is
// the file at that name for as long as it holds it.
struct PlatformFolderLock::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring path;
};

namespace {

constexpr DWORD kLockedByteHigh = 0x40000000;  // the byte at 2^62

bool LockTheByte(HANDLE h) {
    OVERLAPPED at = {};
    at.OffsetHigh = kLockedByteHigh;
    return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != FALSE;
}

// 0 when the file holds no id (yet).
unsigned long ReadHolder(HANDLE h) {
    char text[32] = {};
    DWORD got = 0;
    OVERLAPPED at = {};  // from offset 0
    if (!::ReadFile(h, text, sizeof text - 1, &got, &at)) return 0;
    return std::strtoul(text, nullptr, 10);
}

// The id at offset 0, and the file cut after it: a file taken over may hold a
// longer id of an ended holder.
bool WriteHolder(HANDLE h) {
    const std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
    const DWORD size = static_cast<DWORD>(pid.size());
    DWORD written = 0;
    OVERLAPPED at = {};
    LARGE_INTEGER end;
    end.QuadPart = size;
    return ::WriteFile(h, pid.data(), size, &written, &at) && written == size &&
           ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
}

}  // namespace

PlatformFolderLock::~PlatformFolderLock() { Release(); }

PlatformFolderLock::Result PlatformFolderLock::Acquire(const CString& folder, const wchar_t* fileName,
                                                        unsigned long* holder) {
    Release();
    *holder = 0;
    std::wstring path = folder.str();
    if (!path.empty() && !PlatformIsPathSeparator(path.back())) path += L'\\';
    path = win32::LongPathForm(path + fileName, win32::kFileLimit);
    // A pass fails to open the file only while a holder that let it go is
    // deleting it, which takes a moment; a refusal that lasts is a failure.
    for (int pass = 0; pass < 50; ++pass) {
        // The name itself, never what a link or junction leads to; a folder
        // does not open as a file at all.
        const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD why = ::GetLastError();
            const DWORD attributes = ::GetFileAttributesW(path.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
                return kFailed;
            if (why != ERROR_ACCESS_DENIED && why != ERROR_SHARING_VIOLATION) return kFailed;
            ::Sleep(2);
            continue;
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (!::GetFileInformationByHandle(h, &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
            ::CloseHandle(h);
            return kFailed;
        }
        if (!LockTheByte(h)) {
            const DWORD why = ::GetLastError();
            if (why == ERROR_LOCK_VIOLATION) *holder = ReadHolder(h);
            ::CloseHandle(h);
            return why == ERROR_LOCK_VIOLATION ? kBusy : kFailed;
        }
        if (!WriteHolder(h)) {
            ::CloseHandle(h);
            return kFailed;
        }
        m_impl = new Impl{h, path};
        return kHeld;
    }
    return kFailed;
}

void PlatformFolderLock::Release() {
    if (m_impl == nullptr) return;
    // Closing lets the lock go. The name is deleted after that only if nobody
    // has opened the file meanwhile: a run that did keeps it, and may hold it.
    ::CloseHandle(m_impl->handle);
    ::DeleteFileW(m_impl->path.c_str());
    delete m_impl;
    m_impl = nullptr;
}

PlatformPathKind PlatformGetPathKind(const CString& path) {
    // The attributes are those of a link itself, not of what it leads to.
    std::wstring name = path.str();
    // A separator at the end is no part of the name, but for a drive's root ("C:\\").
    while (name.size() > 1 && PlatformIsPathSeparator(name.back()) && !(name.size() == 3 && name[1] == L':'))
        name.pop_back();
    const std::wstring p = FilePath(CString(name));
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return kPathMissing;
    // A junction, a symbolic link to a folder or a file, or a Unix link to a
    // folder under wine.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return kPathLink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return kPathFolder;
    // A device name (NUL, COM1) has plain attributes: only its handle tells.
    // Opened for no access at all, which neither needs rights nor meets
    // another opener's sharing.
    const HANDLE h = ::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kPathFile;
    const DWORD type = ::GetFileType(h);
    ::CloseHandle(h);
    return type == FILE_TYPE_DISK ? kPathFile : kPathOther;
}

BOOL PlatformCreateDirectory(const CString& path) {
    return ::CreateDirectoryW(win32::LongPathForm(path.str(), win32::kFolderLimit).c_str(), nullptr) ? TRUE : FALSE;
}

BOOL PlatformRemoveEmptyDirectory(const CString& path) {
    // The folder itself is opened, never what a link or junction leads to, and
    // judged and deleted through that one handle: nothing can be put in its
    // place between the look and the removal. The system refuses to delete a
    // folder that holds anything.
    const HANDLE h = ::CreateFileW(win32::LongPathForm(path.str(), win32::kFolderLimit).c_str(),
                                   DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL removed = FALSE;
    if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        FILE_DISPOSITION_INFO dispose;
        dispose.DeleteFile = TRUE;
        removed = ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
    }
    ::CloseHandle(h);
    return removed;
}

PlatformReadResult PlatformReadWholeFile(const CString& path, uint32_t maxSize, uint8_t** data, uint32_t* size) {
    *data = nullptr;
    *size = 0;
    const HANDLE h = ::CreateFileW(FilePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kReadNoFile;
    PlatformReadResult result = kReadOk;
    LARGE_INTEGER length;
    uint8_t* block = nullptr;
    DWORD done = 0;
    if (!::GetFileSizeEx(h, &length)) {
        result = kReadFailed;
    } else if (length.QuadPart > static_cast<LONGLONG>(maxSize)) {
        result = kReadTooLarge;
    } else if ((block = static_cast<uint8_t*>(PlatformHeapAlloc(static_cast<size_t>(length.QuadPart)))) == nullptr) {
        result = kReadNoMemory;
    } else {
        const DWORD want = static_cast<DWORD>(length.QuadPart);
        while (done < want) {
            DWORD n = 0;
            if (!::ReadFile(h, block + done, want - done, &n, nullptr)) {
                result = kReadFailed;
                break;
            }
            if (n == 0) break;  // the file shrank: what is there
            done += n;
        }
    }
    ::CloseHandle(h);
    if (result != kReadOk) {
        PlatformHeapFree(block);
        return result;
    }
    *data = block;
    *size = done;
    return kReadOk;
}

HANDLE PlatformOpenFileA(const char* path) {
    if (path == nullptr) return nullptr;
    const HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

BOOL PlatformGetFileSize32(HANDLE file, uint32_t* size) {
    if (file == nullptr || size == nullptr) return FALSE;
    ::SetLastError(NO_ERROR);
    const DWORD low = ::GetFileSize(file, nullptr);
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return FALSE;
    *size = low;
    return TRUE;
}

BOOL PlatformReadFile(HANDLE file, void* buffer, uint32_t count, uint32_t* got) {
    if (file == nullptr) return FALSE;
    uint32_t done = 0;
    char* p = static_cast<char*>(buffer);
    while (done < count) {
        DWORD n = 0;
        if (!::ReadFile(file, p + done, count - done, &n, nullptr)) return FALSE;
        if (n == 0) break;
        done += n;
    }
    if (got) *got = done;
    return TRUE;
}

void PlatformCloseFile(HANDLE file) {
    if (file != nullptr) ::CloseHandle(file);
}
