// Headless files: POSIX calls on the paths as they are ('/' separates; a
// backslash is a character of a name, as everywhere on Linux).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "platform/heap.h"

namespace {

std::string NativePath(const CString& path) { return path.ToUtf8(); }

// Seek and SetLength take any 64-bit offset as they are.
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

// The byte of a temporary file that its writer holds locked, far past any
// data. An open-file-description lock: it conflicts with the POSIX record
// locks that wine takes for LockFileEx on the same byte (the Windows build
// locks this byte too), and between two opens within one process as well.
constexpr off_t kWriterLockByte = off_t(1) << 62;

bool LockWriterByte(int fd, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kWriterLockByte;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool SameFile(int fd, const std::string& path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new file at path that appears there already locked: made nameless in
// its folder, locked, then linked to the name (which fails on any existing
// name, a link included). -1 with errno EEXIST when the name is taken; -1
// with another errno when the file system cannot do it this way.
int CreateLockedNameless(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (!LockWriterByte(fd, F_WRLCK) || ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int why = errno;
        ::close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

}  // namespace

struct CFile::Impl {
    int fd = -1;
    std::string path;  // of a file opened with modeWriterLock
};

CFile::~CFile() {
    if (m_impl != nullptr) {
        if (m_impl->fd >= 0) ::close(m_impl->fd);
        delete m_impl;
    }
}

// Opens without blocking (a FIFO would wait for a writer, or a reader, for
// ever), then looks at what was opened: nothing but a plain file is taken.
// The descriptor blocks again after that, as a file's always would.
static int OpenPlainFile(const std::string& path, int oflags) {
    const int fd = ::open(path.c_str(), oflags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st;
    const int status = ::fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

BOOL CFile::Open(const CString& path, unsigned flags) {
    if (IsOpen()) return FALSE;
    const std::string p = NativePath(path);
    int oflags = O_RDONLY;
    if (flags & modeWrite) oflags = O_WRONLY;
    // O_NOFOLLOW fails on a final link; the plain-file check takes care of
    // folders, devices and pipes.
    if (flags & modeReadWrite) {
        if (flags != modeReadWrite) return FALSE;
        oflags = O_RDWR | O_NOFOLLOW;
    }
    if (flags & modeCreate) oflags |= O_CREAT | O_TRUNC;
    // O_NOFOLLOW too: with O_EXCL a final link already fails, but saying so
    // keeps the intent plain.
    if (flags & modeCreateNew) oflags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    const bool writerLock = (flags & modeWriterLock) != 0;
    if (writerLock && flags != (modeCreateNew | modeWrite | modeWriterLock)) return FALSE;
    int fd = -1;
    if (writerLock) {
        // A file never seen unlocked at its name is never taken for a dead
        // writer's. Where the file system makes no nameless files, it is
        // created and then locked, and kept only while its name still leads
        // to it: a clean-up that took it in between held a lock of its own
        // until the name was gone.
        fd = CreateLockedNameless(p);
        if (fd < 0 && errno == EEXIST) return FALSE;
        if (fd < 0) {
            fd = ::open(p.c_str(), oflags | O_CLOEXEC, 0666);
            if (fd < 0) return FALSE;
            if (!LockWriterByte(fd, F_WRLCK) || !SameFile(fd, p)) {
                ::close(fd);
                return FALSE;
            }
        }
    } else {
        fd = OpenPlainFile(p, oflags);
    }
    if (fd < 0) return FALSE;
    if (m_impl == nullptr) m_impl = new Impl;
    m_impl->fd = fd;
    m_impl->path = writerLock ? p : std::string();
    return TRUE;
}

BOOL CFile::IsOpen() const { return m_impl != nullptr && m_impl->fd >= 0; }

void CFile::Write(const void* data, UINT count) {
    if (!IsOpen()) throw CFileException(EBADF);
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t n = ::write(m_impl->fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw CFileException(n < 0 ? static_cast<unsigned long>(errno) : ENOSPC);
        p += n;
        count -= static_cast<UINT>(n);
    }
}

UINT CFile::Read(void* data, UINT count) {
    if (!IsOpen()) throw CFileException(EBADF);
    for (;;) {
        const ssize_t n = ::read(m_impl->fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CFileException(static_cast<unsigned long>(errno));
        return static_cast<UINT>(n);
    }
}

void CFile::Seek(uint64_t offset) {
    if (!IsOpen()) throw CFileException(EBADF);
    if (offset > static_cast<uint64_t>(INT64_MAX)) throw CFileException(EINVAL);
    if (::lseek(m_impl->fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        throw CFileException(static_cast<unsigned long>(errno));
}

uint64_t CFile::GetLength() const {
    if (!IsOpen()) throw CFileException(EBADF);
    struct stat st;
    if (fstat(m_impl->fd, &st) != 0) throw CFileException(static_cast<unsigned long>(errno));
    return static_cast<uint64_t>(st.st_size);
}

void CFile::SetLength(uint64_t length) {
    if (!IsOpen()) throw CFileException(EBADF);
    if (length > static_cast<uint64_t>(INT64_MAX)) throw CFileException(EINVAL);
    for (;;) {
        if (::ftruncate(m_impl->fd, static_cast<off_t>(length)) == 0) return;
        if (errno != EINTR) throw CFileException(static_cast<unsigned long>(errno));
    }
}

void CFile::Flush() {
    if (!IsOpen()) throw CFileException(EBADF);
    // fdatasync: the bytes and the length, without the times nobody reads.
    for (;;) {
        if (::fdatasync(m_impl->fd) == 0) return;
        if (errno != EINTR) throw CFileException(static_cast<unsigned long>(errno));
    }
}

void CFile::Close() {
    if (!IsOpen()) return;
    const int fd = m_impl->fd;
    m_impl->fd = -1;
    if (::close(fd) != 0) throw CFileException(static_cast<unsigned long>(errno));
}

void CFile::RenameOpenFileTo(const CString& to) {
    if (!IsOpen() || m_impl->path.empty()) throw CFileException(EBADF);
    if (PlatformIsReadOnlyFile(to)) throw CFileException(EACCES);
    // By name: rename never follows a link at either end, and the held lock
    // keeps every clean-up away from the name until it is gone.
    if (::rename(m_impl->path.c_str(), NativePath(to).c_str()) != 0)
        throw CFileException(static_cast<unsigned long>(errno));
    m_impl->path = NativePath(to);
}

void CFile::DeleteOpenFile() {
    if (!IsOpen() || m_impl->path.empty()) throw CFileException(EBADF);
    // Only while the name still leads to this file; unlink never follows a link.
    const int why = !SameFile(m_impl->fd, m_impl->path) ? ENOENT
                    : ::unlink(m_impl->path.c_str()) != 0 ? errno
                                                           : 0;
    m_impl->path.clear();
    Close();
    if (why != 0) throw CFileException(static_cast<unsigned long>(why));
}

void CFile::Remove(const CString& path) {
    if (::unlink(NativePath(path).c_str()) != 0) throw CFileException(static_cast<unsigned long>(errno));
}

void CFile::Rename(const CString& from, const CString& to) {
    if (::rename(NativePath(from).c_str(), NativePath(to).c_str()) != 0)
        throw CFileException(static_cast<unsigned long>(errno));
}

const wchar_t kPathSeparator = L'/';

bool PlatformIsPathSeparator(wchar_t c) { return c == L'/'; }

bool PlatformListFolder(const CString& folder, std::vector<CString>* names) {
    names->clear();
    DIR* dir = ::opendir(NativePath(folder).c_str());
    if (dir == nullptr) return false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(CString::FromUtf8(name));
    }
    ::closedir(dir);
    return true;
}

unsigned long PlatformProcessId() { return static_cast<unsigned long>(::getpid()); }

// An open-file-description record lock on the byte the Windows build locks
// (2^62; wine's LockFileEx takes a classic record lock on that very byte,
// which this one conflicts with), so that vexlor-cli and vexlor-cli.exe under
// wine exclude each other on one folder. It belongs to the open file, not the
// process: two locks of one process exclude each other too, and the system
// lets it go with the last descriptor, so a killed holder leaves a file that
// locks nothing. The file is ours only while its name still leads to the
// descriptor's file: a file unlinked by its last holder and locked again by a
// late comer locks nothing either.
struct PlatformFolderLock::Impl {
    int fd = -1;
    std::string path;
};

namespace {

// The folder lock takes the writers' byte: the Windows build's LockFileEx on
// it is a record lock that this one meets.
bool LockTheByte(int fd) { return LockWriterByte(fd, F_WRLCK); }

unsigned long ReadPid(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    return std::strtoul(text, nullptr, 10);
}

}  // namespace

PlatformFolderLock::~PlatformFolderLock() { Release(); }

PlatformFolderLock::Result PlatformFolderLock::Acquire(const CString& folder, const wchar_t* fileName,
                                                        unsigned long* holder) {
    Release();
    *holder = 0;
    std::string path = NativePath(folder);
    if (!path.empty() && path.back() != '/') path += '/';
    path += CString(fileName).ToUtf8();
    // Each pass either takes the lock, finds it held, or clears a stale file
    // away; a few passes cover the races between starters.
    for (int pass = 0; pass < 50; ++pass) {
        int fd = OpenPlainFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
        if (fd >= 0) {
            if (LockTheByte(fd) && SameFile(fd, path)) {
                const std::string pid = std::to_string(PlatformProcessId()) + "\n";
                if (::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
                    ::unlink(path.c_str());
                    ::close(fd);
                    return kFailed;
                }
                m_impl = new Impl{fd, path};
                return kHeld;
            }
            ::close(fd);
            ::usleep(2000);
            continue;
        }
        if (errno != EEXIST) return kFailed;
        // Opened for writing only because a write lock needs it: nothing is
        // written into a name that was there before. Never a link, never
        // anything but a plain file (a FIFO would block the open).
        fd = OpenPlainFile(path, O_RDWR | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return kFailed;
        }
        if (!LockTheByte(fd)) {
            const int why = errno;
            *holder = ReadPid(fd);
            ::close(fd);
            return why == EAGAIN || why == EACCES ? kBusy : kFailed;
        }
        // Nobody holds it: what a killed run left. Cleared only while it is
        // still the file at that name.
        if (SameFile(fd, path)) ::unlink(path.c_str());
        ::close(fd);
    }
    return kFailed;
}

void PlatformFolderLock::Release() {
    if (m_impl == nullptr) return;
    // Unlinked while still locked, so that nobody takes over a file on its way out.
    if (SameFile(m_impl->fd, m_impl->path)) ::unlink(m_impl->path.c_str());
    ::close(m_impl->fd);
    delete m_impl;
    m_impl = nullptr;
}

bool PlatformIsReadOnlyFile(const CString& path) {
    struct stat st;
    return ::lstat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

PlatformUnlockedResult PlatformRemoveUnlockedFile(const CString& path, const CString&) {
    const std::string p = NativePath(path);
    // Read only and without blocking (a FIFO opens at once), never through a
    // final link; only a plain file is looked at further.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? kUnlockedMissing : errno == ELOOP ? kUnlockedNotPlain : kUnlockedFailed;
    struct stat st;
    PlatformUnlockedResult result = kUnlockedRemoved;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result = kUnlockedNotPlain;
    } else if (!LockWriterByte(fd, F_RDLCK)) {
        result = errno == EAGAIN || errno == EACCES ? kUnlockedLive : kUnlockedFailed;
    } else if (!SameFile(fd, p)) {
        result = kUnlockedMissing;
    } else if (::unlink(p.c_str()) != 0) {
        result = errno == ENOENT ? kUnlockedMissing : kUnlockedFailed;
    }
    // The shared lock is held up to here: a writer that locks the file after
    // this finds its name gone, and makes another.
    ::close(fd);
    return result;
}

PlatformPathKind PlatformGetPathKind(const CString& path) {
    std::string p = NativePath(path);
    // "link/" would name the folder the link leads to.
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return kPathMissing;
    if (S_ISREG(st.st_mode)) return kPathFile;
    if (S_ISDIR(st.st_mode)) return kPathFolder;
    if (S_ISLNK(st.st_mode)) return kPathLink;
    return kPathOther;
}

PlatformPathType PlatformGetPathType(const CString& path) {
    struct stat st;
    if (::lstat(NativePath(path).c_str(), &st) != 0) return kTypeMissing;
    if (S_ISREG(st.st_mode)) return kTypeFile;
    if (S_ISDIR(st.st_mode)) return kTypeFolder;
    if (S_ISLNK(st.st_mode)) return kTypeLink;
    if (S_ISFIFO(st.st_mode)) return kTypeFifo;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return kTypeDevice;
    if (S_ISSOCK(st.st_mode)) return kTypeSocket;
    return kTypeUnknown;
}

BOOL PlatformCreateDirectory(const CString& path) {
    return ::mkdir(NativePath(path).c_str(), 0777) == 0 ? TRUE : FALSE;
}

BOOL PlatformSyncFolder(const CString& folder) {
    const std::string p = folder.IsEmpty() ? std::string(".") : NativePath(folder);
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FALSE;
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    // EINVAL: a file system that keeps no folder to sync (some network and
    // memory ones); what it holds is as durable as it gets.
    const bool synced = rc == 0 || errno == EINVAL;
    ::close(fd);
    return synced ? TRUE : FALSE;
}

BOOL PlatformRemoveEmptyDirectory(const CString& path) {
    // rmdir takes only an empty folder and never a link, not even one named
    // with a separator at its end (ENOTDIR).
    return ::rmdir(NativePath(path).c_str()) == 0 ? TRUE : FALSE;
}

PlatformReadResult PlatformReadWholeFile(const CString& path, uint32_t maxSize, uint8_t** data, uint32_t* size) {
    *data = nullptr;
    *size = 0;
    const int fd = OpenPlainFile(NativePath(path), O_RDONLY);
    if (fd < 0) return kReadNoFile;
    PlatformReadResult result = kReadOk;
    struct stat st;
    uint8_t* block = nullptr;
    size_t done = 0;
    if (fstat(fd, &st) != 0) {
        result = kReadFailed;
    } else if (static_cast<uint64_t>(st.st_size) > maxSize) {
        result = kReadTooLarge;
    } else if ((block = static_cast<uint8_t*>(PlatformHeapAlloc(static_cast<size_t>(st.st_size)))) == nullptr) {
        result = kReadNoMemory;
    } else {
        const size_t want = static_cast<size_t>(st.st_size);
        while (done < want) {
            const ssize_t n = ::read(fd, block + done, want - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = kReadFailed;
                break;
            }
            if (n == 0) break;  // the file shrank: what is there
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    if (result != kReadOk) {
        PlatformHeapFree(block);
        return result;
    }
    *data = block;
    *size = static_cast<uint32_t>(done);
    return kReadOk;
}

HANDLE PlatformOpenFileA(const char* path) {
    const std::string p = path ? path : "";
    const int fd = OpenPlainFile(p, O_RDONLY);
    if (fd < 0) return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

BOOL PlatformGetFileSize32(HANDLE file, uint32_t* size) {
    struct stat st;
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(file) - 1);
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return FALSE;
    *size = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
    return TRUE;
}

BOOL PlatformReadFile(HANDLE file, void* buffer, uint32_t count, uint32_t* got) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(file) - 1);
    size_t done = 0;
    char* p = static_cast<char*>(buffer);
    while (done < count) {
        const ssize_t n = ::read(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FALSE;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    *got = static_cast<uint32_t>(done);
    return TRUE;
}

void PlatformCloseFile(HANDLE file) {
    if (file != nullptr) ::close(static_cast<int>(reinterpret_cast<intptr_t>(file) - 1));
}

BOOL PlatformSyncFileSystem(const CString& path) {
    const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return FALSE;
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced ? TRUE : FALSE;
}
