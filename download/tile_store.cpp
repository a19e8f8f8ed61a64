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
        m_file.Close();
        CFile::Rename(m_temp, m_path);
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

bool StoreTile(const CString& path, const std::string& bytes) {
    if (!Replaceable(PlatformGetPathType(path))) return false;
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
