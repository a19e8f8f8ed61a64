/*
 * Lists the controls locked during a run; IDC_START is absent so Stop stays clickable.
 */
#include "app/run_controls.h"

#include "res/resource.h"

const int kRunControls[17] = {
    IDC_SKIP,   IDC_EXIT, IDC_ABOUT, IDC_HELP_BUTTON, IDC_CALCULATE, IDC_BROWSE,  IDC_ZOOM,     IDC_SERVER,  IDC_RANGE,
    IDC_LATITUDE, IDC_LONGITUDE, IDC_UP, IDC_DOWN, IDC_LEFT, IDC_RIGHT, IDC_ZOOM_IN, IDC_ZOOM_OUT,
};
