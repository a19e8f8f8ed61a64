// CMainDlg::ShowTilePreview: decode a tile file and show it in IDC_PREVIEW.
// Every failure is silent; the control keeps the tile it showed before.
#include "app/MainDlg.h"
#include "png/PngImage.h"
#include "res/resource.h"

void CMainDlg::ShowTilePreview(CString path) {
    char ansiPath[260];
    const bool converted = PlatformWideToAnsi(path, ansiPath, sizeof ansiPath) != 0;
    PngImage image;
    PngInit(&image);
    if (converted && PngLoadFile(&image, ansiPath) && PngDecode(&image)) {
        HBITMAP bitmap = PngCreateBitmap(&image, GetSafeHwnd(), PNG_FORMAT_DEFAULT, 0);
        if (bitmap != nullptr) {
            HBITMAP previous = SetItemBitmap(IDC_PREVIEW, bitmap);
            if (previous != nullptr) PlatformDeleteBitmap(previous);
        }
    }
    PngFree(&image);
}
