// The texts of the four progress fields, from the run's counters.
#pragma once

#include <cstdint>

#include "platform/cstring.h"

struct ProgressTexts {
    CString downloaded;   // "%d"
    CString skipped;      // "%d"
    CString percent;      // "%d %%" of (downloaded + skipped) * 100 / tileCount
    CString transferred;  // "%d kB" below one megabyte (1024 * 1024 bytes), else "%d MB"
};

// Every division truncates; the percentage's product is formed in 64 bits so
// it cannot overflow. A tile count of 0 or less gives "0 %".
ProgressTexts MakeProgressTexts(int downloaded, int skipped, int tileCount, int64_t transferredBytes);

CString PercentText(int done, int tileCount);
CString TransferredText(int64_t bytes);
