// Device contexts, device-independent bitmaps and bitmap resources.
//
// The bitmap description structs have the exact layout of the Windows ones of
// the same names; they live in this namespace so that a Win32 implementation
// file can include <windows.h> as well.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace platform {

#pragma pack(push, 1)
struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};
#pragma pack(pop)

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

// A BITMAPINFO with room for a full 256-entry colour table.
struct BITMAPINFO256 {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[256];
};

static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER layout");
static_assert(sizeof(RGBQUAD) == 4, "RGBQUAD layout");

}  // namespace platform

// The device context of a window (null: the screen); null on failure.
HDC PlatformGetDC(HWND window);
void PlatformReleaseDC(HWND window, HDC dc);
// A DIB section (DIB_RGB_COLORS, no file mapping); *bits receives its memory.
HBITMAP PlatformCreateDIBSection(HDC dc, const platform::BITMAPINFO* info, void** bits);
// A device-dependent bitmap compatible with dc, initialised (CBM_INIT) from
// bits laid out as info describes.
HBITMAP PlatformCreateDIBitmap(HDC dc, const platform::BITMAPINFOHEADER* header, const void* bits,
                               const platform::BITMAPINFO* info);
BOOL PlatformDeleteBitmap(HBITMAP bitmap);

// A bitmap resource, deleted with the object.
class CBitmap {
public:
    CBitmap() = default;
    ~CBitmap();
    CBitmap(const CBitmap&) = delete;
    CBitmap& operator=(const CBitmap&) = delete;

    BOOL Load(int resourceId);
    void DeleteObject();
    HBITMAP GetSafeHandle() const { return m_hObject; }
    operator HBITMAP() const { return m_hObject; }

private:
    HBITMAP m_hObject = nullptr;
};
