// Start's run of the download engine, as the dialog shows it.
#pragma once

#include "platform/cstring.h"

class CMainDlg;

// The User-Agent of every request the dialog makes.
extern const wchar_t kDialogUserAgent[];

// Downloads the Calculate window (m_nZoom, m_nMinX..m_nMaxX,
// m_nMinY..m_nMaxY) into m_strSavePath from m_strServer, with the four
// progress fields, the Tile URL field, the preview and the message boxes;
// returns when the run is over (done, Stop, No, or after a connection or
// file error was shown). skip keeps the tiles on disk that are whole valid
// PNGs.
void RunDialogDownload(CMainDlg& dlg, bool skip);

// Why the engine would refuse that run (a server whose policy forbids bulk
// downloading), for the message box; empty when it may start. Start asks
// before the run's controls change.
CString DialogDownloadRefusal(const CMainDlg& dlg);
