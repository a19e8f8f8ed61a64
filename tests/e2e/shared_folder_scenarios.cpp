// Two programs writing into one tree at once: the dialog under wine and a
// native vexlor-cli. Each one's clean-up of what a killed run left must take
// nothing of the other's, whose temporary files a Windows process id cannot
// vouch for on Linux: only the lock their writer holds on them can.
#include <windows.h>

#include <string>

#include "tests/e2e/driver.h"

namespace {

bool WriteAll(const std::wstring& path, const std::string& bytes) {
    HANDLE f = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const bool ok = ::WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
                    put == bytes.size();
    ::CloseHandle(f);
    return ok;
}

std::string ReadHead(const std::wstring& path) {
    HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return std::string();
    char buf[8] = {};
    DWORD got = 0;
    ::ReadFile(f, buf, sizeof buf, &got, nullptr);
    ::CloseHandle(f);
    return std::string(buf, got);
}

// True while some "<tile>.<writer>.part" of the tile exists.
bool TempOfTileExists(const std::wstring& tile) {
    WIN32_FIND_DATAW found;
    const HANDLE h = ::FindFirstFileW((tile + L".*.part").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::FindClose(h);
    return true;
}

// The native vexlor-cli, started by wine as a Linux program; its exit code,
// or -1 when it could not be started or did not end in time.
int RunNativeCli(const std::wstring& cli, const std::wstring& args, int timeoutMs) {
    std::wstring command = L"\"" + cli + L"\" " + args;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (::WaitForSingleObject(started.hProcess, timeoutMs) == WAIT_OBJECT_0) ::GetExitCodeProcess(started.hProcess, &code);
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return static_cast<int>(code);
}

// The Z: path of the native program the test run names, or "".
std::wstring NativeCli() {
    wchar_t path[4096] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"VEXLOR_NATIVE_CLI", path, 4096);
    if (n == 0 || n >= 4096) return std::wstring();
    std::wstring p = path;
    for (wchar_t& c : p)
        if (c == L'/') c = L'\\';
    return L"Z:" + p;
}

}  // namespace

// The dialog fetches 49 tiles; one of them, 7/0/64, the server holds back
// for three seconds, so that its temporary file stands in column 0 while a
// native vexlor-cli fetches the same area into the same tree and clears the
// stale temporary files of each column it enters. The dialog's file is in
// flight, not stale: both runs end with every tile whole and no error.
E2E_TILESERVER_SCENARIO(download_beside_a_native_run_in_the_same_tree) {
    const std::wstring cli = NativeCli();
    if (cli.empty()) {
        ctx.Skip("VEXLOR_NATIVE_CLI names no native vexlor-cli (scripts/test.sh sets it)");
        return;
    }
    const std::wstring work = ctx.WorkDir(L"work");
    const std::wstring save = ctx.WorkDir(L"tiles") + L"\\";
    const std::wstring server = ctx.TileServerUrl() + L"only/7/0/64/stall/3/";
    E2E_ASSERT(WriteAll(work + L"\\config.dat", e2e::Narrow(save)));
    e2e::Process app = ctx.StartVexlor(work);
    E2E_ASSERT(app);
    e2e::Window dlg = app.WaitMainDialog();
    E2E_ASSERT(dlg);
    app.AnswerMessageBox(30000);  // the start-up Calculate's
    dlg.SetText(IDC_SERVER, server);
    dlg.SetText(IDC_LATITUDE, L"0");
    dlg.SetText(IDC_LONGITUDE, L"-180");
    dlg.SetText(IDC_RANGE, L"1000");
    dlg.ChooseEntry(IDC_ZOOM, 7);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Text(IDC_TILE_URL).rfind(server, 0) == 0; }, 10000));
    E2E_ASSERT(dlg.Text(IDC_TILE_COUNT) == L"49");
    if (dlg.Checked(IDC_SKIP) == BST_CHECKED) dlg.Click(IDC_SKIP);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Checked(IDC_SKIP) == BST_UNCHECKED; }, 5000));

    dlg.Click(IDC_START);
    const std::wstring held = save + L"7\\0\\64.png";
    E2E_ASSERT(e2e::WaitFor([&] { return TempOfTileExists(held); }, 20000));
    // The tree as Linux names it: drive Z: is the root.
    std::wstring out = save.substr(2);
    for (wchar_t& c : out)
        if (c == L'\\') c = L'/';
    const int code = RunNativeCli(
        cli, L"--center 0,-180 --radius 1000 --zoom 7 --no-skip --quiet --url " + server + L" --out " + out, 60000);
    E2E_EXPECT_EQ(code, 0);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Text(IDC_PROGRESS) == L"100 %"; }, 60000));
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Text(IDC_START) == L"Start" && dlg.Enabled(IDC_ZOOM_OUT); }, 10000));
    E2E_EXPECT(app.MessageBoxes().empty());
    E2E_EXPECT_EQ(dlg.Text(IDC_DOWNLOADED), std::wstring(L"49"));
    int whole = 0;
    for (int x : {125, 126, 127, 0, 1, 2, 3})
        for (int y = 61; y <= 67; ++y)
            if (ReadHead(save + L"7\\" + std::to_wstring(x) + L"\\" + std::to_wstring(y) + L".png")
                    .rfind("\x89PNG", 0) == 0)
                ++whole;
    E2E_EXPECT_EQ(whole, 49);
    dlg.Click(IDC_EXIT);
    E2E_EXPECT(app.WaitExit(10000));
}
