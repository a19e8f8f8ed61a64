// Start/Stop and the download worker: a worker thread runs the download
// engine over the tile window (app/download_run.cpp) while the run's controls
// are disabled and Start reads "Stop".
#include "app/download_run.h"
#include "app/main_dlg.h"
#include "app/run_controls.h"
#include "platform/app.h"
#include "platform/thread.h"
#include "res/resource.h"

namespace {

void EnableRunControls(CDialog& dlg, BOOL enable) {
    for (int id : kRunControls) dlg.EnableItem(id, enable);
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
    // The engine's refusal comes before the worker, so the controls stay as
    // they are. Calculate's centre tile, fetched above, is no bulk download.
    const CString refused = DialogDownloadRefusal(*this);
    if (!refused.IsEmpty()) {
        ShowMessage(refused, kBoxOk);
        return;
    }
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

    RunDialogDownload(dlg, skip);

    dlg.SetItemText(IDC_START, L"Start");
    EnableRunControls(dlg, TRUE);
    dlg.m_bStop = 0;
    // Last: once it falls the dialog may be closed and the object destroyed.
    dlg.m_bBusy = 0;
    return 0;
}
