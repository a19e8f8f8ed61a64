// CMainDlg::ShowTilePreview: decode a tile file and show it in IDC_PREVIEW.
// Every failure is silent; the control keeps the tile it showed before.
//
// The file is read by its wide path, so that tiles under a save folder
// outside the system code page, or at a path of more than 260 characters,
// show too; the decoder then loads the copy from memory. Files and images
// beyond the preview's caps (png_image.h) are refused before anything is
// allocated for them.
#include "app/main_dlg.h"
#include "platform/file.h"
#include "platform/heap.h"
#include "png/png_image.h"
#include "res/resource.h"

void CMainDlg::ShowTilePreview(CString path) {
    uint8_t* file = nullptr;
    uint32_t size = 0;
    if (PlatformReadWholeFile(path, kPreviewMaxFileBytes, &file, &size) != kReadOk) return;
    PngImage image;
    PngInit(&image);
    if (PngLoadMemory(&image, file, size) && PngPreviewFits(&image) && PngDecode(&image)) {
        HBITMAP bitmap = PngCreateBitmap(&image, GetSafeHwnd(), PNG_FORMAT_DEFAULT, 0);
        if (bitmap != nullptr) {
            HBITMAP previous = SetItemBitmap(IDC_PREVIEW, bitmap);
            if (previous != nullptr) PlatformDeleteBitmap(previous);
        }
    }
    PngFree(&image);
    PlatformHeapFree(file);
}
