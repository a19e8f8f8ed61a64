/*
 * Stores a folder as code page bytes or as marked UTF-8, and tells them apart by the mark when
 * reading.
 */
#include "app/config_file.h"

#include <vector>

namespace {

const char kUtf8Bom[] = "\xEF\xBB\xBF";
const size_t kUtf8BomSize = 3;

}  // namespace

std::string EncodeSettingsLine(const CString& folder) {
    if (PlatformFitsAnsi(folder)) {
        // Room for the worst case of a double-byte code page, plus the NUL.
        std::vector<char> buf(static_cast<size_t>(folder.GetLength()) * 2 + 1);
        const int n = PlatformWideToAnsi(folder, buf.data(), static_cast<int>(buf.size()));
        // n counts the NUL: 6 keeps 5 bytes. 0 falls through to UTF-8.
        if (n > 0) return std::string(buf.data(), static_cast<size_t>(n - 1));
    }
    return std::string(kUtf8Bom, kUtf8BomSize) + folder.ToUtf8();
}

CString DecodeSettingsLine(const std::string& line) {
    // A line shorter than the mark, even an empty one, compares unequal here.
    if (line.compare(0, kUtf8BomSize, kUtf8Bom) == 0) return CString::FromUtf8(line.substr(kUtf8BomSize));
    return CString::FromAnsi(line.data(), line.size());
}
