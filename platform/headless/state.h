// Internal to the headless platform: the process-wide record of what was
// shown, shared by its source files.
#pragma once

#include <utility>
#include <vector>

#include "platform/cstring.h"
#include "platform/dialog.h"

namespace headless {

int RecordMessage(const CString& text, const CString& caption, unsigned style, bool fromApplication);
CString DefaultTitle();
// The modal loop of a headless dialog: posted commands, then the test's driver.
void RunModal(CDialog& dlg);
// True (once) when the test asked the next modal run of this template to fail.
bool TakeModalFailure(int templateId);
std::vector<std::pair<int, CString>> SnapshotTexts(const CDialog& dlg);

}  // namespace headless
