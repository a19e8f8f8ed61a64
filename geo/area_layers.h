// An area planned by zoom: each layer an area of its own over a range of
// zoom levels (a country at 6-12, one city of it at 13-17). At each zoom the
// tiles are the union of the tiles of the layers that take in that zoom: a
// tile two layers ask for is one tile, walked and counted once.
#pragma once

#include <vector>

#include "geo/tile_window.h"

struct AreaLayer {
    GeoArea area;  // a center, box, polygon or corridor; never layers again
    int minZoom = 0;
    int maxZoom = 0;
};

class AreaLayers {
public:
    // At least one layer, each with minZoom <= maxZoom.
    explicit AreaLayers(std::vector<AreaLayer> layers);

    const std::vector<AreaLayer>& Layers() const { return m_layers; }
    // The zooms of all layers together.
    int MinZoom() const { return m_minZoom; }
    int MaxZoom() const { return m_maxZoom; }

private:
    std::vector<AreaLayer> m_layers;
    int m_minZoom = 0, m_maxZoom = 0;
};

// A GeoArea of kind kLayers over these layers.
GeoArea LayeredArea(std::vector<AreaLayer> layers);
