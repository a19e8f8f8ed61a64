// What a run owes the servers it fetches from, before it sends anything:
// servers whose operators forbid bulk downloading.
#pragma once

#include <cstdint>
#include <string>

#include "platform/cstring.h"

// The most tiles a run may take from a server whose policy forbids bulk
// downloading: a look at a few tiles, not an offline set.
constexpr int64_t kPolicyMaxTiles = 100;

// The tile usage policy of the server at host ("host[:port]", as
// TileUrlPattern::Host gives it) when that policy forbids bulk downloading,
// empty otherwise: the OpenStreetMap Foundation's own tile servers,
// tile.openstreetmap.org and its subdomains (a {s} placeholder included).
std::string BulkDownloadPolicyOf(const CString& host);

// Why a run of tiles tiles from host may not start, as one text for the user
// (the host, the run's size, the limit and the policy's address, then what to
// do instead); empty when it may: the host has no such policy, or the run
// sends at most kPolicyMaxTiles requests. A tile baked of layers (a base and
// its overlays) is that many requests.
std::string BulkDownloadRefusal(const CString& host, int64_t tiles, int layers = 1);
