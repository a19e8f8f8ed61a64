// One layer drawn over another: RGBA, 8 bits a sample, straight (not
// premultiplied) alpha, the Porter-Duff "over" rule. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Draws over onto base, pixel by pixel (pixels of 4 bytes each, R G B A):
//   a   = As + Ab (1 - As)
//   C   = (Cs As + Cb Ab (1 - As)) / a      (a > 0; all zero when a = 0)
// with As, Ab in 0..1 (the byte / 255). Exact in integers: a is
// (255 As' + Ab' (255 - As')) / 255 and C is
// (255 Cs' As' + Cb' Ab' (255 - As')) / (255 As' + Ab' (255 - As')),
// each rounded to the nearest byte, halves up. An over pixel of alpha 255
// replaces the base's; one of alpha 0 leaves it as it is.
void PngCompositeOver(uint8_t* base, const uint8_t* over, size_t pixels);

// True when every pixel's alpha is 0: such a layer leaves any base as it is.
bool PngFullyTransparent(const uint8_t* rgba, size_t pixels);
