// A whole run of vexlor-cli after its options were read: the dry run's
// table, or the download of every tile of the area over all its zoom levels.
#pragma once

#include <atomic>

#include "cli/options.h"

// Prints, per zoom and in total, the tile count and the size estimate: the
// flat guess, or measured from options.sample tiles fetched first. Exit 2
// when the estimate is over --max-size (the run would be refused).
int RunDryRun(const CliOptions& options);

// Downloads the set. Returns the exit code (kExitDone, kExitTilesFailed,
// kExitInterrupted). interruptFlag is raised from outside (Ctrl-C) and polled.
int RunDownload(const CliOptions& options, const std::atomic<int>* interruptFlag);
