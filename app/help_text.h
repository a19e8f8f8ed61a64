// The user guide shown by the Help dialog: 8-bit text, lines ending with CR
// LF, beginning with an empty line; steps and tips indented with one tab.
#pragma once

extern const char kHelpText[];
