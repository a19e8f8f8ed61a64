// Win32 device contexts and bitmaps.
#include <windows.h>

#include "platform/gdi.h"

// Forwards to GDI, and keeps one loaded bitmap per object, deleted on reload or destruction. The
// platform structures reach GDI by pointer cast, so a size mismatch must stop the build here.
static_assert(sizeof(platform::BITMAPINFOHEADER) == sizeof(::BITMAPINFOHEADER), "header layout");
static_assert(sizeof(platform::RGBQUAD) == sizeof(::RGBQUAD), "colour layout");

HDC PlatformGetDC(HWND window) { return ::GetDC(window); }

void PlatformReleaseDC(HWND window, HDC dc) { ::ReleaseDC(window, dc); }

HBITMAP PlatformCreateDIBSection(HDC dc, const platform::BITMAPINFO* info, void** bits) {
    return ::CreateDIBSection(dc, reinterpret_cast<const ::BITMAPINFO*>(info), DIB_RGB_COLORS, bits, nullptr, 0);
}

HBITMAP PlatformCreateDIBitmap(HDC dc, const platform::BITMAPINFOHEADER* header, const void* bits,
                               const platform::BITMAPINFO* info) {
    return ::CreateDIBitmap(dc, reinterpret_cast<const ::BITMAPINFOHEADER*>(header), CBM_INIT, bits,
                            reinterpret_cast<const ::BITMAPINFO*>(info), DIB_RGB_COLORS);
}

BOOL PlatformDeleteBitmap(HBITMAP bitmap) { return ::DeleteObject(bitmap); }

CBitmap::~CBitmap() { DeleteObject(); }

BOOL CBitmap::Load(int resourceId) {
    // The old bitmap goes first, so a failed load leaves the object empty.
    DeleteObject();
    // Zero width and height without LR_DEFAULTSIZE keep the resource's own size.
    m_hObject = static_cast<HBITMAP>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resourceId),
                                                  IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
    return m_hObject != nullptr;
}

void CBitmap::DeleteObject() {
    if (m_hObject != nullptr) ::DeleteObject(m_hObject);
    // Clearing the handle keeps a later call, such as the destructor's, from deleting it twice.
    m_hObject = nullptr;
}
