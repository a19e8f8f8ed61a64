/*
 * Turns the argument list into a CliOptions or one line of error text, and supplies the help and
 * version texts. ParseCliOptions walks the arguments once, reads the values through strict helpers
 * that take the whole text or refuse it, and remembers which options it saw. Rules that span
 * several options wait until the walk is over, because options may come in any order. The first
 * problem ends the parse and leaves fields already set as they are, so the result is fit for use
 * only after kRun.
 */
#include "cli/Options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "download/url_template.h"
#include "geo/Area.h"
#include "geo/GeoJson.h"

#ifndef VEXLOR_VERSION
// Used when the build defines no version: the texts then read "vexlor-cli 0" and "vexlor-cli/0".
#define VEXLOR_VERSION "0"
#endif

#ifdef _WIN32
// Debian has no SQLite for mingw: this build writes no MBTiles.
#define VEXLOR_MBTILES_HELP_NOTE "; not in this Windows build"
#else
#define VEXLOR_MBTILES_HELP_NOTE ""
#endif

namespace {

// A whole argument as one finite decimal number.
bool ReadNumber(const std::string& text, double* value) {
    // Both tests are needed before strtod: it skips leading white space by itself, and for an
    // empty text it would stop at the end of the string, which the test below takes for success
    // with the value 0.
    if (text.empty() || text.find_first_of(" \t\n\v\f\r") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The number must reach the end of the text: "5km" stops after one of three characters and is
    // refused. isfinite turns away what strtod reads as "inf" or "nan", and "1e999", which
    // overflows to infinity.
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// A whole argument of digits only, within [min, max]. A sign, a space or a decimal point is
// refused, leading zeros are not ("07" is 7). *value is written only on success, so a caller may
// pass the option field itself and keep its default on failure.
bool ReadInt(const std::string& text, long min, long max, int* value) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // Nine digits give at most 999999999, which fits a 32-bit long, so strtol cannot overflow.
    // Leading zeros count towards the nine.
    if (text.size() > 9) return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < min || v > max) return false;
    *value = static_cast<int>(v);
    return true;
}

// "a,b,c" into exactly count numbers.
bool ReadNumberList(const std::string& text, size_t count, double* values) {
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t comma = text.find(',', start);
        const bool last = i + 1 == count;
        // Every part but the last must be followed by a comma, and the last must not. With count
        // 2, "1" fails in the first round for want of a comma, and "1,2,3" fails in the second
        // because one is left over.
        if (last != (comma == std::string::npos)) return false;
        const std::string part = text.substr(start, last ? std::string::npos : comma - start);
        // A failure in a later part leaves the earlier values written, so callers read into an
        // array of their own and copy from it only after success.
        if (!ReadNumber(part, &values[i])) return false;
        // In the last round comma is npos and this wraps to 0, which is harmless because the loop
        // ends there.
        start = comma + 1;
    }
    return true;
}

// A number within [min, max], both ends included.
bool ReadNumberIn(const std::string& text, double min, double max, double* value) {
    double v = 0;
    // ReadNumber has already refused NaN, for which both comparisons would be false and the range
    // check would pass.
    if (!ReadNumber(text, &v) || v < min || v > max) return false;
    *value = v;
    return true;
}

// The text between quotes for a message, a control character written as
// \xHH so that the message stays one line.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    // Read as unsigned so that the bytes of UTF-8 text, 0x80 and up, are copied as they are. As a
    // signed char they would be negative, fall below 0x20 and be escaped.
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) {
            quoted += static_cast<char>(c);
            continue;
        }
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned>(c));
        quoted += code;
    }
    return quoted + "'";
}

// The first control character of a header value (CR and LF would end the
// header and begin another), as "0x0D"; empty when there is none.
std::string ControlCharacterIn(const std::string& text) {
    // Everything below 0x20 counts, the tab included, and so does 0x7F. Only the first one found
    // is named.
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) continue;
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(c));
        return code;
    }
    return std::string();
}

// The limit itself is accepted, on both hemispheres.
bool LatitudeInGrid(double lat) { return std::fabs(lat) <= kMercatorLatLimit; }

// Read only to suggest a name for a mistyped one. The flags that ParseCliOptions accepts are
// spelled out there, so a new flag has to be added in both places.
const char* const kFlags[] = {"--no-skip", "--dry-run", "--json", "--quiet", "--yes", "--help", "--version"};
// Decides which names take a value, and feeds the suggestions as well. A new entry also needs a
// branch in ParseCliOptions: that chain has no final else, so a name listed here without a branch
// would be accepted and have no effect.
const char* const kValued[] = {"--center",      "--radius",   "--bbox",    "--area",       "--zoom",       "--url",
                               "--out",         "--subdomains", "--user-agent", "--connections", "--max-rate",
                               "--retries",     "--retry-wait", "--timeout", "--max-wait", "--format"};

// Edits (insert, delete, replace, swap of neighbours) from a to b.
size_t EditDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits from the first i characters of a to the first j of b. Row 0
    // and column 0 are the pure insertions and deletions that the other cells build on.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbours in the wrong order cost one edit instead of two replacements, so
            // "--ulr" is at distance 1 from "--url" and still gets a suggestion under the limit
            // for short names.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The option a mistyped name most likely meant ("--conections",
// "-connections", "--conn"), or empty when none is close: one edit for a
// short name, two or three for longer ones, or the start of exactly one option.
std::string NearestOption(const std::string& name) {
    // Leading dashes are dropped and exactly two put back, so "-connections" and "connections"
    // both compare equal to the real name. A name of dashes alone becomes "--", which is three
    // edits from even the shortest option and finds nothing.
    const size_t letters = name.find_first_not_of('-');
    const std::string typed = "--" + (letters == std::string::npos ? std::string() : name.substr(letters));
    std::string best;
    // The length includes the two dashes: "--ulr" has 5 characters and may differ by one edit,
    // "--conections" has 12 and may differ by three.
    size_t bestDistance = typed.size() <= 6 ? 2 : typed.size() <= 11 ? 3 : 4;  // one past the edits allowed
    std::vector<std::string> starts;
    auto consider = [&](const std::string& option) {
        // At least three letters must be typed before a prefix counts. "--conn" begins only
        // --connections and leads to it, while "--max" begins both --max-rate and --max-wait and
        // so suggests neither.
        if (typed.size() >= 5 && option.compare(0, typed.size(), typed) == 0) starts.push_back(option);
        const size_t d = EditDistance(typed, option);
        // Strictly smaller, so at equal distance the option considered first stays: flags before
        // valued options, each in table order.
        if (d < bestDistance) {
            best = option;
            bestDistance = d;
        }
    };
    for (const char* f : kFlags) consider(f);
    for (const char* v : kValued) consider(v);
    // The prefix is a fallback: a name within the allowed edits wins over it.
    if (best.empty() && starts.size() == 1) best = starts[0];
    return best;
}

// One row per output kind, shared by --format, the suffix test and the messages. A new kind needs
// a row in the table below, but the help text and the --format error list the names by hand and
// must be changed along with it.
struct FormatName {
    TileSinkKind kind;
    const char* name;    // as --format takes it
    const char* suffix;  // of an --out file of that kind; null for the folder
};
const FormatName kFormats[] = {
    {TileSinkKind::kFolder, "folder", nullptr},
    {TileSinkKind::kMbtiles, "mbtiles", ".mbtiles"},
    {TileSinkKind::kPmtiles, "pmtiles", ".pmtiles"},
};

// The archive kind --out names by its suffix (any case); kFolder for none.
TileSinkKind KindOfSuffix(const std::string& out) {
    // Compares the end of the path with each suffix, character by character. For "A.MBTILES", 9
    // characters against a suffix of 8, the comparison starts at index 1, the dot.
    for (const FormatName& f : kFormats) {
        if (f.suffix == nullptr) continue;
        const std::string suffix = f.suffix;
        // Something must stand before the suffix: a path that is just ".mbtiles" names a folder.
        if (out.size() <= suffix.size()) continue;
        bool same = true;
        for (size_t i = 0; i < suffix.size(); ++i) {
            char c = out[out.size() - suffix.size() + i];
            // Only A to Z of the path are lowered, whatever the locale. The suffix is compared as
            // written, so the table must keep its suffixes in lower case.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = same && c == suffix[i];
        }
        if (same) return f.kind;
    }
    return TileSinkKind::kFolder;
}

// The name as --format takes it, so that messages use a word the user can type back; "?" for a
// kind without a row.
const char* NameOfKind(TileSinkKind kind) {
    for (const FormatName& f : kFormats)
        if (f.kind == kind) return f.name;
    return "?";
}

}  // namespace

std::string CliVersionText() { return std::string("vexlor-cli ") + VEXLOR_VERSION; }

std::string DefaultUserAgent() { return std::string("vexlor-cli/") + VEXLOR_VERSION; }

std::string CliHelpText() {
    // Built in two runs of literals because the default User-Agent between them is made at run
    // time. The ranges and defaults are plain text here: whoever changes a bound in
    // ParseCliOptions has to change it here too.
    return std::string(
               "Usage: vexlor-cli (--center LAT,LON --radius KM | --bbox WEST,SOUTH,EAST,NORTH |\n"
               "                   --area FILE) --zoom Z[-Z2] --url URL --out DIR|FILE [options]\n"
               "\n"
               "Downloads the map tiles of an area into DIR/z/x/y.png, the tree the Vexlor\n"
               "dialog writes, or into one archive file. Every tile is checked as a complete\n"
               "PNG before it is stored.\n"
               "\n"
               "Area and zoom levels:\n"
               "  --center LAT,LON   center point in decimal degrees (latitude within the\n"
               "                     Web-Mercator limit of +-85.0511)\n"
               "  --radius KM        radius around the center, above 0 and at most 40000;\n"
               "                     each zoom gets the tile window the dialog's Calculate gives\n"
               "  --bbox W,S,E,N     bounding box in degrees; WEST > EAST crosses the antimeridian\n"
               "  --area FILE        the polygons of a GeoJSON file (a Polygon, a MultiPolygon,\n"
               "                     a Feature of one or a FeatureCollection of them), holes\n"
               "                     honoured; only the tiles whose square meets the inside\n"
               "                     are fetched. Positions are [lon, lat] in degrees and a\n"
               "                     ring is read as drawn: straight edges in degrees, never\n"
               "                     across the antimeridian (an area across it comes as two\n"
               "                     polygons, one on either side). Latitudes up to +-90 are\n"
               "                     taken and the area is cut at the Web-Mercator limit of\n"
               "                     +-85.0511; strict JSON of at most 64 MiB\n"
               "  --zoom Z | Z1-Z2   one zoom level or an ascending range, within 0-18\n"
               "\n"
               "Server and output:\n"
               "  --url URL          a base URL, to which z/x/y.png is appended, or a template\n"
               "                     with {z} {x} {y}, optional {s} and {-y} (TMS row order);\n"
               "                     http:// or https://, with no user name or password;\n"
               "                     a query stays after the tile path\n"
               "  --subdomains LIST  the values of {s}: one letter each (abc) or a,b,c;\n"
               "                     chosen per tile as (x + y) modulo their number\n"
               "  --out DIR          the folder of the tile tree (created when missing)\n"
               "  --out FILE.mbtiles one MBTiles 1.3 file (SQLite) instead of the tree: rows\n"
               "                     as TMS counts them, committed every 256 tiles or second;\n"
               "                     a run resumes into it, skipping and repairing as in the\n"
               "                     tree" VEXLOR_MBTILES_HELP_NOTE "\n"
               "  --out FILE.pmtiles one PMTiles v3 file: written whole when the run has\n"
               "                     handled every tile (identical tiles stored once, no\n"
               "                     internal compression); until then the tiles gather in\n"
               "                     FILE.pmtiles.resume; a run again resumes from it and the file\n"
               "  --format F         folder, mbtiles or pmtiles, when --out's suffix does not\n"
               "                     say it; one that contradicts the suffix is refused\n"
               "  --user-agent TEXT  the User-Agent header (default ") +
           DefaultUserAgent() +
           ")\n"
           "\n"
           "Politeness and failures:\n"
           "  --connections N    parallel keep-alive connections, 1 to 8 (default 2);\n"
           "                     with 1 the tiles come in the dialog's order\n"
           "  --max-rate R       at most R requests per second over all connections,\n"
           "                     0.01 to 1000 (default: no limit)\n"
           "  --retries N        retries of a tile after a transient failure, 0 to 100\n"
           "                     (default 3): refused, reset, time-out, short body, 5xx, 429\n"
           "  --retry-wait S     seconds before the first retry, 0 to 3600, doubled after\n"
           "                     each, with jitter (default 1); Retry-After of 429 and 503\n"
           "                     pauses every connection to the server\n"
           "  --max-wait S       the longest Retry-After waited for, 0 to 86400 seconds\n"
           "                     (default 300); a Retry-After longer than this is not\n"
           "                     waited: that tile fails for this run, and the run goes on\n"
           "  --timeout S        seconds one request may take, body included, 1 to 3600\n"
           "                     (default 30)\n"
           "  --no-skip          fetch every tile again; by default a tile already on disk\n"
           "                     is kept when it is a complete valid PNG, and fetched again\n"
           "                     (\"repaired\") when it is not\n"
           "\n"
           "Output:\n"
           "  --dry-run          print per zoom the tile ranges, the count, the size\n"
           "                     estimate (15 kB a tile) and the first URL, then the\n"
           "                     total; send nothing (with --json: JSON lines)\n"
           "  --yes              go ahead with a run of more than 1,000,000 tiles\n"
           "  --json             JSON lines on stdout: one per tile, then a summary\n"
           "  --quiet            no progress line\n"
           "  --help, --version\n"
           "\n"
           "Exit codes:\n"
           "  0    every tile stored or validly skipped\n"
           "  1    some tiles failed for good (4xx, HTML page, invalid PNG) or ran out of\n"
           "       retries\n"
           "  2    usage error: nothing was sent\n"
           "  130  interrupted by Ctrl-C (143 by SIGTERM); the same command again finishes\n"
           "       the set\n"
           "  141  stdout's reader went away (a pipe into head); the summary goes to stderr\n"
           "\n"
           "Mind the tile server's terms. The main OpenStreetMap tile server\n"
           "(tile.openstreetmap.org) forbids bulk downloading: a run of more than 100\n"
           "tiles from it is refused (exit 2), with the policy's address.\n";
}

// Returns at the first thing that decides the outcome, reading from left to right: "--help
// --bogus" gives the help, "--bogus --help" a usage error. *error is written only for a usage
// error. Fields of *o whose options are absent keep the values they came with, so the caller's
// defaults stand.
ParseOutcome ParseCliOptions(const std::vector<std::string>& args, CliOptions* o, std::string* error) {
    bool haveCenter = false, haveRadius = false, haveBbox = false, haveArea = false, haveZoom = false;
    bool haveUrl = false, haveOut = false, haveFormat = false;
    TileSinkKind format = TileSinkKind::kFolder;
    double radius = 0;
    // Holds names without their values, so "--zoom=3 --zoom 4" is caught as a repeat. Flags are
    // not entered: giving one twice changes nothing.
    std::set<std::string> given;  // the valued options seen so far
    // Stores the message and yields the outcome in one expression, so that each check can leave
    // the parse with a single return.
    auto fail = [error](const std::string& message) {
        *error = message;
        return ParseOutcome::kUsageError;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        const size_t eq = name.find('=');
        if (name.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        // Seen only where an option name is expected. After an option that wants a value, "--help"
        // is taken as that value.
        if (name == "--help" || name == "-h") return ParseOutcome::kHelp;
        if (name == "--version") return ParseOutcome::kVersion;

        const bool flag = name == "--no-skip" || name == "--dry-run" || name == "--json" || name == "--quiet" ||
                          name == "--yes";
        if (flag) {
            // "--json=false" is refused, since ignoring the value would switch on what the user
            // meant to switch off.
            if (inlineValue) return fail(name + " takes no value");
            if (name == "--no-skip") o->skip = false;
            if (name == "--dry-run") o->dryRun = true;
            if (name == "--json") o->json = true;
            if (name == "--quiet") o->quiet = true;
            if (name == "--yes") o->yes = true;
            continue;
        }
        bool known = false;
        for (const char* k : kValued) known = known || name == k;
        if (!known) {
            const std::string nearest = NearestOption(name);
            // The search uses the name alone, while the message quotes the whole argument, with
            // its "=value" if it had one.
            if (!nearest.empty())
                return fail("unknown option " + Quoted(args[i]) + "; did you mean " + nearest + "? (see --help)");
            return fail("unknown option " + Quoted(args[i]) + " (see --help)");
        }
        if (!inlineValue) {
            // Only a missing argument ends here. "--out=" does have a value, an empty one, and
            // goes on to the check of its own option.
            if (i + 1 >= args.size()) return fail(name + " needs a value");
            // The next argument is taken even when it starts with a dash, as "--center
            // -33.9,151.2" needs. Advancing i keeps the loop from reading it again as an option.
            value = args[++i];
        }
        // A second value would silently win over the first: which one was
        // meant is the user's to say.
        if (!given.insert(name).second) return fail(name + " given twice");

        if (name == "--center") {
            double v[2];
            // Latitude comes first here, unlike in --bbox and GeoJSON positions, where longitude
            // leads.
            if (!ReadNumberList(value, 2, v)) return fail("--center wants LAT,LON in decimal degrees, not " + Quoted(value));
            if (!LatitudeInGrid(v[0]))
                return fail("--center latitude " + Quoted(value.substr(0, value.find(','))) +
                            " lies beyond the Web-Mercator limit of +-85.0511");
            if (!LongitudeAccepted(v[1]))
                return fail("--center longitude " + Quoted(value.substr(value.find(',') + 1)) +
                            " lies outside -180 to 180");
            o->area.lat = v[0];
            o->area.lon = v[1];
            haveCenter = true;
        } else if (name == "--radius") {
            // Kept in a local variable until the walk is over: whether a radius is allowed at all
            // depends on which kind of area was given, perhaps later on the line.
            if (!ReadNumber(value, &radius)) return fail("--radius wants a number of kilometres, not " + Quoted(value));
            if (!(radius > 0)) return fail("--radius must be above 0 km, not " + Quoted(value));
            if (radius > 40000) return fail("--radius must be at most 40000 km, not " + Quoted(value));
            haveRadius = true;
        } else if (name == "--bbox") {
            double v[4];
            if (!ReadNumberList(value, 4, v))
                return fail("--bbox wants four numbers WEST,SOUTH,EAST,NORTH, not " + Quoted(value));
            // The even places, WEST and EAST, are longitudes and the odd ones latitudes. WEST
            // greater than EAST is let through here on purpose, as it means a box across the
            // antimeridian.
            if (!LongitudeAccepted(v[0]) || !LongitudeAccepted(v[2]))
                return fail("--bbox longitudes must lie within -180 to 180: " + Quoted(value));
            if (!LatitudeInGrid(v[1]) || !LatitudeInGrid(v[3]))
                return fail("--bbox latitudes must lie within the Web-Mercator limit of +-85.0511: " + Quoted(value));
            // SOUTH equal to NORTH is accepted; only the reverse order is an error.
            if (v[1] > v[3]) return fail("--bbox SOUTH lies north of NORTH: " + Quoted(value));
            o->area.west = v[0];
            o->area.south = v[1];
            o->area.east = v[2];
            o->area.north = v[3];
            haveBbox = true;
        } else if (name == "--area") {
            std::string why;
            // The file is read during the walk, so one that cannot be used is reported before any
            // later argument is looked at. A null shape means failure, with the reason in why.
            o->area.shape = LoadGeoJsonShape(CString::FromUtf8(value), &why);
            if (!o->area.shape) return fail("--area " + Quoted(value) + ": " + why);
            haveArea = true;
        } else if (name == "--zoom") {
            // The search starts at index 1, so a leading dash is never the separator: "-5" stays
            // whole and ReadInt refuses its sign. "10-16" splits at index 2 into "10" and "16"; in
            // "10-12-14" the second part is "12-14", which is refused as well.
            const size_t dash = value.find('-', 1);
            const std::string first = value.substr(0, dash);
            // A single level is a range of one, so "14" sets both ends to 14.
            const std::string last = dash == std::string::npos ? first : value.substr(dash + 1);
            int a = 0, b = 0;
            if (!ReadInt(first, kMinZoom, kMaxZoom, &a) || !ReadInt(last, kMinZoom, kMaxZoom, &b))
                return fail("--zoom wants a level or a range within 0-18 (14, 10-16), not " + Quoted(value));
            // Both parts are known to be valid levels by now, so the message can offer the range
            // turned round: "16-10" is answered with "10-16".
            if (a > b) return fail("--zoom range " + Quoted(value) + " descends; write it " + last + "-" + first);
            o->minZoom = a;
            o->maxZoom = b;
            haveZoom = true;
        } else if (name == "--url") {
            // Not checked yet: the pattern can be judged only together with --subdomains, which
            // may still follow.
            o->url = CString::FromUtf8(value);
            haveUrl = true;
        } else if (name == "--out") {
            if (value.empty()) return fail("--out needs a folder");
            o->out = CString::FromUtf8(value);
            haveOut = true;
        } else if (name == "--format") {
            bool found = false;
            // The name must match exactly, capitals included, while the suffix of --out is matched
            // in any case.
            for (const FormatName& f : kFormats)
                if (value == f.name) {
                    format = f.kind;
                    found = true;
                }
            if (!found) return fail("--format wants folder, mbtiles or pmtiles, not " + Quoted(value));
            haveFormat = true;
        } else if (name == "--subdomains") {
            o->subdomains = CString::FromUtf8(value);
        } else if (name == "--user-agent") {
            // Checked before the text is stored, because a line break inside it would split the
            // request header.
            const std::string control = ControlCharacterIn(value);
            if (!control.empty())
                return fail("--user-agent holds a control character " + control + ", which a header cannot carry");
            o->userAgent = CString::FromUtf8(value);
        } else if (name == "--connections") {
            // The upper bound is kMaxConnections, but this message and the help both say 8, so the
            // three have to change together.
            if (!ReadInt(value, 1, kMaxConnections, &o->connections))
                return fail("--connections wants 1 to 8, not " + Quoted(value));
        } else if (name == "--max-rate") {
            // Zero is refused and does not mean "no limit"; leaving the option out does.
            if (!ReadNumberIn(value, 0.01, 1000, &o->maxRate))
                return fail("--max-rate wants 0.01 to 1000 requests per second, not " + Quoted(value));
        } else if (name == "--retries") {
            if (!ReadInt(value, 0, 100, &o->retries)) return fail("--retries wants 0 to 100, not " + Quoted(value));
        } else if (name == "--retry-wait") {
            // Zero is allowed here and for --max-wait, while --timeout starts at 1.
            if (!ReadNumberIn(value, 0, 3600, &o->retryWait))
                return fail("--retry-wait wants 0 to 3600 seconds, not " + Quoted(value));
        } else if (name == "--timeout") {
            if (!ReadNumberIn(value, 1, 3600, &o->timeout))
                return fail("--timeout wants 1 to 3600 seconds, not " + Quoted(value));
        } else if (name == "--max-wait") {
            if (!ReadNumberIn(value, 0, 86400, &o->maxWait))
                return fail("--max-wait wants 0 to 86400 seconds, not " + Quoted(value));
        }
    }

    // The flags add up as 0 or 1, so a sum above 1 means that two or three kinds of area were
    // given.
    if (haveCenter + haveBbox + haveArea > 1)
        return fail("give one area: --center with --radius, --bbox or --area, not two");
    // This and the next check come before the general one for a radius without a center, so that a
    // user who gave --bbox or --area is told what the radius clashes with.
    if (haveBbox && haveRadius) return fail("--radius goes with --center, not with --bbox");
    if (haveArea && haveRadius) return fail("--radius goes with --center, not with --area");
    if (haveCenter && !haveRadius) return fail("--center needs --radius KM");
    if (haveRadius && !haveCenter) return fail("--radius needs --center LAT,LON");
    if (!haveCenter && !haveBbox && !haveArea)
        return fail("no area: give --center LAT,LON --radius KM, --bbox W,S,E,N or --area FILE");
    if (!haveZoom) return fail("no zoom: give --zoom Z or --zoom Z1-Z2");
    // The kind is set only now that exactly one area is known to be given. That also makes the
    // last branch certain: neither a center nor a polygon leaves the box.
    if (haveCenter) {
        o->area.kind = GeoArea::kCenter;
        o->area.rangeKm = radius;
    } else if (haveArea) {
        o->area.kind = GeoArea::kPolygon;
    } else {
        o->area.kind = GeoArea::kBbox;
    }
    // A dry run sends nothing, so it can do without a server and a folder;
    // what is given is still checked.
    if (!haveUrl && !o->dryRun) return fail("no server: give --url URL");
    if (!haveOut && !o->dryRun) return fail("no output folder: give --out DIR");
    if (haveOut) {
        // The suffix and --format must agree when both name a kind. "--out tiles --format pmtiles"
        // passes, since the path has no suffix to contradict it, while "--out a.pmtiles --format
        // folder" is refused.
        const TileSinkKind bySuffix = KindOfSuffix(o->out.ToUtf8());
        if (haveFormat && bySuffix != TileSinkKind::kFolder && bySuffix != format)
            return fail(std::string("--format ") + NameOfKind(format) + " does not go with --out " +
                        Quoted(o->out.ToUtf8()) + ", whose suffix says " + NameOfKind(bySuffix));
        // An explicit --format decides, otherwise the suffix does. haveFormat has to be asked
        // because format starts as kFolder, which would otherwise override an archive suffix.
        o->format = haveFormat ? format : bySuffix;
        // A dry run writes nothing, so it may name what this build cannot write.
        if (!o->dryRun && !TileSinkAvailable(o->format))
            return fail(std::string("--out ") + Quoted(o->out.ToUtf8()) + ": " + NameOfKind(o->format) +
                        " needs SQLite, which this Windows build lacks; give --out a folder");
    }
    // The pattern is built only to be checked and is then dropped. The run parses the same URL and
    // subdomains again and ignores the error text, so a bad pattern has to be stopped here. A dry
    // run with neither option has nothing to check.
    if (haveUrl || !o->subdomains.IsEmpty()) {
        TileUrlPattern pattern;
        std::string why;
        if (!pattern.Parse(o->url, o->subdomains, &why)) return fail(why);
    }
    return ParseOutcome::kRun;
}
