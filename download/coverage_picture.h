// A picture of what an output holds of an area (download/verify.h): one
// panel per zoom, stacked from the lowest zoom at the top, each the zoom's
// tile window (geo/tile_window.h) with a block of pixels per tile in the
// colour of its state, and the area's outline drawn over them.
//
// Scale: a window of up to kCoverageFullSide tiles on its longer side shows
// each tile as a square of kCoverageFullSide / side pixels (at least 1, at
// most kCoverageMaxBlock), so that a small area stays visible; a longer
// window puts ceil(side / kCoverageMaxPanel) tiles on each pixel's side,
// and such a pixel takes the worst state among the area's tiles it holds
// (invalid, then missing, then valid). Panels are left-aligned and
// kCoverageGap pixels apart; memory stays within kCoverageMaxPanel squared
// bytes a zoom.
//
// The outline is that of the area as given, one pixel wide, in tile
// coordinates of the zoom: a box's four edges (across the antimeridian its
// east edge lies past column 2^z, as the window's columns do), a polygon's
// edges (straight in degrees, so curved on the grid where they run
// slanting), and for a centre and radius the circle of that radius around
// the centre as the window measures it (kilometres of longitude at the
// equator, so the circle is that of the window's span); a corridor's route
// (its centre line), and of layers by zoom the outlines of the layers that
// take in the panel's zoom. An outline on the
// window's edge is drawn on the panel's edge pixels; what lies beyond the
// window is not drawn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/tile_store.h"
#include "geo/tile_window.h"
#include "platform/cstring.h"

// Palette indices of the picture, and their colours (kCoveragePalette).
enum CoverageColour : uint8_t {
    kCoverageBackground = 0,  // between the panels, white
    kCoverageOutside = 1,     // a tile of the window that is not in the area (a polygon's), light grey
    kCoverageValid = 2,       // stored and valid, green
    kCoverageMissing = 3,     // not there, yellow
    kCoverageInvalid = 4,     // there but no valid tile, red
    kCoverageOutline = 5,     // the area's outline, black
};
constexpr int kCoverageColours = 6;
extern const uint8_t kCoveragePalette[kCoverageColours][3];

constexpr int kCoverageFullSide = 256;  // a window this many tiles wide shows one pixel a tile
constexpr int kCoverageMaxBlock = 16;   // the largest square of a tile, in pixels
constexpr int kCoverageMaxPanel = 1024;  // the longest side of a panel, in pixels
constexpr int kCoverageGap = 8;          // pixels between two panels

struct CoveragePanel {
    int zoom = 0;
    TileWindow window{};  // as AreaTileWindow gives it: columns may lie beyond the grid
    int left = 0, top = 0;       // in the picture
    int width = 0, height = 0;   // 0 for a zoom with no tile
    int block = 1;         // pixels on a tile's side (tilesPerPixel 1)
    int tilesPerPixel = 1;  // tiles on a pixel's side (block 1)
};

class CoveragePicture {
public:
    CoveragePicture(const GeoArea& area, int minZoom, int maxZoom);

    // A tile of the area and its state, in any order; a tile outside every
    // window is ignored.
    void Mark(const TileRef& tile, StoredTile state);
    // The outlines, over every panel; once, after the last Mark.
    void DrawOutlines();

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // Width() * Height() palette indices, row by row from the top.
    const std::vector<uint8_t>& Pixels() const { return m_pixels; }
    const std::vector<CoveragePanel>& Panels() const { return m_panels; }

private:
    void DrawOutline(const CoveragePanel& panel, const GeoArea& area);
    void Plot(const CoveragePanel& panel, double px, double py);
    void Segment(const CoveragePanel& panel, double lon1, double lat1, double lon2, double lat2, bool unfold);
    // A point in the panel's pixels: tile coordinates of the zoom, less the
    // window's first column and row, over tilesPerPixel, times block.
    double PixelX(const CoveragePanel& panel, double tileX) const;
    double PixelY(const CoveragePanel& panel, double tileY) const;

    GeoArea m_area;
    std::vector<CoveragePanel> m_panels;
    int m_width = 0, m_height = 0;
    std::vector<uint8_t> m_pixels;
};

// The picture as a PNG file of palette colour type, by the encoder of
// png/png_encoder.h; empty when it cannot be encoded.
std::vector<uint8_t> EncodeCoveragePng(const CoveragePicture& picture);

// Writes the PNG to path through a temporary file beside it, renamed over
// it (tile_store.h). False with *error when it cannot be written.
bool WriteCoveragePicture(const CString& path, const CoveragePicture& picture, std::string* error);
