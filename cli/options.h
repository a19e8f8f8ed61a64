// The command line of vexlor-cli: what a run is asked to do, read and checked
// before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "download/engine.h"
#include "download/tile_sink.h"
#include "platform/cstring.h"

// Exit codes.
enum : int {
    kExitDone = 0,         // every tile stored or validly skipped
    kExitTilesFailed = 1,  // some tiles failed for good or ran out of retries
    kExitUsage = 2,        // bad command line; nothing was sent
    kExitInterrupted = 130,  // stopped by Ctrl-C (SIGTERM: 143) before the set was complete
    kExitOutputClosed = 141,  // stdout's reader went away (as a pipe into head does)
};

constexpr int kMaxConnections = 8;

struct CliOptions {
    GeoArea area;
    int minZoom = 0;
    int maxZoom = 0;
    CString url;         // base URL or template
    CString subdomains;  // for {s}
    // --overlay: templates like url's (with the same subdomains), baked over
    // it in this order.
    std::vector<CString> overlays;
    CString out;         // the folder of the tile tree, or the archive file, as given
    // What --out is: by its suffix (.mbtiles), or as --format says.
    TileSinkKind format = TileSinkKind::kFolder;
    int connections = 2;
    double maxRate = 0;  // requests per second over all connections; 0: no cap
    int retries = 3;
    double retryWait = 1;  // seconds before the first retry; doubles after
    double timeout = 30;   // seconds one request may take, body included
    // The longest Retry-After, in seconds, that the run waits for; a server
    // asking for longer gets that tile failed for this run, and the run goes on.
    double maxWait = 300;
    bool skip = true;      // keep tiles already on disk that verify
    bool dryRun = false;
    bool json = false;
    bool quiet = false;
    bool yes = false;   // a run of more than kConfirmTiles tiles goes ahead
    CString userAgent;  // empty: kDefaultUserAgent
    std::string contact;  // an address for the server's operators, into the User-Agent
    std::vector<std::string> headers;  // "Name: value", each checked
    bool locationTrusted = false;      // headers go with redirects to other hosts too
    RefreshRule refresh;  // which stored tiles are asked about again
    // A folder of the tree that is a link is written through, not refused.
    bool followLinks = false;
    // What an archive or the tree's metadata.json tells of itself; unset, a
    // rerun keeps what is there (the name: else the file's stem).
    std::optional<std::string> name, attribution, description;
    TileFormats accept = kTileFormatsPng;  // --accept: the tile formats taken
    // --sample N: the size estimate measured from N tiles fetched (and not
    // stored); 0: the flat guess a tile.
    int64_t sample = 0;
    // --max-size: the size limit in bytes (0: none), and as it was written.
    int64_t maxBytes = 0;
    std::string maxSizeText;
    // "vexlor-cli verify OUT": out is looked at, not written (cli/verify.h).
    bool verify = false;
    CString picture;  // --picture FILE.png: verify's coverage map; empty: none
    // --to png, --optimize, --colors N: what is made of each tile before it
    // is stored. --to png without --accept takes every format this
    // platform can check.
    TileConversion convert;
    // --cluster: the card's cluster in bytes, for the space the files take
    // on it (the dry run and the summary).
    int64_t cluster = kDefaultClusterBytes;
};

// The subdomains an overlay's template takes: --subdomains when it holds {s}
// (the base's may use them while an overlay does not), none otherwise.
inline CString OverlaySubdomains(const CliOptions& o, const CString& overlay) {
    return overlay.str().find(L"{s}") != std::wstring::npos ? o.subdomains : CString();
}

// A size as --max-size takes it: a number (decimals allowed), blanks or not,
// and a unit: B, kB, MB, GB, TB (powers of 1000) or KiB, MiB, GiB, TiB
// (powers of 1024), the letters in any case ("500MB", "2 GB", "1.5GiB").
// False for no unit or another one, or a size below 1 byte or above 2^60.
bool ParseByteSize(const std::string& text, int64_t* bytes);

// The User-Agent a run sends: --user-agent or the default, with the contact
// as a comment ("vexlor-cli/1.2 (+mailto:ops@example.org)").
std::string UserAgentOf(const CliOptions& options);

enum class ParseOutcome { kRun, kHelp, kVersion, kUsageError };

// Reads the arguments (UTF-8, without the program name). On kUsageError
// *error holds one line that says what is wrong.
ParseOutcome ParseCliOptions(const std::vector<std::string>& args, CliOptions* options, std::string* error);

// "vexlor-cli/<version>"
std::string DefaultUserAgent();
std::string CliVersionText();
std::string CliHelpText();
