// Reading back the bitmaps the decoder made, the same way natively (the
// scripted bitmaps) and under wine (the real GDI objects).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gdi.h"
#include "tests/png/png_builder.h"

namespace pngtest {

// A DIB section as the system holds it: header, colour table, pixel bytes.
struct DibView {
    bool ok = false;
    int width = 0, height = 0, bitCount = 0;
    std::vector<platform::RGBQUAD> colours;  // 2^bitCount entries for <= 8 bits
    size_t stride = 0;
    Bytes bits;  // height rows of stride bytes, top row first
};
DibView ProbeDib(HBITMAP bitmap);

// Every pixel of any bitmap as 0xRRGGBB, top row first; empty on failure.
std::vector<uint32_t> ProbeRgb(HBITMAP bitmap, int width, int height);

// Bitmaps alive in the process, or -1 where the platform cannot tell.
int LiveBitmaps();

// What the display rules make of pixel x, y of a PNG image: palette colours,
// grey ramps, 16-bit samples by their high byte, alpha ignored.
uint32_t DisplayRgb(const RawImage& img, const std::vector<Bytes>& rows, uint32_t x, uint32_t y);

}  // namespace pngtest
