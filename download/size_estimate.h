// What a run will write, per zoom: a guess at a flat size a tile, or measured
// from a sample of tiles fetched over the area and its zooms (the dry run's
// --sample).
//
// The sample is spread so: every zoom that has tiles gets at least one (while
// the sample lasts), the rest go to the zooms in proportion to their tile
// counts, each within one of its share (the deep zooms, which make most of
// the bytes, get most of them),
// and within a zoom the tiles are taken evenly through the zoom's walk, the
// i-th of k at place (2i+1)*count/(2k). A zoom never gets more samples than
// it has tiles, so a sample larger than the set fetches every tile once.
// Pure apart from the walk of the area; any number of threads may ask.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "geo/tile_window.h"

// The guess a tile when nothing was measured: the dialog's 15 kB.
constexpr int64_t kGuessedTileBytes = 15000;

// The cluster of a FAT16 memory card, the unit its files are given space
// in: what a card of 256 MB to 2 GB is formatted with.
constexpr int64_t kDefaultClusterBytes = 32768;

// The space a file of that many bytes takes on a disk of clusters of
// cluster bytes: whole clusters, 0 for an empty file.
int64_t CardBytes(int64_t bytes, int64_t cluster);

// One zoom's part of an estimate.
struct ZoomEstimate {
    int zoom = 0;
    int64_t tiles = 0;        // in the area at this zoom
    int64_t sampled = 0;      // tiles of the sample asked for at this zoom
    int64_t measured = 0;     // of them, those that came back a whole valid tile
    int64_t sampleBytes = 0;  // the bytes of those measured
    int64_t bytes = 0;        // the estimate of the zoom's tiles
    // The same on a card of cluster bytes a cluster: each tile's file
    // rounded up to whole clusters (CardBytes) before it is summed.
    int64_t cluster = kDefaultClusterBytes;
    int64_t sampleCardBytes = 0;  // of the tiles measured
    int64_t cardBytes = 0;        // the estimate of the zoom's tiles on the card

    // No sampled tile of the zoom came back valid (or none was asked for):
    // its estimate is the flat guess.
    bool Guessed() const { return measured == 0; }
};

// How many sample tiles each zoom gets, for zooms with these tile counts
// (in zoom order), as the head comment says; they add up to
// min(samples, the sum of the counts).
std::vector<int64_t> SampleCounts(const std::vector<int64_t>& zoomTiles, int64_t samples);

// The sample tiles themselves, zoom by zoom in the walk's order.
std::vector<TileRef> SampleTiles(const GeoArea& area, int minZoom, int maxZoom, int64_t samples);

// Each zoom's estimate from its tile count and what its sample measured:
// tiles * sampleBytes / measured rounded, or tiles * kGuessedTileBytes when
// nothing was measured; cardBytes alike from sampleCardBytes, or tiles *
// CardBytes(kGuessedTileBytes, cluster).
void SettleZoomEstimate(ZoomEstimate* zoom);

// The sum of the zooms' estimates.
int64_t EstimateTotal(const std::vector<ZoomEstimate>& zooms);
// The sum of their estimates on the card.
int64_t EstimateCardTotal(const std::vector<ZoomEstimate>& zooms);
