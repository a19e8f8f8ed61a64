/*
 * Works out which tiles a box takes in by testing each column and row of the grid on its own, and
 * builds for each tile a small PNG whose added text chunk holds the tile's name. The private
 * helpers supply the chunk's byte order and check value, without which the PNG would not be valid.
 */
#include "tests/download/verify_fixtures.h"

#include <cmath>
#include <cstdint>

#include "tests/support/image_samples.h"

namespace verifytest {

double RowLat(double y, int n) {
    const double pi = 3.14159265358979323846;
    return std::atan(std::sinh(pi * (1 - 2 * y / n))) * 180 / pi;
}

std::set<Key> Tiles(const GeoArea& box, int minZoom, int maxZoom) {
    std::set<Key> tiles;
    const auto overlaps = [](double lo, double hi, double a, double b) { return a < hi && b > lo; };
    for (int z = minZoom; z <= maxZoom; ++z) {
        const int n = 1 << z;
        for (int x = 0; x < n; ++x) {
            const double lo = -180 + 360.0 * x / n, hi = -180 + 360.0 * (x + 1) / n;
            // With west greater than east the box crosses the antimeridian and is tested as two
            // spans: 170 to -170 at zoom 5 takes in columns 31 and 0.
            const bool column = box.west <= box.east ? overlaps(lo, hi, box.west, box.east)
                                                     : overlaps(lo, hi, box.west, 180) || overlaps(lo, hi, -180, box.east);
            if (!column) continue;
            for (int y = 0; y < n; ++y)
                if (overlaps(RowLat(y + 1, n), RowLat(y, n), box.south, box.north)) tiles.emplace(z, x, y);
        }
    }
    return tiles;
}

namespace {

uint32_t Crc(const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

std::string Big32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

}  // namespace

std::string TileBytes(const Key& tile) {
    const std::string png = samples::PngGrey3x2();
    const std::string text = std::string("tEXt") + "tile" + std::string(1, '\0') + std::to_string(std::get<0>(tile)) +
                             "/" + std::to_string(std::get<1>(tile)) + "/" + std::to_string(std::get<2>(tile));
    // The length leaves out the four letters of the type, but the CRC covers them: "3/2/1" makes
    // 14 bytes of text and a length of 10.
    const std::string chunk = Big32(static_cast<uint32_t>(text.size() - 4)) + text + Big32(Crc(text));
    // After the signature (8 bytes) and IHDR (25).
    return png.substr(0, 33) + chunk + png.substr(33);
}

}  // namespace verifytest
