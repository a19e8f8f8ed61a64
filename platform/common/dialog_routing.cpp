// The parts of CDialog that are the same on every platform: the message map
// walk and the framework's default handlers.
#include "platform/dialog.h"
#include "platform/dialog_template.h"

BOOL CDialog::RouteCommand(int id, int code) {
    for (const MessageMapEntry* e = GetMessageMap(); e && e->kind != MapKind::End; ++e) {
        if (e->kind == MapKind::Command && e->id == id && e->code == code) {
            (this->*(e->handler))();
            return TRUE;
        }
    }
    if (code == kBnClicked && id == kIdOk) {
        OnOK();
        return TRUE;
    }
    if (code == kBnClicked && id == kIdCancel) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

BOOL CDialog::RouteMessage(MapKind kind, HICON* icon) {
    for (const MessageMapEntry* e = GetMessageMap(); e && e->kind != MapKind::End; ++e) {
        if (e->kind != kind) continue;
        if (kind == MapKind::QueryDragIcon) {
            if (icon) *icon = (this->*(e->iconHandler))();
            return TRUE;
        }
        m_defaultRequested = false;
        (this->*(e->handler))();
        return m_defaultRequested ? FALSE : TRUE;
    }
    return FALSE;
}

void CDialog::DestroyFromPlatform() { RouteMessage(MapKind::Destroy); }

// The framework fills the lists from the template's initialisation data.
BOOL CDialog::OnInitDialog() {
    const DialogTemplate* t = PlatformFindDialogTemplate(m_templateId);
    if (t == nullptr) return TRUE;
    for (int i = 0; i < t->controlCount; ++i) {
        int count = 0;
        const wchar_t* const* items = PlatformListInitData(m_templateId, t->controls[i].id, &count);
        for (int k = 0; k < count; ++k) AddItemString(t->controls[i].id, items[k]);
    }
    return TRUE;
}

void CDialog::OnOK() {
    DoDataExchange();
    EndDialog(kIdOk);
}

void CDialog::OnCancel() { EndDialog(kIdCancel); }
