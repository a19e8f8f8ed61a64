// Internal to the scripted platform: the controls of a dialog held in memory,
// shared by the dialog's implementation (dialog.cpp) and the test hooks
// (testing.cpp).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dialog.h"
#include "platform/dialog_template.h"

namespace scripted {

struct Control {
    ControlKind kind = ControlKind::Label;
    std::wstring text;
    bool enabled = true;
    int check = 0;
    std::vector<std::wstring> items;
    int selection = -1;
    HBITMAP bitmap = nullptr;
};

}  // namespace scripted

struct CDialog::Impl {
    mutable std::recursive_mutex lock;
    std::map<int, scripted::Control> controls;
    std::deque<int> posted;
    // The input tests post from any thread (scripted::PostInput), run by
    // the dialog's thread when it handles its messages.
    std::deque<std::function<void()>> input;
    // Every enable or disable, in call order, for tests.
    std::vector<std::pair<int, bool>> enableCalls;
    bool open = false;
    bool ended = false;
    int result = 0;
    HICON bigIcon = nullptr;

    scripted::Control* Find(int id) {
        auto it = controls.find(id);
        return it == controls.end() ? nullptr : &it->second;
    }
    const scripted::Control* Find(int id) const {
        auto it = controls.find(id);
        return it == controls.end() ? nullptr : &it->second;
    }
};
