// One press of a navigation button, apart from the dialog.
#pragma once

// Direction codes of the six buttons.
enum MapDirection : int {
    kMoveUp = 0,
    kMoveDown = 1,
    kMoveLeft = 2,
    kMoveRight = 3,
    kZoomIn = 4,
    kZoomOut = 5,
};

constexpr int kMinZoom = 0;
constexpr int kMaxZoom = 18;
// The latitude a step writes back stays within this.
constexpr double kMaxCenterLatitude = 85;

struct MapStep {
    int zoom;        // the zoom after the step
    int column;      // the tile stepped to, at that zoom
    int row;
    double lat;      // the middle of that tile (mean of its edge latitudes), within +-85
    double lon;
};

// The tile holding (lat, lon) at zoom, one step in direction: up and down stop
// at the first and last row, left and right wrap around the antimeridian, the
// zoom buttons stay within 0 to 18 and find the tile at the new zoom. The
// result is the middle of the new tile. Whatever the inputs, the result is
// defined; a longitude beyond +-180 stays outside the grid unless a left or
// right step wraps it. A longitude of exactly 180 (column 2^z, one past the
// grid) counts as the last column for up, down and the zoom buttons; left and
// right already bring it back.
MapStep ComputeMapStep(double lat, double lon, int zoom, int direction);
