// Placeholder until the fetcher lands.
#include "app/MainDlg.h"
int CMainDlg::FetchUrlToFile(CString, CString, int* bytes) { *bytes = 0; return FETCH_CONNECTION_ERROR; }
