// Calculate and the navigation buttons of the real program: the summary of the
// worked example with the center tile in the preview, the four input messages
// with the rewritten fields, and each button's new center.
#include <string>
#include <vector>

#include "tests/e2e/driver.h"

namespace {

// These four texts are compared whole with the text of the message box, so a change of one
// character, line break or space in the program's messages fails geo_validation_messages.
const wchar_t kServerMessage[] = L"Wrong server address format. Address must begin with 'http://'";
const wchar_t kLatitudeMessage[] = L"Wrong latitude value!\nLat: +85...-85";
const wchar_t kLongitudeMessage[] = L"Wrong longitude value!\nLon: +180...-180";
const wchar_t kRangeMessage[] = L"Wrong range value!\nRange: 0...40000";

// True for a folder as well as a file, since only the attribute query has to succeed; any failure
// of that query reads as absent.
bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Waits until the tile URL field reads url (Calculate has run).
bool WaitUrl(const e2e::Window& dlg, const std::wstring& url) {
    // The whole URL is compared, and a field that already holds it passes on the first poll. A
    // caller must therefore clear the field or know that its old text differs, or the wait proves
    // nothing about a new Calculate.
    return e2e::WaitFor([&] { return dlg.Text(IDC_TILE_URL) == url; }, 10000);
}

}  // namespace

// Worked example: zoom 10, 47.5 / 19.05, 100 km: 42 tiles, 0.63 MB, and the
// center tile 10/566/358 shown one to one in the preview.
E2E_TILESERVER_SCENARIO(geo_calculate_worked_example) {
    const std::wstring work = ctx.WorkDir();
    e2e::Process app;
    e2e::Window dlg = ctx.StartMainDialog(app, work);

    const std::wstring server = ctx.TileServerUrl();
    // WaitUrl and the later check of IDC_SERVER both expect the slash back, so Calculate has to
    // complete the address and write it into the field.
    dlg.SetText(IDC_SERVER, server.substr(0, server.size() - 1));  // without the final "/"
    e2e::TypeCenter(dlg, L"47.5", L"19.05", L"100");
    // The list index is the zoom level itself, so entry 10 leads to a URL beginning with 10/. Its
    // posted notification starts Calculate; no button is clicked here.
    dlg.ChooseEntry(IDC_ZOOM, 10);
    const std::wstring url = server + L"10/566/358.png";
    E2E_ASSERT(WaitUrl(dlg, url));
    // A box that should not come can only be ruled out by waiting, so a passing check takes the
    // full 1.5 seconds.
    E2E_EXPECT(!app.WaitMessageBox(1500));

    E2E_EXPECT_EQ(dlg.Text(IDC_TILE_COUNT), std::wstring(L"42"));
    // The expected sizes in these scenarios follow from 0.015 MB a tile: 42 x 0.015 = 0.63, and 20
    // tiles give 0.30 in the edge cases.
    E2E_EXPECT_EQ(dlg.Text(IDC_TOTAL_SIZE), std::wstring(L"0.63 MB"));
    E2E_EXPECT_EQ(dlg.Text(IDC_SERVER), server);
    E2E_EXPECT_EQ(dlg.Text(IDC_LATITUDE), std::wstring(L"47.500000"));
    E2E_EXPECT_EQ(dlg.Text(IDC_LONGITUDE), std::wstring(L"19.050000"));
    E2E_EXPECT_EQ(dlg.Text(IDC_RANGE), std::wstring(L"100.0"));
    E2E_EXPECT_EQ(dlg.Selection(IDC_ZOOM), 10);
    E2E_EXPECT(!FileExists(work + L"\\center.png"));

    // The preview shows the whole tile one to one: its dark grey frame of
    // 4 x 255 pixels and its black digits "10/566/358".
    const RECT preview = dlg.ItemScreenRect(IDC_PREVIEW);
    ctx.Log("preview client " + std::to_string(preview.right - preview.left) + "x" +
            std::to_string(preview.bottom - preview.top));
    // A one-pixel frame around a 256 x 256 tile has 4 x 256 - 4 = 1020 pixels, the four corners
    // being counted once. A scaled or cropped tile would miss the range checked below.
    const int frame = ctx.CountPixels(preview, [](int r, int g, int b) { return r == 64 && g == 64 && b == 64; });
    const int digits = ctx.CountPixels(preview, [](int r, int g, int b) { return r == 0 && g == 0 && b == 0; });
    ctx.Log("frame pixels " + std::to_string(frame) + ", digit pixels " + std::to_string(digits));
    E2E_EXPECT(frame >= 1000 && frame <= 1020);
    E2E_EXPECT(digits > 1000);
    ctx.Screenshot(dlg, "worked-example");

    // The Calculate button does the same again.
    dlg.SetText(IDC_TILE_COUNT, L"");
    // With the count emptied first, a "42" can only come from this click and not from the run
    // before it.
    dlg.Click(IDC_CALCULATE);
    E2E_EXPECT(e2e::WaitFor([&] { return dlg.Text(IDC_TILE_COUNT) == L"42"; }, 10000));
    E2E_EXPECT(!app.WaitMessageBox(1000));

    dlg.PressEscape();
    E2E_EXPECT(app.WaitExit(10000));
}

// Each check's message, with the fields rewritten up to the one refused.
E2E_TILESERVER_SCENARIO(geo_validation_messages) {
    e2e::Process app;
    e2e::Window dlg = ctx.StartMainDialog(app, ctx.WorkDir());

    const std::wstring server = ctx.TileServerUrl();
    // The first four strings are typed, and the last three are what the fields must hold while the
    // box is open.
    struct Case {
        std::wstring server;
        const wchar_t *lat, *lon, *range;
        const wchar_t* message;
        const wchar_t *latShown, *lonShown, *rangeShown;
    };
    // The checks run in the order server, latitude, longitude, range and stop at the first
    // refusal, so later fields keep their typed text. A bad server leaves "abc" alone, while with
    // a good one "abc" becomes 0.000000 and passes as a latitude. 85.0000001 is refused although
    // it is shown as 85.000000, so the limit applies to the value before rounding.
    const Case cases[] = {
        {L"https://127.0.0.1/", L"abc", L"19.05", L"5", kServerMessage, L"abc", L"19.05", L"5"},
        {server, L"85.0000001", L"19.05", L"5", kLatitudeMessage, L"85.000000", L"19.05", L"5"},
        {server, L"abc", L"-180.5", L"5", kLongitudeMessage, L"0.000000", L"-180.500000", L"5"},
        {server, L"47.5", L"19.05", L"-5.04", kRangeMessage, L"47.500000", L"19.050000", L"-5.0"},
        {server, L"nan", L"19.05", L"5", kLatitudeMessage, L"nan", L"19.05", L"5"},
        {server, L"47.5", L"inf", L"5", kLongitudeMessage, L"47.500000", L"inf", L"5"},
    };
    for (const Case& c : cases) {
        dlg.SetText(IDC_SERVER, c.server);
        e2e::TypeCenter(dlg, c.lat, c.lon, c.range);
        // The marker must survive the refusal, which shows that Calculate stops before it writes
        // the summary.
        dlg.SetText(IDC_TILE_COUNT, L"untouched");
        dlg.Click(IDC_CALCULATE);
        e2e::MessageBoxInfo box = app.WaitMessageBox(10000);
        E2E_ASSERT(box);
        E2E_EXPECT_EQ(box.text, std::wstring(c.message));
        E2E_EXPECT_EQ(box.caption, std::wstring(e2e::kBoxCaption));
        E2E_EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
        // Comparing pointers is enough, because the table stores the address of this very array.
        if (c.message == kRangeMessage) ctx.Screenshot(box.window, "range-message");
        E2E_EXPECT_EQ(dlg.Text(IDC_LATITUDE), std::wstring(c.latShown));
        E2E_EXPECT_EQ(dlg.Text(IDC_LONGITUDE), std::wstring(c.lonShown));
        E2E_EXPECT_EQ(dlg.Text(IDC_RANGE), std::wstring(c.rangeShown));
        E2E_EXPECT_EQ(dlg.Text(IDC_TILE_COUNT), std::wstring(L"untouched"));
        box.Answer(IDOK);
        // The answer is only posted, so the old box may still be open here. Without this wait the
        // next round could find it and read the wrong message.
        E2E_EXPECT(e2e::WaitFor([&] { return !box.window.Exists(); }, 5000));
    }
    dlg.PressEscape();
    E2E_EXPECT(app.WaitExit(10000));
}

// Each button from 47.5 / 19.05 at zoom 10 (tile 566/358).
E2E_TILESERVER_SCENARIO(geo_navigation_buttons) {
    e2e::Process app;
    e2e::Window dlg = ctx.StartMainDialog(app, ctx.WorkDir());

    const std::wstring server = ctx.TileServerUrl();
    dlg.SetText(IDC_SERVER, server);
    struct Press {
        const char* name;
        int button;
        int zoom;  // after the press
        const wchar_t* tile;
        const wchar_t *lat, *lon;
    };
    // A button moves by whole tiles and takes the midpoint of the new tile as center: column 565
    // at zoom 10 gives 565.5 / 1024 x 360 - 180 = 18.808594. Zooming in doubles 566/358 to
    // 1132/716, and zooming out halves it to 283/179.
    const Press presses[] = {
        {"up", IDC_UP, 10, L"10/566/357.png", L"47.635649", L"19.160156"},
        {"down", IDC_DOWN, 10, L"10/566/359.png", L"47.159706", L"19.160156"},
        {"left", IDC_LEFT, 10, L"10/565/358.png", L"47.398215", L"18.808594"},
        {"right", IDC_RIGHT, 10, L"10/567/358.png", L"47.398215", L"19.511719"},
        {"zoom-in", IDC_ZOOM_IN, 11, L"11/1132/716.png", L"47.457775", L"19.072266"},
        {"zoom-out", IDC_ZOOM_OUT, 9, L"9/283/179.png", L"47.278691", L"19.335938"},
    };
    for (const Press& p : presses) {
        e2e::TypeCenter(dlg, L"47.5", L"19.05", L"5");
        // Zoom 10 through the list, as a user would; wait for its Calculate.
        dlg.ChooseEntry(IDC_ZOOM, 10);
        // The press before left another tile's URL in the field, so this wait cannot pass on old
        // text. The button then starts from a finished Calculate.
        E2E_ASSERT(WaitUrl(dlg, server + L"10/566/358.png"));
        E2E_EXPECT_EQ(dlg.Text(IDC_LATITUDE), std::wstring(L"47.500000"));

        dlg.Click(p.button);
        const bool moved = WaitUrl(dlg, server + p.tile);
        if (!moved) ctx.Log(std::string("button ") + p.name + ": URL " + e2e::Narrow(dlg.Text(IDC_TILE_URL)));
        E2E_EXPECT(moved);
        E2E_EXPECT_EQ(dlg.Text(IDC_LATITUDE), std::wstring(p.lat));
        E2E_EXPECT_EQ(dlg.Text(IDC_LONGITUDE), std::wstring(p.lon));
        E2E_EXPECT_EQ(dlg.Selection(IDC_ZOOM), p.zoom);
        E2E_EXPECT(!app.WaitMessageBox(300));
        if (p.button == IDC_ZOOM_IN) ctx.Screenshot(dlg, "after-zoom-in");
    }

    dlg.PressEscape();
    E2E_EXPECT(app.WaitExit(10000));
}

// Edges of the grid on screen: the antimeridian, the north edge, longitude
// 180, the count's clamp at zoom 18, zoom 0; and the buttons at those edges.
E2E_TILESERVER_SCENARIO(geo_edge_cases) {
    e2e::Process app;
    e2e::Window dlg = ctx.StartMainDialog(app, ctx.WorkDir());
    const std::wstring server = ctx.TileServerUrl();
    dlg.SetText(IDC_SERVER, server);

    struct Area {
        const char* name;
        const wchar_t *lat, *lon, *range;
        int zoom;
        const wchar_t *count, *size, *tile;
    };
    // At zoom 6 the columns run from 0 to 63, yet longitude 180 gives 64. The grid at zoom 18 has
    // 2^36 tiles, far beyond 2147483647, the largest signed 32-bit number, where the count stops.
    const Area areas[] = {
        {"west antimeridian", L"0", L"-180", L"1000", 6, L"20", L"0.30 MB", L"6/0/32.png"},
        {"north edge", L"85", L"0", L"1000", 6, L"12", L"0.18 MB", L"6/32/0.png"},
        {"longitude 180", L"0", L"180", L"0", 6, L"1", L"0.01 MB", L"6/64/32.png"},
        {"clamped count", L"47.005767", L"19.6875", L"40000", 18, L"2147483647", L"32212254.70 MB",
         L"18/145408/92196.png"},
        {"zoom 0", L"-85", L"179.9", L"40000", 0, L"1", L"0.01 MB", L"0/0/0.png"},
    };
    for (const Area& a : areas) {
        e2e::TypeCenter(dlg, a.lat, a.lon, a.range);
        dlg.SetText(IDC_TILE_URL, L"");
        dlg.ChooseEntry(IDC_ZOOM, a.zoom);
        const bool done = WaitUrl(dlg, server + a.tile);
        if (!done) ctx.Log(std::string(a.name) + ": URL " + e2e::Narrow(dlg.Text(IDC_TILE_URL)));
        E2E_EXPECT(done);
        E2E_EXPECT_EQ(dlg.Text(IDC_TILE_COUNT), std::wstring(a.count));
        E2E_EXPECT_EQ(dlg.Text(IDC_TOTAL_SIZE), std::wstring(a.size));
        E2E_EXPECT(!app.WaitMessageBox(300));
    }

    struct Press {
        const char* name;
        int zoom;
        const wchar_t *lat, *lon;
        int button;
        int newZoom;
        const wchar_t *latShown, *lonShown;
    };
    // Column 0 steps left to 63, whose midpoint is 177.1875, and 63 steps right to 0. Upwards from
    // 180, column 64 counts as 63. The midpoint of row 0 at zoom 10 lies near 85.04, beyond the
    // accepted latitude, so 85.000000 is expected.
    const Press presses[] = {
        {"left wraps", 6, L"0", L"-179", IDC_LEFT, 6, L"-2.807993", L"177.187500"},
        {"right wraps", 6, L"0", L"179", IDC_RIGHT, 6, L"-2.807993", L"-177.187500"},
        {"up in row 0", 10, L"85", L"0", IDC_UP, 10, L"85.000000", L"0.175781"},
        {"zoom 0", 0, L"47.5", L"19.05", IDC_DOWN, 0, L"0.000000", L"0.000000"},
        {"zoom in at 18", 18, L"47.5", L"19.05", IDC_ZOOM_IN, 18, L"47.500040", L"19.049606"},
        {"up from 180", 6, L"0", L"180", IDC_UP, 6, L"2.807993", L"177.187500"},
    };
    for (const Press& p : presses) {
        e2e::TypeCenter(dlg, L"0", L"0", L"0");
        dlg.SetText(IDC_TILE_URL, L"");
        dlg.ChooseEntry(IDC_ZOOM, p.zoom);
        // This first run at 0 / 0 only settles the zoom. The real center is typed after it, so the
        // button has to read the fields and not the last calculated center.
        E2E_ASSERT(e2e::WaitFor([&] { return !dlg.Text(IDC_TILE_URL).empty(); }, 10000));
        dlg.SetText(IDC_LATITUDE, p.lat);
        dlg.SetText(IDC_LONGITUDE, p.lon);
        dlg.SetText(IDC_TILE_URL, L"");
        dlg.Click(p.button);
        // Any URL will do, as the field was emptied just before the click; the new center is
        // checked through the coordinates.
        const bool done = e2e::WaitFor([&] { return !dlg.Text(IDC_TILE_URL).empty(); }, 10000);
        if (!done) ctx.Log(std::string(p.name) + ": no Calculate");
        E2E_EXPECT(done);
        E2E_EXPECT_EQ(dlg.Text(IDC_LATITUDE), std::wstring(p.latShown));
        E2E_EXPECT_EQ(dlg.Text(IDC_LONGITUDE), std::wstring(p.lonShown));
        E2E_EXPECT_EQ(dlg.Selection(IDC_ZOOM), p.newZoom);
        // The new center is one that Calculate takes.
        E2E_EXPECT(!app.WaitMessageBox(300));
    }

    dlg.PressEscape();
    E2E_EXPECT(app.WaitExit(10000));
}
