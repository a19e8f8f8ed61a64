// The whole-image check of a fetched body runs beside the connection's next
// request: a body that fails it is judged as any other (a content error told
// once, a cut transfer tried again), and nothing that failed it reaches the
// disk; a stop while bodies are being checked ends the run with every tile
// told stored whole at its path and nothing else left there.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "download/engine.h"
#include "download/tile_store.h"
#include "download/tile_validity.h"
#include "platform/file.h"
#include "platform/heap.h"
#include "tests/support/paths.h"
#include "tests/support/tileserver.h"

namespace {

// A set of one format. The first test also compares a case's accept set with it to choose between
// the .jpg and .png endings.
constexpr TileFormats kJpeg = TileFormatBit(TileFormat::kJpeg);

using Key = std::tuple<int, int, int>;
// The tuple's own ordering is what lets a tile be a std::map key; it sorts by zoom, then column,
// then row.
Key KeyOf(const TileRef& t) { return Key{t.zoom, t.x, t.y}; }

// Every event of every tile, as the engine tells it from any of its threads.
class TileLog : public EngineEvents {
public:
    void TileStored(const TileEvent& e) override { Add(e, "stored"); }
    bool TileFailed(const TileEvent& e) override {
        Add(e, "failed");
        return true;
    }
    void TileSkipped(const TileEvent& e) override { Add(e, "skipped"); }
    // Kept apart from told, so a tile that was tried again and then stored still has a single
    // entry there. A retry does not call Heard either, as the tile is not settled yet.
    void Retrying(const TileEvent& e, double) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++retries[KeyOf(e.tile)];
    }

    struct Told {
        std::string what;
        TileEvent event;
    };
    // Guards both maps while the engine's threads tell events. The tests read the maps without it,
    // after Run has returned.
    std::mutex m_mutex;
    // A list for each tile rather than one value, so that a tile told twice shows as a size of 2
    // instead of overwriting its first event.
    std::map<Key, std::vector<Told>> told;
    std::map<Key, int> retries;

protected:
    // Called after each stored, failed or skipped event, on the thread that told it and with
    // m_mutex released.
    virtual void Heard() {}

private:
    void Add(const TileEvent& e, const char* what) {
        {
            // The inner scope ends the lock before Heard runs. std::mutex is not recursive, so an
            // override that looked at the maps under m_mutex would otherwise block on its own
            // thread.
            std::lock_guard<std::mutex> lock(m_mutex);
            told[KeyOf(e.tile)].push_back(Told{what, e});
        }
        Heard();
    }
};

// Gives an empty string for any read that is not kReadOk, so a caller cannot tell a missing file
// from an empty one; Exists makes that distinction. The limit passed is 1 << 24, or 16,777,216
// bytes.
std::string ReadFile(const CString& path) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (PlatformReadWholeFile(path, 1u << 24, &data, &size) != kReadOk) return std::string();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // The buffer belongs to the caller after a good read and goes back to the platform's heap,
    // once the string holds its own copy.
    PlatformHeapFree(data);
    return bytes;
}

bool Exists(const CString& path) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    const PlatformReadResult read = PlatformReadWholeFile(path, 1u << 24, &data, &size);
    if (read == kReadOk) PlatformHeapFree(data);
    // Any result but kReadNoFile counts as existing, so a file that is there but cannot be read
    // still fails a test that expects none.
    return read != kReadNoFile;
}

// The tree comes without a closing separator and the ending with its dot: tile 13/7301/7301 with
// ".jpg" gives tree/13/7301/7301.jpg.
CString TilePath(const std::string& tree, const TileRef& t, const char* ending) {
    return CString::FromUtf8(tree + "/" + std::to_string(t.zoom) + "/" + std::to_string(t.x) + "/" +
                             std::to_string(t.y) + ending);
}

// Every file below folder, as paths relative to it.
void ListTree(const CString& folder, const std::string& prefix, std::vector<std::string>* files) {
    std::vector<CString> names;
    // A folder that cannot be listed adds no names and reports no error.
    if (!PlatformListFolder(folder, &names)) return;
    for (const CString& name : names) {
        const CString path = WithSeparator(folder) + name;
        std::vector<CString> inner;
        // Listing doubles as the test for a folder: what lists is walked again, and what does not
        // is taken as a file. A folder that lists as empty adds nothing, so column folders left
        // without tiles do not show in the result.
        if (PlatformListFolder(path, &inner))
            ListTree(path, prefix + name.ToUtf8() + "/", files);
        else
            files->push_back(prefix + name.ToUtf8());
    }
}

// Each case is a full engine run over 3 columns of 4 rows, 12 tiles, into a fresh folder. The
// outcome is then read twice, from the events and from the disk, and the two must agree.
TEST(DownloadEngineCheck, ABodyThatFailsTheCheckIsJudgedAsBeforeAndNeverStored) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    // One tile of each window (its middle) is served as the case says; the
    // rest are good tiles of the format taken, which must all be stored.
    const struct {
        const char* what;
        // Empty asks for the server's plain tiles, which the PNG cases compare with TileBytes.
        const char* format;  // the good tiles' route
        TileFormats accept;
        const char* fault;   // after "only/z/x/y/" for the middle tile
        int connections;
        bool damagedThere;   // an invalid file is at the middle tile's path already
        // What becomes of the middle tile:
        bool stored;
        // A null reason on a failed tile accepts any reason that starts with "invalid-png-".
        const char* reason;  // of its failure, when not stored
        // The first request counts, so 1 means no retry and 2 means one Retrying event.
        int attempts;
        const char* ending;  // its file, when stored
        // The windows share no column, so no tile asked for in one case is asked for in another.
        TileWindow window;   // tiles of this test's own
    } cases[] = {
        {"a JPEG with a flipped bit", "as/jpeg/", kJpeg, "damage/flip/", 2, false, false,
         "invalid-jpeg-damaged", 1, "", TileWindow{13, 7300, 7302, 7300, 7303}},
        {"a JPEG cut in half", "as/jpeg/", kJpeg, "damage/cut/", 2, false, false, "invalid-jpeg-damaged", 1,
         "", TileWindow{13, 7310, 7312, 7310, 7313}},
        {"a JPEG whose marker is spoiled, on one connection", "as/jpeg/", kJpeg, "damage/marker/", 1, false,
         false, "invalid-jpeg-damaged", 1, "", TileWindow{13, 7320, 7322, 7320, 7323}},
        {"a PNG cut in half", "", kTileFormatsPng, "damage/cut/", 2, false, false, nullptr, 1, "",
         TileWindow{13, 7330, 7332, 7330, 7333}},
        {"a JPEG where PNG alone is taken", "", kTileFormatsPng, "as/jpeg/", 2, false, false, "jpeg-body", 1, "",
         TileWindow{13, 7340, 7342, 7340, 7343}},
        {"a damaged JPEG over a damaged file: the file goes", "as/jpeg/", kJpeg, "damage/flip/", 2, true,
         false, "invalid-jpeg-damaged", 1, "", TileWindow{13, 7350, 7352, 7350, 7353}},
        {"a JPEG cut once in transfer, then whole", "as/jpeg/", kJpeg, "first/1/cut/300/", 2, false, true,
         nullptr, 2, ".jpg", TileWindow{13, 7360, 7362, 7360, 7363}},
        {"a PNG cut once in transfer, then whole, on one connection", "", kTileFormatsPng, "first/1/cut/100/", 1, false,
         true, nullptr, 2, ".png", TileWindow{13, 7370, 7372, 7370, 7373}},
    };
    for (const auto& c : cases) {
        testpaths::TempDir dir;
        // One step in from the corner, 7301/7301 in the first window, so good tiles lie on every
        // side of the bad one.
        const TileRef middle{c.window.zoom, c.window.minX + 1, c.window.minY + 1};
        if (c.damagedThere) {
            const std::string column =
                dir.path() + "/" + std::to_string(middle.zoom) + "/" + std::to_string(middle.x) + "/";
            ASSERT_TRUE(MakeFolderTree(CString::FromUtf8(column))) << c.what;
            CFile f;
            // The ending is that of the format the case accepts, so the file sits exactly where a
            // good body for this tile would go.
            ASSERT_TRUE(f.Open(TilePath(dir.path(), middle, ".jpg"), CFile::modeCreateNew | CFile::modeWrite));
            // Twelve bytes: the three that open a JPEG, eight of text and the literal's closing
            // NUL. The start looks right, so it takes more than the first bytes to see that the
            // file is invalid.
            f.Write("\xff\xd8\xff no JPEG", 12);
            f.Close();
        }
        // For the first case this gives "as/jpeg/only/13/7301/7301/damage/flip/": the format's
        // route, the one tile concerned, then its fault.
        const std::string prefix = std::string(c.format) + "only/" + std::to_string(middle.zoom) + "/" +
                                   std::to_string(middle.x) + "/" + std::to_string(middle.y) + "/" + c.fault;
        TileLog events;
        EngineOptions o;
        o.useWindow = true;
        o.window = c.window;
        std::string error;
        ASSERT_TRUE(o.urls.Parse(server.BaseUrlW(prefix), CString(), &error)) << error;
        o.save = WithSeparator(CString::FromUtf8(dir.path()));
        o.accept = c.accept;
        o.connections = c.connections;
        // A short wait keeps the cases that try again quick.
        o.retryWait = 0.01;
        // Smaller than the window's 12 tiles, so they do not all fall into one batch.
        o.treeSyncBatch = 4;
        DownloadEngine engine(o, events);
        const EngineResult result = engine.Run(nullptr);
        // A tile that fails must not fail the run: fatal stays empty and the run is not marked as
        // stopped.
        EXPECT_EQ(result.fatal, "") << c.what;
        EXPECT_FALSE(result.stopped) << c.what;
        const std::string goodEnding = c.accept == kJpeg ? ".jpg" : ".png";
        for (int x = c.window.minX; x <= c.window.maxX; ++x)
            for (int y = c.window.minY; y <= c.window.maxY; ++y) {
                const TileRef t{c.window.zoom, x, y};
                // operator[] makes an empty list for a tile that was not told at all, so the size
                // check below reports it as 0.
                const std::vector<TileLog::Told>& told = events.told[KeyOf(t)];
                // An ASSERT, since told[0] is read next and would be out of bounds on an empty
                // list.
                ASSERT_EQ(told.size(), 1u) << c.what << " " << x << "/" << y;
                const TileEvent& e = told[0].event;
                const bool isMiddle = x == middle.x && y == middle.y;
                if (isMiddle && !c.stored) {
                    EXPECT_EQ(told[0].what, "failed") << c.what;
                    EXPECT_EQ(e.failure, TileFailure::kContent) << c.what;
                    if (c.reason != nullptr) {
                        EXPECT_EQ(e.reason, c.reason) << c.what;
                    } else {
                        EXPECT_EQ(e.reason.rfind("invalid-png-", 0), 0u) << c.what << ": " << e.reason;
                    }
                    EXPECT_EQ(e.attempts, c.attempts) << c.what;
                    // With one attempt this expects 0 retries: a content error is final at once. A
                    // tile without a Retrying event reads as 0 here through operator[].
                    EXPECT_EQ(events.retries[KeyOf(t)], c.attempts - 1) << c.what;
                    // All three endings are tried, since a refused body may be of another format
                    // than the one accepted. In the damagedThere case this also proves that the
                    // old .jpg was removed.
                    for (const char* ending : {".png", ".jpg", ".webp"})
                        EXPECT_FALSE(Exists(TilePath(dir.path(), t, ending))) << c.what << " " << ending;
                    continue;
                }
                EXPECT_EQ(told[0].what, "stored") << c.what << " " << x << "/" << y << ": " << e.reason;
                const char* ending = isMiddle ? c.ending : goodEnding.c_str();
                const std::string body = ReadFile(TilePath(dir.path(), t, ending));
                // The check is run again on the bytes read back from the disk, not on what was
                // served.
                EXPECT_TRUE(CheckTile(body, c.accept).Valid()) << c.what << " " << x << "/" << y;
                EXPECT_EQ(static_cast<int64_t>(body.size()), e.bytes) << c.what << " " << x << "/" << y;
                // This covers the PNG cut once in transfer too: its file must equal the whole
                // tile, with nothing left of the cut body.
                if (c.accept == kTileFormatsPng) {
                    EXPECT_EQ(body, server.TileBytes(t.zoom, t.x, t.y)) << c.what << " " << x << "/" << y;
                }
                if (isMiddle) {
                    EXPECT_EQ(e.attempts, c.attempts) << c.what;
                    EXPECT_EQ(events.retries[KeyOf(t)], c.attempts - 1) << c.what;
                }
            }
    }
}

// Stops the run from the event of its stopAfter-th stored tile, that is
// while other connections' bodies are being checked and written.
class StoppingLog : public TileLog {
public:
    explicit StoppingLog(int stopAfter) : m_stopAfter(stopAfter) {}
    // The engine takes its events in its constructor, so this object exists first and gets the
    // pointer afterwards. It must be set before Run, because Heard uses it unchecked.
    void Attach(DownloadEngine* engine) { m_engine = engine; }

private:
    void Heard() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Equality rather than "at least" makes the request go out once, however many events
        // follow. Every settled event is counted, whatever its kind; the test itself requires that
        // all of them are stored tiles.
        if (++m_heard == m_stopAfter) m_engine->RequestStop();
    }
    // Hides the base's mutex of the same name: this one guards m_heard, while TileLog::Add locks
    // its own.
    std::mutex m_mutex;
    const int m_stopAfter;
    int m_heard = 0;
    DownloadEngine* m_engine = nullptr;
};

// Three kinds, four rounds and five stopping points make 60 runs. Each compares two sets of
// relative paths, the tiles told as stored and the files found below the folder.
TEST(DownloadEngineCheck, AStopWhileBodiesAreCheckedEndsTheRunWithOnlyTheStoredTilesOnDisk) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    const struct {
        const char* format;
        TileFormats accept;
        const char* ending;
        int connections;
        int batch;  // the tree's sync batch (0: each tile on its own)
    } kinds[] = {
        {"as/jpeg/", kJpeg, ".jpg", 8, 16},
        {"as/jpeg/", kJpeg, ".jpg", 2, 0},
        {"", kTileFormatsPng, ".png", 4, 8},
    };
    // Stops early, midway and late, each kind many times: which bodies are
    // on their way through the check when the stop comes differs each time.
    const int stopAfter[] = {1, 3, 10, 40, 120};
    // The latest stop, after 120 tiles, still leaves 180 to go, so the stop comes well before the
    // window is done.
    const TileWindow window{14, 9000, 9019, 9000, 9014};  // 300 tiles
    for (const auto& k : kinds)
        for (int round = 0; round < 4; ++round)
            for (const int stop : stopAfter) {
                const std::string what = std::string(k.format) + " over " + std::to_string(k.connections) +
                                         " stopped after " + std::to_string(stop) + ", round " + std::to_string(round);
                testpaths::TempDir dir;
                StoppingLog events(stop);
                EngineOptions o;
                o.useWindow = true;
                o.window = window;
                std::string error;
                ASSERT_TRUE(o.urls.Parse(server.BaseUrlW(k.format), CString(), &error)) << error;
                o.save = WithSeparator(CString::FromUtf8(dir.path()));
                o.accept = k.accept;
                o.connections = k.connections;
                o.treeSyncBatch = k.batch;
                DownloadEngine engine(o, events);
                events.Attach(&engine);
                const EngineResult result = engine.Run(nullptr);
                EXPECT_TRUE(result.stopped) << what;
                EXPECT_EQ(result.fatal, "") << what;
                std::set<std::string> storedFiles;
                // Tiles the run did not get to have no entry here, so the loop covers just those
                // that were told.
                for (const auto& [key, told] : events.told) {
                    ASSERT_EQ(told.size(), 1u) << what << ": a tile told more than once";
                    // A tile under way when the stop comes must not be told as failed or skipped;
                    // it is either stored or not told.
                    EXPECT_EQ(told[0].what, "stored") << what << ": " << told[0].event.reason;
                    const TileEvent& e = told[0].event;
                    // Read at the path the event gives, while the set below is built from the
                    // tile's numbers. The final comparison thus ties the two together.
                    const std::string body = ReadFile(e.path);
                    EXPECT_TRUE(CheckTile(body, k.accept).Valid()) << what << ": " << e.path.ToUtf8();
                    EXPECT_EQ(static_cast<int64_t>(body.size()), e.bytes) << what << ": " << e.path.ToUtf8();
                    storedFiles.insert(std::to_string(e.tile.zoom) + "/" + std::to_string(e.tile.x) + "/" +
                                       std::to_string(e.tile.y) + k.ending);
                }
                // At least, not exactly: bodies already on their way may still be stored and told
                // after the stop is requested.
                EXPECT_GE(storedFiles.size(), static_cast<size_t>(stop)) << what;
                // Nothing but the tiles told stored: no temporary file, no
                // tile that was never told.
                std::vector<std::string> files;
                ListTree(CString::FromUtf8(dir.path()), "", &files);
                std::set<std::string> onDisk;
                // Names starting with .vexlor are left out at the top of the tree alone, since the
                // match is at the start of the relative path. Such a name inside a column folder
                // would still count as a stray file.
                for (const std::string& f : files)
                    if (f.rfind(".vexlor", 0) != 0) onDisk.insert(f);
                // Equal sets fail both ways: on a tile told as stored without a file, and on a
                // file that was not told.
                EXPECT_EQ(onDisk, storedFiles) << what;
            }
}

}  // namespace
