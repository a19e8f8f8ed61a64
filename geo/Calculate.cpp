// Placeholder until Calculate lands.
#include "app/MainDlg.h"
void CMainDlg::OnCalculate() {}
void CMainDlg::OnSelchangeZoom() {}
int CMainDlg::ComputeArea() { return 0; }
int CMainDlg::ShowAreaSummary() { return 0; }
