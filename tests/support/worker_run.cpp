// Native only: it drives the scripted dialog.
#ifndef _WIN32
#include "tests/support/worker_run.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "download/tile_store.h"
#include "platform/scripted/testing.h"
#include "res/resource.h"

namespace fs = std::filesystem;

namespace workerrun {

// Drives the scripted main dialog through a download and examines the result. Prepare fills in the
// dialog first; StartAndWait then clicks Start and blocks until the busy flag clears. The waits
// poll the dialog every millisecond against a steady-clock deadline. The other helpers list, read
// and write files, build the expected tiles and report the process's memory.
void Prepare(CMainDlg& dlg, const std::string& workDir, const std::string& saveFolder, const CString& server,
             const Area& area) {
    dlg.m_strWorkDir = WithSeparator(CString::FromUtf8(workDir));
    dlg.Create();
    // Queued before the click, so that the folder browser it opens finds its answer waiting.
    scripted::PushBrowseResult(CString::FromUtf8(saveFolder));
    scripted::Click(dlg, IDC_BROWSE);
    scripted::Type(dlg, IDC_SERVER, server);
    scripted::Type(dlg, IDC_LATITUDE, CString::FromUtf8(area.latitude));
    scripted::Type(dlg, IDC_LONGITUDE, CString::FromUtf8(area.longitude));
    scripted::Type(dlg, IDC_RANGE, CString::FromUtf8(area.range));
    // Setting the entry raises no notification, so no Calculate runs here.
    dlg.SetItemSelection(IDC_ZOOM, area.zoom);
}

bool WaitUntilIdle(const CMainDlg& dlg, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The state is tested before the deadline, so an idle dialog gives true even with a zero
    // limit.
    while (dlg.m_bBusy != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool WaitForText(const CMainDlg& dlg, int id, const CString& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (dlg.GetItemText(id) != text) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool WaitForCountAtLeast(const CMainDlg& dlg, int id, int count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string text = dlg.GetItemText(id).ToUtf8();
        // The digit check keeps std::stoi from throwing on text such as "42 %"; empty or
        // non-numeric text just means polling on.
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && std::stoi(text) >= count)
            return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool StartAndWait(CMainDlg& dlg, std::chrono::milliseconds limit) {
    if (!scripted::Click(dlg, IDC_START)) return false;
    // Relies on the busy flag being set by the time Click returns; otherwise this would report the
    // end of a run not yet begun.
    return WaitUntilIdle(dlg, limit);
}

std::vector<std::string> FilesUnder(const std::string& root) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overloads a missing root yields an empty list, and a failed step ends
    // the walk with the names found so far.
    for (auto it = fs::recursive_directory_iterator(fs::u8path(root), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_regular_file()) names.push_back(fs::relative(it->path(), fs::u8path(root)).u8string());
    }
    // Directory order is unspecified. The sort compares text, so "6/10/1.png" precedes
    // "6/9/1.png".
    std::sort(names.begin(), names.end());
    return names;
}

std::string TileName(const Tile& t) {
    return std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".png";
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<Tile> WindowTiles(int zoom, int minX, int maxX, int minY, int maxY) {
    const int n = 1 << zoom;
    std::vector<Tile> tiles;
    for (int x = minX; x <= maxX; ++x) {
        // C++ remainders keep the sign: at zoom 6, x = -1 gives -1, then 63 after adding n. The
        // second remainder brings x = 64 back to 0. Rows are not folded.
        const int xw = ((x % n) + n) % n;
        for (int y = minY; y <= maxY; ++y) tiles.push_back({zoom, xw, y});
    }
    return tiles;
}

namespace {
long StatusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    return 0;
}
}  // namespace

long PeakRssKb() { return StatusField("VmHWM"); }
long CurrentRssKb() { return StatusField("VmRSS"); }

}  // namespace workerrun

#endif  // _WIN32
