// Tiles on disk: one read back for its check, and one stored so that its path
// never holds half a file.
#pragma once

#include <string>

#include "platform/cstring.h"
#include "png/Verify.h"

enum class StoredTile { kMissing, kValid, kInvalid };

// Reads the file at path (at most the tile body cap) and checks it with
// PngVerify. A file that cannot be opened for reading counts as missing.
StoredTile CheckStoredTile(const CString& path);

// Writes bytes to "<path>.part" beside path, then renames that over path. On
// a file error returns false and leaves neither a .part file nor a change at
// path.
bool StoreTile(const CString& path, const std::string& bytes);

// The temporary name StoreTile writes to.
CString PartPath(const CString& path);

// Removes the file when there is one; a failure is ignored.
void RemoveIfPresent(const CString& path);

// Creates folder and each missing folder above it. True when a file can be
// written inside it afterwards.
bool MakeFolderTree(const CString& folder);
