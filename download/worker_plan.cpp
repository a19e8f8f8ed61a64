/*
 * Turns grid numbers into the folder, file and URL texts of a tile and folds columns back into the
 * grid, holding no state. TilePath builds on ColumnFolder, so a tile's file and its column folder
 * agree.
 */
#include "download/worker_plan.h"

#include <cmath>
#include <string>

#include "platform/file.h"
#include "res/resource.h"

const int kRunControls[17] = {
    IDC_SKIP,   IDC_EXIT, IDC_ABOUT, IDC_HELP_BUTTON, IDC_CALCULATE, IDC_BROWSE,  IDC_ZOOM,     IDC_SERVER,  IDC_RANGE,
    IDC_LATITUDE, IDC_LONGITUDE, IDC_UP, IDC_DOWN, IDC_LEFT, IDC_RIGHT, IDC_ZOOM_IN, IDC_ZOOM_OUT,
};

int GridSize(int zoom) { return static_cast<int>(std::pow(2.0, zoom)); }

int WrapColumn(int x, int zoom) {
    const int n = GridSize(zoom);
    // At zoom 3 the grid has 8 columns, so -1 becomes 7 and 8 becomes 0. A column further out
    // stays outside: -9 gives -1.
    if (x < 0) return x + n;
    if (x > n - 1) return x - n;
    return x;
}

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
    return text + std::to_wstring(row) + L".png";
}

CString TileUrl(const CString& server, int zoom, int column, int row) {
    CString text;
    text.Format(L"%ls%d/%d/%d.png", static_cast<const wchar_t*>(server), zoom, column, row);
    return text;
}
