// Downloads through the real program: the save folder from config.dat, Start
// and Stop, the progress fields, the tile tree on disk, and config.dat after
// exit.
#include <string>
#include <vector>

#include "tests/e2e/driver.h"

namespace {

using e2e::ReadAll;
using e2e::WriteAll;

const int kRunControls[17] = {IDC_SKIP,      IDC_EXIT,   IDC_ABOUT, IDC_HELP_BUTTON, IDC_CALCULATE, IDC_BROWSE,
                              IDC_ZOOM,      IDC_SERVER, IDC_RANGE, IDC_LATITUDE,    IDC_LONGITUDE, IDC_UP,
                              IDC_DOWN,      IDC_LEFT,   IDC_RIGHT, IDC_ZOOM_IN,     IDC_ZOOM_OUT};

// Names of the entries of a folder (files or folders), without "." and "..".
std::vector<std::wstring> Entries(const std::wstring& folder, bool folders) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        if (((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folders) names.push_back(name);
    } while (::FindNextFileW(h, &data));
    ::FindClose(h);
    return names;
}

// A whole PNG file: the signature first, the IEND chunk last.
bool IsWholePng(const std::string& bytes) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    static const char kEnd[] = "\0\0\0\0IEND\xAE\x42\x60\x82";
    return bytes.size() > 8 + 12 && bytes.compare(0, 8, kSignature, 8) == 0 &&
           bytes.compare(bytes.size() - 12, 12, kEnd, 12) == 0;
}

struct TreeCheck {
    int files = 0;
    int whole = 0;
    int stray = 0;  // anything that is not <column>\<row>.png
    long long bytes = 0;
};

// Looks at every file below <save><zoom>; columns and rows must be those given.
TreeCheck CheckTree(const std::wstring& zoomFolder, const std::vector<int>& columns, int minRow, int maxRow) {
    TreeCheck c;
    for (const std::wstring& col : Entries(zoomFolder, true)) {
        bool known = false;
        for (int x : columns) known = known || col == std::to_wstring(x);
        for (const std::wstring& file : Entries(zoomFolder + L"\\" + col, false)) {
            ++c.files;
            const int row = _wtoi(file.c_str());
            if (!known || file != std::to_wstring(row) + L".png" || row < minRow || row > maxRow) {
                ++c.stray;
                continue;
            }
            const std::string bytes = ReadAll(zoomFolder + L"\\" + col + L"\\" + file);
            c.bytes += static_cast<long long>(bytes.size());
            if (IsWholePng(bytes)) ++c.whole;
        }
    }
    for (const std::wstring& file : Entries(zoomFolder, false)) {
        (void)file;
        ++c.stray;
    }
    return c;
}

std::string Narrow8(const std::wstring& w) { return e2e::Narrow(w); }

}  // namespace

// A real download of 49 tiles across the antimeridian: the tree on disk, the
// progress fields, and the save folder written back at exit.
E2E_TILESERVER_SCENARIO(download_tree_and_settings) {
    e2e::Process app;
    e2e::Window dlg = ctx.StartWithSaveFolder(app);
    const std::wstring work = ctx.WorkDir(L"work");
    const std::wstring save = ctx.SaveFolder();
    E2E_EXPECT_EQ(dlg.Text(IDC_PATH), save);

    // Zoom 7 around longitude -180: a span of 7, columns -3 to 3, rows 61 to 67.
    e2e::TypeArea(dlg, ctx.TileServerUrl(), L"0", L"-180", L"1000", 7);
    E2E_EXPECT_EQ(dlg.Text(IDC_TILE_COUNT), std::wstring(L"49"));
    dlg.Click(IDC_START);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Text(IDC_PROGRESS) == L"100 %"; }, 60000));
    E2E_ASSERT(e2e::WaitIdle(dlg, 10000));
    E2E_EXPECT(app.MessageBoxes().empty());

    const TreeCheck tree = CheckTree(save + L"7", {125, 126, 127, 0, 1, 2, 3}, 61, 67);
    E2E_EXPECT_EQ(tree.files, 49);
    E2E_EXPECT_EQ(tree.whole, 49);
    E2E_EXPECT_EQ(tree.stray, 0);
    E2E_EXPECT_EQ(dlg.Text(IDC_DOWNLOADED), std::wstring(L"49"));
    E2E_EXPECT_EQ(dlg.Text(IDC_SKIPPED), std::wstring(L"0"));
    const std::wstring kb = std::to_wstring(tree.bytes / 1024) + L" kB";
    E2E_EXPECT_EQ(dlg.Text(IDC_TRANSFERRED), kb);
    E2E_EXPECT_EQ(dlg.Text(IDC_TILE_URL), ctx.TileServerUrl() + L"7/3/67.png");
    for (int id : kRunControls) E2E_EXPECT(dlg.Enabled(id));
    ctx.Screenshot(dlg, "done");

    // Again with skip: nothing is fetched.
    dlg.Click(IDC_START);
    E2E_EXPECT(e2e::WaitFor([&] { return dlg.Text(IDC_SKIPPED) == L"49"; }, 30000));
    E2E_EXPECT(e2e::WaitIdle(dlg, 10000));
    E2E_EXPECT_EQ(dlg.Text(IDC_DOWNLOADED), std::wstring(L"0"));
    E2E_EXPECT_EQ(dlg.Text(IDC_PROGRESS), std::wstring(L"100 %"));
    E2E_EXPECT_EQ(dlg.Text(IDC_TRANSFERRED), std::wstring(L"0 kB"));

    // Exit writes the folder back: one line, no terminator.
    WriteAll(work + L"\\config.dat", Narrow8(save) + "\r\nsecond line\r\n");
    dlg.Click(IDC_EXIT);
    E2E_EXPECT(app.WaitExit(10000));
    E2E_EXPECT_EQ(ReadAll(work + L"\\config.dat"), Narrow8(save));
}

// Stop during a slow run: every input control disabled while it runs,
// Escape, the close box and Enter ignored, the run ending at once on Stop.
E2E_TILESERVER_SCENARIO(download_stop_while_running) {
    e2e::Process app;
    e2e::Window dlg = ctx.StartWithSaveFolder(app);
    const std::wstring work = ctx.WorkDir(L"work");
    const std::wstring save = ctx.SaveFolder();

    // Each tile arrives in two parts 300 ms apart; 49 tiles would take 15 s.
    e2e::TypeArea(dlg, ctx.TileServerUrl() + L"pause/1/300/", L"0", L"-180", L"1000", 7);
    dlg.Click(IDC_START);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Text(IDC_DOWNLOADED) == L"2"; }, 30000));
    E2E_EXPECT_EQ(dlg.Text(IDC_START), std::wstring(L"Stop"));
    E2E_EXPECT(dlg.Enabled(IDC_START));
    for (int id : kRunControls) E2E_EXPECT(!dlg.Enabled(id));
    // The read-only fields stay enabled.
    E2E_EXPECT(dlg.Enabled(IDC_PATH));
    E2E_EXPECT(dlg.Enabled(IDC_TILE_URL));
    ctx.Screenshot(dlg, "running");

    // Closing is refused while the run goes on.
    dlg.PressEscape();
    dlg.Close();
    dlg.PostCommand(IDOK);
    ::Sleep(700);
    E2E_EXPECT(app.Running());
    E2E_EXPECT(dlg.Visible());
    E2E_EXPECT(app.MessageBoxes().empty());
    E2E_EXPECT_EQ(dlg.Text(IDC_START), std::wstring(L"Stop"));

    dlg.Click(IDC_START);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Text(IDC_START) == L"Start"; }, 5000));
    E2E_EXPECT(e2e::WaitFor([&] { return dlg.Enabled(IDC_ZOOM_OUT); }, 5000));
    for (int id : kRunControls) E2E_EXPECT(dlg.Enabled(id));
    const int downloaded = _wtoi(dlg.Text(IDC_DOWNLOADED).c_str());
    E2E_EXPECT(downloaded >= 3 && downloaded < 49);
    const TreeCheck tree = CheckTree(save + L"7", {125, 126, 127, 0, 1, 2, 3}, 61, 67);
    E2E_EXPECT_EQ(tree.files, downloaded);
    E2E_EXPECT_EQ(tree.whole, downloaded);
    E2E_EXPECT(app.MessageBoxes().empty());
    ctx.Screenshot(dlg, "stopped");

    // Idle again: Escape closes, and the folder is saved.
    dlg.PressEscape();
    E2E_EXPECT(app.WaitExit(10000));
    E2E_EXPECT_EQ(ReadAll(work + L"\\config.dat"), Narrow8(save));
}

// A longer real run, 961 tiles at zoom 12, every one whole on disk; logs the
// rate, which bench/download_bench.sh reports beside the native build's.
E2E_TILESERVER_SCENARIO(download_throughput) {
    e2e::Process app;
    e2e::Window dlg = ctx.StartWithSaveFolder(app);
    const std::wstring save = ctx.SaveFolder();
    e2e::TypeArea(dlg, ctx.TileServerUrl(), L"0", L"10", L"149", 12);
    E2E_ASSERT(dlg.Text(IDC_TILE_COUNT) == L"961");

    const DWORD start = ::GetTickCount();
    dlg.Click(IDC_START);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Text(IDC_START) == L"Stop"; }, 10000));
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Text(IDC_START) == L"Start"; }, 100000));
    const double seconds = (::GetTickCount() - start) / 1000.0;
    E2E_EXPECT_EQ(dlg.Text(IDC_DOWNLOADED), std::wstring(L"961"));
    E2E_EXPECT_EQ(dlg.Text(IDC_PROGRESS), std::wstring(L"100 %"));
    E2E_EXPECT(app.MessageBoxes().empty());

    std::vector<int> columns;
    for (int x = 2146; x <= 2176; ++x) columns.push_back(x);
    const TreeCheck tree = CheckTree(save + L"12", columns, 2033, 2063);
    E2E_EXPECT_EQ(tree.files, 961);
    E2E_EXPECT_EQ(tree.whole, 961);
    E2E_EXPECT_EQ(tree.stray, 0);
    char line[128];
    std::snprintf(line, sizeof line, "wine: 961 tiles in %.2f s = %.1f tiles/s", seconds, 961 / seconds);
    ctx.Log(line);
    dlg.Click(IDC_EXIT);
    E2E_EXPECT(app.WaitExit(10000));
}

// The area of download_timed_area: "LAT,LON,RANGE,ZOOM" in VEXLOR_E2E_AREA.
struct TimedArea {
    std::wstring lat, lon, range;
    int zoom = -1;
};

bool ReadTimedArea(TimedArea* area) {
    wchar_t text[128] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"VEXLOR_E2E_AREA", text, 128);
    if (n == 0 || n >= 128) return false;
    std::vector<std::wstring> parts(1);
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        if (*p == L',') {
            parts.emplace_back();
        } else {
            parts.back() += *p;
        }
    }
    if (parts.size() != 4 || parts[3].empty()) return false;
    area->lat = parts[0];
    area->lon = parts[1];
    area->range = parts[2];
    area->zoom = _wtoi(parts[3].c_str());
    return area->zoom >= 0 && area->zoom <= 18;
}

// Every file below <save><zoom>: each must be <column>\<row>.png and whole.
TreeCheck CheckAnyTree(const std::wstring& zoomFolder) {
    TreeCheck c;
    for (const std::wstring& col : Entries(zoomFolder, true)) {
        const bool number = col == std::to_wstring(_wtoi(col.c_str()));
        for (const std::wstring& file : Entries(zoomFolder + L"\\" + col, false)) {
            ++c.files;
            if (!number || file != std::to_wstring(_wtoi(file.c_str())) + L".png") {
                ++c.stray;
                continue;
            }
            const std::string bytes = ReadAll(zoomFolder + L"\\" + col + L"\\" + file);
            c.bytes += static_cast<long long>(bytes.size());
            if (IsWholePng(bytes)) ++c.whole;
        }
        c.stray += static_cast<int>(Entries(zoomFolder + L"\\" + col, true).size());
    }
    c.stray += static_cast<int>(Entries(zoomFolder, false).size());
    return c;
}

// One timed Start over the area VEXLOR_E2E_AREA names, against the server of
// the port file (which may be a delaying proxy), into the empty folder
// e2e-work\download_timed_area\tiles. The time runs from the click on Start
// to the button reading "Start" again, so it holds Start's own fetch of the
// center tile. bench/dialog_bench.py runs it and checks the tree against the
// server's bytes.
E2E_BENCH_SCENARIO(download_timed_area) {
    TimedArea area;
    E2E_ASSERT(ReadTimedArea(&area));
    e2e::Process app;
    e2e::Window dlg = ctx.StartWithSaveFolder(app);
    const std::wstring save = ctx.SaveFolder();
    e2e::TypeArea(dlg, ctx.TileServerUrl(), area.lat.c_str(), area.lon.c_str(), area.range.c_str(), area.zoom);
    E2E_ASSERT(app.MessageBoxes().empty());
    const int tiles = _wtoi(dlg.Text(IDC_TILE_COUNT).c_str());
    E2E_ASSERT(tiles > 0);

    LARGE_INTEGER frequency, start, end;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    dlg.Click(IDC_START);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Text(IDC_START) == L"Stop"; }, 30000));
    // A poll every 5 ms rather than WaitFor's 20: the end is seen sooner, and
    // the dialog's thread still answers few messages beside the run's own.
    for (;;) {
        if (dlg.Text(IDC_START) == L"Start") break;
        ::QueryPerformanceCounter(&end);
        E2E_ASSERT(end.QuadPart - start.QuadPart < 3600 * frequency.QuadPart);
        ::Sleep(5);
    }
    ::QueryPerformanceCounter(&end);
    const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
    E2E_EXPECT_EQ(dlg.Text(IDC_DOWNLOADED), std::to_wstring(tiles));
    E2E_EXPECT_EQ(dlg.Text(IDC_SKIPPED), std::wstring(L"0"));
    E2E_EXPECT_EQ(dlg.Text(IDC_PROGRESS), std::wstring(L"100 %"));
    E2E_EXPECT(app.MessageBoxes().empty());

    const TreeCheck tree = CheckAnyTree(save + std::to_wstring(area.zoom));
    E2E_EXPECT_EQ(tree.files, tiles);
    E2E_EXPECT_EQ(tree.whole, tiles);
    E2E_EXPECT_EQ(tree.stray, 0);
    char line[160];
    std::snprintf(line, sizeof line, "dialog: %d tiles in %.3f s = %.1f tiles/s", tiles, seconds, tiles / seconds);
    ctx.Log(line);
    dlg.Click(IDC_EXIT);
    E2E_EXPECT(app.WaitExit(10000));
}

// The worker's own message boxes, raised on its thread and owned by the
// dialog: the content-error question (Yes goes on, No ends the run).
E2E_TILESERVER_SCENARIO(download_content_error_question) {
    e2e::Process app;
    e2e::Window dlg = ctx.StartWithSaveFolder(app);
    const std::wstring save = ctx.SaveFolder();
    // Every tile is an HTML page; so is the center tile, whose message comes first.
    e2e::TypeArea(dlg, ctx.TileServerUrl() + L"html/", L"0", L"-180", L"1000", 7);
    app.AnswerMessageBox(10000, IDOK, L"URL error");
    dlg.Click(IDC_START);
    e2e::MessageBoxInfo center = app.WaitMessageBox(10000);
    E2E_ASSERT(center);
    E2E_EXPECT_EQ(center.text, std::wstring(L"URL error! File skipped."));
    center.Answer(IDOK);
    E2E_EXPECT(e2e::WaitFor([&] { return !center.window.Exists(); }, 5000));

    const std::wstring question = L"URL error! File skipped.\nDo You want to continue ?";
    // The URL field names the tile each question is about, while it is open.
    std::wstring askedAbout;
    for (int answer : {IDYES, IDNO}) {
        e2e::MessageBoxInfo box = app.WaitMessageBox(10000, L"continue");
        E2E_ASSERT(box);
        E2E_EXPECT_EQ(box.caption, std::wstring(e2e::kBoxCaption));
        E2E_EXPECT_EQ(box.text, question);
        E2E_EXPECT_EQ(box.buttons, (std::vector<int>{IDYES, IDNO}));
        // Owned by the main dialog, which is disabled while it is open.
        E2E_EXPECT(::GetWindow(box.window.hwnd(), GW_OWNER) == dlg.hwnd());
        E2E_EXPECT_EQ(dlg.Text(IDC_START), std::wstring(L"Stop"));
        if (answer == IDYES) ctx.Screenshot(box.window, "question");
        askedAbout = dlg.Text(IDC_TILE_URL);
        ::Sleep(200);
        E2E_EXPECT_EQ(dlg.Text(IDC_TILE_URL), askedAbout);
        box.Answer(answer);
        E2E_EXPECT(e2e::WaitFor([&] { return !box.window.Exists(); }, 5000));
    }
    // No ended the run; the field still names the tile it was about, one of
    // the first tiles of the walk (two connections take them up together).
    E2E_ASSERT(e2e::WaitIdle(dlg, 10000));
    E2E_EXPECT(!app.WaitMessageBox(500));
    E2E_EXPECT_EQ(dlg.Text(IDC_TILE_URL), askedAbout);
    E2E_EXPECT(askedAbout == ctx.TileServerUrl() + L"html/7/125/61.png" ||
               askedAbout == ctx.TileServerUrl() + L"html/7/125/62.png" ||
               askedAbout == ctx.TileServerUrl() + L"html/7/125/63.png");
    // Yes updated the fields once; No left them.
    E2E_EXPECT_EQ(dlg.Text(IDC_DOWNLOADED), std::wstring(L"0"));
    E2E_EXPECT_EQ(dlg.Text(IDC_PROGRESS), std::wstring(L"0 %"));
    E2E_EXPECT_EQ(Entries(save + L"7\\125", false).size(), size_t{0});
    dlg.Click(IDC_EXIT);
    E2E_EXPECT(app.WaitExit(10000));
}

// Stop while a tile drips in (a byte every half second; the center tile of
// Calculate is spared): the run ends within 2 s, quietly, and leaves no
// file; the program still exits at once.
E2E_TILESERVER_SCENARIO(download_stop_during_drip) {
    e2e::Process app;
    e2e::Window dlg = ctx.StartWithSaveFolder(app);
    const std::wstring save = ctx.SaveFolder();
    // Zoom 7 around longitude -180: center tile 7/0/64, first tiles 7/125/61
    // and 62, one on each connection.
    const std::wstring server = ctx.TileServerUrl() + L"except/7/0/64/drip-body/500/";
    e2e::TypeArea(dlg, server, L"0", L"-180", L"1000", 7);
    E2E_ASSERT(app.MessageBoxes().empty());
    dlg.Click(IDC_START);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Text(IDC_TILE_URL) == server + L"7/125/62.png"; }, 20000));
    ::Sleep(1000);
    E2E_EXPECT_EQ(dlg.Text(IDC_START), std::wstring(L"Stop"));

    const DWORD stop = ::GetTickCount();
    dlg.Click(IDC_START);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Text(IDC_START) == L"Start"; }, 30000));
    const DWORD took = ::GetTickCount() - stop;
    ctx.Log("Stop during a drip took " + std::to_string(took) + " ms");
    E2E_EXPECT(took < 2000);
    E2E_EXPECT(e2e::WaitFor([&] { return dlg.Enabled(IDC_ZOOM_OUT); }, 5000));
    E2E_EXPECT(!app.WaitMessageBox(500));
    const TreeCheck tree = CheckTree(save + L"7", {125, 126, 127, 0, 1, 2, 3}, 61, 67);
    E2E_EXPECT_EQ(tree.files, 0);
    E2E_EXPECT_EQ(dlg.Text(IDC_DOWNLOADED), std::wstring(L""));
    dlg.Click(IDC_EXIT);
    E2E_EXPECT(app.WaitExit(10000));
}

// Calculate against a server that drips its whole answer, a 503, over about
// three seconds (no limit of the shipped program is shortened): the dialog
// waits for it and shows the connection error. The deadline that cuts a drip
// off is tested in process (tests/wine/main_dialog_guitest.cpp).
E2E_TILESERVER_SCENARIO(download_calculate_against_drip) {
    e2e::Process app;
    e2e::Window dlg = ctx.StartWithSaveFolder(app);
    dlg.SetText(IDC_SERVER, ctx.TileServerUrl() + L"drip/15/status/503/");
    dlg.SetText(IDC_RANGE, L"0");
    const DWORD start = ::GetTickCount();
    dlg.Click(IDC_CALCULATE);
    e2e::MessageBoxInfo box = app.WaitMessageBox(30000);
    const DWORD took = ::GetTickCount() - start;
    E2E_ASSERT(box);
    ctx.Log("Calculate against a drip took " + std::to_string(took) + " ms");
    E2E_EXPECT_EQ(box.text, std::wstring(L"Internet connection error or wrong server name format !\n"
                                         L"Maybe server doesn't support the selected zoom level."));
    E2E_EXPECT(took >= 2500);
    E2E_EXPECT(took < 10000);
    box.Answer(IDOK);
    E2E_EXPECT(e2e::WaitFor([&] { return !box.window.Exists(); }, 5000));
    dlg.Click(IDC_EXIT);
    E2E_EXPECT(app.WaitExit(10000));
}

// A tile downloaded once stays byte for byte when the tile is fetched again
// (skip off) and the server answers with something that is not a PNG: each
// is a content error, asked about, and nothing replaces the tile.
E2E_TILESERVER_SCENARIO(download_non_png_keeps_good_tile) {
    e2e::Process app;
    e2e::Window dlg = ctx.StartWithSaveFolder(app);
    const std::wstring save = ctx.SaveFolder();
    // Range 0: the one tile 7/0/64, which is also the center tile.
    e2e::TypeArea(dlg, ctx.TileServerUrl(), L"0", L"-180", L"0", 7);
    E2E_ASSERT(dlg.Text(IDC_TILE_COUNT) == L"1");
    dlg.Click(IDC_START);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Text(IDC_PROGRESS) == L"100 %"; }, 20000));
    E2E_ASSERT(e2e::WaitIdle(dlg, 10000));
    const std::wstring tile = save + L"7\\0\\64.png";
    const std::string good = ReadAll(tile);
    E2E_ASSERT(IsWholePng(good));

    dlg.Click(IDC_SKIP);
    E2E_ASSERT(e2e::WaitFor([&] { return dlg.Checked(IDC_SKIP) == BST_UNCHECKED; }, 5000));
    for (const wchar_t* prefix : {L"jpeg/", L"empty/", L"tag/", L"gzip/"}) {
        const std::string what = Narrow8(prefix);
        e2e::TypeArea(dlg, ctx.TileServerUrl() + prefix, L"0", L"-180", L"0", 7);
        // Calculate's own fetch of the center tile, then Start's, then the run's.
        E2E_EXPECT(app.AnswerMessageBox(10000, IDOK, L"URL error"));
        dlg.Click(IDC_START);
        E2E_EXPECT(app.AnswerMessageBox(10000, IDOK, L"URL error"));
        e2e::MessageBoxInfo question = app.WaitMessageBox(10000, L"continue");
        E2E_EXPECT(question);
        if (!question) ctx.Log("no question for " + what);
        if (question) question.Answer(IDNO);
        E2E_ASSERT(e2e::WaitIdle(dlg, 10000));
        if (ReadAll(tile) != good) ctx.Log("the tile changed after " + what);
        E2E_EXPECT(ReadAll(tile) == good);
        E2E_EXPECT_EQ(Entries(save + L"7\\0", false), (std::vector<std::wstring>{L"64.png"}));
    }
    dlg.Click(IDC_EXIT);
    E2E_EXPECT(app.WaitExit(10000));
}
