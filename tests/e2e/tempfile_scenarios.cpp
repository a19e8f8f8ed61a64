// What the real program does with the names it finds in its tree: Unix links
// planted at the temporary names of a tile never lead it to anything outside,
// and a read-only tile is never replaced.
#include <windows.h>

#include <string>

#include "tests/e2e/driver.h"

namespace {

using e2e::ReadAll;
using e2e::WriteAll;

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The Linux path of a path on wine's drive Z:.
std::string UnixPath(const std::wstring& path) {
    std::string p = e2e::Narrow(path.size() > 2 && path[1] == L':' ? path.substr(2) : path);
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

// A real Unix symbolic link at link to target, made by the Linux ln (wine
// starts Linux programs), replacing whatever is at link. True once the name
// reads as the target.
bool PlantLink(const std::wstring& target, const std::wstring& link) {
    std::wstring command = L"Z:\\bin\\ln -sfn \"" + Wide(UnixPath(target)) + L"\" \"" +
                           Wide(UnixPath(link)) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        return false;
    ::WaitForSingleObject(started.hProcess, 10000);
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    for (int i = 0; i < 200; ++i) {
        if (ReadAll(link) == ReadAll(target)) return true;
        ::Sleep(10);
    }
    return false;
}

// The one tile 7/0/64 of range 0 around (0, -180), which is the center tile too.
void ChooseOneTile(e2e::Context& ctx, const e2e::Window& dlg) {
    e2e::TypeArea(dlg, ctx.TileServerUrl(), L"0", L"-180", L"0", 7);
}

bool WaitIdle(const e2e::Window& dlg) { return e2e::WaitIdle(dlg, 20000); }

}  // namespace

// Links at "<y>.png.part" and "<y>.png.999999-3.part" to files outside the
// tree, with Skip on and off: the tile is stored and both files stay whole.
E2E_TILESERVER_SCENARIO(download_links_at_temporary_names_leave_their_targets) {
    const std::wstring save = ctx.SaveFolder();
    const std::wstring outside = ctx.WorkDir(L"outside");
    ctx.WorkDir(L"tiles\\7\\0");
    const wchar_t* names[] = {L"64.png.part", L"64.png.999999-3.part"};
    e2e::Process app;
    e2e::Window dlg = ctx.StartWithSaveFolder(app);
    ChooseOneTile(ctx, dlg);
    E2E_ASSERT(dlg.Text(IDC_TILE_COUNT) == L"1");
    for (const bool skip : {true, false}) {
        ctx.Log(skip ? "Skip on" : "Skip off");
        if ((dlg.Checked(IDC_SKIP) == BST_CHECKED) != skip) dlg.Click(IDC_SKIP);
        E2E_ASSERT(e2e::WaitFor([&] { return (dlg.Checked(IDC_SKIP) == BST_CHECKED) == skip; }, 5000));
        for (const wchar_t* name : names) {
            const std::wstring victim = outside + L"\\" + name;
            E2E_ASSERT(WriteAll(victim, "precious"));
            E2E_ASSERT(PlantLink(victim, save + L"7\\0\\" + name));
        }
        ::DeleteFileW((save + L"7\\0\\64.png").c_str());
        dlg.Click(IDC_START);
        E2E_EXPECT(e2e::WaitFor([&] { return ReadAll(save + L"7\\0\\64.png").rfind("\x89PNG", 0) == 0; }, 20000));
        E2E_ASSERT(WaitIdle(dlg));
        E2E_EXPECT(app.MessageBoxes().empty());
        for (const wchar_t* name : names) E2E_EXPECT_EQ(ReadAll(outside + L"\\" + name), std::string("precious"));
    }
    dlg.Click(IDC_EXIT);
    E2E_EXPECT(app.WaitExit(10000));
}

// A read-only tile with Skip off is a file error that stops the run, and the
// tile stays as it was; with Skip on a valid one is simply skipped.
E2E_TILESERVER_SCENARIO(download_read_only_tile_is_a_file_error) {
    const std::wstring tile = ctx.SaveFolder() + L"7\\0\\64.png";
    e2e::Process app;
    e2e::Window dlg = ctx.StartWithSaveFolder(app);
    ChooseOneTile(ctx, dlg);
    dlg.Click(IDC_START);
    E2E_EXPECT(e2e::WaitFor([&] { return ReadAll(tile).rfind("\x89PNG", 0) == 0; }, 20000));
    E2E_ASSERT(WaitIdle(dlg));
    const std::string good = ReadAll(tile);
    E2E_ASSERT(good.rfind("\x89PNG", 0) == 0);
    E2E_ASSERT(::SetFileAttributesW(tile.c_str(), FILE_ATTRIBUTE_READONLY));

    dlg.Click(IDC_START);
    E2E_EXPECT(e2e::WaitFor([&] { return dlg.Text(IDC_SKIPPED) == L"1"; }, 20000));
    E2E_ASSERT(WaitIdle(dlg));
    E2E_EXPECT(app.MessageBoxes().empty());

    dlg.Click(IDC_SKIP);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Checked(IDC_SKIP) == BST_UNCHECKED; }, 5000));
    dlg.Click(IDC_START);
    E2E_EXPECT(app.AnswerMessageBox(20000, IDOK, L"File error!"));
    E2E_ASSERT(WaitIdle(dlg));
    E2E_EXPECT(ReadAll(tile) == good);
    E2E_EXPECT((::GetFileAttributesW(tile.c_str()) & FILE_ATTRIBUTE_READONLY) != 0);
    ::SetFileAttributesW(tile.c_str(), FILE_ATTRIBUTE_NORMAL);
    dlg.Click(IDC_EXIT);
    E2E_EXPECT(app.WaitExit(10000));
}
