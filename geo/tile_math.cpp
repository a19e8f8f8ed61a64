#include "geo/tile_math.h"

#include <climits>
#include <cmath>

// The formulas multiply by stored reciprocals and evaluate in the order
// written; that order decides on which side of an edge a point falls, so the
// steps stay apart and the compiler must not fuse them (see CMakeLists.txt).
namespace {
const double kInv360 = 0.002777777777777778;
const double kDegToRad = 0.017453292519943295;
const double kInvPi = 0.3183098861837907;
const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;
const double kRadToDeg = 57.29577951308232;
}  // namespace

int FloorToInt(double value) {
    if (std::isnan(value)) return 0;
    const double f = std::floor(value);
    if (f <= static_cast<double>(INT_MIN)) return INT_MIN;
    if (f >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(f);
}

int LonToTileX(double lon, int zoom) {
    const double a = lon + 180;
    const double b = std::pow(2.0, zoom) * a;
    const double c = b * kInv360;
    return FloorToInt(c);
}

int LatToTileY(double lat, int zoom) {
    // At the poles the secant and the tangent are both about 1.6e16 with
    // opposite or equal signs, and what is left of their sum is rounding
    // noise of the cosine: 0 with a correctly rounded one, about 5e11 with
    // the x87 one of the Windows build, which would put the south pole north
    // of the grid. The poles take the saturated rows of points infinitely
    // far north and south instead, on every platform.
    if (lat == 90) return INT_MIN;
    if (lat == -90) return INT_MAX;
    const double r = lat * kDegToRad;
    const double s = 1 / std::cos(r) + std::tan(r);
    const double t = 1 - std::log(s) * kInvPi;
    const double u = (t * std::pow(2.0, zoom)) * 0.5;
    return FloorToInt(u);
}

double TileXToLon(int x, int zoom) { return (x / std::pow(2.0, zoom)) * 360 - 180; }

double TileYToLat(int y, int zoom) {
    const double n = kPi - (y * kTwoPi) / std::pow(2.0, zoom);
    const double h = (std::exp(n) - std::exp(-n)) * 0.5;
    return std::atan(h) * kRadToDeg;
}

int GridSize(int zoom) { return static_cast<int>(std::pow(2.0, zoom)); }

int WrapColumn(int x, int zoom) {
    const int n = GridSize(zoom);
    if (x < 0) return x + n;
    if (x > n - 1) return x - n;
    return x;
}
