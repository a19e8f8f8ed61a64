// Placeholder until the About and Help dialogs land.
#include "app/MainDlg.h"
void CMainDlg::OnAbout() {}
void CMainDlg::OnHelpButton() {}
