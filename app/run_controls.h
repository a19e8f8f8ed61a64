// The controls of the main dialog that a download run disables and enables
// again.
#pragma once

// The 17 input controls, in the order they are disabled and enabled.
extern const int kRunControls[17];
