// Win32 files: CFile and CStdioFile over CreateFileW, the folder and
// open-for-read calls, and the 8-bit-path read access of the PNG decoder.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// The byte of a temporary file that its writer holds locked, far past any
// data. Under wine LockFileEx is a POSIX record lock on the same byte, which
// the native build's lock on that byte sees, and the other way round.
constexpr DWORD kWriterLockByteHigh = 0x40000000;  // the byte at 2^62

bool LockWriterByte(HANDLE h, bool exclusive) {
    OVERLAPPED at = {};
    at.OffsetHigh = kWriterLockByteHigh;
    return ::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0), 0, 1, 0, &at) !=
           FALSE;
}

bool SameFileId(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Whether path leads to the file of h: the name opened for no access at all,
// which needs no rights and meets no sharing.
bool NameLeadsTo(HANDLE h, const std::wstring& path) {
    BY_HANDLE_FILE_INFORMATION mine, there;
    if (!::GetFileInformationByHandle(h, &mine)) return false;
    const HANDLE other = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    const bool same = ::GetFileInformationByHandle(other, &there) && SameFileId(mine, there);
    ::CloseHandle(other);
    return same;
}

// The name as FileRenameInfo takes it: the system's own form of the full path.
std::wstring NtPathOf(const std::wstring& path) {
    std::wstring full(32768, L'\0');
    const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (n == 0 || n >= full.size()) return std::wstring();
    full.resize(n);
    if (full.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + full.substr(4);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
    return L"\\??\\" + full;
}

// Renames the file of h (opened with DELETE access) over target.
bool RenameByHandle(HANDLE h, const std::wstring& target) {
    const std::wstring name = NtPathOf(target);
    if (name.empty()) return false;
    std::string block(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t), '\0');
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(&block[0]);
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    return ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(block.size())) != FALSE;
}

bool DeleteByHandle(HANDLE h) {
    FILE_DISPOSITION_INFO dispose;
    dispose.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose) != FALSE;
}

// A new file at path for writing, with its writer lock held; shared only with
// readers, who look at the lock. INVALID_HANDLE_VALUE when the name is taken,
// or when a clean-up had it between its creation and the lock.
HANDLE CreateLockedFile(const std::wstring& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    // A clean-up of the other build, under wine, holds a shared lock while it
    // takes a file away: a writer that locks after it finds the name gone.
    if (!LockWriterByte(h, true) || !NameLeadsTo(h, path)) {
        ::CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// A handle of a plain file on a disk: not a pipe (wine shows a FIFO as one,
// opened at once), a console or a device, not a folder nor a reparse point.
bool IsPlainFile(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    return ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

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
    if (flags & modeWriterLock) {
        if (flags != (modeCreateNew | modeWrite | modeWriterLock)) return FALSE;
        const HANDLE h = CreateLockedFile(FilePath(path));
        if (h == INVALID_HANDLE_VALUE) return FALSE;
        if (m_impl == nullptr) m_impl = new Impl;
        m_impl->handle = h;
        return TRUE;
    }
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (flags & modeReadWrite) {
        if (flags != modeReadWrite) return FALSE;
        access = GENERIC_READ | GENERIC_WRITE;
        // The link itself is opened, never what it leads to, and refused below.
        attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    }
    const HANDLE h = ::CreateFileW(FilePath(path).c_str(), access, share, nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    if (!IsPlainFile(h)) {
        ::CloseHandle(h);
        return FALSE;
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

void CFile::Flush() {
    if (!IsOpen()) throw CFileException(ERROR_INVALID_HANDLE);
    if (!::FlushFileBuffers(m_impl->handle)) throw CFileException(::GetLastError());
}

void CFile::Close() {
    if (!IsOpen()) return;
    const HANDLE h = m_impl->handle;
    m_impl->handle = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) throw CFileException(::GetLastError());
}

void CFile::RenameOpenFileTo(const CString& to) {
    if (!IsOpen()) throw CFileException(ERROR_INVALID_HANDLE);
    const std::wstring target = FilePath(to);
    // Windows refuses to replace a read-only file; wine does not, so it is
    // looked at here.
    if (PlatformIsReadOnlyFile(to)) throw CFileException(ERROR_ACCESS_DENIED);
    // A target that another writer is replacing at this moment, or that a
    // reader holds open, refuses for a moment: try again for up to about a
    // fifth of a second before calling it a failure.
    for (int attempt = 0;; ++attempt) {
        if (RenameByHandle(m_impl->handle, target)) return;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt >= 40) throw CFileException(error);
        ::Sleep(attempt < 10 ? 1 : 5);
    }
}

void CFile::DeleteOpenFile() {
    if (!IsOpen()) throw CFileException(ERROR_INVALID_HANDLE);
    const bool deleted = DeleteByHandle(m_impl->handle);
    const DWORD error = deleted ? NO_ERROR : ::GetLastError();
    Close();
    if (!deleted) throw CFileException(error);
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

// An exclusive byte-range lock on the lock file: the system lets it go with
// the holder's handle, however the holder ends, so a file left behind locks
// nothing. The locked byte (2^62) lies far past the holder's process id at
// the start of the file, which others can read while it is held; under wine
// the lock is a POSIX record lock on that byte, the one vexlor-cli takes.
//
// Under wine a link to a file looks like a plain file, so a name that was
// there before is never written nor deleted: it is opened for reading, which
// is enough to see it held or to hold it as found. Only a file this call made
// (CREATE_NEW) is written and, when let go, deleted through its own handle.
// A file that an ended run left is replaced by one of our own, renamed onto
// its name (a rename replaces a link itself, never what it leads to), so the
// next run finds nothing. The holder's handle shares no deletion: while it
// is open its name cannot be deleted or renamed away.
struct PlatformFolderLock::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

std::atomic<unsigned long> g_ownLockFiles{0};  // names of replacements, unique in this process
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The folder lock is the writers' lock, on the same byte.
bool LockTheByte(HANDLE h) { return LockWriterByte(h, true); }

// 0 when the file holds no id (yet).
unsigned long ReadHolder(HANDLE h) {
    char text[32] = {};
    DWORD got = 0;
    OVERLAPPED at = {};  // from offset 0
    if (!::ReadFile(h, text, sizeof text - 1, &got, &at)) return 0;
    return std::strtoul(text, nullptr, 10);
}

bool WriteHolder(HANDLE h) {
    const std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
    const DWORD size = static_cast<DWORD>(pid.size());
    DWORD written = 0;
    OVERLAPPED at = {};
    return ::WriteFile(h, pid.data(), size, &written, &at) && written == size;
}

// A new file of our own, locked and holding our id.
HANDLE CreateLocked(const std::wstring& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    if (IsPlainFile(h) && LockTheByte(h) && WriteHolder(h)) return h;
    // The caller tells a race from a failure by why it failed.
    const DWORD why = ::GetLastError();
    ::CloseHandle(h);
    ::SetLastError(why);
    return INVALID_HANDLE_VALUE;
}

// The lock file's path: fileName in folder.
std::wstring LockFilePath(const CString& folder, const std::wstring& fileName) {
    std::wstring path = folder.str();
    if (!path.empty() && !PlatformIsPathSeparator(path.back())) path += L'\\';
    return win32::LongPathForm(path + fileName, win32::kFileLimit);
}

// What one pass at the lock file's name came to.
enum class LockPass {
    kHeld,    // the lock is ours, through the handle given back
    kBusy,    // another holds it
    kFailed,  // a refusal that a next pass would not change
    kAgain,   // the name was changing (a holder letting go, another starter)
    kTaken,   // the name is there: whose it is is the next step's question
};

// Makes the lock file afresh.
LockPass CreateLockFile(const std::wstring& path, HANDLE* held) {
    const HANDLE h = CreateLocked(path);
    if (h != INVALID_HANDLE_VALUE) {
        // vexlor-cli may have cleared the new file as stale before it was
        // locked; then the name is another's, and left alone.
        if (NameLeadsTo(h, path)) {
            *held = h;
            return LockPass::kHeld;
        }
        ::CloseHandle(h);
        return LockPass::kAgain;
    }
    const DWORD why = ::GetLastError();
    if (why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS) return LockPass::kTaken;
    // Denied or shared while a holder lets go; locked when another starter
    // took the file just made for stale before it was locked.
    if (why != ERROR_ACCESS_DENIED && why != ERROR_SHARING_VIOLATION && why != ERROR_LOCK_VIOLATION)
        return LockPass::kFailed;
    ::Sleep(2);
    return LockPass::kAgain;
}

// The lock file that is there: busy while its holder locks it; what an
// ended run left is replaced by a file of our own.
LockPass TakeOverLockFile(const CString& folder, const wchar_t* fileName, const std::wstring& path,
                          unsigned long* holder, HANDLE* held) {
    // The name itself, never what a reparse point leads to; a folder
    // does not open as a file at all.
    const HANDLE found = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (found == INVALID_HANDLE_VALUE) {
        const DWORD no = ::GetLastError();
        if (no != ERROR_FILE_NOT_FOUND && no != ERROR_ACCESS_DENIED && no != ERROR_SHARING_VIOLATION)
            return LockPass::kFailed;
        ::Sleep(2);
        return LockPass::kAgain;
    }
    if (!IsPlainFile(found)) {
        ::CloseHandle(found);
        return LockPass::kFailed;
    }
    if (!LockTheByte(found)) {
        const DWORD locked = ::GetLastError();
        if (locked == ERROR_LOCK_VIOLATION) *holder = ReadHolder(found);
        ::CloseHandle(found);
        return locked == ERROR_LOCK_VIOLATION ? LockPass::kBusy : LockPass::kFailed;
    }
    // Nobody holds it: what an ended run left. A file of our own takes
    // its place; the rename fails while anyone has the old one open.
    CString own;
    own.Format(L"%ls.%lu-%lu.new", fileName, ::GetCurrentProcessId(), g_ownLockFiles.fetch_add(1));
    const std::wstring ownPath = LockFilePath(folder, own.str());
    const HANDLE h = CreateLocked(ownPath);
    ::CloseHandle(found);
    if (h == INVALID_HANDLE_VALUE) return LockPass::kFailed;
    if (RenameByHandle(h, path) && NameLeadsTo(h, path)) {
        *held = h;
        return LockPass::kHeld;
    }
    if (NameLeadsTo(h, ownPath)) DeleteByHandle(h);
    ::CloseHandle(h);
    ::Sleep(2);
    return LockPass::kAgain;
}

}  // namespace

PlatformFolderLock::~PlatformFolderLock() { Release(); }

// How long starters racing for a lock file's name may keep each other from
// settling it before one of them calls it a failure.
constexpr DWORD kLockRaceMilliseconds = 3000;

PlatformFolderLock::Result PlatformFolderLock::Acquire(const CString& folder, const wchar_t* fileName,
                                                        unsigned long* holder) {
    Release();
    *holder = 0;
    const std::wstring path = LockFilePath(folder, fileName);
    // A pass takes the lock, finds it held, or finds the name in a moment of
    // change (a holder letting go, another starter); a refusal that lasts is
    // a failure. Under wine a pass can take long while others race for the
    // name, so the passes end by time, not by count.
    const DWORD started = ::GetTickCount();
    for (int pass = 0; pass < 50 || ::GetTickCount() - started < kLockRaceMilliseconds; ++pass) {
        HANDLE h = INVALID_HANDLE_VALUE;
        LockPass result = CreateLockFile(path, &h);
        if (result == LockPass::kTaken) result = TakeOverLockFile(folder, fileName, path, holder, &h);
        switch (result) {
        case LockPass::kHeld:
            m_impl = new Impl{h};
            return kHeld;
        case LockPass::kBusy:
            return kBusy;
        case LockPass::kFailed:
            return kFailed;
        default:
            break;
        }
    }
    return kFailed;
}

void PlatformFolderLock::Release() {
    if (m_impl == nullptr) return;
    // Deleted while still locked and open: nobody can have put another file
    // in its place, and nobody takes over a file on its way out.
    DeleteByHandle(m_impl->handle);
    ::CloseHandle(m_impl->handle);
    delete m_impl;
    m_impl = nullptr;
}

bool PlatformIsReadOnlyFile(const CString& path) {
    const DWORD attributes = ::GetFileAttributesW(FilePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

PlatformUnlockedResult PlatformRemoveUnlockedFile(const CString& path, const CString& spare) {
    const std::wstring p = FilePath(path);
    // Read only, the name itself (a reparse point is refused, not followed);
    // under wine a Unix link to a file looks like that file, and is only read.
    HANDLE look = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (look == INVALID_HANDLE_VALUE) {
        const DWORD why = ::GetLastError();
        if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) return kUnlockedMissing;
        // A writer that shares nothing with readers still has it open.
        if (why == ERROR_SHARING_VIOLATION) return kUnlockedLive;
        return ::GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES ? kUnlockedNotPlain : kUnlockedFailed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileType(look) != FILE_TYPE_DISK || !::GetFileInformationByHandle(look, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        ::CloseHandle(look);
        return kUnlockedNotPlain;
    }
    const bool live = !LockWriterByte(look, false);
    // Let go before the rename: the system replaces no file that is open
    // (anyone's writer among them, so a Windows writer is safe either way).
    ::CloseHandle(look);
    if (live) return kUnlockedLive;

    const HANDLE own = CreateLockedFile(FilePath(spare));
    if (own == INVALID_HANDLE_VALUE) return kUnlockedFailed;
    const bool renamed = RenameByHandle(own, p);
    const DWORD why = renamed ? NO_ERROR : ::GetLastError();
    // Our own file goes through our own handle, wherever it is now.
    DeleteByHandle(own);
    ::CloseHandle(own);
    if (renamed) return kUnlockedRemoved;
    return why == ERROR_ACCESS_DENIED || why == ERROR_SHARING_VIOLATION ? kUnlockedLive : kUnlockedFailed;
}

PlatformPathType PlatformGetPathType(const CString& path) {
    // The attributes are those of a link itself, not of what it leads to.
    std::wstring name = path.str();
    // A separator at the end is no part of the name, but for a drive's root ("C:\\").
    while (name.size() > 1 && PlatformIsPathSeparator(name.back()) && !(name.size() == 3 && name[1] == L':'))
        name.pop_back();
    const std::wstring p = FilePath(CString(name));
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return kTypeLink;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return kTypeFolder;
    // A device name (NUL, COM1) has plain attributes, and wine gives a FIFO
    // none at all: only a handle tells. Opened for no access at all, which
    // neither needs rights nor meets another opener's sharing.
    const HANDLE h = ::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return attributes == INVALID_FILE_ATTRIBUTES ? kTypeMissing : kTypeFile;
    const DWORD type = ::GetFileType(h);
    ::CloseHandle(h);
    if (type == FILE_TYPE_DISK) return kTypeFile;
    if (type == FILE_TYPE_PIPE) return kTypeFifo;
    if (type == FILE_TYPE_CHAR) return kTypeDevice;
    return kTypeUnknown;
}

PlatformPathKind PlatformGetPathKind(const CString& path) {
    switch (PlatformGetPathType(path)) {
        case kTypeMissing: return kPathMissing;
        case kTypeFile: return kPathFile;
        case kTypeFolder: return kPathFolder;
        case kTypeLink: return kPathLink;
        default: return kPathOther;
    }
}

BOOL PlatformCreateDirectory(const CString& path) {
    return ::CreateDirectoryW(win32::LongPathForm(path.str(), win32::kFolderLimit).c_str(), nullptr) ? TRUE : FALSE;
}

BOOL PlatformSyncFolder(const CString& folder) {
    const std::wstring path = win32::LongPathForm(folder.IsEmpty() ? std::wstring(L".") : folder.str(), win32::kFolderLimit);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // FlushFileBuffers wants a handle that writes; a folder opens as one only
    // with backup semantics, and only with write access to it.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool writable = h != INVALID_HANDLE_VALUE;
    if (!writable)
        h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                          nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL synced = FALSE;
    if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (!writable || ::FlushFileBuffers(h)) {
            synced = TRUE;
        } else {
            // Refused as an operation for a folder (by a file system or a
            // filter), not failed as a write: NTFS keeps its names in its
            // journal anyway.
            const DWORD why = ::GetLastError();
            synced = why == ERROR_ACCESS_DENIED || why == ERROR_INVALID_FUNCTION || why == ERROR_INVALID_PARAMETER ||
                             why == ERROR_NOT_SUPPORTED || why == ERROR_INVALID_HANDLE
                         ? TRUE
                         : FALSE;
        }
    }
    ::CloseHandle(h);
    return synced;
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
    if (!IsPlainFile(h)) {
        ::CloseHandle(h);
        return kReadNoFile;
    }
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
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    if (!IsPlainFile(h)) {
        ::CloseHandle(h);
        return nullptr;
    }
    return h;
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

// Windows flushes a file system only through a volume handle, which needs
// rights a user lacks: each file is flushed on its own instead.
BOOL PlatformSyncFileSystem(const CString&) { return FALSE; }
