// The About and Help buttons of the main dialog. Each dialog is an automatic
// object run modally; the main dialog owns it and stays disabled meanwhile.
#include "app/about_dlg.h"
#include "app/help_dlg.h"
#include "app/main_dlg.h"

void CMainDlg::OnAbout() {
    CAboutDlg dlg;
    dlg.DoModal();
}

void CMainDlg::OnHelpButton() {
    CHelpDlg dlg;
    dlg.DoModal();
}
