// Throughput of the download loop, native build: one run of the real worker
// (fetch, file, preview, progress fields per tile) through the headless
// dialog against a tile server given on the command line.
//
//   download_bench --server http://127.0.0.1:PORT/ --out DIR [--lat 0 --lon 10 --range 149 --zoom 12]
//                  [--list FILE]
//
// Prints the window, the time of the run and tiles per second. --list writes
// the window's tiles, one "z/x/y" a line, for the reference loops of
// bench/download_bench.sh, which runs this program beside them.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "app/MainDlg.h"
#include "platform/headless/testing.h"
#include "res/resource.h"

namespace {

const char* Arg(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const char* server = Arg(argc, argv, "--server", nullptr);
    const char* out = Arg(argc, argv, "--out", nullptr);
    if (server == nullptr || out == nullptr) {
        std::fprintf(stderr, "usage: %s --server URL --out DIR [--lat L --lon L --range KM --zoom Z] [--list FILE]\n",
                     argv[0]);
        return 2;
    }
    const int zoom = std::atoi(Arg(argc, argv, "--zoom", "12"));

    const std::string save = std::string(out) + "/tiles";
    ::mkdir(save.c_str(), 0777);
    CMainDlg dlg;
    dlg.m_strWorkDir = CString::FromUtf8(out) + L"\\";
    dlg.Create();
    headless::PushBrowseResult(CString::FromUtf8(save));
    headless::Click(dlg, IDC_BROWSE);
    headless::Type(dlg, IDC_SERVER, CString::FromUtf8(server));
    headless::Type(dlg, IDC_LATITUDE, CString::FromUtf8(Arg(argc, argv, "--lat", "0")));
    headless::Type(dlg, IDC_LONGITUDE, CString::FromUtf8(Arg(argc, argv, "--lon", "10")));
    headless::Type(dlg, IDC_RANGE, CString::FromUtf8(Arg(argc, argv, "--range", "149")));
    dlg.SetItemSelection(IDC_ZOOM, zoom);
    dlg.SetItemCheck(IDC_SKIP, 0);

    if (!dlg.ComputeArea()) {
        std::fprintf(stderr, "the area was not accepted\n");
        return 1;
    }
    if (const char* list = Arg(argc, argv, "--list", nullptr)) {
        std::ofstream f(list);
        const int n = 1 << zoom;
        for (int x = dlg.m_nMinX; x <= dlg.m_nMaxX; ++x)
            for (int y = dlg.m_nMinY; y <= dlg.m_nMaxY; ++y) f << zoom << '/' << ((x % n) + n) % n << '/' << y << '\n';
    }

    const auto start = std::chrono::steady_clock::now();
    headless::Click(dlg, IDC_START);
    while (dlg.m_bBusy != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::string done = dlg.GetItemText(IDC_DOWNLOADED).ToUtf8();
    const int tiles = dlg.m_nTileCount;
    const bool complete = done == std::to_string(tiles) && headless::ShownMessages().empty();
    for (const headless::ShownMessage& m : headless::ShownMessages())
        std::fprintf(stderr, "message: %s\n", m.text.ToUtf8().c_str());
    std::printf("native: %d tiles (zoom %d, columns %d..%d, rows %d..%d) in %.2f s = %.1f tiles/s%s\n", tiles, zoom,
                dlg.m_nMinX, dlg.m_nMaxX, dlg.m_nMinY, dlg.m_nMaxY, seconds, tiles / seconds,
                complete ? "" : " (INCOMPLETE RUN)");
    dlg.DestroyWindow();
    return complete ? 0 : 1;
}
