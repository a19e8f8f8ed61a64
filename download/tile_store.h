// Tiles on disk, for both front ends: the check of a tile already there, and
// the one way a tile is written. A body goes to a temporary file beside its
// tile that this writer has just created exclusively, under a name unique to
// the writer (process and sequence), and is renamed over the tile only once it
// is whole. So no path in the tree that exists is ever opened for writing (a
// link planted at a temporary name is never followed), and writers racing on
// one tile each put a whole file in place: the last rename wins. A writer
// holds a lock on its temporary file for as long as it writes it, which both
// builds see (the Windows one under wine too): a temporary file is stale, and
// removed, only when nobody holds that lock. A process id is no proof, as one
// of the other build's may not be seen.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/cstring.h"
#include "platform/file.h"
#include "download/tile_format.h"

enum class StoredTile { kMissing, kValid, kInvalid };

// What every temporary file beside a tile ends with, until it is accepted
// and renamed over the tile.
constexpr wchar_t kFetchPartSuffix[] = L".part";

// Reads the file at path (no more of it than a tile can be) and judges it by
// the rule of a tile (tile_validity.h) for format alone: a file of another
// format is invalid. A file that cannot be opened for reading counts as
// missing.
StoredTile CheckStoredTile(const CString& path, TileFormat format = TileFormat::kPng);

// A new temporary file beside path, "<path>.<process>-<sequence>.part",
// opened for writing with its writer's lock held until it is closed; *temp
// receives its name. False when none can be created (the folder is missing
// or read-only). Put it in place with CFile::RenameOpenFileTo, or drop it
// with DiscardTemp, never by its name.
bool CreateTempBeside(const CString& path, CFile* file, CString* temp);

// Deletes a file of CreateTempBeside through itself, when it is still open.
// False when it cannot be deleted.
bool DiscardTemp(CFile* file);

// A tile on its way to disk: its temporary file is made first, so that a
// folder that cannot take it fails before anything is fetched; then it is
// filled and put in place, or dropped. Dropped when destroyed unfinished.
class PendingTile {
public:
    PendingTile() = default;
    ~PendingTile();
    PendingTile(const PendingTile&) = delete;
    PendingTile& operator=(const PendingTile&) = delete;

    // Creates the temporary file beside path. False on a file error.
    bool Open(const CString& path);
    // Writes bytes, waits until they are on the disk, renames the file over
    // the path, closes it and waits until the rename is on the disk too
    // (platform/file.h), so that the tile is there for good and a good tile
    // it replaces is never lost to a power cut. False on a file error, which
    // leaves neither a temporary file nor a change at path (a read-only file
    // at path, the user's word that it stays, is such an error); except a
    // folder that cannot be synced after the rename: then the new tile is in
    // place, but not known to be durable.
    bool Commit(const std::string& bytes);
    // Commit in its steps, for a writer that syncs many tiles at once or
    // writes a file in parts: the bytes written, after those of any Write
    // before (false on a file error, which drops the temporary file),
    // then, once they are on the disk (flush: waited for here, file by file),
    // the file renamed over the path and closed. The rename is the caller's
    // to sync (PlatformSyncFolder or PlatformSyncFileSystem).
    bool Write(const std::string& bytes);
    bool PutInPlace(bool flush);
    // Closes and removes the temporary file. False when it cannot be removed.
    bool Discard();

private:
    CFile m_file;
    CString m_path;
    CString m_temp;
    bool m_open = false;
};

// Writes bytes to a new temporary file beside path and renames that over
// path. On a file error returns false and leaves neither a temporary file nor
// a change at path.
bool StoreTile(const CString& path, const std::string& bytes);
// StoreTile for many files at once, with one wait for the disk for all of
// them where the system can (PlatformSyncFileSystem): every file's bytes on
// the disk before any is renamed, every rename on the disk before this
// returns. Where it cannot, each file and then its folder is synced on its
// own. Whether each file is in place for good, in the order given.
std::vector<bool> StoreFilesTogether(const std::vector<std::pair<CString, std::string>>& files);
// Whether what is at path (nothing, a plain file) may be replaced by a tile:
// never a FIFO, a device or a folder.
bool TileReplaceable(const CString& path);
// What stands in the way of a file at path, for a message: "<path> is a
// FIFO, not a file", or "<folder> is a FIFO, not a folder" for a name on its
// way; empty when nothing that is no file or folder is there.
std::string WhatIsInTheWay(const CString& path);
// ": " and what is in the way of path, or nothing.
std::string InTheWaySuffix(const CString& path);

// Removes the plain file at path when there is one that no writer holds
// (never a link, folder or pipe, and on Windows never by deleting the name:
// see PlatformRemoveUnlockedFile); a failure is ignored.
void RemoveIfPresent(const CString& path);

// True for the name of a tile's temporary file, "<y>.png.<process>-<n>.part"
// (or .jpg, .webp), or the fixed "<y>.png.part" of earlier versions. Only a filter: whether its
// writer is gone is its lock's to tell.
bool IsTempName(const CString& name);

// Removes the temporary files of the tiles of a folder (see IsTempName) whose
// writers are gone, through PlatformRemoveUnlockedFile. Returns how many went.
int RemoveStaleTemps(const CString& folder);
// The same for the temporary files of a folder whose file names (the name
// each temporary file is of) ours takes.
int RemoveStaleTempsWhere(const CString& folder, bool (*ours)(const std::wstring& of));

// The folder part of path, with its separator at the end; empty when path
// names no folder.
CString FolderOf(const CString& path);

// The same for the temporary files of the one file at path
// ("<path>.<process>-<n>.part"), as an archive's final write leaves them.
int RemoveStaleTempsOf(const CString& path);

// folder with a separator at its end, as the path forming wants it.
CString WithSeparator(const CString& folder);

// Creates folder and each missing folder above it. True when it is a folder
// afterwards.
bool MakeFolderTree(const CString& folder);
