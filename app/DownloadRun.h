// Start's run of the download engine, as the dialog shows it.
#pragma once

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
