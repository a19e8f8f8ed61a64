#include "app/main_dlg.h"

#include "platform/app.h"
#include "platform/file.h"
#include "res/resource.h"

BEGIN_MESSAGE_MAP(CMainDlg, CDialog)
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_START, OnStart)
    ON_BN_CLICKED(IDC_ABOUT, OnAbout)
    ON_BN_CLICKED(IDC_BROWSE, OnBrowse)
    ON_BN_CLICKED(IDC_CALCULATE, OnCalculate)
    ON_BN_CLICKED(IDC_EXIT, OnExit)
    ON_WM_DESTROY()
    ON_BN_CLICKED(IDC_DOWN, OnDown)
    ON_BN_CLICKED(IDC_LEFT, OnLeft)
    ON_BN_CLICKED(IDC_RIGHT, OnRight)
    ON_BN_CLICKED(IDC_UP, OnUp)
    ON_BN_CLICKED(IDC_ZOOM_IN, OnZoomIn)
    ON_BN_CLICKED(IDC_ZOOM_OUT, OnZoomOut)
    ON_CBN_SELCHANGE(IDC_ZOOM, OnSelchangeZoom)
    ON_BN_CLICKED(IDC_HELP_BUTTON, OnHelpButton)
END_MESSAGE_MAP()

CMainDlg::CMainDlg(CDialog* parent)
    : CDialog(IDD_MAIN, parent), m_bStop(0), m_bBusy(0), m_hIcon(PlatformLoadIcon(IDR_MAINFRAME)) {
    wchar_t dir[260];
    if (PlatformGetCurrentDirectory(dir, 260) > 0) m_strWorkDir = dir;
    if (m_strWorkDir.IsEmpty() || !PlatformIsPathSeparator(m_strWorkDir[m_strWorkDir.GetLength() - 1]))
        m_strWorkDir += kPathSeparator;
    m_nTileCount = 0;
    m_dSizeMB = 0;
    m_nCenterX = 0;
    m_nCenterY = 0;
    m_nZoom = 0;
    m_dRange = 0;
    m_nMinX = 0;
    m_nMaxX = 0;
    m_nMinY = 0;
    m_nMaxY = 0;
}

// The picture control does not delete the bitmap it shows: the last preview
// is ours to release.
void CMainDlg::ReleasePreview() {
    if (HBITMAP last = SetItemBitmap(IDC_PREVIEW, nullptr)) PlatformDeleteBitmap(last);
}

CMainDlg::~CMainDlg() { ReleasePreview(); }

BOOL CMainDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetBigIcon(m_hIcon);
    LoadSettings();

    m_bmpUp.Load(IDB_UP);
    m_bmpDown.Load(IDB_DOWN);
    m_bmpLeft.Load(IDB_LEFT);
    m_bmpRight.Load(IDB_RIGHT);
    m_bmpZoomIn.Load(IDB_ZOOM_IN);
    m_bmpZoomOut.Load(IDB_ZOOM_OUT);
    SetItemBitmap(IDC_UP, m_bmpUp);
    SetItemBitmap(IDC_DOWN, m_bmpDown);
    SetItemBitmap(IDC_LEFT, m_bmpLeft);
    SetItemBitmap(IDC_RIGHT, m_bmpRight);
    SetItemBitmap(IDC_ZOOM_IN, m_bmpZoomIn);
    SetItemBitmap(IDC_ZOOM_OUT, m_bmpZoomOut);

    SetItemSelection(IDC_SERVER, 0);
    SetItemSelection(IDC_ZOOM, 6);
    SetItemText(IDC_LATITUDE, L"47.005767");
    SetItemText(IDC_LONGITUDE, L"19.687500");
    SetItemText(IDC_RANGE, L"5.0");
    SetItemCheck(IDC_SKIP, 1);

    // The first calculation runs once the modal loop has started.
    PostCommand(IDC_CALCULATE);
    return TRUE;
}

// While a download runs the worker still uses this object: closing is dropped.
void CMainDlg::OnCancel() {
    if (m_bBusy == 0) CDialog::OnCancel();
}

// Enter in a read-only field during a download sends OK; it must not end the
// dialog under the worker either.
void CMainDlg::OnOK() {
    if (m_bBusy == 0) CDialog::OnOK();
}

void CMainDlg::OnExit() { CDialog::OnCancel(); }

void CMainDlg::OnPaint() {
    if (!IsIconic()) {
        Default();
        return;
    }
    int width = 0, height = 0;
    GetClientSize(&width, &height);
    const int x = (width - SystemIconWidth() + 1) / 2;
    const int y = (height - SystemIconHeight() + 1) / 2;
    PaintIconAt(m_hIcon, x, y);
}

HICON CMainDlg::OnQueryDragIcon() { return m_hIcon; }
