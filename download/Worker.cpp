// Placeholder until the download worker lands.
#include "app/MainDlg.h"
void CMainDlg::OnStart() {}
unsigned CMainDlg::DownloadThreadProc(void*) { return 0; }
