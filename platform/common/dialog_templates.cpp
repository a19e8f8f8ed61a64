// The program's dialog templates, as handed over at start-up.
#include "platform/dialog_template.h"

namespace {
DialogTemplateSource g_source = {nullptr, nullptr};
}  // namespace

void PlatformSetDialogTemplates(const DialogTemplateSource& source) { g_source = source; }

const DialogTemplate* PlatformFindDialogTemplate(int dialogId) {
    return g_source.find != nullptr ? g_source.find(dialogId) : nullptr;
}

const wchar_t* const* PlatformListInitData(int dialogId, int controlId, int* count) {
    *count = 0;
    return g_source.listInitData != nullptr ? g_source.listInitData(dialogId, controlId, count) : nullptr;
}
