// vexlor-cli verify OUT: what a tree or an archive holds of the area given
// by the run's options, per zoom and in total, as text or JSON lines, and
// with --picture its coverage map. The walk and the judgement are the
// engine's (download/verify.h); this only prints.
#pragma once

#include "cli/options.h"

// kExitDone when every tile of the area is there and valid, kExitTilesFailed
// when any is missing or invalid, kExitUsage when the output cannot be read
// or the picture cannot be written (the counts are printed first).
int RunVerify(const CliOptions& options);
