// Driving downloads through the main dialog as a user would, for the worker's
// tests: a dialog with a save folder, a server and an area typed in, Start,
// and a bounded wait for the run to end; then the tile tree on disk.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/main_dlg.h"
#include "platform/cstring.h"

namespace workerrun {

// Destroys the window before the object, as the program's modal loop does,
// so that OnDestroy runs: a dialog destroyed only by its destructor skips it.
struct DestroyDialog {
    void operator()(CMainDlg* dlg) const {
        dlg->DestroyWindow();
        delete dlg;
    }
};
using DialogPtr = std::unique_ptr<CMainDlg, DestroyDialog>;

struct Area {
    const char* latitude;
    const char* longitude;
    const char* range;
    int zoom;
};

// Creates dlg with its working directory in workDir (a native folder),
// chooses saveFolder in the folder browser and types server and area into
// the fields. Nothing runs yet.
void Prepare(CMainDlg& dlg, const std::string& workDir, const std::string& saveFolder, const CString& server,
             const Area& area);

// Waits until no run is busy; false when it did not end within the limit.
bool WaitUntilIdle(const CMainDlg& dlg, std::chrono::milliseconds limit = std::chrono::seconds(120));
// Waits until the text of control id equals text; false on time-out.
bool WaitForText(const CMainDlg& dlg, int id, const CString& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits until the field holds a whole number of at least count.
bool WaitForCountAtLeast(const CMainDlg& dlg, int id, int count,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));
// Click on Start, then wait for the run to end. False on time-out.
bool StartAndWait(CMainDlg& dlg, std::chrono::milliseconds limit = std::chrono::seconds(120));

struct Tile {
    int z, x, y;
    bool operator<(const Tile& o) const { return z != o.z ? z < o.z : x != o.x ? x < o.x : y < o.y; }
    bool operator==(const Tile& o) const { return z == o.z && x == o.x && y == o.y; }
};
// Every regular file below root as "z/x/y.png"-style paths relative to root,
// sorted; other names are kept as they are so that strays show up.
std::vector<std::string> FilesUnder(const std::string& root);
std::string TileName(const Tile& t);  // "z/x/y.png"
std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);

// The tiles of a window, column by column, columns folded into the grid.
std::vector<Tile> WindowTiles(int zoom, int minX, int maxX, int minY, int maxY);

// Peak resident set size of this process in kB (VmHWM), 0 when unknown.
long PeakRssKb();
long CurrentRssKb();

}  // namespace workerrun
