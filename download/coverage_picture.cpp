#include "download/coverage_picture.h"

#include <algorithm>
#include <cmath>

#include "geo/area.h"
#include "geo/area_layers.h"
#include "geo/corridor.h"
#include "geo/tile_math.h"
#include "png/png_encoder.h"

const uint8_t kCoveragePalette[kCoverageColours][3] = {
    {255, 255, 255},  // background
    {220, 220, 220},  // outside the area
    {40, 170, 60},    // valid
    {250, 200, 30},   // missing
    {210, 30, 30},    // invalid
    {0, 0, 0},        // outline
};

namespace {

constexpr double kPi = 3.14159265358979323846;
// A point this close to a panel's edge, outside it, is drawn on the edge:
// an outline on the window's own edge comes out a hair beyond it.
constexpr double kEdgeSlack = 1e-6;

// Tile coordinates as real numbers (tile_math.h's, before the floor).
double TileXOf(double lon, int n) { return (lon + 180) / 360 * n; }
double TileYOf(double lat, int n) {
    const double limited = std::max(-kMercatorLatLimit, std::min(kMercatorLatLimit, lat));
    const double phi = limited * kPi / 180;
    return (1 - std::asinh(std::tan(phi)) / kPi) / 2 * n;
}

// How bad a pixel's state is, for a pixel that holds several tiles.
int Rank(uint8_t colour) {
    switch (colour) {
        case kCoverageValid: return 1;
        case kCoverageMissing: return 2;
        case kCoverageInvalid: return 3;
        default: return 0;
    }
}

uint8_t ColourOf(StoredTile state) {
    switch (state) {
        case StoredTile::kValid: return kCoverageValid;
        case StoredTile::kInvalid: return kCoverageInvalid;
        case StoredTile::kMissing: break;
    }
    return kCoverageMissing;
}

}  // namespace

CoveragePicture::CoveragePicture(const GeoArea& area, int minZoom, int maxZoom) : m_area(area) {
    int top = 0;
    for (int z = minZoom; z <= maxZoom; ++z) {
        CoveragePanel panel;
        panel.zoom = z;
        panel.window = AreaTileWindow(area, z);
        const int columns = panel.window.maxX - panel.window.minX + 1;
        const int rows = panel.window.maxY - panel.window.minY + 1;
        if (columns > 0 && rows > 0) {
            const int side = std::max(columns, rows);
            if (side > kCoverageMaxPanel) {
                panel.tilesPerPixel = (side + kCoverageMaxPanel - 1) / kCoverageMaxPanel;
            } else {
                panel.block = std::max(1, std::min(kCoverageMaxBlock, kCoverageFullSide / side));
            }
            const int k = panel.tilesPerPixel;
            panel.width = (columns + k - 1) / k * panel.block;
            panel.height = (rows + k - 1) / k * panel.block;
            if (top > 0) top += kCoverageGap;
            panel.top = top;
            top += panel.height;
            m_width = std::max(m_width, panel.width);
        }
        m_panels.push_back(panel);
    }
    m_height = top;
    // A set of no tile at all still makes a picture.
    if (m_width == 0 || m_height == 0) m_width = m_height = 1;
    m_pixels.assign(static_cast<size_t>(m_width) * static_cast<size_t>(m_height), kCoverageBackground);
    for (const CoveragePanel& p : m_panels)
        for (int y = 0; y < p.height; ++y)
            std::fill_n(m_pixels.begin() + static_cast<ptrdiff_t>(p.top + y) * m_width + p.left, p.width,
                        kCoverageOutside);
}

void CoveragePicture::Mark(const TileRef& tile, StoredTile state) {
    for (const CoveragePanel& p : m_panels) {
        if (p.zoom != tile.zoom || p.width == 0) continue;
        // The walk's columns are folded into the grid; the window's may lie
        // beyond it (across the antimeridian).
        const int n = GridSize(tile.zoom);
        int x = tile.x;
        while (x < p.window.minX) x += n;
        if (x > p.window.maxX || tile.y < p.window.minY || tile.y > p.window.maxY) return;
        const int k = p.tilesPerPixel;
        const int px = (x - p.window.minX) / k * p.block, py = (tile.y - p.window.minY) / k * p.block;
        const uint8_t colour = ColourOf(state);
        for (int dy = 0; dy < p.block; ++dy) {
            uint8_t* row = &m_pixels[static_cast<size_t>(p.top + py + dy) * m_width + p.left + px];
            for (int dx = 0; dx < p.block; ++dx)
                if (k == 1 || Rank(colour) > Rank(row[dx])) row[dx] = colour;
        }
        return;
    }
}

double CoveragePicture::PixelX(const CoveragePanel& p, double tileX) const {
    return (tileX - p.window.minX) / p.tilesPerPixel * p.block;
}

double CoveragePicture::PixelY(const CoveragePanel& p, double tileY) const {
    return (tileY - p.window.minY) / p.tilesPerPixel * p.block;
}

void CoveragePicture::Plot(const CoveragePanel& p, double px, double py) {
    if (!(px >= -kEdgeSlack && px <= p.width + kEdgeSlack && py >= -kEdgeSlack && py <= p.height + kEdgeSlack)) return;
    const int x = std::max(0, std::min(p.width - 1, static_cast<int>(std::floor(px))));
    const int y = std::max(0, std::min(p.height - 1, static_cast<int>(std::floor(py))));
    m_pixels[static_cast<size_t>(p.top + y) * m_width + p.left + x] = kCoverageOutline;
}

// A straight line in degrees, sampled at most half a pixel apart along the
// grid (the curve it makes there is no longer than its two legs). unfold:
// an edge wholly west of the window belongs to its part past the antimeridian.
void CoveragePicture::Segment(const CoveragePanel& p, double lon1, double lat1, double lon2, double lat2, bool unfold) {
    const int n = GridSize(p.zoom);
    double x1 = TileXOf(lon1, n), x2 = TileXOf(lon2, n);
    if (unfold && x1 < p.window.minX && x2 < p.window.minX) {
        x1 += n;
        x2 += n;
    }
    const double px1 = PixelX(p, x1), px2 = PixelX(p, x2);
    const double py1 = PixelY(p, TileYOf(lat1, n)), py2 = PixelY(p, TileYOf(lat2, n));
    const double legs = std::fabs(px2 - px1) + std::fabs(py2 - py1);
    const int steps = static_cast<int>(std::min(4e6, std::ceil(2 * legs))) + 1;
    for (int i = 0; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        const double lat = lat1 + (lat2 - lat1) * t;
        Plot(p, px1 + (px2 - px1) * t, PixelY(p, TileYOf(lat, n)));
    }
}

void CoveragePicture::DrawOutlines() {
    for (const CoveragePanel& p : m_panels)
        if (p.width > 0) DrawOutline(p, m_area);
}

void CoveragePicture::DrawOutline(const CoveragePanel& p, const GeoArea& area) {
    const int n = GridSize(p.zoom);
    switch (area.kind) {
        case GeoArea::kBbox: {
            const double w = area.west, s = area.south, n2 = area.north;
            const double e = area.west > area.east ? area.east + 360 : area.east;
            Segment(p, w, n2, e, n2, false);
            Segment(p, w, s, e, s, false);
            Segment(p, w, s, w, n2, false);
            Segment(p, e, s, e, n2, false);
            break;
        }
        case GeoArea::kPolygon:
            if (!area.shape) break;
            for (const GeoShape::Edge& edge : area.shape->Edges())
                Segment(p, edge.x1, edge.y1, edge.x2, edge.y2, p.window.maxX >= n);
            break;
        case GeoArea::kCenter: {
            // The window's own measure of the radius: tiles of
            // 360 / 2^z degrees of kKmPerDegree each.
            const double radius = area.rangeKm / (360.0 / n * kKmPerDegree);
            const double cx = PixelX(p, TileXOf(area.lon, n)), cy = PixelY(p, TileYOf(area.lat, n));
            const double r = radius / p.tilesPerPixel * p.block;
            const int steps = static_cast<int>(std::min(4e6, std::max(64.0, std::ceil(4 * kPi * r))));
            for (int i = 0; i < steps; ++i) {
                const double a = 2 * kPi * i / steps;
                Plot(p, cx + r * std::cos(a), cy + r * std::sin(a));
            }
            break;
        }
        case GeoArea::kCorridor:
            // The route itself: its pieces are already straight on the grid.
            if (!area.corridor) break;
            for (const GeoCorridor::Piece& piece : area.corridor->Pieces()) {
                double ax = piece.ax * n, bx = piece.bx * n;
                if (p.window.maxX >= n && ax < p.window.minX && bx < p.window.minX) {
                    ax += n;
                    bx += n;
                }
                const double x1 = PixelX(p, ax), x2 = PixelX(p, bx);
                const double y1 = PixelY(p, piece.ay * n), y2 = PixelY(p, piece.by * n);
                const int steps =
                    static_cast<int>(std::min(4e6, std::ceil(2 * (std::fabs(x2 - x1) + std::fabs(y2 - y1))))) + 1;
                for (int i = 0; i <= steps; ++i) {
                    const double t = static_cast<double>(i) / steps;
                    Plot(p, x1 + (x2 - x1) * t, y1 + (y2 - y1) * t);
                }
            }
            break;
        case GeoArea::kLayers:
            // The layers that take in this zoom, each with its own outline.
            if (!area.layers) break;
            for (const AreaLayer& layer : area.layers->Layers())
                if (layer.minZoom <= p.zoom && p.zoom <= layer.maxZoom) DrawOutline(p, layer.area);
            break;
    }
}

std::vector<uint8_t> EncodeCoveragePng(const CoveragePicture& picture) {
    PngEncodeImage image;
    image.width = static_cast<uint32_t>(picture.Width());
    image.height = static_cast<uint32_t>(picture.Height());
    image.colorType = 3;
    image.bitDepth = 8;
    image.rows = picture.Pixels().data();
    image.stride = static_cast<size_t>(picture.Width());
    image.palette = &kCoveragePalette[0][0];
    image.paletteCount = kCoverageColours;
    std::vector<uint8_t> png;
    // Every index is below the palette's count and the size within the
    // caps: the encoder refuses nothing of it, and an empty result is the
    // caller's write error.
    PngEncode(image, PngEncodeOptions(), &png);
    return png;
}

bool WriteCoveragePicture(const CString& path, const CoveragePicture& picture, std::string* error) {
    const std::vector<uint8_t> png = EncodeCoveragePng(picture);
    if (!png.empty() && StoreTile(path, std::string(png.begin(), png.end()))) return true;
    *error = "cannot write the picture " + path.ToUtf8() + InTheWaySuffix(path);
    return false;
}
