// What Start's run shows: the engine fetches the Calculate window over two
// connections, and this reporter turns its events into the dialog's fields,
// previews and message boxes. One question at a time: a second failure waits
// for the first one's answer, and the engine sends nothing while one is open.
#include "app/download_run.h"

#include <cstdint>
#include <mutex>

#include "app/main_dlg.h"
#include "app/progress_text.h"
#include "download/engine.h"
#include "platform/app.h"
#include "platform/http.h"
#include "res/resource.h"

namespace {

const wchar_t kContentQuestion[] = L"URL error! File skipped.\nDo You want to continue ?";
const wchar_t kConnectionError[] =
    L"Internet connection error or wrong server name format !\nMaybe server doesn't support the selected zoom level.";
const wchar_t kFileError[] = L"File error!";

// The dialog's connections, and its patience with transient failures before
// one counts as a connection error.
constexpr int kDialogConnections = 2;
constexpr int kDialogRetries = 3;
constexpr double kDialogRetryWaitSeconds = 0.5;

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

class DialogEvents : public EngineEvents {
public:
    explicit DialogEvents(CMainDlg& dlg) : m_dlg(dlg) {}

    // The field names the tile last begun in the walk's order (two
    // connections may take up neighbouring tiles in either order), except
    // while a message is open: then it names the tile the message is about.
    void TileStarted(const TileEvent& e) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (e.index <= m_begun) return;
        m_begun = e.index;
        m_begunUrl = e.url;
        if (!m_asking) m_dlg.SetItemText(IDC_TILE_URL, e.url);
    }

    void TileSkipped(const TileEvent&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_skipped;
        ShowProgressLocked();
    }

    void TileStored(const TileEvent& e) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_transferred += e.bytes;
        ++m_downloaded;
        // Left to the dialog, which decodes only the newest tile when it
        // next refreshes: the tiles a refresh passes over would never be seen.
        // Newest in the walk's order, so the run ends on its last tile.
        if (e.index > m_previewed) {
            m_previewed = e.index;
            CMainDlg& dlg = m_dlg;
            const CString path = e.path;
            dlg.UpdateItemLater(IDC_PREVIEW, [&dlg, path] { dlg.ShowTilePreview(path); });
        }
        ShowProgressLocked();
    }

    bool TileFailed(const TileEvent& e) override {
        std::lock_guard<std::mutex> ask(m_askMutex);
        // A Stop, or an answer that ended the run, makes every later failure
        // quiet: the run is ending anyway.
        if (m_dlg.m_bStop || m_ended) return false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_asking = true;
            m_dlg.SetItemText(IDC_TILE_URL, e.url);
        }
        const bool goOn = Ask(e);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_asking = false;
        // Back to the tile last begun; after a message that ended the run
        // the field keeps the tile it was about.
        if (goOn) {
            m_dlg.SetItemText(IDC_TILE_URL, m_begunUrl);
            ShowProgressLocked();
        }
        return goOn;
    }

private:
    // The message of a failed tile (under m_askMutex); false ends the run.
    bool Ask(const TileEvent& e) {
        switch (e.failure) {
            case TileFailure::kContent:
                // The tile counts neither as downloaded nor as skipped.
                if (AfxMessageBox(kContentQuestion, kBoxYesNoQuestion) != kIdYes) {
                    m_ended = true;
                    return false;
                }
                return true;
            case TileFailure::kConnection:
                m_ended = true;
                m_dlg.ShowMessage(kConnectionError, kBoxOk);
                return false;
            case TileFailure::kFile:
                m_ended = true;
                m_dlg.ShowMessage(kFileError, kBoxOk);
                return false;
        }
        return false;
    }

    void ShowProgressLocked() {
        m_progress.Show(m_dlg, MakeProgressTexts(m_downloaded, m_skipped, m_dlg.m_nTileCount, m_transferred));
    }

    CMainDlg& m_dlg;
    std::mutex m_mutex;     // the counters and the fields
    std::mutex m_askMutex;  // one message box at a time
    bool m_ended = false;   // under m_askMutex
    // Under m_mutex: the tile last begun (walk index and URL), the newest
    // tile previewed, and whether a message is open.
    int64_t m_begun = -1;
    CString m_begunUrl;
    int64_t m_previewed = -1;
    bool m_asking = false;
    int m_downloaded = 0;
    int m_skipped = 0;
    int64_t m_transferred = 0;
    ProgressFields m_progress;
};

}  // namespace

const wchar_t kDialogUserAgent[] = L"My Session";

namespace {

// The run of the Calculate window as the dialog hands it to the engine.
EngineOptions DialogEngineOptions(const CMainDlg& dlg, bool skip) {
    EngineOptions options;
    options.window = TileWindow{dlg.m_nZoom, dlg.m_nMinX, dlg.m_nMaxX, dlg.m_nMinY, dlg.m_nMaxY};
    options.useWindow = true;
    // The server text as Calculate left it, ending with "/": "z/x/y.png" is
    // appended to it as it stands.
    options.urls = TileUrlPattern::Base(dlg.m_strServer);
    options.save = dlg.m_strSavePath;
    options.userAgent = kDialogUserAgent;
    options.connections = kDialogConnections;
    options.retries = kDialogRetries;
    options.retryWait = kDialogRetryWaitSeconds;
    // The engine's request timeout, as vexlor-cli's and Calculate's center
    // tile's: a stalled tile is given up and retried after it, where the
    // platform's far longer deadline would hold the whole run.
    options.timeout = EngineRequestTimeout();
    options.skip = skip;
    // The first connection error ends the run with its message.
    options.silentTilesToStop = 0;
    return options;
}

}  // namespace

CString DialogDownloadRefusal(const CMainDlg& dlg) {
    return CString::FromUtf8(DownloadEngine::Refusal(DialogEngineOptions(dlg, true)));
}

void RunDialogDownload(CMainDlg& dlg, bool skip) {
    // The engine keeps a reference to its options.
    const EngineOptions options = DialogEngineOptions(dlg, skip);
    DialogEvents events(dlg);
    DownloadEngine engine(options, events);
    const EngineResult result = engine.Run(&dlg.m_bStop);
    // Start asked already; the engine refuses such a run on its own all the same.
    if (!result.refused.empty()) dlg.ShowMessage(CString::FromUtf8(result.refused), kBoxOk);
}
