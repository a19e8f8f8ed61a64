// Internal to the scripted platform: the process-wide record of what was
// shown and what is to be answered, and the live bitmaps,
// shared by its source files and its test hooks (testing.cpp).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/cstring.h"
#include "platform/dialog.h"
#include "platform/scripted/records.h"

namespace scripted {

struct Record {
    std::mutex lock;
    std::vector<ShownMessage> messages;
    std::deque<int> answers;
    std::function<int(const ShownMessage&)> messageHandler;
    std::function<void(CDialog&)> modalDriver;
    std::vector<int> failingModals;
    std::vector<ShownDialog> dialogs;
    std::deque<CString> browseResults;
    std::vector<BrowseCall> browseCalls;
    std::vector<CString> opened;
};
Record& TheRecord();

// Every bitmap made and not yet deleted.
struct BitmapRegistry {
    std::mutex lock;
    std::set<const Bitmap*> live;
};
BitmapRegistry& Bitmaps();

int RecordMessage(const CString& text, const CString& caption, unsigned style, bool fromApplication);
CString DefaultTitle();
// The modal loop of a scripted dialog: posted commands, then the test's driver.
void RunModal(CDialog& dlg);
// Runs the commands posted to the dialog, in order, until it ends; returns
// how many ran.
int RunPostedCommands(CDialog& dlg);
// Runs the oldest input a test posted (PostInput); false when there is none
// or the dialog has ended.
bool RunOneInput(CDialog& dlg);
bool DialogEnded(const CDialog& dlg);
// True (once) when the test asked the next modal run of this template to fail.
bool TakeModalFailure(int templateId);
std::vector<std::pair<int, CString>> SnapshotTexts(const CDialog& dlg);

}  // namespace scripted
