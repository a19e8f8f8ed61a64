// Tiles on disk, for both front ends: the check of a tile already there, and
// the one way a tile is written. A body goes to a temporary file beside its
// tile that this writer has just created exclusively, under a name unique to
// the writer (process and sequence), and is renamed over the tile only once it
// is whole. So no path in the tree that exists is ever opened for writing (a
// link planted at a temporary name is never followed), and writers racing on
// one tile each put a whole file in place: the last rename wins.
#pragma once

#include <string>
#include <vector>

#include "platform/cstring.h"
#include "platform/file.h"
#include "png/Verify.h"

enum class StoredTile { kMissing, kValid, kInvalid };

// Reads the file at path (at most the tile body cap) and checks it with
// PngVerify. A file that cannot be opened for reading counts as missing.
StoredTile CheckStoredTile(const CString& path);

// A new temporary file beside path, "<path>.<process>-<sequence>.part",
// opened for writing; *temp receives its name. False when none can be
// created (the folder is missing or read-only).
bool CreateTempBeside(const CString& path, CFile* file, CString* temp);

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
    // Writes bytes, closes the file and renames it over the path. False on a
    // file error, which leaves neither a temporary file nor a change at path.
    bool Commit(const std::string& bytes);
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
// What stands in the way of a file at path, for a message: "<path> is a
// FIFO, not a file", or "<folder> is a FIFO, not a folder" for a name on its
// way; empty when nothing that is no file or folder is there.
std::string WhatIsInTheWay(const CString& path);
// ": " and what is in the way of path, or nothing.
std::string InTheWaySuffix(const CString& path);

// Removes the file when there is one; a failure is ignored.
void RemoveIfPresent(const CString& path);

// True for a temporary name of a writer that no longer runs: one of a process
// that has ended, or the fixed "<tile>.part" of earlier versions. A running
// writer's files (this process's or another's) are never stale.
bool IsStaleTempName(const CString& name);

// Removes the stale temporary files of a folder (see IsStaleTempName).
// Returns how many went.
int RemoveStaleTemps(const CString& folder);

// folder with a separator at its end, as the path forming wants it.
CString WithSeparator(const CString& folder);

// Creates folder and each missing folder above it. True when it is a folder
// afterwards.
bool MakeFolderTree(const CString& folder);
