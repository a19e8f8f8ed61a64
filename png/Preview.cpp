// Placeholder until the decoder lands.
#include "app/MainDlg.h"
void CMainDlg::ShowTilePreview(CString) {}
