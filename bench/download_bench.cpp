// Throughput of the download loop, native build: one run of the real worker
// (fetch, file, preview, progress fields per tile) through the scripted
// dialog against a tile server given on the command line.
//
//   download_bench --server http://127.0.0.1:PORT/ --out DIR [--lat 0 --lon 10 --range 149 --zoom 12]
//                  [--list FILE]
//   download_bench --check DIR --list FILE
//
// A run prints the window, the time of the run, the tiles stored whole and
// valid, and valid tiles per second; it exits 1 when any tile of the window is
// missing or broken, or the dialog showed a message. --list writes the
// window's tiles, one "z/x/y" a line, for the reference loops of
// bench/download_bench.sh, which runs this program beside them.
//
// --check counts the tiles of FILE stored under DIR as DIR/z/x/y.png that are
// valid PNG files (signature, every chunk whole with its CRC, IHDR first,
// IEND last), prints "valid: N of M" and exits 1 unless all are. Every
// contender of the benchmark is judged by it, so that a run that ended early
// or stored garbage counts only what it delivered.
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/main_dlg.h"
#include "platform/scripted/testing.h"
#include "res/resource.h"

namespace {

const char* Arg(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

unsigned long Be32(const std::string& b, size_t at) {
    return (static_cast<unsigned long>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<unsigned long>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<unsigned long>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<unsigned long>(static_cast<unsigned char>(b[at + 3]));
}

// A whole PNG file: the signature, then chunks each with its CRC (zlib's, not
// ours), IHDR first and IEND last with nothing behind it.
bool IsValidPng(const std::string& b) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (b.size() < 8 || b.compare(0, 8, kSignature, 8) != 0) return false;
    size_t at = 8;
    bool first = true;
    while (at + 12 <= b.size()) {
        const unsigned long length = Be32(b, at);
        if (length > b.size() - at - 12) return false;
        const std::string type = b.substr(at + 4, 4);
        const auto* typeAndData = reinterpret_cast<const Bytef*>(b.data() + at + 4);
        if (crc32(0L, typeAndData, static_cast<uInt>(length + 4)) != Be32(b, at + 8 + length)) return false;
        if (first && (type != "IHDR" || length != 13)) return false;
        first = false;
        at += 12 + length;
        if (type == "IEND") return at == b.size();
    }
    return false;
}

std::vector<std::string> ReadList(const char* list) {
    std::vector<std::string> tiles;
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) tiles.push_back(line);
    return tiles;
}

int CountValid(const std::string& dir, const std::vector<std::string>& tiles) {
    int valid = 0;
    for (const std::string& t : tiles)
        if (IsValidPng(ReadFile(dir + "/" + t + ".png"))) ++valid;
    return valid;
}

int Check(const char* dir, const char* list) {
    const std::vector<std::string> tiles = ReadList(list);
    const int valid = CountValid(dir, tiles);
    std::printf("valid: %d of %zu\n", valid, tiles.size());
    return !tiles.empty() && valid == static_cast<int>(tiles.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* dir = Arg(argc, argv, "--check", nullptr)) {
        const char* list = Arg(argc, argv, "--list", nullptr);
        if (list == nullptr) {
            std::fprintf(stderr, "usage: %s --check DIR --list FILE\n", argv[0]);
            return 2;
        }
        return Check(dir, list);
    }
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
    UseDialogTemplates();
    CMainDlg dlg;
    dlg.m_strWorkDir = CString::FromUtf8(out) + L"\\";
    dlg.Create();
    scripted::PushBrowseResult(CString::FromUtf8(save));
    scripted::Click(dlg, IDC_BROWSE);
    scripted::Type(dlg, IDC_SERVER, CString::FromUtf8(server));
    scripted::Type(dlg, IDC_LATITUDE, CString::FromUtf8(Arg(argc, argv, "--lat", "0")));
    scripted::Type(dlg, IDC_LONGITUDE, CString::FromUtf8(Arg(argc, argv, "--lon", "10")));
    scripted::Type(dlg, IDC_RANGE, CString::FromUtf8(Arg(argc, argv, "--range", "149")));
    dlg.SetItemSelection(IDC_ZOOM, zoom);
    dlg.SetItemCheck(IDC_SKIP, 0);

    if (!dlg.ComputeArea()) {
        std::fprintf(stderr, "the area was not accepted\n");
        return 1;
    }
    // The window's tiles, columns folded into the grid, as the worker stores them.
    std::vector<std::string> tiles;
    const int n = 1 << zoom;
    for (int x = dlg.m_nMinX; x <= dlg.m_nMaxX; ++x)
        for (int y = dlg.m_nMinY; y <= dlg.m_nMaxY; ++y)
            tiles.push_back(std::to_string(zoom) + "/" + std::to_string(((x % n) + n) % n) + "/" + std::to_string(y));
    if (const char* list = Arg(argc, argv, "--list", nullptr)) {
        std::ofstream f(list);
        for (const std::string& t : tiles) f << t << '\n';
    }

    const auto start = std::chrono::steady_clock::now();
    scripted::Click(dlg, IDC_START);
    while (dlg.m_bBusy != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const int planned = static_cast<int>(tiles.size());
    const int valid = CountValid(save, tiles);
    const std::string done = dlg.GetItemText(IDC_DOWNLOADED).ToUtf8();
    for (const scripted::ShownMessage& m : scripted::ShownMessages())
        std::fprintf(stderr, "message: %s\n", m.text.ToUtf8().c_str());
    const bool complete = valid == planned && done == std::to_string(planned) && scripted::ShownMessages().empty();
    std::printf("native: %d of %d tiles valid (zoom %d, columns %d..%d, rows %d..%d) in %.2f s = %.1f tiles/s%s\n",
                valid, planned, zoom, dlg.m_nMinX, dlg.m_nMaxX, dlg.m_nMinY, dlg.m_nMaxY, seconds, valid / seconds,
                complete ? "" : " (INCOMPLETE RUN)");
    dlg.DestroyWindow();
    return complete ? 0 : 1;
}
