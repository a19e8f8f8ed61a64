#include "download/tile_store.h"

#include <atomic>
#include <cstdint>
#include <cwctype>

#include "download/fetch_outcome.h"

namespace {

constexpr UINT kReadBlock = 64 * 1024;
// Names tried before giving up: a name can only be taken by a file planted
// there, or by a writer of another process of the same id.
constexpr int kTempNameTries = 8;

std::atomic<unsigned long> g_tempSequence{0};

// "<digits>-<digits>" and nothing else; *pid receives the first number.
bool ReadWriterTag(const std::wstring& tag, unsigned long* pid) {
    const size_t dash = tag.find(L'-');
    if (dash == 0 || dash == std::wstring::npos || dash + 1 == tag.size() || dash > 10) return false;
    unsigned long value = 0;
    for (size_t i = 0; i < tag.size(); ++i) {
        if (i == dash) continue;
        if (!std::iswdigit(tag[i])) return false;
        if (i < dash) value = value * 10 + static_cast<unsigned long>(tag[i] - L'0');
    }
    *pid = value;
    return true;
}

}  // namespace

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

bool CreateTempBeside(const CString& path, CFile* file, CString* temp) {
    const unsigned long pid = PlatformProcessId();
    for (int i = 0; i < kTempNameTries; ++i) {
        CString name;
        name.Format(L"%ls.%lu-%lu%ls", static_cast<const wchar_t*>(path), pid, g_tempSequence.fetch_add(1),
                    kFetchPartSuffix);
        if (file->Open(name, CFile::modeCreateNew | CFile::modeWrite)) {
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
    if (!m_open) return false;
    m_open = false;
    try {
        if (!bytes.empty()) m_file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
        // On the disk before the rename: a rename that reached it first would
        // leave an empty file, after a power cut, where a good tile was.
        m_file.Flush();
        m_file.Close();
        CFile::Rename(m_temp, m_path);
        // And the rename itself, before the tile counts as stored.
        if (!PlatformSyncFolder(FolderOf(m_path))) throw CFileException();
        return true;
    } catch (const CFileException&) {
        try {
            if (m_file.IsOpen()) m_file.Close();
        } catch (const CFileException&) {
        }
        RemoveIfPresent(m_temp);
        return false;
    }
}

bool PendingTile::Discard() {
    if (!m_open) return true;
    m_open = false;
    try {
        if (m_file.IsOpen()) m_file.Close();
    } catch (const CFileException&) {
        // Nothing of it is kept anyway.
    }
    try {
        CFile::Remove(m_temp);
        return true;
    } catch (const CFileException&) {
        return false;
    }
}

bool StoreTile(const CString& path, const std::string& bytes) {
    PendingTile tile;
    return tile.Open(path) && tile.Commit(bytes);
}

void RemoveIfPresent(const CString& path) {
    try {
        CFile::Remove(path);
    } catch (const CFileException&) {
    }
}

bool IsStaleTempName(const CString& name) {
    const std::wstring& s = name.str();
    const std::wstring suffix = kFetchPartSuffix;
    const std::wstring tile = L".png";
    if (s.size() <= suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    const std::wstring stem = s.substr(0, s.size() - suffix.size());
    // The fixed name of earlier versions: "<y>.png.part".
    if (stem.size() > tile.size() && stem.compare(stem.size() - tile.size(), tile.size(), tile) == 0) return true;
    const size_t dot = stem.rfind(L'.');
    if (dot == std::wstring::npos || dot < tile.size() || stem.compare(dot - tile.size(), tile.size(), tile) != 0)
        return false;
    unsigned long pid = 0;
    if (!ReadWriterTag(stem.substr(dot + 1), &pid)) return false;
    return pid != PlatformProcessId() && !PlatformProcessRuns(pid);
}

int RemoveStaleTemps(const CString& folder) {
    std::vector<CString> names;
    if (!PlatformListFolder(folder, &names)) return 0;
    int removed = 0;
    const CString base = WithSeparator(folder);
    for (const CString& name : names) {
        if (!IsStaleTempName(name)) continue;
        try {
            CFile::Remove(base + name);
            ++removed;
        } catch (const CFileException&) {
        }
    }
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
    std::vector<CString> names;
    return PlatformListFolder(folder, &names);
}
