/*
 * Weighs a run's request count against the limit first; only a larger run has its host reduced to
 * a bare lowercase name and matched with the listed tile host, and a match becomes the refusal
 * text.
 */
#include "download/tile_policy.h"

#include <cctype>

namespace {

const char kOsmTilePolicy[] = "https://operations.osmfoundation.org/policies/tiles/";
const char kOsmTileHost[] = "tile.openstreetmap.org";

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string BulkDownloadPolicyOf(const CString& host) {
    std::string name = host.ToUtf8();
    // No port, no bracketed address, one final dot as DNS allows it.
    if (!name.empty() && name[0] == '[') return std::string();
    // The port goes before the final dot: in "tile.openstreetmap.org.:443" the dot is last only
    // once ":443" is cut.
    const size_t colon = name.find(':');
    if (colon != std::string::npos) name.resize(colon);
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The added dot keeps "mytile.openstreetmap.org" from matching as a subdomain.
    if (name == kOsmTileHost || EndsWith(name, std::string(".") + kOsmTileHost)) return kOsmTilePolicy;
    return std::string();
}

std::string BulkDownloadRefusal(const CString& host, int64_t tiles, int layers) {
    // Layers below one count as one. 60 tiles of 2 layers make 120 requests and go on to the host
    // check; 50 make exactly 100 and pass.
    const int64_t requests = tiles * (layers > 1 ? layers : 1);
    if (requests <= kPolicyMaxTiles) return std::string();
    const std::string policy = BulkDownloadPolicyOf(host);
    if (policy.empty()) return std::string();
    const std::string size = layers > 1 ? std::to_string(requests) + " requests (" + std::to_string(tiles) +
                                              " tiles of " + std::to_string(layers) + " layers)"
                                        : std::to_string(tiles) + " tiles";
    return host.ToUtf8() + " does not allow bulk downloading; this run is " + size + ", and at most " + std::to_string(kPolicyMaxTiles) +
           " may be fetched from it. Its tile usage policy: " + policy +
           "\nUse a tile server of your own, or one whose terms allow offline use.";
}
