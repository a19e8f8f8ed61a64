// Tiles into one PMTiles v3 file, written by us (pmtiles_format.h).
//
// While a run goes on, each checked body is appended to a sidecar beside the
// target, "<target>.resume" (a record per tile: its z/x/y, length and
// bytes). The archive itself is made only when the walk ran to its end: the
// tiles in Hilbert order, identical contents stored once (same offset) and
// identical neighbours as one run, the root directory within the first
// 16 KiB with leaf directories when it must, no internal compression; it is
// written to a temporary file beside the target and renamed over it, and the
// sidecar goes. An interrupted run leaves the sidecar, and the next run on
// the same target takes it up: a tile in it counts as there only when its
// bytes are a tile of the archive's format (tile_validity.h), the last record of a tile wins, and a record cut off
// by a kill is dropped.
//
// A finished archive at the target is taken up as well, through the reader
// of pmtiles_format.h: its tiles count as there when their bytes are
// such a tile too (a blob shared by many tiles is checked once), a sidecar record
// of the same tile that verifies stands before them, and the new archive
// holds them all, those this run did not meet included; their bytes are
// read from the old file by offset as it is written, never held in memory.
// A complete run that would write the very bytes the target holds (nothing
// stored, removed or dropped, the header as it was) leaves the file alone.
// The metadata JSON and the header tell of the whole archive: the texts the
// run was not given and the bounds of the old tiles stay (MergedArchiveInfo).
// A target that is no PMTiles archive this program reads (cut short,
// compressed directories, tiles other than PNG, JPEG or WebP) is refused and
// left as it is.
#pragma once

#include <memory>
#include <string>

#include "download/tile_sink.h"

// The sidecar's name for a target.
CString PmtilesSidecarPath(const CString& target);
// The folder beside the target that keeps its tiles' validators, as a tree
// keeps them (tile_index.h), with a separator at its end.
CString PmtilesIndexPath(const CString& target);

// Opens the target's sidecar, or makes one; null with *error when it is no
// sidecar of this program or cannot be made.
std::unique_ptr<TileSink> OpenPmtilesSink(const CString& target, const ArchiveInfo& info, std::string* error);
// The archive and its sidecar opened read only, for Check alone
// (OpenArchiveToCheck): either may be missing, not both; a record cut off at
// the sidecar's end is passed over, not cut away. Null with *error when
// neither is there or one is not what this program reads.
std::unique_ptr<TileSink> OpenPmtilesToCheck(const CString& target, std::string* error);
