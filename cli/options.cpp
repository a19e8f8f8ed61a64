#include "cli/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "geo/area.h"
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

bool ParseByteSize(const std::string& text, int64_t* bytes) {
    static const struct {
        const char* unit;
        double bytes;
    } kUnits[] = {{"b", 1},          {"kb", 1e3},           {"mb", 1e6},           {"gb", 1e9},
                  {"tb", 1e12},      {"kib", 1024.0},       {"mib", 1048576.0},    {"gib", 1073741824.0},
                  {"tib", 1099511627776.0}};
    size_t end = 0;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    size_t unitStart = end;
    while (unitStart < text.size() && text[unitStart] == ' ') ++unitStart;
    double number = 0;
    if (end == 0 || !ReadNumber(text.substr(0, end), &number)) return false;
    const std::string unit = LowerAscii(text.substr(unitStart));
    for (const auto& u : kUnits) {
        if (unit != u.unit) continue;
        const double size = std::round(number * u.bytes);
        if (!(size >= 1) || size > 1152921504606846976.0) return false;
        *bytes = static_cast<int64_t>(size);
        return true;
    }
    return false;
}

std::string CliVersionText() { return std::string("vexlor-cli ") + VEXLOR_VERSION; }

std::string DefaultUserAgent() { return std::string("vexlor-cli/") + VEXLOR_VERSION; }

std::string UserAgentOf(const CliOptions& o) {
    const std::string agent = o.userAgent.IsEmpty() ? DefaultUserAgent() : o.userAgent.ToUtf8();
    return o.contact.empty() ? agent : agent + " (+" + o.contact + ")";
}

std::string CliHelpText() { return kCliHelpText; }


namespace {

// What the options read so far have said, beside what went into CliOptions:
// the checks after the last option need to know what was given.
struct ParseState {
    CliOptions* o;
    bool haveCenter = false, haveRadius = false, haveBbox = false, haveArea = false, haveZoom = false;
    bool haveUrl = false, haveOut = false, haveFormat = false, haveRefresh = false, haveOlderThan = false;
    bool haveSample = false;
    bool haveAccept = false;
    double radius = 0;
    double olderThanDays = 0;
    bool havePicture = false;
    TileSinkKind format = TileSinkKind::kFolder;  // as --format named it
    std::vector<ZoomedArea> zoomed = {};  // --area, --bbox, --center, --along with a zoom range
    std::string along = {}, buffer = {}, job = {};
    // The area is made of layers or a corridor (CheckPlannedArea), not of
    // one --center, --bbox or --area.
    bool planned = false;
};

enum class Takes {
    kNothing,   // a switch: "--json"; "--json=x" is wrong
    kValue,     // "--zoom 14" or "--zoom=14"; given once only
    kMayTake,   // "--refresh" or "--refresh=expired": only inline
};

// One option of the command line. read takes its value (null for a switch,
// or for kMayTake without one) and returns why it is wrong, or empty.
struct OptionEntry {
    const char* name;
    Takes takes;
    std::string (*read)(const std::string* value, ParseState* s);
    bool repeats = false;  // kValue only: each one adds up (--header)
    // --help and --version: the parsing ends at them with this outcome.
    ParseOutcome ends = ParseOutcome::kRun;
    // kValue only: "Z1-Z2:VALUE" is the area of those zooms alone, one layer
    // of as many as given (read by CheckPlannedArea); without the prefix the
    // option is given once, as any other.
    bool byZoom = false;
};

// The most tiles --sample fetches.
constexpr int kMaxSample = 100000;
constexpr int64_t kMinCluster = 512, kMaxCluster = 32 << 20;

std::string Flag(bool* field) {
    *field = true;
    return std::string();
}

// Every option, as --help lists them. The switches keep their order among
// themselves, and so do the valued ones: a mistyped name near two of them
// is taken for the first (NearestOption).
const OptionEntry kOptions[] = {
    {"--no-skip", Takes::kNothing,
     [](const std::string*, ParseState* s) {
         s->o->skip = false;
         return std::string();
     }},
    {"--dry-run", Takes::kNothing, [](const std::string*, ParseState* s) { return Flag(&s->o->dryRun); }},
    {"--json", Takes::kNothing, [](const std::string*, ParseState* s) { return Flag(&s->o->json); }},
    {"--quiet", Takes::kNothing, [](const std::string*, ParseState* s) { return Flag(&s->o->quiet); }},
    {"--yes", Takes::kNothing, [](const std::string*, ParseState* s) { return Flag(&s->o->yes); }},
    {"--refresh", Takes::kMayTake,
     [](const std::string* value, ParseState* s) {
         if (value != nullptr && *value != "expired") return "--refresh takes no value or =expired, not " + Quoted(*value);
         if (s->haveRefresh) return std::string("--refresh given twice");
         s->haveRefresh = true;
         s->o->refresh.mode = value != nullptr ? RefreshMode::kExpired : RefreshMode::kAll;
         return std::string();
     }},
    {"--help", Takes::kNothing, nullptr, false, ParseOutcome::kHelp},
    {"--version", Takes::kNothing, nullptr, false, ParseOutcome::kVersion},
    {"--location-trusted", Takes::kNothing,
     [](const std::string*, ParseState* s) { return Flag(&s->o->locationTrusted); }},
    {"--follow-links", Takes::kNothing, [](const std::string*, ParseState* s) { return Flag(&s->o->followLinks); }},

    {"--center", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         double v[2];
         if (!ReadNumberList(*value, 2, v)) return "--center wants LAT,LON in decimal degrees, not " + Quoted(*value);
         if (!LatitudeInGrid(v[0]))
             return "--center latitude " + Quoted(value->substr(0, value->find(','))) +
                    " lies beyond the Web-Mercator limit of +-85.0511";
         if (!LongitudeAccepted(v[1]))
             return "--center longitude " + Quoted(value->substr(value->find(',') + 1)) + " lies outside -180 to 180";
         s->o->area.lat = v[0];
         s->o->area.lon = v[1];
         s->haveCenter = true;
         return std::string();
     },
     false, ParseOutcome::kRun, true},
    {"--radius", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (!ReadNumber(*value, &s->radius)) return "--radius wants a number of kilometres, not " + Quoted(*value);
         if (!(s->radius > 0)) return "--radius must be above 0 km, not " + Quoted(*value);
         if (s->radius > 40000) return "--radius must be at most 40000 km, not " + Quoted(*value);
         s->haveRadius = true;
         return std::string();
     }},
    {"--bbox", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         double v[4];
         if (!ReadNumberList(*value, 4, v))
             return "--bbox wants four numbers WEST,SOUTH,EAST,NORTH, not " + Quoted(*value);
         if (!LongitudeAccepted(v[0]) || !LongitudeAccepted(v[2]))
             return "--bbox longitudes must lie within -180 to 180: " + Quoted(*value);
         if (!LatitudeInGrid(v[1]) || !LatitudeInGrid(v[3]))
             return "--bbox latitudes must lie within the Web-Mercator limit of +-85.0511: " + Quoted(*value);
         if (v[1] > v[3]) return "--bbox SOUTH lies north of NORTH: " + Quoted(*value);
         s->o->area.west = v[0];
         s->o->area.south = v[1];
         s->o->area.east = v[2];
         s->o->area.north = v[3];
         s->haveBbox = true;
         return std::string();
     },
     false, ParseOutcome::kRun, true},
    {"--area", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         std::string why;
         if (!LoadGeoJsonArea(CString::FromUtf8(*value), &s->o->area, &why)) return "--area " + Quoted(*value) + ": " + why;
         s->haveArea = true;
         return std::string();
     },
     false, ParseOutcome::kRun, true},
    {"--zoom", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         const size_t dash = value->find('-', 1);
         const std::string first = value->substr(0, dash);
         const std::string last = dash == std::string::npos ? first : value->substr(dash + 1);
         int a = 0, b = 0;
         if (!ReadInt(first, kMinZoom, kMaxEngineZoom, &a) || !ReadInt(last, kMinZoom, kMaxEngineZoom, &b))
             return "--zoom wants a level or a range within 0-22 (14, 10-16), not " + Quoted(*value);
         if (a > b) return "--zoom range " + Quoted(*value) + " descends; write it " + last + "-" + first;
         s->o->minZoom = a;
         s->o->maxZoom = b;
         s->haveZoom = true;
         return std::string();
     }},
    {"--url", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         s->o->url = CString::FromUtf8(*value);
         s->haveUrl = true;
         return std::string();
     }},
    {"--out", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (value->empty()) return std::string("--out needs a folder");
         s->o->out = CString::FromUtf8(*value);
         s->haveOut = true;
         return std::string();
     }},
    {"--subdomains", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         s->o->subdomains = CString::FromUtf8(*value);
         return std::string();
     }},
    {"--user-agent", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         const std::string control = ControlCharacterIn(*value);
         if (!control.empty()) return "--user-agent holds a control character " + control + ", which a header cannot carry";
         s->o->userAgent = CString::FromUtf8(*value);
         return std::string();
     }},
    {"--connections", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (!ReadInt(*value, 1, kMaxConnections, &s->o->connections))
             return "--connections wants 1 to 8, not " + Quoted(*value);
         return std::string();
     }},
    {"--max-rate", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (!ReadNumberIn(*value, 0.01, 1000, &s->o->maxRate))
             return "--max-rate wants 0.01 to 1000 requests per second, not " + Quoted(*value);
         return std::string();
     }},
    {"--retries", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (!ReadInt(*value, 0, 100, &s->o->retries)) return "--retries wants 0 to 100, not " + Quoted(*value);
         return std::string();
     }},
    {"--retry-wait", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (!ReadNumberIn(*value, 0, 3600, &s->o->retryWait))
             return "--retry-wait wants 0 to 3600 seconds, not " + Quoted(*value);
         return std::string();
     }},
    {"--timeout", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (!ReadNumberIn(*value, 1, 3600, &s->o->timeout))
             return "--timeout wants 1 to 3600 seconds, not " + Quoted(*value);
         return std::string();
     }},
    {"--max-wait", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (!ReadNumberIn(*value, 0, 86400, &s->o->maxWait))
             return "--max-wait wants 0 to 86400 seconds, not " + Quoted(*value);
         return std::string();
     }},
    {"--format", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         for (const FormatName& f : kFormats)
             if (*value == f.name) {
                 s->format = f.kind;
                 s->haveFormat = true;
                 return std::string();
             }
         return "--format wants folder, mbtiles or pmtiles, not " + Quoted(*value);
     }},
    {"--header", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         std::string why;
         const std::string header = ReadHeader(*value, &why);
         if (header.empty()) return why;
         s->o->headers.push_back(header);
         return std::string();
     },
     true},
    {"--contact", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (!ReadContact(*value, &s->o->contact))
             return "--contact wants an e-mail address or an http(s) URL without blanks or brackets, not " +
                    Quoted(*value);
         return std::string();
     }},
    {"--older-than", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (!ReadNumberIn(*value, 0, 36500, &s->olderThanDays))
             return "--older-than wants 0 to 36500 days, not " + Quoted(*value);
         s->haveOlderThan = true;
         return std::string();
     }},
    {"--name", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (value->empty()) return std::string("--name needs a text (without it the file keeps its name)");
         s->o->name = *value;
         return std::string();
     }},
    {"--attribution", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         s->o->attribution = *value;
         return std::string();
     }},
    {"--description", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         s->o->description = *value;
         return std::string();
     }},
    {"--accept", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         std::string why;
         if (!ParseTileFormats(*value, &s->o->accept, &why)) return "--accept: " + why;
         s->haveAccept = true;
         return std::string();
     }},
    // Read with the whole line, by CheckPlannedArea.
    {"--along", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         s->along = *value;
         return std::string();
     },
     false, ParseOutcome::kRun, true},
    {"--buffer", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         s->buffer = *value;
         return std::string();
     }},
    {"--job", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         s->job = *value;
         return std::string();
     }},
    {"--sample", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         int n = 0;
         if (!ReadInt(*value, 1, kMaxSample, &n)) return "--sample wants 1 to 100000 tiles, not " + Quoted(*value);
         s->o->sample = n;
         s->haveSample = true;
         return std::string();
     }},
    {"--max-size", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (!ParseByteSize(*value, &s->o->maxBytes))
             return "--max-size wants a size with its unit (500MB, 2GB, 1.5GiB; B, kB, MB, GB, TB or KiB, MiB, GiB, "
                    "TiB), not " +
                    Quoted(*value);
         s->o->maxSizeText = *value;
         return std::string();
     }},
    {"--picture", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         const std::string lower = LowerAscii(*value);
         if (lower.size() <= 4 || lower.compare(lower.size() - 4, 4, ".png") != 0)
             return "--picture wants a file name ending in .png, not " + Quoted(*value);
         s->o->picture = CString::FromUtf8(*value);
         s->havePicture = true;
         return std::string();
     }},
    {"--to", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         if (*value != "png") return "--to makes PNG tiles only (--to png), not " + Quoted(*value);
         s->o->convert.toPng = true;
         return std::string();
     }},
    {"--optimize", Takes::kNothing, [](const std::string*, ParseState* s) { return Flag(&s->o->convert.optimize); }},
    {"--colors", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         int n = 0;
         if (!ReadInt(*value, 2, 256, &n)) return "--colors wants 2 to 256 colours, not " + Quoted(*value);
         s->o->convert.colors = static_cast<unsigned>(n);
         return std::string();
     }},
    {"--cluster", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         int64_t bytes = 0;
         // FAT and exFAT clusters: a power of two from one sector up.
         if (!ParseByteSize(*value, &bytes) || bytes < kMinCluster || bytes > kMaxCluster || (bytes & (bytes - 1)) != 0)
             return "--cluster wants a power of two from 512B to 32MiB with its unit (32KiB, 4KiB), not " +
                    Quoted(*value);
         s->o->cluster = bytes;
         return std::string();
     }},
    {"--overlay", Takes::kValue,
     [](const std::string* value, ParseState* s) {
         s->o->overlays.push_back(CString::FromUtf8(*value));
         return std::string();
     },
     true},
};

const OptionEntry* FindOption(const std::string& name) {
    for (const OptionEntry& entry : kOptions)
        if (name == entry.name) return &entry;
    return nullptr;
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
    // The options without a value first: of two as near, the first wins.
    for (const OptionEntry& entry : kOptions)
        if (entry.takes != Takes::kValue) consider(entry.name);
    for (const OptionEntry& entry : kOptions)
        if (entry.takes == Takes::kValue) consider(entry.name);
    if (best.empty() && starts.size() == 1) best = starts[0];
    return best;
}

// The planned area's options that cannot go together.
std::string PlannedAreaConflict(const ParseState* s) {
    const bool others = s->haveCenter || s->haveBbox || s->haveArea;
    const bool zoomed = !s->zoomed.empty(), job = !s->job.empty(), along = !s->along.empty();
    if (job && (zoomed || along || others || s->haveRadius))
        return "--job gives the areas; give no --center, --bbox, --area or --along beside it";
    if (zoomed && (others || along))
        return "areas with a zoom range (--area 6-12:FILE) go with no area without one; give each its zooms";
    if ((zoomed || job) && s->haveZoom)
        return "--zoom goes with one area; each area with a zoom range (or the --job) gives its own";
    if (along && others) return "give one area: --along with --buffer, --center, --bbox or --area, not two";
    return std::string();
}

// --buffer, in metres, when and only when there is an --along.
std::string PlannedBuffer(const ParseState* s, double* metres) {
    const std::string& buffer = s->buffer;
    bool anyAlong = !s->along.empty();
    for (const ZoomedArea& z : s->zoomed) anyAlong = anyAlong || z.name == "--along";
    if (anyAlong && buffer.empty()) return "--along needs --buffer DISTANCE (500m, 2km)";
    if (!buffer.empty() && !anyAlong) return "--buffer goes with --along";
    if (!buffer.empty() && !ReadGroundDistance(buffer, metres))
        return "--buffer wants a distance with its unit, 0 to 100km (500m, 2km), not " + Quoted(buffer);
    return std::string();
}

// The corridor of --along, within metres of the route.
std::string CorridorArea(ParseState* s, double metres) {
    if (s->haveRadius) return "--radius goes with --center, not with --along";
    if (!s->haveZoom) return "no zoom: give --zoom Z or --zoom Z1-Z2";
    std::string why;
    if (!LoadCorridorArea(CString::FromUtf8(s->along), metres, &s->o->area, &why))
        return "--along " + Quoted(s->along) + ": " + why;
    return std::string();
}

// The layer of one area with a zoom range: the area alone, checked as the
// option without a range is.
std::string ZoomedLayer(const ParseState* s, const ZoomedArea& z, AreaLayer* layer) {
    if (!ReadZoomRange(z.zooms, kMaxEngineZoom, &layer->minZoom, &layer->maxZoom))
        return z.name + " " + Quoted(z.zooms + ":" + z.value) +
               ": the zoom range before ':' wants a level or a range within 0-22, ascending (6-12)";
    std::vector<std::string> line = {z.name, z.value, "--zoom", z.zooms, "--dry-run"};
    if (z.name == "--center") {
        double v[3];
        if (ReadNumberList(z.value, 3, v)) {
            const size_t comma = z.value.rfind(',');
            line[1] = z.value.substr(0, comma);
            line.insert(line.end(), {"--radius", z.value.substr(comma + 1)});
        } else if (s->haveRadius) {
            line.insert(line.end(), {"--radius", std::to_string(s->radius)});
        }
    }
    if (z.name == "--along") line.insert(line.end(), {"--buffer", s->buffer});
    CliOptions one;
    std::string why;
    if (ParseCliOptions(line, &one, &why) != ParseOutcome::kRun)
        return z.name + " " + Quoted(z.zooms + ":" + z.value) + ": " + why;
    layer->area = one.area;
    return std::string();
}

// The layers of --job and of the areas with a zoom range, and their zooms.
std::string LayersArea(ParseState* s) {
    std::vector<AreaLayer> layers;
    if (!s->job.empty()) {
        std::string why;
        if (!LoadAreaJobLayers(CString::FromUtf8(s->job), &layers, &why)) return "--job " + Quoted(s->job) + ": " + why;
    }
    for (const ZoomedArea& z : s->zoomed) {
        AreaLayer layer;
        const std::string why = ZoomedLayer(s, z, &layer);
        if (!why.empty()) return why;
        layers.push_back(layer);
    }
    if (s->haveRadius && !s->zoomed.empty()) {
        bool center = false;
        for (const ZoomedArea& z : s->zoomed) center = center || z.name == "--center";
        if (!center) return "--radius goes with --center";
    }
    CliOptions* o = s->o;
    o->area = LayeredArea(layers);
    o->minZoom = o->area.layers->MinZoom();
    o->maxZoom = o->area.layers->MaxZoom();
    return std::string();
}

// Areas by zoom (--area Z1-Z2:FILE and the like, --job), and the corridor
// along a route: each read as a whole command line of its own would be.
std::string CheckPlannedArea(ParseState* s) {
    s->planned = !s->zoomed.empty() || !s->job.empty() || !s->along.empty();
    if (!s->planned) return s->buffer.empty() ? std::string() : "--buffer goes with --along";
    std::string why = PlannedAreaConflict(s);
    double metres = 0;
    if (why.empty()) why = PlannedBuffer(s, &metres);
    if (why.empty()) why = s->along.empty() ? LayersArea(s) : CorridorArea(s, metres);
    if (!why.empty()) return why;
    s->haveZoom = true;
    return std::string();
}

// One area, and --radius only with --center.
std::string CheckArea(ParseState* s) {
    if (s->haveCenter + s->haveBbox + s->haveArea > 1)
        return "give one area: --center with --radius, --bbox or --area, not two";
    if (s->haveBbox && s->haveRadius) return "--radius goes with --center, not with --bbox";
    if (s->haveArea && s->haveRadius) return "--radius goes with --center, not with --area";
    if (s->haveCenter && !s->haveRadius) return "--center needs --radius KM";
    if (s->haveRadius && !s->haveCenter && !s->planned) return "--radius needs --center LAT,LON";
    if (!s->haveCenter && !s->haveBbox && !s->haveArea && !s->planned)
        return "no area: give --center LAT,LON --radius KM, --bbox W,S,E,N or --area FILE";
    if (!s->haveZoom) return "no zoom: give --zoom Z or --zoom Z1-Z2";
    GeoArea& area = s->o->area;
    if (s->planned) {
        // Made by CheckPlannedArea.
    } else if (s->haveCenter) {
        area.kind = GeoArea::kCenter;
        area.rangeKm = s->radius;
    } else if (s->haveArea) {
        area.kind = GeoArea::kPolygon;
    } else {
        area.kind = GeoArea::kBbox;
    }
    return std::string();
}

// Which stored tiles are asked about again: --refresh, --refresh=expired or
// --older-than, each without --no-skip.
std::string CheckRefresh(ParseState* s) {
    CliOptions* o = s->o;
    if (s->haveOlderThan) {
        if (o->refresh.mode == RefreshMode::kExpired)
            return "--older-than and --refresh=expired each choose the tiles to refresh; give one";
        o->refresh.mode = RefreshMode::kOlderThan;
        o->refresh.olderThanSeconds = static_cast<int64_t>(s->olderThanDays * 86400);
    }
    if (o->refresh.mode != RefreshMode::kNone && !o->skip)
        return std::string(s->haveOlderThan ? "--older-than" : "--refresh") +
               " asks about the tiles kept; --no-skip fetches them all again: give one";
    return std::string();
}

// A server and an output, unless a dry run; what --out names, by its suffix
// or --format.
std::string CheckOutput(ParseState* s) {
    CliOptions* o = s->o;
    if (s->havePicture && !o->verify) return std::string("--picture goes with vexlor-cli verify OUT");
    if (o->verify && s->haveOut) return std::string("verify takes its output as OUT, before the options, not --out");
    if (o->verify && o->dryRun) return std::string("verify sends nothing; --dry-run does not go with it");
    // A dry run sends nothing, so it can do without a server and a folder;
    // what is given is still checked; so does a verify, whose OUT is given.
    if (o->verify) s->haveOut = true;
    if (!s->haveUrl && !o->dryRun && !o->verify) return "no server: give --url URL";
    if (!s->haveOut && !o->dryRun) return "no output folder: give --out DIR";
    if (!s->haveOut) return std::string();
    const std::string out = o->out.ToUtf8();
    const TileSinkKind bySuffix = KindOfSuffix(out);
    if (s->haveFormat && bySuffix != TileSinkKind::kFolder && bySuffix != s->format)
        return std::string("--format ") + NameOfKind(s->format) + " does not go with --out " + Quoted(out) +
               ", whose suffix says " + NameOfKind(bySuffix);
    // "--out city.zip" would quietly make a folder of that name; --format
    // folder says that is meant.
    const std::string unwritten = UnwrittenSuffix(out);
    if (!s->haveFormat && bySuffix == TileSinkKind::kFolder && !unwritten.empty())
        return "--out " + Quoted(out) + ": vexlor-cli writes no " + unwritten.substr(1) +
               " files; give a folder, FILE.mbtiles or FILE.pmtiles (--format folder makes a folder of that name)";
    o->format = s->haveFormat ? s->format : bySuffix;
    if (o->followLinks && o->format != TileSinkKind::kFolder)
        return std::string("--follow-links is for the folders of a tree; ") + NameOfKind(o->format) +
               " writes one file, never through a link";
    // A dry run writes nothing, so it may name what this build cannot write.
    if (o->verify && !TileSinkAvailable(o->format))
        return "verify " + Quoted(out) + ": " + NameOfKind(o->format) + " needs SQLite, which this Windows build lacks";
    if (!o->dryRun && !TileSinkAvailable(o->format))
        return std::string("--out ") + Quoted(out) + ": " + NameOfKind(o->format) +
               " needs SQLite, which this Windows build lacks; give --out a folder";
    return std::string();
}

std::string CheckUrl(ParseState* s) {
    std::string why;
    for (const CString& overlay : s->o->overlays) {
        TileUrlPattern layer;
        if (!layer.Parse(overlay, OverlaySubdomains(*s->o, overlay), &why)) return "--overlay " + Quoted(overlay.ToUtf8()) + ": " + why;
    }
    if (!s->haveUrl && s->o->subdomains.IsEmpty()) return std::string();
    TileUrlPattern pattern;
    if (!pattern.Parse(s->o->url, s->o->subdomains, &why)) return why;
    return std::string();
}

// A sample is fetched for an estimate: the dry run's or the size limit's,
// from a server, one tile at least for each zoom.
std::string CheckSample(ParseState* s) {
    const CliOptions* o = s->o;
    if (!s->haveSample) return std::string();
    if (!o->dryRun && o->maxBytes == 0) return "--sample measures the estimate of --dry-run or --max-size; give one";
    if (!s->haveUrl) return "--sample fetches its tiles: give --url URL";
    const int zooms = o->maxZoom - o->minZoom + 1;
    if (o->sample < zooms)
        return "--sample " + std::to_string(o->sample) + " is fewer tiles than the " + std::to_string(zooms) +
               " zoom levels; give at least " + std::to_string(zooms);
    return std::string();
}

// --to png takes what the server sends, unless --accept says otherwise:
// every format this platform can check (not WebP where Windows has no codec).
std::string CheckConvert(ParseState* s) {
    CliOptions* o = s->o;
    // A tile baked of layers is made anew: PNG, as --to png makes it.
    if (!o->overlays.empty()) o->convert.toPng = true;
    if (!o->convert.toPng || s->haveAccept) return std::string();
    o->accept = 0;
    for (TileFormat format : {TileFormat::kPng, TileFormat::kJpeg, TileFormat::kWebp})
        if (UncheckableTileFormats(TileFormatBit(format)).empty()) o->accept |= TileFormatBit(format);
    return std::string();
}

// The checks of the options together, in the order their messages are given.
std::string (*const kChecks[])(ParseState*) = {CheckPlannedArea, CheckArea, CheckRefresh, CheckOutput,
                                                CheckUrl,         CheckSample, CheckConvert};

}  // namespace

ParseOutcome ParseCliOptions(const std::vector<std::string>& args, CliOptions* o, std::string* error) {
    ParseState state{o};
    std::set<std::string> given;  // the valued options seen so far
    auto fail = [error](const std::string& message) {
        *error = message;
        return ParseOutcome::kUsageError;
    };

    // "verify OUT" comes first: the subcommand and its output, then the
    // options of the area that was fetched.
    size_t first = 0;
    if (!args.empty() && args[0] == "verify") {
        if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) return ParseOutcome::kHelp;
        if (args.size() < 2 || args[1].empty() || args[1].compare(0, 1, "-") == 0)
            return fail("verify needs the output to look at: vexlor-cli verify OUT --zoom ... (the run's area options)");
        o->verify = true;
        o->out = CString::FromUtf8(args[1]);
        first = 2;
    }
    for (size_t i = first; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        const size_t eq = name.find('=');
        if (name.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        if (name == "-h") return ParseOutcome::kHelp;
        const OptionEntry* entry = FindOption(name);
        if (entry == nullptr) {
            const std::string nearest = NearestOption(name);
            if (!nearest.empty())
                return fail("unknown option " + Quoted(args[i]) + "; did you mean " + nearest + "? (see --help)");
            return fail("unknown option " + Quoted(args[i]) + " (see --help)");
        }
        if (entry->ends != ParseOutcome::kRun) return entry->ends;
        if (entry->takes == Takes::kNothing && inlineValue) return fail(name + " takes no value");
        if (entry->takes == Takes::kValue) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) return fail(name + " needs a value");
                value = args[++i];
                inlineValue = true;
            }
            // An area for a range of zooms: one of the layers, as many as given.
            std::string zooms, rest;
            if (entry->byZoom && SplitZoomPrefix(value, &zooms, &rest)) {
                state.zoomed.push_back({name, zooms, rest});
                continue;
            }
            // A second value would silently win over the first: which one was
            // meant is the user's to say.
            if (!entry->repeats && !given.insert(name).second) return fail(name + " given twice");
        }
        const std::string why = entry->read(inlineValue ? &value : nullptr, &state);
        if (!why.empty()) return fail(why);
    }
    for (auto check : kChecks) {
        const std::string why = check(&state);
        if (!why.empty()) return fail(why);
    }
    return ParseOutcome::kRun;
}
