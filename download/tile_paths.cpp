/*
 * Appends tile numbers to a prefix taken as it stands, adding no separator after it; the file path
 * extends the column folder, so the two agree.
 */
#include "download/tile_paths.h"

#include <string>

#include "platform/file.h"

CString ZoomFolder(const CString& save, int zoom) {
    CString text;
    text.Format(L"%ls%d", static_cast<const wchar_t*>(save), zoom);
    return text;
}

CString ColumnFolder(const CString& save, int zoom, int column) {
    CString text = save + std::to_wstring(zoom);
    text += kPathSeparator;
    return text + std::to_wstring(column);
}

CString TilePath(const CString& save, int zoom, int column, int row) {
    CString text = ColumnFolder(save, zoom, column);
    text += kPathSeparator;
    // FolderTileSink::LocationAs cuts the last four characters to change the extension, so this
    // suffix must stay four long.
    return text + std::to_wstring(row) + L".png";
}

CString TileUrl(const CString& server, int zoom, int column, int row) {
    CString text;
    text.Format(L"%ls%d/%d/%d.png", static_cast<const wchar_t*>(server), zoom, column, row);
    return text;
}
