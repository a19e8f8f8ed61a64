// The save folder: chosen with the shell's folder browser, shown in IDC_PATH
// and kept between runs in "config.dat" in the start-up working directory.
// Nothing here ever reports a failure: without the file Vexlor starts with no
// folder, and a file that cannot be written only means it is not remembered.
#include <string>

#include "app/main_dlg.h"
#include "app/config_file.h"
#include "platform/app.h"
#include "platform/file.h"
#include "platform/gdi.h"
#include "res/resource.h"

namespace {

const wchar_t kSettingsFile[] = L"config.dat";

}  // namespace

void CMainDlg::OnBrowse() {
    CString folder = BrowseForFolder(GetSafeHwnd(), L"Select save directory:");
    if (folder.IsEmpty()) return;
    // A drive root comes back as "C:\" already: no second backslash.
    if (!PlatformIsPathSeparator(folder[folder.GetLength() - 1])) folder += kPathSeparator;
    m_strSavePath = folder;
    SetItemText(IDC_PATH, m_strSavePath);
}

CString CMainDlg::BrowseForFolder(HWND owner, const CString& title) { return PlatformBrowseForFolder(owner, title); }

void CMainDlg::LoadSettings() {
    try {
        CStdioFile file;
        if (!file.Open(m_strWorkDir + kSettingsFile, CFile::modeRead)) return;
        std::string line;
        // An empty file reads as no line: an empty folder.
        m_strSavePath = file.ReadLineBytes(line) ? DecodeSettingsLine(line) : CString();
        file.Close();
        if (!m_strSavePath.IsEmpty()) SetItemText(IDC_PATH, m_strSavePath);
    } catch (...) {
    }
}

void CMainDlg::OnDestroy() {
    Default();
    ReleasePreview();
    SaveSettings();
}

void CMainDlg::SaveSettings() {
    try {
        // Without a folder an existing file keeps what it holds.
        if (m_strSavePath.IsEmpty()) return;
        CStdioFile file;
        if (!file.Open(m_strWorkDir + kSettingsFile, CFile::modeCreate | CFile::modeWrite)) return;
        file.WriteBytes(EncodeSettingsLine(m_strSavePath));
        file.Close();
    } catch (...) {
    }
}
