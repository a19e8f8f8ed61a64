// Headless files: POSIX calls on paths whose backslashes become slashes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file.h"
#include "platform/heap.h"

namespace {

// Maps a program path to the bytes POSIX calls take: "out\a.png" becomes "out/a.png". Replacing
// single bytes is sound in UTF-8, where the backslash byte never occurs inside a multi-byte
// character. A file whose name itself contains a backslash cannot be reached this way.
std::string NativePath(const CString& path) {
    std::string p = path.ToUtf8();
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

}  // namespace

// An fd of -1 means closed. The object outlives Close, so a later Open reuses it.
struct CFile::Impl {
    int fd = -1;
};

// Calls close directly and ignores its result, because CFile::Close may throw.
CFile::~CFile() {
    if (m_impl != nullptr) {
        if (m_impl->fd >= 0) ::close(m_impl->fd);
        delete m_impl;
    }
}

BOOL CFile::Open(const CString& path, unsigned flags) {
    if (IsOpen()) return FALSE;
    const std::string p = NativePath(path);
    int oflags = O_RDONLY;
    if (flags & modeWrite) oflags = O_WRONLY;
    if (flags & modeCreate) oflags |= O_CREAT | O_TRUNC;
    // The mode 0666 is narrowed by the process's umask. O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    const int fd = ::open(p.c_str(), oflags | O_CLOEXEC, 0666);
    if (fd < 0) return FALSE;
    struct stat st;
    // A read-only open succeeds on a folder, so folders have to be turned away here.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return FALSE;
    }
    if (m_impl == nullptr) m_impl = new Impl;
    m_impl->fd = fd;
    return TRUE;
}

BOOL CFile::IsOpen() const { return m_impl != nullptr && m_impl->fd >= 0; }

void CFile::Write(const void* data, UINT count) {
    if (!IsOpen()) throw CFileException(EBADF);
    const char* p = static_cast<const char*>(data);
    // One write may take only part of the data: if 60 of 100 bytes are taken, p moves on by 60 and
    // the loop asks for the remaining 40.
    while (count > 0) {
        const ssize_t n = ::write(m_impl->fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 sets no errno and would repeat forever, so it is reported as a full disk.
        if (n <= 0) throw CFileException(n < 0 ? static_cast<unsigned long>(errno) : ENOSPC);
        p += n;
        count -= static_cast<UINT>(n);
    }
}

UINT CFile::Read(void* data, UINT count) {
    if (!IsOpen()) throw CFileException(EBADF);
    // Repeats only when a signal interrupted the call; a short count goes to the caller as it is.
    for (;;) {
        const ssize_t n = ::read(m_impl->fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CFileException(static_cast<unsigned long>(errno));
        return static_cast<UINT>(n);
    }
}

void CFile::Close() {
    if (!IsOpen()) return;
    const int fd = m_impl->fd;
    // Marked closed before the call, so that when close fails and this throws, the destructor does
    // not close the same number again, which might by then belong to another file.
    m_impl->fd = -1;
    if (::close(fd) != 0) throw CFileException(static_cast<unsigned long>(errno));
}

void CFile::Remove(const CString& path) {
    if (::unlink(NativePath(path).c_str()) != 0) throw CFileException(static_cast<unsigned long>(errno));
}

void CFile::Rename(const CString& from, const CString& to) {
    if (::rename(NativePath(from).c_str(), NativePath(to).c_str()) != 0)
        throw CFileException(static_cast<unsigned long>(errno));
}

BOOL PlatformCreateDirectory(const CString& path) {
    return ::mkdir(NativePath(path).c_str(), 0777) == 0 ? TRUE : FALSE;
}

PlatformReadResult PlatformReadWholeFile(const CString& path, uint32_t maxSize, uint8_t** data, uint32_t* size) {
    *data = nullptr;
    *size = 0;
    const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kReadNoFile;
    PlatformReadResult result = kReadOk;
    struct stat st;
    uint8_t* block = nullptr;
    size_t done = 0;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        result = S_ISDIR(st.st_mode) ? kReadNoFile : kReadFailed;
    } else if (static_cast<uint64_t>(st.st_size) > maxSize) {
        result = kReadTooLarge;
    } else if ((block = static_cast<uint8_t*>(PlatformHeapAlloc(static_cast<size_t>(st.st_size)))) == nullptr) {
        result = kReadNoMemory;
    } else {
        const size_t want = static_cast<size_t>(st.st_size);
        while (done < want) {
            // Asks for no more than the block has left, so a file that grows after fstat cannot
            // overrun it.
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
    std::string p = path ? path : "";
    for (char& c : p)
        if (c == '\\') c = '/';
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Shifted by one so that descriptor 0 does not look like the null of a failure: 0 becomes 1, 3
    // becomes 4. The functions taking this handle subtract it again.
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
    // Gathers partial reads, so on success fewer bytes than count means the end of the file was
    // reached.
    while (done < count) {
        const ssize_t n = ::read(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        // *got stays unset here, even if earlier rounds read something.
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
