/*
 * Fills the help field from 8-bit text after the base class's initialization.
 */
#include "app/help_dlg.h"

#include "app/help_text.h"
#include "res/resource.h"

CHelpDlg::CHelpDlg() : CDialog(IDD_HELP) {}

BOOL CHelpDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetItemText(IDC_HELP_TEXT, CString::FromAnsi(kHelpText));
    return TRUE;
}
