/*
 * Reads a bitmap back into plain memory and works out separately which colours a PNG should show,
 * so that tests can compare the two. Under Windows the pixels come from GDI calls; elsewhere
 * ProbeRgb builds on ProbeDib, which copies the scripted bitmap, and RgbOfView unpacks that copy.
 * Both branches return copies that stay valid after the bitmap is deleted. DisplayRgb touches no
 * bitmap: it computes its answer from the source rows and the palette.
 */
#include "tests/png/bitmap_probe.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/scripted/testing.h"
#endif

namespace pngtest {


#ifdef _WIN32

DibView ProbeDib(HBITMAP bitmap) {
    DibView v;
    DIBSECTION ds{};
    // GetObjectW fills a whole DIBSECTION for a DIB section; for a device-dependent bitmap it
    // returns the smaller size of a BITMAP, and the view goes back with ok still false.
    if (GetObjectW(reinterpret_cast<HGDIOBJ>(bitmap), sizeof ds, &ds) != sizeof ds || ds.dsBm.bmBits == nullptr)
        return v;
    v.width = ds.dsBmih.biWidth;
    v.height = ds.dsBmih.biHeight < 0 ? -ds.dsBmih.biHeight : ds.dsBmih.biHeight;
    v.bitCount = ds.dsBmih.biBitCount;
    v.stride = static_cast<size_t>(ds.dsBm.bmWidthBytes);
    // Our sections are top-down whatever GetObject reports for the sign.
    const uint8_t* bits = static_cast<const uint8_t*>(ds.dsBm.bmBits);
    v.bits.assign(bits, bits + v.stride * static_cast<size_t>(v.height));
    if (v.bitCount <= 8) {
        v.colours.resize(size_t{1} << v.bitCount);
        // GetDIBColorTable reads the table of the section selected into a device context. The old
        // object goes back in before DeleteDC, so the bitmap is left unselected and its owner can
        // delete it.
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
        GetDIBColorTable(dc, 0, static_cast<UINT>(v.colours.size()), reinterpret_cast<::RGBQUAD*>(v.colours.data()));
        SelectObject(dc, old);
        DeleteDC(dc);
    }
    v.ok = true;
    return v;
}

std::vector<uint32_t> ProbeRgb(HBITMAP bitmap, int width, int height) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    // A negative height asks GDI for top-down rows, so px[0] is the top left pixel.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<uint32_t> px(static_cast<size_t>(width) * static_cast<size_t>(height));
    HDC dc = GetDC(nullptr);
    const int lines = GetDIBits(dc, reinterpret_cast<::HBITMAP>(bitmap), 0, static_cast<UINT>(height), px.data(), &bi,
                                DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    if (lines != height) return {};
    // The fourth byte of a 32-bit BI_RGB pixel is no colour and may hold alpha, so it is cleared
    // before the comparison with 0xRRGGBB.
    for (uint32_t& p : px) p &= 0xFFFFFF;
    return px;
}

int LiveBitmaps() { return -1; }

#else

namespace {

uint32_t FromQuad(const platform::RGBQUAD& q) {
    return (uint32_t{q.rgbRed} << 16) | (uint32_t{q.rgbGreen} << 8) | q.rgbBlue;
}

std::vector<uint32_t> RgbOfView(const DibView& v) {
    std::vector<uint32_t> out;
    for (int y = 0; y < v.height; ++y) {
        const uint8_t* row = v.bits.data() + static_cast<size_t>(y) * v.stride;
        for (int x = 0; x < v.width; ++x) {
            switch (v.bitCount) {
                case 32:
                case 24: {
                    const uint8_t* p = row + static_cast<size_t>(x) * (v.bitCount / 8);
                    out.push_back((uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0]);
                    break;
                }
                default: {
                    const unsigned bits = static_cast<unsigned>(v.bitCount);
                    const size_t bit = static_cast<size_t>(x) * bits;
                    // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 3
                    // gives bit 12, so byte 1 shifted by 8 - 4 - 4 = 0, the low nibble; at 8 bits
                    // the shift is 0 and the mask 255.
                    const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                    out.push_back(FromQuad(v.colours[index]));
                }
            }
        }
    }
    return out;
}

}  // namespace

DibView ProbeDib(HBITMAP bitmap) {
    DibView v;
    const scripted::Bitmap* b = scripted::InspectBitmap(bitmap);
    if (b == nullptr || b->resourceId != 0) return v;
    const platform::BITMAPINFOHEADER& h = b->info.bmiHeader;
    v.width = h.biWidth;
    v.height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    v.bitCount = h.biBitCount;
    // DIB rows are padded to 32-bit units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // units, 16 bytes.
    v.stride = ((static_cast<size_t>(v.width) * h.biBitCount + 31) / 32) * 4;
    v.bits = b->bits;
    if (v.bitCount <= 8) v.colours.assign(b->info.bmiColors, b->info.bmiColors + (size_t{1} << v.bitCount));
    v.ok = true;
    return v;
}

std::vector<uint32_t> ProbeRgb(HBITMAP bitmap, int width, int height) {
    const DibView v = ProbeDib(bitmap);
    // The size must match exactly, because RgbOfView returns the view's own pixels and callers
    // index the result by the width they asked for.
    if (!v.ok || v.width != width || v.height != height) return {};
    return RgbOfView(v);
}

int LiveBitmaps() { return scripted::LiveBitmapCount(); }

#endif

uint32_t DisplayRgb(const RawImage& img, const std::vector<Bytes>& rows, uint32_t x, uint32_t y) {
    const unsigned bpp = BitsPerPixel(img);
    const Bytes& row = rows[y];
    const size_t bit = static_cast<size_t>(x) * bpp;
    auto sample = [&](unsigned i) -> unsigned {  // sample i scaled to 8 bits
        // PNG stores 16-bit samples high byte first, so the first of the two bytes is the 8-bit
        // value.
        if (img.bitDepth == 16) return row[bit / 8 + 2 * i];
        if (img.bitDepth == 8) return row[bit / 8 + i];
        const unsigned v = (row[bit / 8] >> (8 - img.bitDepth - bit % 8)) & ((1u << img.bitDepth) - 1);
        // Stretches the full range of the depth onto 0 to 255: at 2 bits the values 0 to 3 become
        // 0, 85, 170 and 255.
        return v * 255 / ((1u << img.bitDepth) - 1);
    };
    switch (img.colorType) {
        case 0:
        case 4: {
            const unsigned g = sample(0);
            return (g << 16) | (g << 8) | g;
        }
        case 3: {
            // A palette index is used as it is, without the scaling of sample(). The palette must
            // hold three bytes for every index that occurs in the rows.
            const unsigned index = img.bitDepth == 8 ? row[bit / 8] : (row[bit / 8] >> (8 - img.bitDepth - bit % 8)) & ((1u << img.bitDepth) - 1);
            return (uint32_t{img.palette[3 * index]} << 16) | (uint32_t{img.palette[3 * index + 1]} << 8) |
                   img.palette[3 * index + 2];
        }
        default: return (sample(0) << 16) | (sample(1) << 8) | sample(2);
    }
}

}  // namespace pngtest
