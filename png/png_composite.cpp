/*
 * Blends one RGBA layer into another in place, in integer arithmetic, and tells whether a layer
 * has only pixels of alpha 0.
 */
#include "png/png_composite.h"

void PngCompositeOver(uint8_t* base, const uint8_t* over, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i, base += 4, over += 4) {
        const uint32_t as = over[3];
        if (as == 0) continue;
        if (as == 255) {
            base[0] = over[0], base[1] = over[1], base[2] = over[2], base[3] = 255;
            continue;
        }
        const uint32_t ab = base[3];
        const uint32_t rest = ab * (255 - as);  // the base's share, times 255
        const uint32_t a255 = 255 * as + rest;  // the result's alpha, times 255; > 0 here
        for (int c = 0; c < 3; ++c) {
            const uint32_t sum = 255 * over[c] * as + base[c] * rest;  // < 2^25
            // Adding half the divisor rounds to nearest: white at alpha 128 over opaque black
            // gives sum 8323200 and a255 65025, so 128.
            base[c] = static_cast<uint8_t>((2 * sum + a255) / (2 * a255));
        }
        base[3] = static_cast<uint8_t>((2 * a255 + 255) / (2 * 255));
    }
}

bool PngFullyTransparent(const uint8_t* rgba, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i)
        if (rgba[i * 4 + 3] != 0) return false;
    return true;
}
