// Which servers forbid bulk downloading: the OpenStreetMap Foundation's own
// tile servers, by host name only.
#include <gtest/gtest.h>

#include "download/tile_policy.h"

TEST(TilePolicy, TheFoundationsTileServersAndNoOthers) {
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"tile.openstreetmap.org", true},
        {L"a.tile.openstreetmap.org", true},
        {L"{s}.tile.openstreetmap.org", true},
        {L"Tile.OpenStreetMap.ORG", true},
        {L"tile.openstreetmap.org:80", true},
        {L"tile.openstreetmap.org.", true},
        {L"openstreetmap.org", false},
        {L"tile.openstreetmap.de", false},
        {L"tile.openstreetmap.org.example.com", false},
        {L"mytile.openstreetmap.org.evil", false},
        {L"xtile.openstreetmap.org", false},
        {L"127.0.0.1:8080", false},
        {L"[::1]:8080", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        // An empty text means that no ban applies; otherwise it is where the rules can be read.
        const std::string policy = BulkDownloadPolicyOf(CString(c.first));
        EXPECT_EQ(!policy.empty(), c.second) << CString(c.first).ToUtf8();
        if (c.second) {
            EXPECT_EQ(policy, "https://operations.osmfoundation.org/policies/tiles/");
        }
    }
}
