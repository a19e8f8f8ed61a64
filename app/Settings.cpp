// Placeholder until the settings file lands.
#include "app/MainDlg.h"
void CMainDlg::OnBrowse() {}
CString CMainDlg::BrowseForFolder(HWND, const CString&) { return CString(); }
void CMainDlg::LoadSettings() {}
void CMainDlg::OnDestroy() {}
void CMainDlg::SaveSettings() {}
