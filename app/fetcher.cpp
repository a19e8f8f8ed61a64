// FetchUrlToFile: one tile into one file, as a one-tile job of the download
// engine (DownloadEngine::FetchToFile), so that it is asked, judged and
// stored as every tile of a run is, within the same request time-out.
//
// The temporary file beside the target is created before the request, so a
// folder that is missing or cannot be written to is a file error and sends
// nothing. Only a body that is one whole valid PNG within the size cap
// replaces the target; a failed fetch never leaves a broken tile (nor any
// temporary file), and a file that was there before stays as it was. There
// is no retry: the caller hears at once what went wrong.
#include <climits>

#include "app/download_run.h"
#include "app/main_dlg.h"
#include "download/engine.h"

namespace {

int FetchResultOf(TileFailure failure) {
    switch (failure) {
        case TileFailure::kContent: return FETCH_CONTENT_ERROR;
        case TileFailure::kFile: return FETCH_FILE_ERROR;
        case TileFailure::kConnection: break;
    }
    return FETCH_CONNECTION_ERROR;
}

}  // namespace

int CMainDlg::FetchUrlToFile(CString url, CString path, int* bytes) { return FetchUrlToFile(url, path, bytes, nullptr); }

int CMainDlg::FetchUrlToFile(CString url, CString path, int* bytes, const std::atomic<int>* stop) {
    *bytes = 0;
    FileFetch job;
    job.url = url;
    job.path = path;
    job.userAgent = kDialogUserAgent;
    const FileFetchResult fetched = DownloadEngine::FetchToFile(job, stop);
    if (!fetched.stored) return FetchResultOf(fetched.failure);
    *bytes = fetched.bytes < INT_MAX ? static_cast<int>(fetched.bytes) : INT_MAX;
    return FETCH_OK;
}
