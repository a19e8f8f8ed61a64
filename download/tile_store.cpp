#include "download/tile_store.h"

#include <atomic>
#include <memory>
#include <string>
#include <cstdint>
#include <cwctype>

#include "download/tile_validity.h"

namespace {

constexpr UINT kReadBlock = 64 * 1024;
// Names tried before giving up: a name can only be taken by a file planted
// there, or by a writer of another process of the same id.
constexpr int kTempNameTries = 8;

std::atomic<unsigned long> g_tempSequence{0};

CString NextTempName(const CString& path) {
    CString name;
    name.Format(L"%ls.%lu-%lu%ls", static_cast<const wchar_t*>(path), PlatformProcessId(), g_tempSequence.fetch_add(1),
                kFetchPartSuffix);
    return name;
}

bool EndsWith(const std::wstring& s, const std::wstring& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// "<digits>-<digits>", as NextTempName makes it.
bool IsWriterTag(const std::wstring& tag) {
    const size_t dash = tag.find(L'-');
    if (dash == 0 || dash == std::wstring::npos || dash + 1 == tag.size()) return false;
    for (size_t i = 0; i < tag.size(); ++i)
        if (i != dash && !std::iswdigit(tag[i])) return false;
    return true;
}

// The path whose temporary file name is: "<of>.<tag>.part" gives <of>; ""
// for a name that is no temporary file. With fixed true, "<of>.part" counts
// too.
std::wstring TempOf(const std::wstring& name, bool fixed) {
    const std::wstring suffix = kFetchPartSuffix;
    if (name.size() <= suffix.size() || !EndsWith(name, suffix)) return std::wstring();
    const std::wstring stem = name.substr(0, name.size() - suffix.size());
    const size_t dot = stem.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0 && IsWriterTag(stem.substr(dot + 1))) return stem.substr(0, dot);
    return fixed ? stem : std::wstring();
}

// Removes the temporary file at temp, of the file at of, when its writer is
// gone (see PlatformRemoveUnlockedFile).
bool RemoveIfWriterGone(const CString& temp, const CString& of) {
    for (int i = 0; i < kTempNameTries; ++i) {
        switch (PlatformRemoveUnlockedFile(temp, NextTempName(of))) {
            case kUnlockedRemoved: return true;
            case kUnlockedFailed: continue;  // the spare name was taken: another
            default: return false;
        }
    }
    return false;
}

}  // namespace

StoredTile CheckStoredTile(const CString& path, TileFormat format) {
    CFile file;
    if (!file.Open(path, CFile::modeRead)) return StoredTile::kMissing;
    std::string bytes;
    try {
        char block[kReadBlock];
        for (;;) {
            const UINT n = file.Read(block, sizeof block);
            if (n == 0) break;
            bytes.append(block, n);
            if (FetchBodyTooLarge(static_cast<int64_t>(bytes.size()))) return StoredTile::kInvalid;
        }
        file.Close();
    } catch (const CFileException&) {
        return StoredTile::kInvalid;
    }
    return CheckTile(bytes, TileFormatBit(format)).Valid() ? StoredTile::kValid : StoredTile::kInvalid;
}

bool CreateTempBeside(const CString& path, CFile* file, CString* temp) {
    for (int i = 0; i < kTempNameTries; ++i) {
        const CString name = NextTempName(path);
        if (file->Open(name, CFile::modeCreateNew | CFile::modeWrite | CFile::modeWriterLock)) {
            *temp = name;
            return true;
        }
    }
    return false;
}

PendingTile::~PendingTile() {
    if (m_open) Discard();
}

bool PendingTile::Open(const CString& path) {
    m_path = path;
    m_open = CreateTempBeside(path, &m_file, &m_temp);
    return m_open;
}

bool PendingTile::Commit(const std::string& bytes) {
    // The rename itself is on the disk too before the tile counts as stored.
    return Write(bytes) && PutInPlace(true) && PlatformSyncFolder(FolderOf(m_path)) != FALSE;
}

bool PendingTile::Write(const std::string& bytes) {
    if (!m_open) return false;
    try {
        if (!bytes.empty()) m_file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
        return true;
    } catch (const CFileException&) {
        m_open = false;
        DiscardTemp(&m_file);
        return false;
    }
}

bool PendingTile::PutInPlace(bool flush) {
    if (!m_open) return false;
    m_open = false;
    try {
        // On the disk before the rename: a rename that reached it first would
        // leave an empty file, after a power cut, where a good tile was.
        if (flush) m_file.Flush();
        // Renamed while still open, its lock held: no clean-up can take it
        // in between.
        m_file.RenameOpenFileTo(m_path);
    } catch (const CFileException&) {
        DiscardTemp(&m_file);
        return false;
    }
    try {
        m_file.Close();
    } catch (const CFileException&) {
        // What the system says at the close of a file it has renamed into
        // place: the tile may not be whole, but it is no longer ours to drop.
        return false;
    }
    return true;
}

bool PendingTile::Discard() {
    if (!m_open) return true;
    m_open = false;
    return DiscardTemp(&m_file);
}

bool DiscardTemp(CFile* file) {
    if (!file->IsOpen()) return true;
    try {
        file->DeleteOpenFile();
        return true;
    } catch (const CFileException&) {
        return false;
    }
}

namespace {

const char* Noun(PlatformPathType type) {
    switch (type) {
        case kTypeFile: return "a file";
        case kTypeFolder: return "a folder";
        case kTypeLink: return "a symbolic link";
        case kTypeFifo: return "a FIFO";
        case kTypeDevice: return "a device";
        case kTypeSocket: return "a socket";
        default: return "something that is neither a file nor a folder";
    }
}

// A name a tile may replace: nothing, a file, or a link (the rename replaces
// the link itself). A FIFO, a device or a folder stays, and fails the write.
bool Replaceable(PlatformPathType type) { return type == kTypeMissing || type == kTypeFile || type == kTypeLink; }

}  // namespace

std::string WhatIsInTheWay(const CString& path) {
    const PlatformPathType type = PlatformGetPathType(path);
    if (type != kTypeMissing)
        return type == kTypeFile ? std::string() : path.ToUtf8() + " is " + Noun(type) + ", not a file";
    std::wstring up = path.str();
    for (int level = 0; level < 64; ++level) {
        size_t cut = up.size();
        while (cut > 0 && PlatformIsPathSeparator(up[cut - 1])) --cut;
        while (cut > 0 && !PlatformIsPathSeparator(up[cut - 1])) --cut;
        while (cut > 1 && PlatformIsPathSeparator(up[cut - 1])) --cut;
        if (cut == 0 || cut >= up.size()) return std::string();
        up.resize(cut);
        const PlatformPathType on = PlatformGetPathType(CString(up));
        if (on == kTypeFolder) return std::string();
        if (on != kTypeMissing) return CString(up).ToUtf8() + " is " + Noun(on) + ", not a folder";
    }
    return std::string();
}

std::string InTheWaySuffix(const CString& path) {
    const std::string why = WhatIsInTheWay(path);
    return why.empty() ? why : ": " + why;
}

bool TileReplaceable(const CString& path) { return Replaceable(PlatformGetPathType(path)); }

bool StoreTile(const CString& path, const std::string& bytes) {
    if (!TileReplaceable(path)) return false;
    PendingTile tile;
    return tile.Open(path) && tile.Commit(bytes);
}

std::vector<bool> StoreFilesTogether(const std::vector<std::pair<CString, std::string>>& files) {
    std::vector<bool> done(files.size(), false);
    std::vector<std::unique_ptr<PendingTile>> pending(files.size());
    CString any;  // a folder on the file system to sync
    for (size_t i = 0; i < files.size(); ++i) {
        if (!TileReplaceable(files[i].first)) continue;
        auto file = std::make_unique<PendingTile>();
        if (!file->Open(files[i].first) || !file->Write(files[i].second)) continue;
        pending[i] = std::move(file);
        if (any.IsEmpty()) any = FolderOf(files[i].first);
    }
    if (any.IsEmpty()) return done;
    const bool synced = PlatformSyncFileSystem(any) != FALSE;
    std::vector<CString> folders;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!pending[i] || !pending[i]->PutInPlace(!synced)) continue;
        done[i] = true;
        const CString folder = FolderOf(files[i].first);
        if (folders.empty() || !(folders.back() == folder)) folders.push_back(folder);
    }
    bool placed = synced ? PlatformSyncFileSystem(any) != FALSE : true;
    if (!synced)
        for (const CString& folder : folders) placed = PlatformSyncFolder(folder) != FALSE && placed;
    if (!placed) done.assign(files.size(), false);
    return done;
}

void RemoveIfPresent(const CString& path) {
    // A file of the tree that another writer is writing is no file to take.
    RemoveIfWriterGone(path, path);
}

bool IsTempName(const CString& name) {
    return HasTileExtension(TempOf(name.str(), true));
}

int RemoveStaleTemps(const CString& folder) {
    return RemoveStaleTempsWhere(folder, [](const std::wstring& of) { return EndsWith(of, L".png") && of.size() > 4; });
}

int RemoveStaleTempsWhere(const CString& folder, bool (*ours)(const std::wstring& of)) {
    std::vector<CString> names;
    if (!PlatformListFolder(folder, &names)) return 0;
    int removed = 0;
    const CString base = WithSeparator(folder);
    for (const CString& name : names) {
        const std::wstring of = TempOf(name.str(), true);
        if (!of.empty() && ours(of) && RemoveIfWriterGone(base + name, base + CString(of))) ++removed;
    }
    return removed;
}

int RemoveStaleTempsOf(const CString& path) {
    const std::wstring& p = path.str();
    size_t leafAt = 0;
    for (size_t i = 0; i < p.size(); ++i)
        if (PlatformIsPathSeparator(p[i])) leafAt = i + 1;
    const std::wstring leaf = p.substr(leafAt);
    const CString folder = leafAt == 0 ? CString(L".") : CString(p.substr(0, leafAt));
    std::vector<CString> names;
    if (leaf.empty() || !PlatformListFolder(folder, &names)) return 0;
    int removed = 0;
    for (const CString& name : names)
        if (TempOf(name.str(), false) == leaf && RemoveIfWriterGone(CString(p.substr(0, leafAt)) + name, path))
            ++removed;
    return removed;
}

CString FolderOf(const CString& path) {
    const std::wstring& s = path.str();
    for (size_t i = s.size(); i > 0; --i)
        if (PlatformIsPathSeparator(s[i - 1])) return CString(s.substr(0, i));
    return CString();
}

CString WithSeparator(const CString& folder) {
    if (!folder.IsEmpty() && PlatformIsPathSeparator(folder[folder.GetLength() - 1])) return folder;
    return folder + CString(std::wstring(1, kPathSeparator));
}

bool MakeFolderTree(const CString& folder) {
    const std::wstring& s = folder.str();
    // Every prefix that ends before a separator, then the whole; a prefix
    // that exists (or is a drive) simply fails to be made again.
    for (size_t i = 1; i < s.size(); ++i)
        if (PlatformIsPathSeparator(s[i])) PlatformCreateDirectory(CString(s.substr(0, i)));
    PlatformCreateDirectory(folder);
    // Creation also fails for a folder that exists, so listing it decides the result.
    std::vector<CString> names;
    return PlatformListFolder(folder, &names);
}
