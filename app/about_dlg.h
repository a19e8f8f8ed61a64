// CAboutDlg: the program's name, version and purpose, and a button that
// opens the maker's web address.
#pragma once

#include "platform/dialog.h"

class CAboutDlg : public CDialog {
public:
    CAboutDlg();

    BOOL OnInitDialog() override;
    void OnWebLink();

protected:
    void DoDataExchange() override {}
    DECLARE_MESSAGE_MAP()
};
