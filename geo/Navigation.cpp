// Placeholder until navigation lands.
#include "app/MainDlg.h"
// The numbers passed here match the MapDirection codes in geo/MapStep.h, from kMoveUp 0 to
// kZoomOut 5.
void CMainDlg::OnUp() { MoveMap(0); }
void CMainDlg::OnDown() { MoveMap(1); }
void CMainDlg::OnLeft() { MoveMap(2); }
void CMainDlg::OnRight() { MoveMap(3); }
void CMainDlg::OnZoomIn() { MoveMap(4); }
void CMainDlg::OnZoomOut() { MoveMap(5); }
void CMainDlg::MoveMap(int) {}
