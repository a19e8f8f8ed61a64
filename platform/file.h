// Files: CFile (binary), CStdioFile (8-bit text lines), their exception, and
// the few file-system calls the program makes.
//
// Open() never throws: it returns FALSE. Read, write, close, remove and rename
// failures after that throw CFileException.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cstring.h"
#include "platform/types.h"

class CException {
public:
    virtual ~CException() = default;
};

class CFileException : public CException {
public:
    explicit CFileException(unsigned long osError = 0) : m_osError(osError) {}
    unsigned long m_osError;
};

class CFile {
public:
    enum : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeCreate = 0x1000,
        // With modeWrite: a new file, created by this call or not at all. An
        // existing path (a file, a folder, a symbolic link to anything) fails
        // the open, so nothing that is already there is ever written through.
        modeCreateNew = 0x2000,
        // Alone: an existing file for reading and writing, from its start and
        // as it is (not truncated). Nothing is created, and nothing but a
        // plain file is opened: a folder, a device and a symbolic link (even
        // one to a file) fail the open, so that what was planted at the path
        // is never written through.
        modeReadWrite = 0x0002,
        // With modeCreateNew | modeWrite: the new file carries its writer's
        // lock for as long as it is open, the proof that its writer runs (see
        // PlatformRemoveUnlockedFile). The open fails when the name does not
        // lead to the locked file (a clean-up took it meanwhile).
        modeWriterLock = 0x4000,
    };

    CFile() = default;
    virtual ~CFile();  // closes without throwing
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // modeRead; modeCreate | modeWrite (create or truncate, not shared);
    // modeCreateNew | modeWrite (exclusive creation, not shared); or
    // modeReadWrite (shared with readers that share writing).
    virtual BOOL Open(const CString& path, unsigned flags);
    void Write(const void* data, UINT count);
    // One read request from the position on: fewer bytes than asked only at
    // the end of the file, 0 there.
    UINT Read(void* data, UINT count);
    // Moves the position of the next Read or Write to offset bytes from the
    // start of the file, at any 64-bit offset the file system takes; past the
    // end too, where Read gives 0 and a Write leaves a gap that reads as zeros.
    void Seek(uint64_t offset);
    // The length of the file in bytes now.
    uint64_t GetLength() const;
    // Cuts the file to length bytes, or lengthens it with zeros (sparse where
    // the file system can). Needs a mode that writes; the position stays.
    void SetLength(uint64_t length);
    // Waits until what was written through this file (its bytes and its
    // length) is on the disk, so that a power cut cannot take it back:
    // fdatasync natively, FlushFileBuffers on Windows. Needs a mode that
    // writes. A file that is to replace one holding data is flushed before
    // the rename, or the rename may reach the disk before its bytes do.
    void Flush();
    virtual void Close();
    BOOL IsOpen() const;

    // For a file opened with modeWriterLock: renames it over to, replacing
    // a file there but never a read-only one (that throws), through the open
    // file itself where the system can. It stays open, its lock held, until
    // Close.
    void RenameOpenFileTo(const CString& to);
    // For a file opened with modeWriterLock: deletes it through the open file
    // itself where the system can (never by a name that may lead elsewhere),
    // and closes it.
    void DeleteOpenFile();

    static void Remove(const CString& path);
    // Moves from over to, replacing an existing to.
    static void Rename(const CString& from, const CString& to);

protected:
    struct Impl;
    Impl* m_impl = nullptr;
};

// Text mode: one line is 8-bit bytes ending at a line feed; a carriage return
// before the line feed is dropped with it.
class CStdioFile : public CFile {
public:
    BOOL Open(const CString& path, unsigned flags) override;
    // Reads the next line without its terminator, as raw bytes. FALSE at the
    // end of the file (nothing read).
    BOOL ReadLineBytes(std::string& line);
    // Writes bytes as they are (no terminator added).
    void WriteBytes(const std::string& bytes);

private:
    std::string m_pending;  // read ahead, not yet returned as lines
    bool m_eof = false;
};

// The separator of folder and file names in the paths this platform forms:
// '\\' on Windows, '/' elsewhere. Windows takes '/' as well.
extern const wchar_t kPathSeparator;
bool PlatformIsPathSeparator(wchar_t c);

// What a path names, the path itself looked at and never what a symbolic
// link, junction or other reparse point leads to (lstat's view). A separator
// at the end of the path is not taken as a wish to look beyond a link.
// Anything that is no plain file is one of kPathFolder, kPathLink and
// kPathOther: "!= kPathFile" asks whether it is something else.
enum PlatformPathKind : int {
    kPathMissing = 0,  // nothing, or nothing that can be looked at (a folder on the way is missing or closed)
    kPathFile = 1,     // a plain file
    kPathOther = 2,    // a device, a pipe, a socket
    kPathFolder = 3,   // a real folder
    // A symbolic link (to anything, or to nothing), a junction or another
    // reparse point. Under wine a Unix link to a file looks like the file
    // itself (kPathFile); a link to a folder is seen.
    kPathLink = 4,
};
PlatformPathKind PlatformGetPathKind(const CString& path);

// The same look, telling what stands there, so that a message can name it.
enum PlatformPathType : int {
    kTypeMissing = 0,
    kTypeFile,
    kTypeFolder,
    kTypeLink,     // a symbolic link, junction or other reparse point, to anything
    kTypeFifo,     // a named pipe
    kTypeDevice,
    kTypeSocket,
    kTypeUnknown,  // something else that is no plain file
};
PlatformPathType PlatformGetPathType(const CString& path);

// Creates one folder; FALSE when it exists already or cannot be made.
BOOL PlatformCreateDirectory(const CString& path);
// Removes one folder if it is empty, as rmdir does; FALSE when it holds
// anything, is no folder (a file, a link or junction to a folder: neither
// the link nor what it leads to is touched) or cannot be removed.
BOOL PlatformRemoveEmptyDirectory(const CString& path);
// Waits until the names in a folder as they are now (a file renamed into it
// or over another, one removed) are on the disk: fsync of the folder
// natively; on Windows FlushFileBuffers on the folder, opened with backup
// semantics and write access (wine 8.0 flushes it too). Where the system
// will not open a folder for that, or will not flush one (a file system
// that refuses the operation as such), the journal of the file system is all
// there is, and that counts as done. FALSE when folder cannot be opened as a
// folder, or its flush fails as a write.
BOOL PlatformSyncFolder(const CString& folder);
// Waits until everything written to the file system that holds path is on
// its disk (syncfs): one wait for many files where each would cost its own.
// FALSE where the system has no such call (Windows): then each file is
// flushed on its own.
BOOL PlatformSyncFileSystem(const CString& path);
// The names in a folder (not "." and ".."), in no particular order; false
// when it cannot be listed.
bool PlatformListFolder(const CString& folder, std::vector<CString>* names);

// This process's id.
unsigned long PlatformProcessId();

// A plain file that nobody may write: no write permission for anyone (POSIX),
// the read-only attribute (Windows). False for anything else, or nothing.
bool PlatformIsReadOnlyFile(const CString& path);

// Removes the temporary file at path only when its writer is proved gone: it
// is a plain file and nobody holds its writer lock (modeWriterLock), on this
// system or, under wine, on the other. On Windows the name is never deleted
// nor opened for writing as such (under wine it may be a link to anything):
// a new file of our own, at spare (a free name beside it), is renamed over
// path and then deleted through its own handle.
enum PlatformUnlockedResult : int {
    kUnlockedRemoved = 0,
    kUnlockedLive = 1,      // its writer holds the lock
    kUnlockedNotPlain = 2,  // a folder, link, pipe or device: left alone
    kUnlockedMissing = 3,
    kUnlockedFailed = 4,    // it could not be removed (spare taken, no access)
};
PlatformUnlockedResult PlatformRemoveUnlockedFile(const CString& path, const CString& spare);

// A lock on a folder that one process at a time can hold, kept in a file of
// the given name inside it. It is let go when the object is destroyed, and
// by the system when the process ends in any way, so that a lock left by a
// killed process never blocks.
class PlatformFolderLock {
public:
    enum Result { kHeld, kBusy, kFailed };
    PlatformFolderLock() = default;
    ~PlatformFolderLock();
    PlatformFolderLock(const PlatformFolderLock&) = delete;
    PlatformFolderLock& operator=(const PlatformFolderLock&) = delete;

    // kBusy: another process holds it; *holder is its id (0 when unknown).
    // kFailed: the lock file cannot be made, or its name holds something
    // else (a folder, a link, a FIFO). Nothing but a plain file is opened,
    // and only a file made by this call is ever written or removed.
    Result Acquire(const CString& folder, const wchar_t* fileName, unsigned long* holder);
    void Release();

private:
    struct Impl;
    Impl* m_impl = nullptr;
};

// Reads a whole file by its wide path, of any length the file system allows,
// into *data, a block of PlatformHeapAlloc that the caller releases with
// PlatformHeapFree; *size receives its length. A file larger than maxSize
// bytes is refused before anything is allocated or read. On failure *data is
// null and *size 0.
enum PlatformReadResult : int {
    kReadOk = 0,
    kReadNoFile = 1,    // cannot be opened (missing, a folder, no access)
    kReadTooLarge = 2,  // larger than maxSize
    kReadFailed = 3,    // sizing or reading failed
    kReadNoMemory = 4,
};
PlatformReadResult PlatformReadWholeFile(const CString& path, uint32_t maxSize, uint8_t** data, uint32_t* size);

// Low-level read access for the PNG decoder: an 8-bit path in the system code
// page, read access shared for reading, existing files only. Null on failure.
HANDLE PlatformOpenFileA(const char* path);
// Low 32 bits of the size; FALSE on failure.
BOOL PlatformGetFileSize32(HANDLE file, uint32_t* size);
// One read request; *got receives the bytes read. FALSE on failure.
BOOL PlatformReadFile(HANDLE file, void* buffer, uint32_t count, uint32_t* got);
void PlatformCloseFile(HANDLE file);
