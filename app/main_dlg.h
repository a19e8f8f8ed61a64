// CMainDlg: the only window of Vexlor and the home of all its state.
//
// Its operations live in the rooms that own the behaviour: start-up and
// settings in app/, Calculate and navigation in geo/, the fetcher and the
// download worker in download/, the tile preview in png/. Each member there
// reads and writes controls and hands the work to a function of its room.
#pragma once

#include <atomic>
#include <memory>

#include "platform/cstring.h"
#include "platform/dialog.h"
#include "platform/gdi.h"
#include "platform/types.h"

class CenterFetch;

class CMainDlg : public CDialog {
public:
    explicit CMainDlg(CDialog* parent = nullptr);
    ~CMainDlg() override;

    // Shared with the download worker. Atomic: the worker and the dialog's
    // thread read and write them without a lock.
    std::atomic<int> m_bStop;
    std::atomic<int> m_bBusy;
    HICON m_hIcon;
    CString m_strWorkDir;
    CString m_strServer;
    CString m_strSavePath;
    int m_nTileCount;
    double m_dSizeMB;
    int m_nCenterX;
    int m_nCenterY;
    int m_nZoom;
    double m_dRange;
    // The tile window: first and last column, first and last row at m_nZoom.
    int m_nMinX;
    int m_nMaxX;
    int m_nMinY;
    int m_nMaxY;
    CBitmap m_bmpUp;
    CBitmap m_bmpDown;
    CBitmap m_bmpLeft;
    CBitmap m_bmpRight;
    CBitmap m_bmpZoomIn;
    CBitmap m_bmpZoomOut;

    // app/: start-up, closing, painting.
    BOOL OnInitDialog() override;
    void OnCancel() override;
    void OnOK() override;
    void OnExit();
    void OnPaint();
    HICON OnQueryDragIcon();

    // app/: save folder and settings file.
    void OnBrowse();
    CString BrowseForFolder(HWND owner, const CString& title);
    void LoadSettings();
    void OnDestroy();
    void SaveSettings();

    // app/: the small dialogs.
    void OnAbout();
    void OnHelpButton();

    // geo/: Calculate and navigation.
    void OnCalculate();
    void OnSelchangeZoom();
    int ComputeArea();
    int ShowAreaSummary();
    void OnUp();
    void OnDown();
    void OnLeft();
    void OnRight();
    void OnZoomIn();
    void OnZoomOut();
    void MoveMap(int direction);

    // download/: one fetch (a FetchResult), and the Start/Stop command with
    // its worker.
    int FetchUrlToFile(CString url, CString path, int* bytes);
    // The same, cut short while *stop (may be null) is raised: a newer
    // Calculate gives the center tile up so.
    int FetchUrlToFile(CString url, CString path, int* bytes, const std::atomic<int>* stop);
    void OnStart();
    static unsigned DownloadThreadProc(void* param);

    // png/: decode a tile file and show it in IDC_PREVIEW.
    void ShowTilePreview(CString path);

protected:
    void DoDataExchange() override {}
    // Takes the last preview back from IDC_PREVIEW and deletes it.
    void ReleasePreview();
    // The center tile that a Calculate is waiting for, if any: the next
    // Calculate gives it up (app/center_fetch.h).
    std::shared_ptr<CenterFetch> m_centerFetch;
    DECLARE_MESSAGE_MAP()
};
