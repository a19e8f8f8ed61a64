// Start/Stop and the download worker: every tile of the tile window into
// "<save folder><z>\<x>\<y>.png", one after another on a worker thread, with
// the four progress fields rewritten after every tile.
#include <cstdint>

#include "app/MainDlg.h"
#include "download/progress_text.h"
#include "download/worker_plan.h"
#include "platform/app.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "res/resource.h"

namespace {

const wchar_t kContentQuestion[] = L"URL error! File skipped.\nDo You want to continue ?";
const wchar_t kConnectionError[] =
    L"Internet connection error or wrong server name format !\nMaybe server doesn't support the selected zoom level.";
const wchar_t kFileError[] = L"File error!";

void EnableRunControls(CDialog& dlg, BOOL enable) {
    for (int id : kRunControls) dlg.EnableItem(id, enable);
}

// The four progress fields, in their order. A field whose text has not
// changed since this run last wrote it is not written again: every write
// costs the dialog's thread a window message (about a millisecond under
// wine), and most tiles change only one or two of the four. The first
// tile of a run writes all four, so the last run's values last until then.
class ProgressFields {
public:
    void Show(CDialog& dlg, const ProgressTexts& now) {
        Write(dlg, IDC_DOWNLOADED, m_shown.downloaded, now.downloaded);
        Write(dlg, IDC_SKIPPED, m_shown.skipped, now.skipped);
        Write(dlg, IDC_PROGRESS, m_shown.percent, now.percent);
        Write(dlg, IDC_TRANSFERRED, m_shown.transferred, now.transferred);
        m_written = true;
    }

private:
    void Write(CDialog& dlg, int id, CString& shown, const CString& now) {
        if (m_written && shown == now) return;
        dlg.SetItemText(id, now);
        shown = now;
    }

    bool m_written = false;
    ProgressTexts m_shown;
};

// Walks the window column by column; returns at the end of the run: when
// done, on a stop request (noticed at the head of a row, or cutting a fetch
// short), on No to the content question, or after a connection or file error
// has been shown.
void WalkTileWindow(CMainDlg& dlg, bool skip) {
    const int zoom = dlg.m_nZoom;
    PlatformCreateDirectory(ZoomFolder(dlg.m_strSavePath, zoom));
    const int maxIndex = GridSize(zoom) - 1;
    int downloaded = 0;
    int skipped = 0;
    int64_t transferred = 0;
    ProgressFields progress;

    // The bounds are read again before every pass, as they are members.
    for (int x = dlg.m_nMinX; x <= dlg.m_nMaxX; ++x) {
        const int xw = WrapColumn(x, zoom);
        PlatformCreateDirectory(ColumnFolder(dlg.m_strSavePath, zoom, xw));
        for (int y = dlg.m_nMinY; y <= dlg.m_nMaxY; ++y) {
            // Polled before the range test, so a stop is noticed before the
            // next tile even when the next rows lie outside the world.
            if (dlg.m_bStop) return;
            if (y < 0 || y > maxIndex) continue;

            const CString url = TileUrl(dlg.m_strServer, zoom, xw, y);
            dlg.SetItemText(IDC_TILE_URL, url);
            const CString path = TilePath(dlg.m_strSavePath, zoom, xw, y);

            // A file that exists but cannot be opened for reading is fetched again.
            if (skip && PlatformCanOpenForRead(path)) {
                ++skipped;
            } else {
                int bytes = 0;
                const int result = dlg.FetchUrlToFile(url, path, &bytes);
                // Stop cuts the fetch in progress short; the run then ends
                // quietly, as on a stop noticed at the head of a row.
                if (result != FETCH_OK && dlg.m_bStop) return;
                switch (result) {
                case FETCH_OK:
                    transferred += bytes;
                    // Left to the dialog, which decodes only the newest
                    // tile when it next refreshes: the tiles a refresh
                    // passes over would never be seen.
                    dlg.UpdateItemLater(IDC_PREVIEW, [&dlg, path] { dlg.ShowTilePreview(path); });
                    ++downloaded;
                    break;
                case FETCH_CONTENT_ERROR:
                    // The tile counts neither as downloaded nor as skipped.
                    if (AfxMessageBox(kContentQuestion, kBoxYesNoQuestion) != kIdYes) return;
                    break;
                case FETCH_CONNECTION_ERROR:
                    dlg.ShowMessage(kConnectionError, kBoxOk);
                    return;
                default:
                    dlg.ShowMessage(kFileError, kBoxOk);
                    return;
                }
            }

            progress.Show(dlg, MakeProgressTexts(downloaded, skipped, dlg.m_nTileCount, transferred));
        }
    }
}

}  // namespace

void CMainDlg::OnStart() {
    if (m_bBusy) {
        m_bStop = 1;
        return;
    }
    if (m_strSavePath.IsEmpty()) {
        ShowMessage(L"Save path not selected!", kBoxOk);
        return;
    }
    if (!ComputeArea()) return;
    if (!ShowAreaSummary()) return;
    // A Stop that raced with the end of the last run must not end this one.
    m_bStop = 0;
    // Raised here rather than by the worker, so that a second Start that
    // arrives before the worker has begun is a Stop and never a second worker.
    m_bBusy = 1;
    if (!PlatformCreateThread(DownloadThreadProc, this)) m_bBusy = 0;
}

unsigned CMainDlg::DownloadThreadProc(void* param) {
    CMainDlg& dlg = *static_cast<CMainDlg*>(param);
    dlg.m_bBusy = 1;
    dlg.SetItemText(IDC_START, L"Stop");
    EnableRunControls(dlg, FALSE);
    // Read once: the box is disabled for the run.
    const bool skip = dlg.GetItemCheck(IDC_SKIP) != 0;

    WalkTileWindow(dlg, skip);

    dlg.SetItemText(IDC_START, L"Start");
    EnableRunControls(dlg, TRUE);
    dlg.m_bStop = 0;
    // Last: once it falls the dialog may be closed and the object destroyed.
    dlg.m_bBusy = 0;
    return 0;
}
