// Headless bitmaps: pixel memory held in the process, inspectable by tests
// (testing.h).
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/gdi.h"
#include "platform/scripted/state.h"

namespace {

// The handle is the bitmap's own address; being in the live set is what tells a usable handle from
// a stale one.
HBITMAP Register(scripted::Bitmap* bitmap) {
    scripted::BitmapRegistry& r = scripted::Bitmaps();
    std::lock_guard<std::mutex> g(r.lock);
    r.live.insert(bitmap);
    return reinterpret_cast<HBITMAP>(bitmap);
}

// Bytes of the pixel memory that info describes, or 0 when it is unusable.
size_t ImageBytes(const platform::BITMAPINFOHEADER& h) {
    if (h.biWidth <= 0 || h.biHeight == 0 || h.biPlanes != 1) return 0;
    switch (h.biBitCount) {
        case 1: case 4: case 8: case 16: case 24: case 32: break;
        default: return 0;
    }
    // Rows are padded to whole 32-bit words: 30 pixels of 4 bits are 120 bits, (120 + 31) / 32
    // gives 4 words, so 16 bytes.
    const uint64_t stride = ((static_cast<uint64_t>(h.biWidth) * h.biBitCount + 31) / 32) * 4;
    // A negative height counts by its magnitude. It is widened before the negation because the
    // lowest 32-bit value has no positive 32-bit counterpart.
    const uint64_t rows = static_cast<uint64_t>(h.biHeight < 0 ? -static_cast<int64_t>(h.biHeight) : h.biHeight);
    const uint64_t total = stride * rows;
    return total > (uint64_t{1} << 34) ? 0 : static_cast<size_t>(total);
}

scripted::Bitmap* MakeBitmap(const platform::BITMAPINFO* info) {
    const size_t bytes = ImageBytes(info->bmiHeader);
    if (bytes == 0) return nullptr;
    auto* b = new scripted::Bitmap{};
    b->resourceId = 0;
    b->deviceDependent = false;
    std::memset(&b->info, 0, sizeof b->info);
    const unsigned bits = info->bmiHeader.biBitCount;
    const size_t colours = bits <= 8 ? (size_t{1} << bits) : 0;
    // Up to 8 bits per pixel, info must be followed by a full colour table, whatever count its
    // header names: 4 bits read 16 entries. Deeper formats copy the header alone.
    std::memcpy(&b->info, info, sizeof(platform::BITMAPINFOHEADER) + colours * sizeof(platform::RGBQUAD));
    b->bits.assign(bytes, 0);
    return b;
}

}  // namespace

HDC PlatformGetDC(HWND) { return reinterpret_cast<HDC>(static_cast<intptr_t>(1)); }
void PlatformReleaseDC(HWND, HDC) {}

HBITMAP PlatformCreateDIBSection(HDC dc, const platform::BITMAPINFO* info, void** bits) {
    if (dc == nullptr || info == nullptr) return nullptr;
    scripted::Bitmap* b = MakeBitmap(info);
    if (b == nullptr) return nullptr;
    // The caller writes pixels straight into the vector's memory, so bits must not be resized
    // while the bitmap lives. On failure *bits is left untouched.
    if (bits) *bits = b->bits.data();
    return Register(b);
}

HBITMAP PlatformCreateDIBitmap(HDC dc, const platform::BITMAPINFOHEADER* header, const void* bits,
                               const platform::BITMAPINFO* info) {
    if (dc == nullptr || header == nullptr || info == nullptr || bits == nullptr) return nullptr;
    scripted::Bitmap* b = MakeBitmap(info);
    if (b == nullptr) return nullptr;
    b->deviceDependent = true;
    // The size comes from info, so the caller's buffer must hold at least that many bytes, row
    // padding included.
    std::memcpy(b->bits.data(), bits, b->bits.size());
    return Register(b);
}

BOOL PlatformDeleteBitmap(HBITMAP bitmap) {
    auto* b = reinterpret_cast<scripted::Bitmap*>(bitmap);
    {
        scripted::BitmapRegistry& r = scripted::Bitmaps();
        std::lock_guard<std::mutex> g(r.lock);
        // Erasing first decides who may delete: a null, unknown or already deleted handle is
        // refused without being dereferenced.
        if (r.live.erase(b) == 0) return FALSE;
    }
    delete b;
    return TRUE;
}

CBitmap::~CBitmap() { DeleteObject(); }

// Any id succeeds. The header describes a 30 by 30 image, but bits stays empty, so check its size
// before reading pixels.
BOOL CBitmap::Load(int resourceId) {
    DeleteObject();
    auto* b = new scripted::Bitmap{};
    b->resourceId = resourceId;
    b->deviceDependent = true;
    std::memset(&b->info, 0, sizeof b->info);
    b->info.bmiHeader.biSize = 40;
    b->info.bmiHeader.biWidth = 30;
    b->info.bmiHeader.biHeight = 30;
    b->info.bmiHeader.biPlanes = 1;
    b->info.bmiHeader.biBitCount = 4;
    m_hObject = Register(b);
    return TRUE;
}

void CBitmap::DeleteObject() {
    if (m_hObject != nullptr) PlatformDeleteBitmap(m_hObject);
    m_hObject = nullptr;
}

namespace scripted {

BitmapRegistry& Bitmaps() {
    static BitmapRegistry registry;
    return registry;
}

}  // namespace scripted
