// The number of tiles a run reports: counted by the engine, or taken as the
// caller counted them already (a country at zoom 18 is not counted twice
// before the first request).
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "download/engine.h"
#include "download/tile_sink.h"

namespace {

// Holds nothing and keeps nothing: the run below is stopped before it fetches.
class NoSink : public TileSink {
public:
    CString Location(const TileRef&) const override { return CString(L"nowhere"); }
    StoredTile Check(const TileRef&) override { return StoredTile::kMissing; }
    void Remove(const TileRef&) override {}
    bool Store(const TileRef&, const std::string&) override { return true; }
};

}  // namespace

TEST(DownloadEngine, TheSetsCountIsTakenFromTheCallerWhenGiven) {
    GeoArea box;
    box.kind = GeoArea::kBbox;
    box.west = -20;
    box.south = -20;
    box.east = 20;
    box.north = 20;
    const int64_t own = DownloadEngine::CountTiles(box, 2, 4);
    ASSERT_GT(own, 0);
    const struct {
        const char* what;
        int64_t given;
        int64_t reported;
    } cases[] = {
        {"none given: the engine counts", -1, own},
        // A count unlike the area's own shows that it was taken, not made again.
        {"given: taken as it is", own + 1000, own + 1000},
    };
    for (const auto& c : cases) {
        NoSink sink;
        EngineOptions o;
        o.area = box;
        o.minZoom = 2;
        o.maxZoom = 4;
        std::string ignored;
        ASSERT_TRUE(o.urls.Parse(CString(L"http://127.0.0.1:9/"), CString(), &ignored));
        o.sink = &sink;
        o.knownTiles = c.given;
        EngineEvents events;
        DownloadEngine engine(o, events);
        const std::atomic<int> stop{1};
        const EngineResult result = engine.Run(&stop);
        EXPECT_TRUE(result.stopped) << c.what;
        EXPECT_EQ(result.tiles, c.reported) << c.what;
    }
}
