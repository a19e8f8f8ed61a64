// FetchUrlToFile: one HTTP GET into one file, by the rules of a download run
// (download/connection.h, download/retry_rules.h, download/tile_store.h).
//
// The temporary file beside the target is created before the request, so a
// folder that is missing or cannot be written to is a file error and sends
// nothing. The answer is judged as every tile of a run is: only a body that
// is one whole valid PNG within the size cap replaces the target; a failed
// fetch never leaves a broken tile (nor any temporary file), and a file that
// was there before stays as it was. There is no retry: the caller hears at
// once what went wrong. Every fetch ends within the HTTP layer's deadline,
// and a raised stop flag (during a download run, the run's stop request)
// cuts it short.
#include <climits>
#include <memory>
#include <string>

#include "app/download_run.h"
#include "app/main_dlg.h"
#include "download/connection.h"
#include "download/engine.h"
#include "download/retry_rules.h"
#include "download/tile_store.h"
#include "platform/http.h"

int CMainDlg::FetchUrlToFile(CString url, CString path, int* bytes) {
    // During a run, Stop reaches the fetch in progress. The center tile of
    // Calculate is fetched while no run is busy: a stale request cannot cut it.
    return FetchUrlToFile(url, path, bytes, m_bBusy ? &m_bStop : nullptr);
}

int CMainDlg::FetchUrlToFile(CString url, CString path, int* bytes, const std::atomic<int>* stop) {
    *bytes = 0;
    PendingTile tile;
    if (!tile.Open(path)) return FETCH_FILE_ERROR;

    std::unique_ptr<TileConnection> connection;
    try {
        connection = std::make_unique<TileConnection>(kDialogUserAgent, std::string(), kHttpDeadlineSeconds, stop);
    } catch (const CInternetException&) {
        return tile.Discard() ? FETCH_CONNECTION_ERROR : FETCH_FILE_ERROR;
    }
    std::string body, retryAfter;
    AttemptFacts facts;
    ResponseCaching caching;
    connection->Get(url, std::string(), &body, &facts, &retryAfter, &caching);
    connection.reset();

    int result = FETCH_OK;
    switch (JudgeAttempt(facts).verdict) {
        case AttemptVerdict::kStore: break;
        case AttemptVerdict::kRetry: result = FETCH_CONNECTION_ERROR; break;
        case AttemptVerdict::kGiveUp: result = FETCH_CONTENT_ERROR; break;
    }
    if (result != FETCH_OK) {
        // A temporary file that cannot be cleared away is a file error.
        return tile.Discard() ? result : FETCH_FILE_ERROR;
    }
    if (!tile.Commit(body)) return FETCH_FILE_ERROR;
    *bytes = body.size() < static_cast<size_t>(INT_MAX) ? static_cast<int>(body.size()) : INT_MAX;
    return FETCH_OK;
}
