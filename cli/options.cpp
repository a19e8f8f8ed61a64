#include "cli/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "download/url_template.h"
#include "geo/area.h"
#include "geo/geo_json.h"
// The help text, made from cli/vexlor-cli-help.txt at configure time.
#include "vexlor_cli_help.h"

#ifndef VEXLOR_VERSION
#define VEXLOR_VERSION "0"
#endif

namespace {

// A whole argument as one finite decimal number.
bool ReadNumber(const std::string& text, double* value) {
    if (text.empty() || text.find_first_of(" \t\n\v\f\r") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

bool ReadInt(const std::string& text, long min, long max, int* value) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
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
        if (last != (comma == std::string::npos)) return false;
        const std::string part = text.substr(start, last ? std::string::npos : comma - start);
        if (!ReadNumber(part, &values[i])) return false;
        start = comma + 1;
    }
    return true;
}

// A number within [min, max], both ends included.
bool ReadNumberIn(const std::string& text, double min, double max, double* value) {
    double v = 0;
    if (!ReadNumber(text, &v) || v < min || v > max) return false;
    *value = v;
    return true;
}

// The text between quotes for a message, a control character written as
// \xHH so that the message stays one line.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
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
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) continue;
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(c));
        return code;
    }
    return std::string();
}

bool LatitudeInGrid(double lat) { return std::fabs(lat) <= kMercatorLatLimit; }

const char* const kFlags[] = {"--no-skip", "--dry-run", "--json", "--quiet", "--yes", "--refresh", "--help", "--version",
                              "--location-trusted", "--follow-links"};
const char* const kValued[] = {"--center",      "--radius",   "--bbox",    "--area",       "--zoom",       "--url",
                               "--out",         "--subdomains", "--user-agent", "--connections", "--max-rate",
                               "--retries",     "--retry-wait", "--timeout", "--max-wait", "--format", "--header",
                               "--contact",     "--older-than", "--name",   "--attribution", "--description",
                               "--accept",      "--along",    "--buffer",  "--job"};

// "6-12:country.geojson": the zoom range before the ':' and the rest; false
// when the value has no such prefix (a Windows path's "C:" is none).
bool SplitZoomPrefix(const std::string& value, std::string* zooms, std::string* rest) {
    const size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0 || value.find_first_not_of("0123456789-") < colon) return false;
    *zooms = value.substr(0, colon);
    *rest = value.substr(colon + 1);
    return true;
}

// An area option given for a range of zooms, read once the whole line is.
struct ZoomedArea {
    std::string name, zooms, value;
};

// Headers a run sets itself, or that would change how the request is framed
// or what it asks: not the user's to give.
const char* const kReservedHeaders[] = {"host", "content-length", "transfer-encoding", "connection", "te", "upgrade",
                                        "expect", "user-agent", "if-none-match", "if-modified-since", "range",
                                        "if-range", "if-match", "if-unmodified-since", "keep-alive",
                                        "proxy-connection", "trailer"};

// A header field name: an HTTP token.
bool IsToken(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        if (std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string::npos) return false;
    }
    return true;
}

std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// "Name: value" as it goes on the wire ("Name: value" with the blanks
// around the value gone), or empty with *why.
std::string ReadHeader(const std::string& text, std::string* why) {
    const std::string control = ControlCharacterIn(text);
    // A tab is a blank inside a value; CR, LF and the rest would end the
    // header and begin another.
    if (!control.empty() && control != "0x09") {
        *why = "--header " + Quoted(text) + " holds a control character " + control + ", which a header cannot carry";
        return std::string();
    }
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    if (colon == std::string::npos || !IsToken(name)) {
        *why = "--header wants 'Name: value' with a name of letters, digits and -, not " + Quoted(text);
        return std::string();
    }
    for (const char* reserved : kReservedHeaders)
        if (LowerAscii(name) == reserved) {
            *why = "--header " + Quoted(name) + " is set by vexlor-cli itself" +
                   (LowerAscii(name) == "user-agent" ? std::string("; use --user-agent") : std::string());
            return std::string();
        }
    size_t a = colon + 1, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    return name + ": " + text.substr(a, b - a);
}

// An e-mail address or an http(s) URL, as the User-Agent's comment can carry it.
bool ReadContact(const std::string& text, std::string* contact) {
    if (text.empty() || text.size() > 200) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7F || c == '(' || c == ')' || c == '\\') return false;
    const bool url = text.compare(0, 7, "http://") == 0 || text.compare(0, 8, "https://") == 0;
    if (url) {
        if (text.size() <= (text[4] == 's' ? 8u : 7u)) return false;
        *contact = text;
        return true;
    }
    std::string address = text.compare(0, 7, "mailto:") == 0 ? text.substr(7) : text;
    const size_t at = address.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= address.size() || address.find('@', at + 1) != std::string::npos ||
        address.find('.', at) == std::string::npos)
        return false;
    *contact = "mailto:" + address;
    return true;
}

// Edits (insert, delete, replace, swap of neighbours) from a to b.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The option a mistyped name most likely meant ("--conections",
// "-connections", "--conn"), or empty when none is close: one edit for a
// short name, two or three for longer ones, or the start of exactly one option.
std::string NearestOption(const std::string& name) {
    const size_t letters = name.find_first_not_of('-');
    const std::string typed = "--" + (letters == std::string::npos ? std::string() : name.substr(letters));
    std::string best;
    size_t bestDistance = typed.size() <= 6 ? 2 : typed.size() <= 11 ? 3 : 4;  // one past the edits allowed
    std::vector<std::string> starts;
    auto consider = [&](const std::string& option) {
        if (typed.size() >= 5 && option.compare(0, typed.size(), typed) == 0) starts.push_back(option);
        const size_t d = EditDistance(typed, option);
        if (d < bestDistance) {
            best = option;
            bestDistance = d;
        }
    };
    for (const char* f : kFlags) consider(f);
    for (const char* v : kValued) consider(v);
    if (best.empty() && starts.size() == 1) best = starts[0];
    return best;
}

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
    for (const FormatName& f : kFormats) {
        if (f.suffix == nullptr) continue;
        const std::string suffix = f.suffix;
        if (out.size() <= suffix.size()) continue;
        bool same = true;
        for (size_t i = 0; i < suffix.size(); ++i) {
            char c = out[out.size() - suffix.size() + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = same && c == suffix[i];
        }
        if (same) return f.kind;
    }
    return TileSinkKind::kFolder;
}

// The suffix of a file format that --out might be taken to write but that
// vexlor-cli does not: a folder of that name is surely not what was meant.
// Empty when out ends in none of them.
std::string UnwrittenSuffix(const std::string& out) {
    static const char* const kUnwritten[] = {".zip", ".tar", ".tgz", ".gz", ".bz2", ".xz", ".7z", ".rar",
                                             ".gpkg", ".sqlite", ".sqlite3", ".db", ".mbtile", ".pmtile",
                                             ".geojson", ".json", ".png", ".jpg", ".jpeg", ".webp"};
    std::string lower = out;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* suffix : kUnwritten) {
        const std::string s = suffix;
        if (lower.size() > s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0) return s;
    }
    return std::string();
}

const char* NameOfKind(TileSinkKind kind) {
    for (const FormatName& f : kFormats)
        if (f.kind == kind) return f.name;
    return "?";
}

}  // namespace

std::string CliVersionText() { return std::string("vexlor-cli ") + VEXLOR_VERSION; }

std::string DefaultUserAgent() { return std::string("vexlor-cli/") + VEXLOR_VERSION; }

std::string UserAgentOf(const CliOptions& o) {
    const std::string agent = o.userAgent.IsEmpty() ? DefaultUserAgent() : o.userAgent.ToUtf8();
    return o.contact.empty() ? agent : agent + " (+" + o.contact + ")";
}

std::string CliHelpText() { return kCliHelpText; }

ParseOutcome ParseCliOptions(const std::vector<std::string>& args, CliOptions* o, std::string* error) {
    bool haveCenter = false, haveRadius = false, haveBbox = false, haveArea = false, haveZoom = false;
    bool haveUrl = false, haveOut = false, haveFormat = false, haveRefresh = false, haveOlderThan = false;
    double olderThanDays = 0;
    TileSinkKind format = TileSinkKind::kFolder;
    double radius = 0;
    std::set<std::string> given;  // the valued options seen so far
    std::vector<ZoomedArea> zoomed;  // --area, --bbox, --center, --along with a zoom range
    std::string along, buffer, job;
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
        if (name == "--help" || name == "-h") return ParseOutcome::kHelp;
        if (name == "--version") return ParseOutcome::kVersion;

        if (name == "--refresh") {
            if (inlineValue && value != "expired")
                return fail("--refresh takes no value or =expired, not " + Quoted(value));
            if (haveRefresh) return fail("--refresh given twice");
            haveRefresh = true;
            o->refresh.mode = inlineValue && value == "expired" ? RefreshMode::kExpired : RefreshMode::kAll;
            continue;
        }
        if (name == "--follow-links") {
            if (inlineValue) return fail(name + " takes no value");
            o->followLinks = true;
            continue;
        }
        const bool flag = name == "--no-skip" || name == "--dry-run" || name == "--json" || name == "--quiet" ||
                          name == "--yes" || name == "--location-trusted";
        if (flag) {
            if (inlineValue) return fail(name + " takes no value");
            if (name == "--no-skip") o->skip = false;
            if (name == "--dry-run") o->dryRun = true;
            if (name == "--json") o->json = true;
            if (name == "--quiet") o->quiet = true;
            if (name == "--yes") o->yes = true;
            if (name == "--location-trusted") o->locationTrusted = true;
            continue;
        }
        bool known = false;
        for (const char* k : kValued) known = known || name == k;
        if (!known) {
            const std::string nearest = NearestOption(name);
            if (!nearest.empty())
                return fail("unknown option " + Quoted(args[i]) + "; did you mean " + nearest + "? (see --help)");
            return fail("unknown option " + Quoted(args[i]) + " (see --help)");
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) return fail(name + " needs a value");
            value = args[++i];
        }
        // An area for a range of zooms: one of the layers, as many as given.
        {
            std::string zooms, rest;
            const bool areaOption = name == "--area" || name == "--bbox" || name == "--center" || name == "--along";
            if (areaOption && SplitZoomPrefix(value, &zooms, &rest)) {
                zoomed.push_back({name, zooms, rest});
                continue;
            }
        }
        // A second value would silently win over the first: which one was
        // meant is the user's to say.
        // --header is the one that adds up.
        if (name != "--header" && !given.insert(name).second) return fail(name + " given twice");

        if (name == "--center") {
            double v[2];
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
            if (!ReadNumber(value, &radius)) return fail("--radius wants a number of kilometres, not " + Quoted(value));
            if (!(radius > 0)) return fail("--radius must be above 0 km, not " + Quoted(value));
            if (radius > 40000) return fail("--radius must be at most 40000 km, not " + Quoted(value));
            haveRadius = true;
        } else if (name == "--bbox") {
            double v[4];
            if (!ReadNumberList(value, 4, v))
                return fail("--bbox wants four numbers WEST,SOUTH,EAST,NORTH, not " + Quoted(value));
            if (!LongitudeAccepted(v[0]) || !LongitudeAccepted(v[2]))
                return fail("--bbox longitudes must lie within -180 to 180: " + Quoted(value));
            if (!LatitudeInGrid(v[1]) || !LatitudeInGrid(v[3]))
                return fail("--bbox latitudes must lie within the Web-Mercator limit of +-85.0511: " + Quoted(value));
            if (v[1] > v[3]) return fail("--bbox SOUTH lies north of NORTH: " + Quoted(value));
            o->area.west = v[0];
            o->area.south = v[1];
            o->area.east = v[2];
            o->area.north = v[3];
            haveBbox = true;
        } else if (name == "--area") {
            std::string why;
            o->area.shape = LoadGeoJsonShape(CString::FromUtf8(value), &why);
            if (!o->area.shape) return fail("--area " + Quoted(value) + ": " + why);
            haveArea = true;
        } else if (name == "--zoom") {
            const size_t dash = value.find('-', 1);
            const std::string first = value.substr(0, dash);
            const std::string last = dash == std::string::npos ? first : value.substr(dash + 1);
            int a = 0, b = 0;
            if (!ReadInt(first, kMinZoom, kMaxEngineZoom, &a) || !ReadInt(last, kMinZoom, kMaxEngineZoom, &b))
                return fail("--zoom wants a level or a range within 0-22 (14, 10-16), not " + Quoted(value));
            if (a > b) return fail("--zoom range " + Quoted(value) + " descends; write it " + last + "-" + first);
            o->minZoom = a;
            o->maxZoom = b;
            haveZoom = true;
        } else if (name == "--along") {
            along = value;
        } else if (name == "--buffer") {
            buffer = value;
        } else if (name == "--job") {
            job = value;
        } else if (name == "--url") {
            o->url = CString::FromUtf8(value);
            haveUrl = true;
        } else if (name == "--out") {
            if (value.empty()) return fail("--out needs a folder");
            o->out = CString::FromUtf8(value);
            haveOut = true;
        } else if (name == "--format") {
            bool found = false;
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
            const std::string control = ControlCharacterIn(value);
            if (!control.empty())
                return fail("--user-agent holds a control character " + control + ", which a header cannot carry");
            o->userAgent = CString::FromUtf8(value);
        } else if (name == "--header") {
            std::string why;
            const std::string header = ReadHeader(value, &why);
            if (header.empty()) return fail(why);
            o->headers.push_back(header);
        } else if (name == "--contact") {
            if (!ReadContact(value, &o->contact))
                return fail("--contact wants an e-mail address or an http(s) URL without blanks or brackets, not " +
                            Quoted(value));
        } else if (name == "--name") {
            if (value.empty()) return fail("--name needs a text (without it the file keeps its name)");
            o->name = value;
        } else if (name == "--attribution") {
            o->attribution = value;
        } else if (name == "--description") {
            o->description = value;
        } else if (name == "--accept") {
            std::string why;
            if (!ParseTileFormats(value, &o->accept, &why)) return fail("--accept: " + why);
        } else if (name == "--older-than") {
            if (!ReadNumberIn(value, 0, 36500, &olderThanDays))
                return fail("--older-than wants 0 to 36500 days, not " + Quoted(value));
            haveOlderThan = true;
        } else if (name == "--connections") {
            if (!ReadInt(value, 1, kMaxConnections, &o->connections))
                return fail("--connections wants 1 to 8, not " + Quoted(value));
        } else if (name == "--max-rate") {
            if (!ReadNumberIn(value, 0.01, 1000, &o->maxRate))
                return fail("--max-rate wants 0.01 to 1000 requests per second, not " + Quoted(value));
        } else if (name == "--retries") {
            if (!ReadInt(value, 0, 100, &o->retries)) return fail("--retries wants 0 to 100, not " + Quoted(value));
        } else if (name == "--retry-wait") {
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

    // Areas by zoom (--area Z1-Z2:FILE and the like, --job), and the corridor
    // along a route: each read as a whole command line of its own would be.
    const bool planned = !zoomed.empty() || !job.empty() || !along.empty();
    if (planned) {
        if (!job.empty() && (!zoomed.empty() || !along.empty() || haveCenter || haveBbox || haveArea || haveRadius))
            return fail("--job gives the areas; give no --center, --bbox, --area or --along beside it");
        if (!zoomed.empty() && (haveCenter || haveBbox || haveArea || !along.empty()))
            return fail("areas with a zoom range (--area 6-12:FILE) go with no area without one; give each its zooms");
        if ((!zoomed.empty() || !job.empty()) && haveZoom)
            return fail("--zoom goes with one area; each area with a zoom range (or the --job) gives its own");
        if (!along.empty() && (haveCenter || haveBbox || haveArea))
            return fail("give one area: --along with --buffer, --center, --bbox or --area, not two");
        bool anyAlong = !along.empty();
        for (const ZoomedArea& z : zoomed) anyAlong = anyAlong || z.name == "--along";
        if (anyAlong && buffer.empty()) return fail("--along needs --buffer DISTANCE (500m, 2km)");
        if (!buffer.empty() && !anyAlong) return fail("--buffer goes with --along");
        double metres = 0;
        if (!buffer.empty() && !ReadGroundDistance(buffer, &metres))
            return fail("--buffer wants a distance with its unit, 0 to 100km (500m, 2km), not " + Quoted(buffer));
        if (!along.empty()) {
            if (haveRadius) return fail("--radius goes with --center, not with --along");
            if (!haveZoom) return fail("no zoom: give --zoom Z or --zoom Z1-Z2");
            std::string why;
            if (!LoadCorridorArea(CString::FromUtf8(along), metres, &o->area, &why))
                return fail("--along " + Quoted(along) + ": " + why);
        } else {
            std::vector<AreaLayer> layers;
            if (!job.empty()) {
                std::string why;
                if (!LoadAreaJobLayers(CString::FromUtf8(job), &layers, &why))
                    return fail("--job " + Quoted(job) + ": " + why);
            }
            for (const ZoomedArea& z : zoomed) {
                AreaLayer layer;
                if (!ReadZoomRange(z.zooms, kMaxEngineZoom, &layer.minZoom, &layer.maxZoom))
                    return fail(z.name + " " + Quoted(z.zooms + ":" + z.value) +
                                ": the zoom range before ':' wants a level or a range within 0-22, ascending (6-12)");
                // The area alone, checked as the option without a range is.
                std::vector<std::string> line = {z.name, z.value, "--zoom", z.zooms, "--dry-run"};
                if (z.name == "--center") {
                    double v[3];
                    if (ReadNumberList(z.value, 3, v)) {
                        const size_t comma = z.value.rfind(',');
                        line[1] = z.value.substr(0, comma);
                        line.insert(line.end(), {"--radius", z.value.substr(comma + 1)});
                    } else if (haveRadius) {
                        line.insert(line.end(), {"--radius", std::to_string(radius)});
                    }
                }
                if (z.name == "--along") line.insert(line.end(), {"--buffer", buffer});
                CliOptions one;
                std::string why;
                if (ParseCliOptions(line, &one, &why) != ParseOutcome::kRun)
                    return fail(z.name + " " + Quoted(z.zooms + ":" + z.value) + ": " + why);
                layer.area = one.area;
                layers.push_back(layer);
            }
            if (haveRadius && !zoomed.empty()) {
                bool center = false;
                for (const ZoomedArea& z : zoomed) center = center || z.name == "--center";
                if (!center) return fail("--radius goes with --center");
            }
            o->area = LayeredArea(layers);
            o->minZoom = o->area.layers->MinZoom();
            o->maxZoom = o->area.layers->MaxZoom();
        }
        haveZoom = true;
    } else if (!buffer.empty()) {
        return fail("--buffer goes with --along");
    }
    if (haveCenter + haveBbox + haveArea > 1)
        return fail("give one area: --center with --radius, --bbox or --area, not two");
    if (haveBbox && haveRadius) return fail("--radius goes with --center, not with --bbox");
    if (haveArea && haveRadius) return fail("--radius goes with --center, not with --area");
    if (haveCenter && !haveRadius) return fail("--center needs --radius KM");
    if (haveRadius && !haveCenter && !planned) return fail("--radius needs --center LAT,LON");
    if (!haveCenter && !haveBbox && !haveArea && !planned)
        return fail("no area: give --center LAT,LON --radius KM, --bbox W,S,E,N or --area FILE");
    if (!haveZoom) return fail("no zoom: give --zoom Z or --zoom Z1-Z2");
    if (haveOlderThan) {
        if (o->refresh.mode == RefreshMode::kExpired)
            return fail("--older-than and --refresh=expired each choose the tiles to refresh; give one");
        o->refresh.mode = RefreshMode::kOlderThan;
        o->refresh.olderThanSeconds = static_cast<int64_t>(olderThanDays * 86400);
    }
    if (o->refresh.mode != RefreshMode::kNone && !o->skip)
        return fail(std::string(haveOlderThan ? "--older-than" : "--refresh") +
                    " asks about the tiles kept; --no-skip fetches them all again: give one");
    if (planned) {
        // Made above.
    } else if (haveCenter) {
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
        const TileSinkKind bySuffix = KindOfSuffix(o->out.ToUtf8());
        if (haveFormat && bySuffix != TileSinkKind::kFolder && bySuffix != format)
            return fail(std::string("--format ") + NameOfKind(format) + " does not go with --out " +
                        Quoted(o->out.ToUtf8()) + ", whose suffix says " + NameOfKind(bySuffix));
        // "--out city.zip" would quietly make a folder of that name; --format
        // folder says that is meant.
        const std::string unwritten = UnwrittenSuffix(o->out.ToUtf8());
        if (!haveFormat && bySuffix == TileSinkKind::kFolder && !unwritten.empty())
            return fail("--out " + Quoted(o->out.ToUtf8()) + ": vexlor-cli writes no " + unwritten.substr(1) +
                        " files; give a folder, FILE.mbtiles or FILE.pmtiles (--format folder makes a folder of "
                        "that name)");
        o->format = haveFormat ? format : bySuffix;
        if (o->followLinks && o->format != TileSinkKind::kFolder)
            return fail(std::string("--follow-links is for the folders of a tree; ") + NameOfKind(o->format) +
                        " writes one file, never through a link");
        // A dry run writes nothing, so it may name what this build cannot write.
        if (!o->dryRun && !TileSinkAvailable(o->format))
            return fail(std::string("--out ") + Quoted(o->out.ToUtf8()) + ": " + NameOfKind(o->format) +
                        " needs SQLite, which this Windows build lacks; give --out a folder");
    }
    if (haveUrl || !o->subdomains.IsEmpty()) {
        TileUrlPattern pattern;
        std::string why;
        if (!pattern.Parse(o->url, o->subdomains, &why)) return fail(why);
    }
    return ParseOutcome::kRun;
}
