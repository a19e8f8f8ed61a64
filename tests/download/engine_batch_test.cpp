// A sink that writes in batches: the engine tells a tile as stored only once
// its batch is kept, tells the tiles of a lost batch as failed, and its counts
// add up to the set.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "download/engine.h"
#include "download/tile_sink.h"
#include "download/tile_store.h"
#include "platform/file.h"
#include "platform/heap.h"
#include "tests/support/paths.h"
#include "tests/support/tileserver.h"

namespace {

using Key = std::tuple<int, int, int>;
Key KeyOf(const TileRef& t) { return Key{t.zoom, t.x, t.y}; }

// Batches of five tiles, ended also when the writer idles and at Finish; the
// batch numbered loseBatch (from 0) cannot be kept, and nothing more can be
// written after it, as on a full disk.
class BatchSink : public TileSink {
public:
    explicit BatchSink(int loseBatch) : m_loseBatch(loseBatch) {}
    CString Location(const TileRef&) const override { return CString(L"batches"); }
    StoredTile Check(const TileRef&) override { return StoredTile::kMissing; }
    void Remove(const TileRef&) override {}
    bool Store(const TileRef& tile, const std::string& body) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_full || body.empty()) return false;
        m_held.push_back(tile);
        if (m_held.size() == 5) EndBatchLocked();
        return true;
    }
    bool CommitPending(std::string* error) override { return End(error); }
    bool Finish(bool, std::string* error) override { return End(error); }
    bool Batched() const override { return true; }
    void Settle(std::vector<Settled>* settled) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        settled->insert(settled->end(), m_settled.begin(), m_settled.end());
        m_settled.clear();
    }
    bool Kept(const TileRef& tile) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kept.count(KeyOf(tile)) != 0;
    }
    std::set<Key> KeptAll() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kept;
    }

private:
    bool End(std::string* error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_held.empty()) return true;
        if (EndBatchLocked()) return true;
        *error = "the disk is full";
        return false;
    }
    bool EndBatchLocked() {
        const int64_t tiles = static_cast<int64_t>(m_held.size());
        const bool kept = m_batches++ != m_loseBatch;
        if (kept)
            for (const TileRef& t : m_held) m_kept.insert(KeyOf(t));
        else
            m_full = true;
        m_settled.push_back({tiles, kept, kept ? std::string() : "the disk is full"});
        m_held.clear();
        return kept;
    }

    const int m_loseBatch;
    std::mutex m_mutex;
    std::vector<TileRef> m_held;
    std::vector<Settled> m_settled;
    std::set<Key> m_kept;
    int m_batches = 0;
    bool m_full = false;
};

class Recorder : public EngineEvents {
public:
    explicit Recorder(BatchSink& sink) : m_sink(sink) {}
    void TileStored(const TileEvent& e) override {
        // The batch must be kept by the time its tile is told as stored.
        const bool kept = m_sink.Kept(e.tile);
        std::lock_guard<std::mutex> lock(m_mutex);
        stored.insert(KeyOf(e.tile));
        if (!kept) storedEarly.insert(KeyOf(e.tile));
        ++told;
    }
    bool TileFailed(const TileEvent& e) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        failed.insert(KeyOf(e.tile));
        reasons.insert(e.reason);
        ++told;
        return true;
    }
    void TileSkipped(const TileEvent&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++told;
    }

    std::mutex m_mutex;
    std::set<Key> stored, storedEarly, failed;
    std::set<std::string> reasons;
    int64_t told = 0;

private:
    BatchSink& m_sink;
};

TEST(DownloadEngine, ATileInABatchIsStoredOnlyOnceItsBatchIsKept) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    const struct {
        const char* what;
        int loseBatch;
        TileWindow window;  // tiles of this test's own
    } cases[] = {
        {"every batch kept", -1, TileWindow{13, 7100, 7103, 7100, 7102}},
        {"the second batch lost", 1, TileWindow{13, 7110, 7113, 7110, 7114}},
    };
    for (const auto& c : cases) {
        BatchSink sink(c.loseBatch);
        Recorder events(sink);
        EngineOptions o;
        o.useWindow = true;
        o.window = c.window;
        std::string error;
        ASSERT_TRUE(o.urls.Parse(server.BaseUrlW(), CString(), &error)) << error;
        o.sink = &sink;
        o.connections = 1;
        DownloadEngine engine(o, events);
        const EngineResult result = engine.Run(nullptr);
        const int64_t tiles = TileWindowCount(c.window);
        ASSERT_EQ(result.tiles, tiles) << c.what;
        EXPECT_EQ(events.storedEarly, std::set<Key>()) << c.what;
        EXPECT_EQ(events.stored, sink.KeptAll()) << c.what;
        // Each tile told once at most; the rest are not done.
        EXPECT_EQ(events.told, static_cast<int64_t>(events.stored.size() + events.failed.size())) << c.what;
        EXPECT_LE(events.told, tiles) << c.what;
        if (c.loseBatch < 0) {
            EXPECT_EQ(static_cast<int64_t>(events.stored.size()), tiles) << c.what;
            EXPECT_EQ(result.fatal, "") << c.what;
        } else {
            EXPECT_GE(events.stored.size(), 1u) << c.what;
            EXPECT_GE(events.failed.size(), 1u) << c.what;
            EXPECT_EQ(events.reasons, std::set<std::string>{"file-error"}) << c.what;
            EXPECT_EQ(result.fatal, "the disk is full") << c.what;
            for (const Key& k : events.failed) EXPECT_EQ(events.stored.count(k), 0u) << c.what;
        }
    }
}

// The tree in batches, as vexlor-cli writes it: a tile told stored is whole
// at its own path by then, with no temporary file of its own nor a file of
// another format beside it, and the tree ends holding the server's tiles and
// nothing else. Columns the run makes are known to hold nothing; in columns
// that were there, what an earlier run left in another format goes.
class TreeRecorder : public EngineEvents {
public:
    void TileStored(const TileEvent& e) override {
        std::string wrong;
        if (CheckStoredTile(e.path, e.format) != StoredTile::kValid) wrong = "not in place";
        const std::string folder = FolderOf(e.path).ToUtf8(), leaf = e.path.ToUtf8().substr(folder.size());
        std::vector<CString> names;
        if (!PlatformListFolder(FolderOf(e.path), &names)) wrong = "no folder";
        // Another tile's may be on its way there: only this tile's counts.
        for (const CString& name : names)
            if (IsTempName(name) && name.ToUtf8().compare(0, leaf.size() + 1, leaf + ".") == 0)
                wrong = "its temporary file beside it: " + name.ToUtf8();
        // Nor a file of it in another format: one tile, one file.
        const std::string stem = leaf.substr(0, leaf.rfind('.'));
        for (const CString& name : names)
            if (name.ToUtf8() != leaf && name.ToUtf8().rfind(stem + ".", 0) == 0 && !IsTempName(name))
                wrong = "another file of it beside it: " + name.ToUtf8();
        std::lock_guard<std::mutex> lock(m_mutex);
        stored.insert(KeyOf(e.tile));
        if (!wrong.empty()) early.push_back(e.path.ToUtf8() + ": " + wrong);
    }
    bool TileFailed(const TileEvent& e) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        failed.insert(KeyOf(e.tile));
        return true;
    }

    std::mutex m_mutex;
    std::set<Key> stored, failed;
    std::vector<std::string> early;
};

TEST(DownloadEngine, ATreeTileIsToldStoredOnlyOnceItIsInPlace) {
    testserver::TileServer server;
    VEXLOR_REQUIRE_TILESERVER(server);
    const struct {
        const char* what;
        int batch;
        int connections;
        TileWindow window;  // tiles of this test's own
        bool columnsThere;  // with a JPEG and a WebP file of every tile
    } cases[] = {
        {"a batch of one", 1, 2, TileWindow{13, 7120, 7122, 7120, 7123}, false},
        {"full batches and a rest", 4, 2, TileWindow{13, 7130, 7134, 7130, 7132}, false},
        {"one batch ended by the end of the run", 1000, 1, TileWindow{13, 7140, 7141, 7140, 7143}, false},
        {"full batches over four connections", 3, 4, TileWindow{13, 7150, 7155, 7150, 7153}, false},
        {"columns that were there", 4, 2, TileWindow{13, 7160, 7162, 7160, 7163}, true},
        {"a column that was there between new ones", 4, 2, TileWindow{13, 7170, 7172, 7170, 7172}, true},
    };
    for (const auto& c : cases) {
        testpaths::TempDir dir;
        const std::string zoom = dir.path() + "/" + std::to_string(c.window.zoom);
        if (c.columnsThere) {
            ASSERT_TRUE(PlatformCreateDirectory(CString::FromUtf8(zoom)));
            for (int x = c.window.minX; x <= c.window.maxX; ++x) {
                // The middle one only, in the second of these cases.
                if (c.window.minX == 7170 && x != 7171) continue;
                const std::string column = zoom + "/" + std::to_string(x) + "/";
                ASSERT_TRUE(PlatformCreateDirectory(CString::FromUtf8(column)));
                for (int y = c.window.minY; y <= c.window.maxY; ++y)
                    for (const char* other : {".jpg", ".webp"}) {
                        CFile f;
                        ASSERT_TRUE(f.Open(CString::FromUtf8(column + std::to_string(y) + other),
                                           CFile::modeCreateNew | CFile::modeWrite));
                        f.Write("an earlier run's", 16);
                        f.Close();
                    }
            }
        }
        TreeRecorder events;
        EngineOptions o;
        o.useWindow = true;
        o.window = c.window;
        std::string error;
        ASSERT_TRUE(o.urls.Parse(server.BaseUrlW(), CString(), &error)) << error;
        o.save = WithSeparator(CString::FromUtf8(dir.path()));
        o.treeSyncBatch = c.batch;
        o.connections = c.connections;
        DownloadEngine engine(o, events);
        const EngineResult result = engine.Run(nullptr);
        EXPECT_EQ(result.fatal, "") << c.what;
        EXPECT_EQ(events.early, std::vector<std::string>()) << c.what;
        EXPECT_EQ(events.failed, std::set<Key>()) << c.what;
        std::set<Key> all;
        for (int x = c.window.minX; x <= c.window.maxX; ++x)
            for (int y = c.window.minY; y <= c.window.maxY; ++y) {
                all.insert(Key{c.window.zoom, x, y});
                const CString column = o.save + CString::FromUtf8(std::to_string(c.window.zoom) + "/" + std::to_string(x));
                std::vector<CString> names;
                ASSERT_TRUE(PlatformListFolder(column, &names)) << c.what;
                EXPECT_EQ(names.size(), static_cast<size_t>(c.window.maxY - c.window.minY + 1)) << c.what;
                const CString path = column + CString::FromUtf8("/" + std::to_string(y) + ".png");
                uint8_t* data = nullptr;
                uint32_t size = 0;
                ASSERT_EQ(PlatformReadWholeFile(path, 1u << 20, &data, &size), kReadOk) << c.what;
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size),
                          server.TileBytes(c.window.zoom, x, y)) << c.what << ": " << path.ToUtf8();
                PlatformHeapFree(data);
            }
        EXPECT_EQ(events.stored, all) << c.what;
    }
}

}  // namespace
