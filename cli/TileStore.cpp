/*
 * Checks, writes and removes tile files and makes the folder that holds them. A tile is written
 * under a part name and renamed only after it was closed, so a write that breaks off leaves no
 * half tile under the final name. File exceptions are caught here and reach the caller as a result
 * value, or not at all when a removal fails.
 */
#include "cli/TileStore.h"

#include <cstdint>

#include "download/fetch_outcome.h"
#include "download/retry_rules.h"
#include "platform/file.h"

namespace {

constexpr UINT kReadBlock = 64 * 1024;

}  // namespace

CString PartPath(const CString& path) { return path + kFetchPartSuffix; }

StoredTile CheckStoredTile(const CString& path) {
    CFile file;
    if (!file.Open(path, CFile::modeRead)) return StoredTile::kMissing;
    std::string bytes;
    try {
        char block[kReadBlock];
        for (;;) {
            const UINT n = file.Read(block, sizeof block);
            if (n == 0) break;
            bytes.append(block, n);
            // Tested after each block, so an oversized file is given up within one block of the
            // limit and not loaded whole.
            if (static_cast<int64_t>(bytes.size()) > kFetchMaxBodyBytes) return StoredTile::kInvalid;
        }
        file.Close();
    } catch (const CFileException&) {
        return StoredTile::kInvalid;
    }
    return PngVerify(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == PNG_VERIFY_OK
               ? StoredTile::kValid
               : StoredTile::kInvalid;
}

bool StoreTile(const CString& path, const std::string& bytes) {
    const CString part = PartPath(path);
    CFile file;
    if (!file.Open(part, CFile::modeCreate | CFile::modeWrite)) return false;
    try {
        if (!bytes.empty()) file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
        file.Close();
        CFile::Rename(part, path);
        return true;
    } catch (const CFileException&) {
        try {
            // Closing can throw too; that exception is swallowed so the part is still removed and
            // false returned.
            if (file.IsOpen()) file.Close();
        } catch (const CFileException&) {
        }
        RemoveIfPresent(part);
        return false;
    }
}

void RemoveIfPresent(const CString& path) {
    try {
        CFile::Remove(path);
    } catch (const CFileException&) {
    }
}

bool MakeFolderTree(const CString& folder) {
    const std::wstring& s = folder.str();
    // Every prefix that ends before a separator, then the whole; a prefix
    // that exists (or is a drive) simply fails to be made again.
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i] == L'/' || s[i] == L'\\') PlatformCreateDirectory(CString(s.substr(0, i)));
    PlatformCreateDirectory(folder);

    // The results of creating folders are ignored, so the answer comes from creating a file, which
    // also catches an existing folder that cannot be written to.
    CString probe = folder;
    const wchar_t last = s.empty() ? L'\0' : s.back();
    if (last != L'/' && last != L'\\') probe += L"\\";
    probe += L".vexlor-cli-probe";
    CFile file;
    if (!file.Open(probe, CFile::modeCreate | CFile::modeWrite)) return false;
    try {
        file.Close();
    } catch (const CFileException&) {
    }
    RemoveIfPresent(probe);
    return true;
}
