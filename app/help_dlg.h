// CHelpDlg: the user guide in a read-only text field.
#pragma once

#include "platform/dialog.h"

class CHelpDlg : public CDialog {
public:
    CHelpDlg();

    BOOL OnInitDialog() override;

protected:
    void DoDataExchange() override {}
};
