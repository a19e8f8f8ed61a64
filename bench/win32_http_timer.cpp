// The Win32 HTTP layer's two ways of fetching tiles, timed in one process of
// a cross build, for bench/win32_http_bench.py:
//
//   win32_http_timer.exe fetch BASE LIST OUT
//       the dialog's worker: CMainDlg::FetchUrlToFile for every tile of LIST
//       one after another, each in a session of its own, into OUT\z\x\y.png
//   win32_http_timer.exe keepalive BASE LIST OUT CONNECTIONS
//       the engine's connections: CONNECTIONS threads, each with one
//       TileConnection kept for all its tiles, taking the tiles of LIST in
//       turn; the bodies are written to OUT\z\x\y.png after the timing
//
// Built for Windows by that script against each cross build's core, never by
// bench/CMakeLists.txt (which builds the native *_bench.cpp programs).
//
// LIST holds one "z/x/y" a line; the folders OUT\z\x are made before the
// timing. Built against a tree without the engine's connections (before
// they were written), only fetch is there. Prints "seconds: S" for the
// fetches alone and exits 0 when every tile was fetched whole (status 200,
// the announced length), 1 otherwise; the script then compares every file
// with the server's bytes.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/main_dlg.h"
#if __has_include("download/connection.h")
#include "download/connection.h"
#define VEXLOR_BENCH_KEEPALIVE 1
#endif
#include "download/engine.h"
#include "platform/file.h"

namespace {

using Clock = std::chrono::steady_clock;

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string Narrow(const wchar_t* s) {
    std::string out;
    for (; *s != L'\0'; ++s) out.push_back(static_cast<char>(*s));
    return out;
}

struct Tile {
    std::string path;  // "z/x/y"
    std::wstring folder, file;
};

std::vector<Tile> ReadList(const std::string& list, const std::wstring& out) {
    std::vector<Tile> tiles;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t a = line.find('/'), b = line.rfind('/');
        if (line.empty() || a == std::string::npos || a == b) continue;
        Tile t;
        t.path = line;
        t.folder = out + L"\\" + Widen(line.substr(0, a)) + L"\\" + Widen(line.substr(a + 1, b - a - 1));
        t.file = t.folder + L"\\" + Widen(line.substr(b + 1)) + L".png";
        tiles.push_back(t);
    }
    return tiles;
}

void MakeFolders(const std::vector<Tile>& tiles, const std::wstring& out) {
    PlatformCreateDirectory(CString(out.c_str()));
    for (const Tile& t : tiles) {
        const std::wstring zoom = t.folder.substr(0, t.folder.rfind(L'\\'));
        PlatformCreateDirectory(CString(zoom.c_str()));
        PlatformCreateDirectory(CString(t.folder.c_str()));
    }
}

int Fetch(const std::wstring& base, const std::vector<Tile>& tiles) {
    CMainDlg dlg;
    int failed = 0;
    for (const Tile& t : tiles) {
        int bytes = 0;
        const int result = dlg.FetchUrlToFile(CString((base + Widen(t.path) + L".png").c_str()), CString(t.file.c_str()), &bytes);
        if (result != FETCH_OK) {
            if (failed++ < 5) std::fprintf(stderr, "%s: fetch result %d\n", t.path.c_str(), result);
        }
    }
    return failed;
}

#ifdef VEXLOR_BENCH_KEEPALIVE
int KeepAlive(const std::wstring& base, const std::vector<Tile>& tiles, int connections, std::vector<std::string>* bodies) {
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            TileConnection connection(L"vexlor-bench", std::string(), 30, nullptr);
            std::string retryAfter;
            ResponseCaching caching;
            for (size_t i; (i = next++) < tiles.size();) {
                AttemptFacts facts;
                connection.Get(CString((base + Widen(tiles[i].path) + L".png").c_str()), std::string(), &(*bodies)[i], &facts,
                               &retryAfter, &caching);
                if (facts.broke != AttemptBreak::kNone || facts.status != 200 || facts.received != facts.contentLength) {
                    if (failed++ < 5)
                        std::fprintf(stderr, "%s: break %d, status %d, %lld of %lld bytes\n", tiles[i].path.c_str(),
                                     static_cast<int>(facts.broke), facts.status, static_cast<long long>(facts.received),
                                     static_cast<long long>(facts.contentLength));
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return failed;
}
#endif

bool WriteBodies(const std::vector<Tile>& tiles, const std::vector<std::string>& bodies) {
    for (size_t i = 0; i < tiles.size(); ++i) {
        HANDLE h = CreateFileW(tiles[i].file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        const BOOL ok = WriteFile(h, bodies[i].data(), static_cast<DWORD>(bodies[i].size()), &written, nullptr);
        CloseHandle(h);
        if (!ok || written != bodies[i].size()) return false;
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
#ifdef VEXLOR_BENCH_KEEPALIVE
    const bool keepAlive = mode == L"keepalive" && argc == 6;
#else
    const bool keepAlive = false;
#endif
    if (!((mode == L"fetch" && argc == 5) || keepAlive)) {
        std::fprintf(stderr, "usage: win32_http_timer fetch BASE LIST OUT | keepalive BASE LIST OUT CONNECTIONS\n");
        return 2;
    }
    const std::wstring base = argv[2];
    const std::wstring out = argv[4];
    const std::vector<Tile> tiles = ReadList(Narrow(argv[3]), out);
    if (tiles.empty()) {
        std::fprintf(stderr, "no tiles in the list\n");
        return 2;
    }
    MakeFolders(tiles, out);

    std::vector<std::string> bodies(tiles.size());
    const auto start = Clock::now();
#ifdef VEXLOR_BENCH_KEEPALIVE
    const int failed = keepAlive ? KeepAlive(base, tiles, _wtoi(argv[5]), &bodies) : Fetch(base, tiles);
#else
    const int failed = Fetch(base, tiles);
#endif
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (keepAlive && failed == 0 && !WriteBodies(tiles, bodies)) {
        std::fprintf(stderr, "the bodies could not be written\n");
        return 1;
    }
    std::printf("tiles: %zu, failed: %d\nseconds: %.4f\n", tiles.size(), failed, seconds);
    return failed == 0 ? 0 : 1;
}
