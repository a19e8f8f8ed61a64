// The six navigation buttons: step the center by one tile or change the zoom,
// snap the center to the middle of its tile, then Calculate.
#include "app/main_dlg.h"
#include "geo/field_number.h"
#include "geo/map_step.h"
#include "res/resource.h"

void CMainDlg::OnUp() { MoveMap(kMoveUp); }
void CMainDlg::OnDown() { MoveMap(kMoveDown); }
void CMainDlg::OnLeft() { MoveMap(kMoveLeft); }
void CMainDlg::OnRight() { MoveMap(kMoveRight); }
void CMainDlg::OnZoomIn() { MoveMap(kZoomIn); }
void CMainDlg::OnZoomOut() { MoveMap(kZoomOut); }

// Works at m_nZoom, not at the list's selection. The fields are neither
// checked nor rewritten before the step: Calculate reports whatever is still
// out of range after the new center has been written.
void CMainDlg::MoveMap(int direction) {
    const double lat = ReadFieldNumber(GetItemText(IDC_LATITUDE));
    const double lon = ReadFieldNumber(GetItemText(IDC_LONGITUDE));
    const MapStep step = ComputeMapStep(lat, lon, m_nZoom, direction);
    m_nZoom = step.zoom;
    SetItemText(IDC_LATITUDE, FormatFixed(step.lat, 6));
    SetItemText(IDC_LONGITUDE, FormatFixed(step.lon, 6));
    // Selecting by program raises no selection change: one Calculate only.
    SetItemSelection(IDC_ZOOM, m_nZoom);
    OnCalculate();
}
