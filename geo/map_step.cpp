/*
 * Finds the tile that holds a point, applies one button press and returns the middle of the tile
 * reached. Moves change an index at the same zoom, while the zoom buttons look the point up again
 * at the new zoom; the edges of the resulting tile are then averaged.
 */
#include "geo/map_step.h"

#include <climits>
#include <cmath>

#include "geo/tile_math.h"

MapStep ComputeMapStep(double lat, double lon, int zoom, int direction) {
    const int n = static_cast<int>(std::pow(2.0, zoom));
    int column = LonToTileX(lon, zoom);
    int row = LatToTileY(lat, zoom);

    // The comparisons come before any +-1, so the saturated indices of
    // unreasonable inputs cannot overflow.
    switch (direction) {
        case kMoveUp:
            row = row <= 0 ? 0 : row - 1;
            break;
        case kMoveDown:
            row = row >= n - 1 ? n - 1 : row + 1;
            break;
        case kMoveLeft:
            // At zoom 2 a step left from column 0 gives 3; from column 4, where longitude 180
            // falls, it gives 3 too.
            column = column <= 0 ? n - 1 : column - 1;
            break;
        case kMoveRight:
            column = column >= n - 1 ? 0 : column + 1;
            break;
        case kZoomIn:
        case kZoomOut:
            zoom += direction == kZoomIn ? 1 : -1;
            if (zoom > kMaxZoom) zoom = kMaxZoom;
            if (zoom < kMinZoom) zoom = kMinZoom;
            column = LonToTileX(lon, zoom);
            row = LatToTileY(lat, zoom);
            break;
        default:
            break;
    }
    // Longitude 180 lies in column 2^z, outside the grid; without this the
    // new center would be 180 + 180/2^z, which Calculate refuses.
    if (lon == 180 && direction != kMoveLeft && direction != kMoveRight)
        column = static_cast<int>(std::pow(2.0, zoom)) - 1;

    const double north = TileYToLat(row, zoom);
    const double west = TileXToLon(column, zoom);
    // A point at the south pole has row INT_MAX, where adding 1 would overflow.
    const double south = TileYToLat(row < INT_MAX ? row + 1 : row, zoom);
    const double east = TileXToLon(column < INT_MAX ? column + 1 : column, zoom);

    MapStep step;
    step.zoom = zoom;
    step.column = column;
    step.row = row;
    step.lat = (south + north) * 0.5;
    step.lon = (east + west) * 0.5;
    // The middle of row 0 nears 85.05 at high zooms, so it needs this cap.
    if (step.lat > kMaxCenterLatitude)
        step.lat = kMaxCenterLatitude;
    else if (step.lat < -kMaxCenterLatitude)
        step.lat = -kMaxCenterLatitude;
    return step;
}
