// Tiles into one MBTiles 1.3 file (SQLite): the table "tiles" (zoom_level,
// tile_column, tile_row with rows counted from the south as TMS does, so
// row = 2^z - 1 - y, tile_data) under a unique index, and "metadata" (name,
// format png, bounds, center, minzoom, maxzoom, type; attribution,
// description and antimeridian_adjusted_bounds when there are).
//
// Bodies are written in transactions of at most 256 tiles or one second (and
// whatever is held when the writer idles or the run ends), so a killed run
// loses at most its last batch and never what was committed. A tile counts as
// stored once its batch is committed (Settle); a batch that cannot be is
// rolled back whole and its tiles are told as lost.
//
// The file keeps SQLite's rollback journal, never the write-ahead log, so that
// the file alone holds every committed tile and a finished one opens
// read-only. The metadata tells of the whole file (MergedArchiveInfo): the
// zooms of its tiles, updated in each batch's own commit, the bounds of every
// run's area.
//
// An existing file is read before anything is written to it: one with a
// trigger on the tables written here, one of another application (tables of
// its own, no metadata), one whose tiles are not a table of the known columns
// or whose rows refuse the unique index is refused and left as it was. Tiles
// that are the view of mbutil and tilelive over "map" and "images" are
// written through those tables, once a probe has shown that the view reads
// back what is written there. A tile already
// in the file counts as there only when its blob is a tile of the file's
// format by the rule of tile_validity.h; a stored
// tile replaces what was there. Every value reaches SQLite as a bound
// parameter.
#pragma once

#include <memory>
#include <string>

#include "download/tile_sink.h"

// Opens or creates the file (never through a symbolic link) and writes the
// metadata of info; null with *error when it is no MBTiles file this program
// can write to.
std::unique_ptr<TileSink> OpenMbtilesSink(const CString& target, const ArchiveInfo& info, std::string* error);
// The file opened read only, for Check alone (OpenArchiveToCheck); null with
// *error when it is missing or no MBTiles file this program reads.
std::unique_ptr<TileSink> OpenMbtilesToCheck(const CString& target, std::string* error);
