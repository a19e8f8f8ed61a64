#include "app/progress_text.h"

CString PercentText(int done, int tileCount) {
    // At most a little over 100 even when the count was clamped: fits an int.
    const int64_t percent = tileCount > 0 ? static_cast<int64_t>(done) * 100 / tileCount : 0;
    CString text;
    text.Format(L"%d %%", static_cast<int>(percent));
    return text;
}

CString TransferredText(int64_t bytes) {
    const int64_t kb = bytes / 1024;
    const int64_t mb = kb / 1024;
    CString text;
    // kB is shown only below 1024; MB stays within an int up to 2 PB.
    if (mb >= 1)
        text.Format(L"%d MB", static_cast<int>(mb));
    else
        text.Format(L"%d kB", static_cast<int>(kb));
    return text;
}

ProgressTexts MakeProgressTexts(int downloaded, int skipped, int tileCount, int64_t transferredBytes) {
    ProgressTexts t;
    t.downloaded.Format(L"%d", downloaded);
    t.skipped.Format(L"%d", skipped);
    t.percent = PercentText(downloaded + skipped, tileCount);
    t.transferred = TransferredText(transferredBytes);
    return t;
}
