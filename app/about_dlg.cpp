#include "app/about_dlg.h"

#include "platform/app.h"
#include "res/resource.h"

namespace {
// 8-bit text, as the version is kept; two spaces before "build".
const char kVersionText[] = "v1.2  build 11/23/10";
}  // namespace

BEGIN_MESSAGE_MAP(CAboutDlg, CDialog)
    ON_BN_CLICKED(IDC_WEBLINK, OnWebLink)
END_MESSAGE_MAP()

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

BOOL CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetItemText(IDC_VERSION, CString::FromAnsi(kVersionText));
    return TRUE;
}

// The button's own caption is the address. A failure to open it is not
// reported, and the dialog stays open.
void CAboutDlg::OnWebLink() { PlatformShellOpen(GetItemText(IDC_WEBLINK)); }
