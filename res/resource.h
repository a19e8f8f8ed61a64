// Resource and control identifiers, shared by the resource script, the code
// and the tests.
#pragma once

// Each number here must stay unique within the dialog that uses it, since controls are found by
// dialog and control id together.
#define IDD_ABOUTBOX 100
#define IDD_MAIN 102
#define IDS_SOCKETS_INIT_FAILED 103
#define IDR_MAINFRAME 128
#define IDB_ABOUT 130
#define IDB_UP 136
#define IDB_LEFT 137
#define IDB_DOWN 138
#define IDB_RIGHT 139
#define IDB_ZOOM_IN 140
#define IDB_ZOOM_OUT 141
#define IDD_HELP 142

#define IDC_ZOOM 1001
#define IDC_RANGE 1002
#define IDC_LATITUDE 1003
#define IDC_LONGITUDE 1004
#define IDC_TOTAL_SIZE 1005
#define IDC_TILE_COUNT 1006
#define IDC_SERVER 1007
#define IDC_TILE_URL 1008
#define IDC_PATH 1009
#define IDC_DOWNLOADED 1010
#define IDC_PREVIEW 1011
#define IDC_START 1012
#define IDC_ABOUT 1013
#define IDC_BROWSE 1014
#define IDC_CALCULATE 1015
#define IDC_SKIP 1016
#define IDC_EXIT 1017
#define IDC_SKIPPED 1018
#define IDC_ZOOM_IN 1019
#define IDC_ZOOM_OUT 1020
#define IDC_RIGHT 1021
#define IDC_LEFT 1022
#define IDC_UP 1023
#define IDC_DOWN 1024
#define IDC_PROGRESS 1025
#define IDC_TRANSFERRED 1026
#define IDC_HELP_BUTTON 1027
// This shares 1027 with IDC_HELP_BUTTON. The two do not clash because the Help button is in the
// main dialog and the web link in the About box; never put both in one dialog.
#define IDC_WEBLINK 1027
#define IDC_HELP_TEXT 1030
#define IDC_VERSION 1031

#ifndef IDOK
#define IDOK 1
#endif
#ifndef IDC_STATIC
// This is the same -1 that the template tables write for controls nobody looks up.
#define IDC_STATIC (-1)
#endif
