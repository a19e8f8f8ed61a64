#include "geo/tile_text.h"

#include <cstdio>
#include <cstdlib>

#include "geo/tile_math.h"

namespace {
// Half the world's width in EPSG:3857 metres: pi times the sphere's radius.
const double kHalfWorldMetres = 20037508.342789244;

// An edge of tile index i at zoom z in metres from the origin: the world's
// half width times (2i - 2^z) / 2^z, a ratio that is exact in a double, so
// that one rounding gives the edge and the middle of the grid is exactly 0.
double EdgeMetres(long long i, int zoom) {
    const double grid = static_cast<double>(1LL << zoom);
    return kHalfWorldMetres * ((2.0 * static_cast<double>(i) - grid) / grid);
}
}  // namespace

std::string TileQuadkey(int zoom, int x, int y) {
    std::string key;
    for (int level = zoom; level >= 1; --level) {
        const int bit = 1 << (level - 1);
        key += static_cast<char>('0' + ((x & bit) ? 1 : 0) + ((y & bit) ? 2 : 0));
    }
    return key;
}

std::string ShortestDecimal(double value) {
    if (value == 0) return "0";
    char text[64];
    for (int decimals = 0; decimals <= 25; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

std::string TileBboxMetres(int zoom, int x, int y) {
    // Rows run south, metres north: row y's north edge is the mirror of the
    // column edge of the same index.
    return ShortestDecimal(EdgeMetres(x, zoom)) + "," + ShortestDecimal(-EdgeMetres(y + 1LL, zoom)) + "," +
           ShortestDecimal(EdgeMetres(x + 1LL, zoom)) + "," + ShortestDecimal(-EdgeMetres(y, zoom));
}

std::string TileBboxDegrees(int zoom, int x, int y) {
    return ShortestDecimal(TileXToLon(x, zoom)) + "," + ShortestDecimal(TileYToLat(y + 1, zoom)) + "," +
           ShortestDecimal(TileXToLon(x + 1, zoom)) + "," + ShortestDecimal(TileYToLat(y, zoom));
}
