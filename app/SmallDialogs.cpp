// The About and Help buttons of the main dialog. Each dialog is an automatic
// object run modally; the main dialog owns it and stays disabled meanwhile.
#include "app/AboutDlg.h"
#include "app/HelpDlg.h"
#include "app/MainDlg.h"

void CMainDlg::OnAbout() {
    CAboutDlg dlg;
    dlg.DoModal();
}

void CMainDlg::OnHelpButton() {
    CHelpDlg dlg;
    dlg.DoModal();
}
