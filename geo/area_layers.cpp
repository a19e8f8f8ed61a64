/*
 * Bundles layers into one shared, read-only area and keeps the zoom span they cover together.
 */
#include "geo/area_layers.h"

#include <algorithm>
#include <memory>
#include <utility>

AreaLayers::AreaLayers(std::vector<AreaLayer> layers) : m_layers(std::move(layers)) {
    for (size_t i = 0; i < m_layers.size(); ++i) {
        // The first layer seeds both ends; starting from 0 would hold the minimum at 0.
        m_minZoom = i == 0 ? m_layers[i].minZoom : std::min(m_minZoom, m_layers[i].minZoom);
        m_maxZoom = i == 0 ? m_layers[i].maxZoom : std::max(m_maxZoom, m_layers[i].maxZoom);
    }
}

GeoArea LayeredArea(std::vector<AreaLayer> layers) {
    GeoArea area;
    area.kind = GeoArea::kLayers;
    area.layers = std::make_shared<const AreaLayers>(std::move(layers));
    return area;
}
