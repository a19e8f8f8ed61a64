// The command line: what each well-formed one asks for, and the one line
// each bad one gets (every usage error sends nothing: the process tests check
// that against the server).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "download/tile_sink.h"
#include "tests/support/paths.h"

namespace {

// Feeds command lines written as one string to ParseCliOptions, then checks the outcome it
// returns, the CliOptions it fills and the text it leaves in error. Split makes the argument list
// from such a string, and kTail adds a server and a folder where a case is about something else.
// The larger tests are tables whose loops parse each row into a fresh CliOptions, so a row cannot
// lean on the one before it. Refused rows are mostly matched by a part of their message, which
// leaves the rest of the wording free to change. The help text and the size parser are called
// directly, without a command line.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> args;
    size_t start = 0;
    // The bound is <= so that a line ending in a space is handled too: start then equals the size,
    // substr gives an empty word, and the loop leaves by the break. An empty line takes the same
    // way and gives no arguments.
    while (start <= line.size()) {
        // Only the space separates. Tabs, carriage returns and line feeds stay inside their word,
        // which is how the control-character cases further down get such bytes into a single
        // argument.
        const size_t space = line.find(' ', start);
        const std::string word = line.substr(start, space == std::string::npos ? std::string::npos : space - start);
        // Dropping empty words lets pieces be joined with one space or two, but it also means that
        // no case can pass an empty argument through Split.
        if (!word.empty()) args.push_back(word);
        // Without this break the next line would add 1 to npos, which wraps to 0, and the same
        // line would be split again without end.
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return args;
}

// Starts with a space so that it can be appended straight to any options. A case that brings its
// own --url or --out must not add it as well, because the second one would be refused as given
// twice and hide the error the case is after.
const std::string kTail = " --url http://127.0.0.1:1/ --out o";

}  // namespace

TEST(CliOptions, WellFormedCommandLines) {
    CliOptions o;
    std::string error;
    // This line uses the "--name value" form throughout; the second one below mixes it with
    // "--name=value". ASSERT stops the test here on a refusal, since the fields checked next would
    // mean nothing.
    ASSERT_EQ(ParseCliOptions(Split("--center 47.5,19.05 --radius 100 --zoom 10-16" + kTail), &o, &error),
              ParseOutcome::kRun)
        << error;
    EXPECT_EQ(o.area.kind, GeoArea::kCenter);
    EXPECT_DOUBLE_EQ(o.area.lat, 47.5);
    EXPECT_DOUBLE_EQ(o.area.lon, 19.05);
    EXPECT_DOUBLE_EQ(o.area.rangeKm, 100);
    EXPECT_EQ(o.minZoom, 10);
    EXPECT_EQ(o.maxZoom, 16);
    // The defaults.
    EXPECT_EQ(o.connections, 2);
    EXPECT_EQ(o.retries, 3);
    EXPECT_TRUE(o.skip);
    EXPECT_FALSE(o.json);
    // The default lies outside what the option accepts: --max-rate starts at 0.01 and an explicit
    // 0 is refused, so a 0 in this field tells that no rate was given.
    EXPECT_EQ(o.maxRate, 0);
    EXPECT_EQ(o.maxWait, 300);
    EXPECT_EQ(o.timeout, 30);
    EXPECT_EQ(o.retryWait, 1);
    EXPECT_EQ(o.out, L"o");
    EXPECT_FALSE(o.followLinks);

    CliOptions b;
    // Covers the flags and the "=" form, with negative numbers inside a value. The string literals
    // are joined by the compiler, so the space before each closing quote is needed to keep the
    // options apart.
    ASSERT_EQ(ParseCliOptions(Split("--bbox=170,-10,-170,10 --zoom=14 --connections=8 --max-rate 2.5 --retries 0 "
                                    "--no-skip --json --user-agent me/1 --follow-links" + kTail),
                              &b, &error),
              ParseOutcome::kRun)
        << error;
    EXPECT_EQ(b.area.kind, GeoArea::kBbox);
    // West 170 and east -170 make a box across the antimeridian. The parser must keep the two as
    // given: west greater than east is no error, while south above north is one (see "SOUTH lies
    // north of NORTH" below).
    EXPECT_DOUBLE_EQ(b.area.west, 170);
    EXPECT_DOUBLE_EQ(b.area.south, -10);
    EXPECT_DOUBLE_EQ(b.area.east, -170);
    EXPECT_DOUBLE_EQ(b.area.north, 10);
    // A single zoom fills both ends: --zoom=14 gives 14 to 14, where 10-16 above gave 10 and 16.
    EXPECT_EQ(b.minZoom, 14);
    EXPECT_EQ(b.maxZoom, 14);
    EXPECT_EQ(b.connections, 8);
    EXPECT_DOUBLE_EQ(b.maxRate, 2.5);
    EXPECT_EQ(b.retries, 0);
    EXPECT_FALSE(b.skip);
    EXPECT_TRUE(b.json);
    EXPECT_EQ(b.userAgent, L"me/1");
    EXPECT_TRUE(b.followLinks);

    // A dry run needs neither server nor folder.
    CliOptions d;
    EXPECT_EQ(ParseCliOptions(Split("--center 0,0 --radius 1 --zoom 0-18 --dry-run"), &d, &error), ParseOutcome::kRun)
        << error;
    // Zoom 99 alone would be a usage error, as the limit is 22. Asking for help wins over it, so a
    // user with a bad line can still get the help.
    EXPECT_EQ(ParseCliOptions(Split("--help --zoom 99"), &d, &error), ParseOutcome::kHelp);
    EXPECT_EQ(ParseCliOptions(Split("--version"), &d, &error), ParseOutcome::kVersion);
    // Compares just the first 11 characters, the length of "vexlor-cli/", so what follows the
    // slash may change without breaking the test.
    EXPECT_EQ(DefaultUserAgent().compare(0, 11, "vexlor-cli/"), 0);
}

// Each numeric option at the ends of its range, which are accepted.
TEST(CliOptions, NumbersAtTheEndsOfTheirRanges) {
    // A row sets exactly one of the two member pointers, number for a double field or count for an
    // int field, and leaves the other null. A row with both null would dereference a null member
    // pointer in the check below.
    struct Case {
        std::string options;
        double CliOptions::*number;
        int CliOptions::*count;
        double expected;
    };
    const Case cases[] = {
        {"--max-rate 0.01", &CliOptions::maxRate, nullptr, 0.01},
        {"--max-rate 1000", &CliOptions::maxRate, nullptr, 1000},
        {"--timeout 1", &CliOptions::timeout, nullptr, 1},
        {"--timeout 3600", &CliOptions::timeout, nullptr, 3600},
        {"--retry-wait 0", &CliOptions::retryWait, nullptr, 0},
        {"--retry-wait 3600", &CliOptions::retryWait, nullptr, 3600},
        {"--max-wait 0", &CliOptions::maxWait, nullptr, 0},
        {"--max-wait=86400", &CliOptions::maxWait, nullptr, 86400},
        {"--max-wait 2.5", &CliOptions::maxWait, nullptr, 2.5},
        {"--retries 0", nullptr, &CliOptions::retries, 0},
        {"--retries 100", nullptr, &CliOptions::retries, 100},
        {"--connections 1", nullptr, &CliOptions::connections, 1},
        {"--connections 8", nullptr, &CliOptions::connections, 8},
    };
    // The options stand between a complete area and kTail, so a refusal can only come from the
    // number under test. ASSERT ends the whole test at the first refused row, and the rows after
    // it are then not tried.
    for (const Case& c : cases) {
        CliOptions o;
        std::string error;
        ASSERT_EQ(ParseCliOptions(Split("--center 1,1 --radius 1 --zoom 3 " + c.options + kTail), &o, &error),
                  ParseOutcome::kRun)
            << c.options << ": " << error;
        // The conditional turns an int count into a double, so one expected column serves both
        // kinds. The comparison is exact: 0.01 has to parse to the same double as the literal
        // 0.01.
        EXPECT_EQ(c.number ? o.*c.number : o.*c.count, c.expected) << c.options;
    }
}

// Every option that takes a value, given twice, in either form: the line says
// which one.
TEST(CliOptions, AnOptionGivenTwiceIsRefused) {
    // Each value is well formed for its option, so that the repetition is what gets reported and
    // not a bad value.
    const std::pair<const char*, const char*> valued[] = {
        {"--center", "1,1"},      {"--radius", "1"},    {"--bbox", "0,0,1,1"},        {"--zoom", "3"},
        {"--url", "http://h/"},   {"--out", "p"},       {"--subdomains", "ab"},       {"--user-agent", "me"},
        {"--connections", "2"},   {"--max-rate", "1"},  {"--retries", "1"},           {"--retry-wait", "1"},
        {"--timeout", "5"},       {"--max-wait", "10"},     {"--format", "folder"},
    };
    for (const auto& option : valued) {
        const std::string name = option.first, value = option.second;
        // The first form repeats "--name value"; the second starts with "--name=value" and repeats
        // it with a space, which shows that both spellings count as the same option.
        for (const std::string& twice : {" " + name + " " + value + " " + name + " " + value,
                                         " " + name + "=" + value + " " + name + " " + value}) {
            CliOptions o;
            std::string error;
            // The line lacks things on purpose: most rows have no area, and {s} in the URL has no
            // --subdomains. The repetition must be reported ahead of these. For --zoom, --url and
            // --out the base already holds one, so the name occurs three times.
            const std::string line = "--zoom 2 --url http://h/{s}/{z}/{x}/{y}.png --out o" + twice;
            EXPECT_EQ(ParseCliOptions(Split(line), &o, &error), ParseOutcome::kUsageError) << line;
            // The whole message is compared here, not a part of it, so the name must come out
            // without its value: "--zoom given twice" also for "--zoom=3 --zoom 3".
            EXPECT_EQ(error, name + " given twice") << line;
        }
    }
    // Flags may be repeated: they only say the same thing again.
    CliOptions o;
    std::string error;
    // Unlike the options with values, a repeated flag cannot contradict itself, so the line still
    // runs.
    EXPECT_EQ(ParseCliOptions(Split("--center 1,1 --radius 1 --zoom 3 --json --json --quiet --quiet" + kTail), &o,
                              &error),
              ParseOutcome::kRun)
        << error;
}

TEST(CliOptions, EachBadInputGetsItsLine) {
    struct Case {
        // The full command line, with kTail where the case does not bring its own server and
        // folder. It is a std::string because most rows are put together from area and kTail.
        std::string line;
        const char* says;
    };
    // A valid area and zoom for the rows about other options, so that the one bad option is what
    // gets reported. It has no trailing space: what is added to it must begin with one.
    const std::string area = "--center 47.5,19.05 --radius 10 --zoom 12";
    // Where a value is missing, the place in the line decides the message. In "--max-wait --url
    // ..." the next word is taken as the value and fails the range check, while --max-wait as the
    // last word "needs a value". A final --url after kTail also reports the missing value, not the
    // repetition.
    const Case cases[] = {
        {"--center 85.06,0 --radius 1 --zoom 1" + kTail, "Web-Mercator limit"},
        {"--center -85.06,0 --radius 1 --zoom 1" + kTail, "Web-Mercator limit"},
        {"--center nan,0 --radius 1 --zoom 1" + kTail, "LAT,LON in decimal degrees"},
        {"--center 0,inf --radius 1 --zoom 1" + kTail, "LAT,LON in decimal degrees"},
        {"--center 0,180.5 --radius 1 --zoom 1" + kTail, "outside -180 to 180"},
        {"--center 47 --radius 1 --zoom 1" + kTail, "LAT,LON"},
        {"--center 1,2,3 --radius 1 --zoom 1" + kTail, "LAT,LON"},
        {"--center 47.5,19.05 --radius 0 --zoom 1" + kTail, "above 0 km"},
        {"--center 47.5,19.05 --radius -3 --zoom 1" + kTail, "above 0 km"},
        {"--center 47.5,19.05 --radius nan --zoom 1" + kTail, "a number of kilometres"},
        {"--center 47.5,19.05 --radius 5km --zoom 1" + kTail, "a number of kilometres"},
        {"--center 47.5,19.05 --radius 40001 --zoom 1" + kTail, "at most 40000"},
        {"--center 47.5,19.05 --radius 1 --zoom 23" + kTail, "within 0-22"},
        {"--center 47.5,19.05 --radius 1 --zoom 18-23" + kTail, "within 0-22"},
        {"--center 47.5,19.05 --radius 1 --zoom -1" + kTail, "within 0-22"},
        {"--center 47.5,19.05 --radius 1 --zoom 10-" + kTail, "within 0-22"},
        {"--center 47.5,19.05 --radius 1 --zoom 1.5" + kTail, "within 0-22"},
        {"--center 47.5,19.05 --radius 1 --zoom 16-10" + kTail, "descends"},
        {"--bbox 1,2,3 --zoom 1" + kTail, "four numbers"},
        {"--bbox 1,2,3,4,5 --zoom 1" + kTail, "four numbers"},
        {"--bbox a,b,c,d --zoom 1" + kTail, "four numbers"},
        {"--bbox 1,,3,4 --zoom 1" + kTail, "four numbers"},
        {"--bbox 0,10,1,5 --zoom 1" + kTail, "SOUTH lies north of NORTH"},
        {"--bbox 0,-86,1,5 --zoom 1" + kTail, "Web-Mercator limit"},
        {"--bbox -181,0,1,5 --zoom 1" + kTail, "within -180 to 180"},
        {area + " --out o", "no server"},
        {area + " --url http://127.0.0.1:1/", "no output folder"},
        {area + " --url ftp://h/ --out o", "http:// or https://"},
        {area + " --url http://h/{s}/{z}/{x}/{y}.png --out o", "--subdomains"},
        {"--center 1,1 --bbox 0,0,1,1 --radius 1 --zoom 1" + kTail, "give one area"},
        {"--bbox 0,0,1,1 --radius 1 --zoom 1" + kTail, "not with --bbox"},
        {"--center 1,1 --zoom 1" + kTail, "needs --radius"},
        {"--zoom 1" + kTail, "no area"},
        {"--center 1,1 --radius 1" + kTail, "no zoom"},
        {area + " --connections 9" + kTail, "1 to 8"},
        {area + " --connections 0" + kTail, "1 to 8"},
        {area + " --max-rate 0" + kTail, "--max-rate wants 0.01 to 1000 requests per second, not '0'"},
        {area + " --max-rate 1e-9" + kTail, "0.01 to 1000"},
        {area + " --max-rate 0.0099" + kTail, "0.01 to 1000"},
        {area + " --max-rate 1000.5" + kTail, "0.01 to 1000"},
        {area + " --max-rate -1" + kTail, "0.01 to 1000"},
        {area + " --max-rate fast" + kTail, "0.01 to 1000"},
        {area + " --retries -1" + kTail, "0 to 100"},
        {area + " --retries 101" + kTail, "0 to 100"},
        {area + " --retry-wait 3601" + kTail, "--retry-wait wants 0 to 3600 seconds"},
        {area + " --retry-wait -0.5" + kTail, "0 to 3600"},
        {area + " --timeout 0" + kTail, "--timeout wants 1 to 3600 seconds, not '0'"},
        {area + " --timeout 1e-9" + kTail, "1 to 3600"},
        {area + " --timeout 0.99" + kTail, "1 to 3600"},
        {area + " --timeout 3601" + kTail, "1 to 3600"},
        {area + " --timeout 86400" + kTail, "1 to 3600"},
        {area + " --max-wait -1" + kTail, "--max-wait wants 0 to 86400 seconds, not '-1'"},
        {area + " --max-wait 86401" + kTail, "0 to 86400"},
        {area + " --max-wait nan" + kTail, "0 to 86400"},
        {area + " --max-wait" + kTail, "0 to 86400"},
        {area + kTail + " --max-wait", "--max-wait needs a value"},
        {area + " --user-agent me/1\r\nX-Injected:1" + kTail, "--user-agent holds a control character 0x0D"},
        {area + " --user-agent me\n" + kTail, "control character 0x0A"},
        {area + " --user-agent a\tb" + kTail, "control character 0x09"},
        {area + " --user-agent a\x7f" + kTail, "control character 0x7F"},
        // What is quoted back stays on one line.
        {area + " --timeout 1\r\n2" + kTail, "not '1\\x0D\\x0A2'"},
        {area + " --frob\nx" + kTail, "unknown option '--frob\\x0Ax'"},
        // The server URL is checked whole before anything is sent.
        {area + " --url http://h/x#f --out o", "fragment"},
        {area + " --url http://h:99999/ --out o", "port '99999'"},
        {area + " --url http://fe80::1:8080/ --out o", "brackets"},
        {area + " --url http://u:p@h/ --out o", "user name or password"},
        {area + " --url http://h/a\x01/ --out o", "control character 0x01"},
        {area + " --frobnicate" + kTail, "unknown option '--frobnicate' (see --help)"},
        {area + " --max-waits=3" + kTail, "unknown option '--max-waits=3'; did you mean --max-wait? (see --help)"},
        {area + " --json=yes" + kTail, "takes no value"},
        {area + " --follow-links=yes" + kTail, "takes no value"},
        // An archive is one file: there is no folder of it to follow.
        {area + " --follow-links --url http://h/ --out a.pmtiles", "--follow-links is for the folders of a tree"},
        {area + " --follow-links --url http://h/ --out a --format pmtiles", "pmtiles writes one file"},
        {area + kTail + " --url", "needs a value"},
    };
    for (const Case& c : cases) {
        CliOptions o;
        std::string error;
        EXPECT_EQ(ParseCliOptions(Split(c.line), &o, &error), ParseOutcome::kUsageError) << c.line;
        // Looks for a part of the message only, so several rows can share a short text such as
        // "within 0-22", and a few rows spell out the full sentence to pin down the quoting of the
        // bad value.
        EXPECT_NE(error.find(c.says), std::string::npos) << c.line << "\n  said: " << error;
        // The message must stay on one line even when the argument holds a line feed: "--timeout
        // 1\r\n2" is quoted back with the escapes \x0D\x0A as visible text, not as the bytes
        // themselves.
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.line;
    }
}

// --area reads its file while the options are read: a polygon area, or a
// usage error naming the file; it goes with no other area.
TEST(CliOptions, AnAreaFromAGeoJsonFile) {
    // Must outlive every parse below, since --area opens its file during the call. The path goes
    // through Split, so a temporary folder with a space in its name would fall apart into two
    // arguments.
    testpaths::TempDir dir;
    const std::string file = dir.path() + "/area.geojson", bad = dir.path() + "/bad.geojson";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the parser reads it.
    std::ofstream(file) << R"({"type":"Polygon","coordinates":[[[10,10],[20,10],[20,20],[10,20],[10,10]]]})";
    // The same square without its fifth point: the last point, 10,20, differs from the first,
    // 10,10, which leaves the ring open.
    std::ofstream(bad) << R"({"type":"Polygon","coordinates":[[[10,10],[20,10],[20,20],[10,20]]]})";
    CliOptions o;
    std::string error;
    ASSERT_EQ(ParseCliOptions(Split("--area " + file + " --zoom 3-5" + kTail), &o, &error), ParseOutcome::kRun)
        << error;
    EXPECT_EQ(o.area.kind, GeoArea::kPolygon);
    // Has to be an ASSERT, because the next line dereferences shape.
    ASSERT_TRUE(o.area.shape);
    // Five points with the last equal to the first make four edges; the closing point adds no edge
    // of zero length.
    EXPECT_EQ(o.area.shape->Edges().size(), 4u);
    ASSERT_EQ(ParseCliOptions(Split("--area=" + file + " --zoom 3 --dry-run"), &o, &error), ParseOutcome::kRun)
        << error;

    struct Case {
        std::string line;
        // A std::string, unlike in the table above, because some expected messages contain the
        // path of the temporary folder, known only at run time.
        std::string says;
    };
    // "--area --zoom 3" shows that the word after --area is taken as the file name even when it
    // looks like an option, so the complaint is about a file called --zoom. The last row has no
    // area at all and checks that the message offers --area beside --bbox.
    const Case cases[] = {
        {"--area " + file + " --center 1,1 --radius 1 --zoom 3" + kTail, "give one area"},
        {"--bbox 0,0,1,1 --area " + file + " --zoom 3" + kTail, "give one area"},
        {"--area " + file + " --radius 1 --zoom 3" + kTail, "--radius goes with --center, not with --area"},
        {"--area " + file + " --area " + file + " --zoom 3" + kTail, "--area given twice"},
        {"--area " + dir.path() + "/none --zoom 3" + kTail, "--area '" + dir.path() + "/none': cannot be opened"},
        {"--area " + bad + " --zoom 3" + kTail, "--area '" + bad + "': ring 1 of polygon 1 is not closed"},
        {"--area --zoom 3" + kTail, "--area '--zoom': cannot be opened"},
        {"--zoom 3" + kTail, "--bbox W,S,E,N or --area FILE"},
    };
    for (const Case& c : cases) {
        CliOptions a;
        EXPECT_EQ(ParseCliOptions(Split(c.line), &a, &error), ParseOutcome::kUsageError) << c.line;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.line << "\n  said: " << error;
    }
}

// A mistyped option names the one meant, when one is close enough to tell.
TEST(CliOptions, AnUnknownOptionSuggestsTheNearestOne) {
    // The second name is the expected suggestion, null for none. A beginning is enough when one
    // option alone starts that way: "--conn" leads to --connections, whereas "--ret" fits both
    // --retries and --retry-wait and so gets no guess.
    const std::pair<const char*, const char*> cases[] = {
        {"--conections", "--connections"}, {"-connections", "--connections"}, {"--conn", "--connections"},
        {"--zom", "--zoom"},               {"--dryrun", "--dry-run"},         {"--qiuet", "--quiet"},
        {"--user-agnet", "--user-agent"},  {"--max-wiat", "--max-wait"},      {"--yse", "--yes"},
        {"--bbx", "--bbox"},               {"--no-skips", "--no-skip"},       {"--Zoom", "--zoom"},
        // Nothing near, or the start of more than one option: no guess.
        {"--foo", nullptr},                {"--ret", nullptr},                {"--r", nullptr},
        {"--parallel", nullptr},           {"-x", nullptr},
    };
    for (const auto& c : cases) {
        CliOptions o;
        std::string error;
        // The added "1" stands where a value would. It is no option either, but the message has to
        // be about the first unknown word.
        EXPECT_EQ(ParseCliOptions(Split(std::string(c.first) + " 1" + kTail), &o, &error), ParseOutcome::kUsageError)
            << c.first;
        EXPECT_NE(error.find("unknown option"), std::string::npos) << error;
        // The question mark is part of the search, so the suggested name must end there and a
        // longer name starting the same way does not pass. Rows with null must not offer any name.
        if (c.second != nullptr)
            EXPECT_NE(error.find(std::string("did you mean ") + c.second + "?"), std::string::npos) << c.first << ": " << error;
        else
            EXPECT_EQ(error.find("did you mean"), std::string::npos) << c.first << ": " << error;
    }
}

// What --out becomes: a folder, or an archive by its suffix or by --format;
// a --format that contradicts the suffix is refused.
TEST(CliOptions, TheOutputKindComesFromTheSuffixOrFormat) {
    // The suffix counts in any case, so AREA.MBTiles is an archive, but the value of --format must
    // be lower case, so MBTILES is refused. Only the end of the name is looked at: area.mbtiles.d
    // is a folder.
    const struct {
        const char* tail;
        // Read only where error is null; in refused rows kFolder just fills the place.
        TileSinkKind kind;  // when accepted
        const char* error;  // part of the line when refused, else null
    } cases[] = {
        {"--out tiles", TileSinkKind::kFolder, nullptr},
        {"--out a/area.mbtiles", TileSinkKind::kMbtiles, nullptr},
        {"--out AREA.MBTiles", TileSinkKind::kMbtiles, nullptr},
        {"--out .mbtiles", TileSinkKind::kFolder, nullptr},  // a name that is all suffix
        {"--out area.mbtiles.d", TileSinkKind::kFolder, nullptr},
        {"--out area --format mbtiles", TileSinkKind::kMbtiles, nullptr},
        {"--out area.mbtiles --format mbtiles", TileSinkKind::kMbtiles, nullptr},
        {"--format=folder --out tiles", TileSinkKind::kFolder, nullptr},
        {"--out area.mbtiles --format folder", TileSinkKind::kFolder, "does not go with --out 'area.mbtiles'"},
        {"--out x/area.pmtiles", TileSinkKind::kPmtiles, nullptr},
        {"--out area --format pmtiles", TileSinkKind::kPmtiles, nullptr},
        {"--out area.pmtiles --format mbtiles", TileSinkKind::kFolder, "whose suffix says pmtiles"},
        {"--out area.mbtiles --format pmtiles", TileSinkKind::kFolder, "whose suffix says mbtiles"},
        {"--out area --format zip", TileSinkKind::kFolder, "--format wants folder, mbtiles or pmtiles, not 'zip'"},
        {"--out area --format MBTILES", TileSinkKind::kFolder, "--format wants"},
    };
    for (const auto& c : cases) {
        const std::string line = std::string("--bbox 0,0,1,1 --zoom 3 --url http://127.0.0.1:1/ ") + c.tail;
        CliOptions o;
        std::string error;
        const ParseOutcome outcome = ParseCliOptions(Split(line), &o, &error);
        // Has to come before the plain accepted branch: whether an archive kind can be written
        // depends on the build, so a row that is fine elsewhere is expected to be refused where
        // TileSinkAvailable says no.
        if (c.error == nullptr && !TileSinkAvailable(c.kind)) {
            // A build without SQLite (the Windows one) refuses MBTiles, saying why.
            EXPECT_EQ(outcome, ParseOutcome::kUsageError) << line;
            EXPECT_NE(error.find("needs SQLite, which this Windows build lacks"), std::string::npos) << line << ": " << error;
        } else if (c.error == nullptr) {
            EXPECT_EQ(outcome, ParseOutcome::kRun) << line << ": " << error;
            // The format field is filled even when --format is absent, so later code can go by it
            // without looking at the suffix again.
            EXPECT_EQ(o.format, c.kind) << line;
        } else {
            EXPECT_EQ(outcome, ParseOutcome::kUsageError) << line;
            EXPECT_NE(error.find(c.error), std::string::npos) << line << ": " << error;
        }
    }
}

// "verify OUT" first, then the area's options; no server, OUT's kind by its
// suffix or --format, --picture with verify only.
TEST(CliOptions, VerifyTakesItsOutputFirst) {
    // The accepted rows use folders and PMTiles, never MBTiles, so this loop needs no branch for a
    // build without SQLite as the test above does.
    const struct {
        const char* line;
        const char* out;     // when accepted
        TileSinkKind kind;
        // An empty string in an accepted row means that no --picture was given. Refused rows hold
        // null, as they do for out, and neither is read for them.
        const char* picture;
        const char* error;  // part of the line when refused, else null
    } cases[] = {
        {"verify tiles --bbox 0,0,1,1 --zoom 3", "tiles", TileSinkKind::kFolder, "", nullptr},
        {"verify a.pmtiles --zoom 2-4 --bbox 0,0,1,1 --picture map.png", "a.pmtiles", TileSinkKind::kPmtiles, "map.png",
         nullptr},
        {"verify area --format pmtiles --bbox 0,0,1,1 --zoom 3 --picture M.PNG --json", "area", TileSinkKind::kPmtiles,
         "M.PNG", nullptr},
        {"verify", nullptr, TileSinkKind::kFolder, nullptr, "verify needs the output"},
        {"verify --bbox 0,0,1,1 --zoom 3", nullptr, TileSinkKind::kFolder, nullptr, "verify needs the output"},
        {"verify tiles --zoom 3", nullptr, TileSinkKind::kFolder, nullptr, "no area"},
        {"verify tiles --bbox 0,0,1,1", nullptr, TileSinkKind::kFolder, nullptr, "no zoom"},
        {"verify tiles --bbox 0,0,1,1 --zoom 3 --out o", nullptr, TileSinkKind::kFolder, nullptr, "not --out"},
        {"verify tiles --bbox 0,0,1,1 --zoom 3 --dry-run", nullptr, TileSinkKind::kFolder, nullptr, "--dry-run"},
        {"verify tiles --bbox 0,0,1,1 --zoom 3 --picture map", nullptr, TileSinkKind::kFolder, nullptr, "ending in .png"},
        {"verify a.pmtiles --format mbtiles --bbox 0,0,1,1 --zoom 3", nullptr, TileSinkKind::kFolder, nullptr,
         "whose suffix says pmtiles"},
        {"--bbox 0,0,1,1 --zoom 3 --url http://127.0.0.1:1/ --out o --picture m.png", nullptr, TileSinkKind::kFolder,
         nullptr, "--picture goes with vexlor-cli verify OUT"},
        {"tiles verify --bbox 0,0,1,1 --zoom 3", nullptr, TileSinkKind::kFolder, nullptr, "unknown option 'tiles'"},
    };
    for (const auto& c : cases) {
        CliOptions o;
        std::string error;
        const ParseOutcome outcome = ParseCliOptions(Split(c.line), &o, &error);
        // Refused rows must leave the loop body here, because their out and picture are null and
        // comparing a string with a null char pointer is undefined.
        if (c.error != nullptr) {
            EXPECT_EQ(outcome, ParseOutcome::kUsageError) << c.line;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
            continue;
        }
        ASSERT_EQ(outcome, ParseOutcome::kRun) << c.line << ": " << error;
        EXPECT_TRUE(o.verify) << c.line;
        EXPECT_EQ(o.out.ToUtf8(), c.out) << c.line;
        EXPECT_EQ(o.format, c.kind) << c.line;
        // The ending is accepted in either case, as M.PNG shows, and the name is kept as typed.
        EXPECT_EQ(o.picture.ToUtf8(), c.picture) << c.line;
    }
    CliOptions o;
    std::string error;
    // Help is given although the output that verify needs is missing, just as --help above wins
    // over a bad zoom.
    EXPECT_EQ(ParseCliOptions(Split("verify --help"), &o, &error), ParseOutcome::kHelp);
    // Reuses the object that has just been through a verify line; an ordinary download line must
    // still come out with verify false.
    EXPECT_EQ(ParseCliOptions(Split("--bbox 0,0,1,1 --zoom 3" + kTail), &o, &error), ParseOutcome::kRun);
    EXPECT_FALSE(o.verify);
}

TEST(CliOptions, HelpListsEveryOptionAndTheExitCodes) {
    const std::string help = CliHelpText();
    // A plain search anywhere in the text, so a mention inside another option's entry is enough
    // here. The ranges below are looked up more strictly.
    for (const char* option : {"--center", "--radius", "--bbox", "--area", "--zoom", "--url", "--subdomains", "--out",
                               "--user-agent", "--connections", "--max-rate", "--retries", "--retry-wait",
                               "--timeout", "--max-wait", "--format", "--no-skip", "--dry-run", "--json", "--quiet", "--yes",
                               "--help", "--version"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // Each numeric option states its range in its own entry: from its line
    // to the next option's.
    const std::pair<const char*, const char*> ranges[] = {
        {"--connections", "1 to 8"},     {"--max-rate", "0.01 to 1000"}, {"--retries", "0 to 100"},
        {"--retry-wait", "0 to 3600"},   {"--timeout", "1 to 3600"},     {"--max-wait", "0 to 86400"},
    };
    for (const auto& range : ranges) {
        // The line break and two spaces tie the search to the start of an entry, and the space
        // after the name rules out longer names. The help layout must keep this indent, or the
        // entry is not found.
        const size_t start = help.find(std::string("\n  ") + range.first + " ");
        ASSERT_NE(start, std::string::npos) << range.first;
        // Searching from start + 1 skips the entry's own beginning, which matches the same
        // pattern. For the last option end is npos; end - start is then still a huge count, and
        // substr stops at the end of the text.
        const size_t end = help.find("\n  --", start + 1);
        EXPECT_NE(help.substr(start, end - start).find(range.second), std::string::npos)
            << range.first << " says no " << range.second;
    }
    // The help as running text, its line breaks and indents undone.
    std::string flat;
    // Each run of spaces and line breaks becomes one space and leading ones are dropped, so "a\n
    // b" turns into "a b". The long sentences can then be checked however the help is wrapped.
    for (char c : help)
        if (c != ' ' && c != '\n') flat += c;
        else if (!flat.empty() && flat.back() != ' ') flat += ' ';
    EXPECT_NE(flat.find("a Retry-After longer than this is not waited: that tile fails for this run, "
                        "and the run goes on"),
              std::string::npos);
    // Each exit code must begin a line of its own, indented by two spaces and followed by a space,
    // so a 1 or 2 inside a range does not count.
    for (const char* code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  130 "}) EXPECT_NE(help.find(code), std::string::npos) << code;
    // Searched in the unflattened help, so these two words must stay on one line there.
    EXPECT_NE(help.find("forbids bulk"), std::string::npos);
    // What --area makes of a ring and of latitudes beyond the grid.
    EXPECT_NE(flat.find("a ring is read as drawn"), std::string::npos);
    EXPECT_NE(flat.find("the area is cut at the Web-Mercator limit"), std::string::npos);
}

TEST(CliOptions, SizesTakeTheirUnit) {
    struct Case {
        const char* text;
        // Zero can mark a refusal because a size of 0 is itself refused, so no accepted row needs
        // it.
        int64_t bytes;  // 0: refused
    };
    // Units with an i count by 1024 and the others by 1000: 1.5GiB is 1.5 x 1073741824 =
    // 1610612736, and 2GB is 2000000000. Their case does not matter. 2000000TB is 2 x 10^18, which
    // an int64_t could hold, but it exceeds 2^60, about 1.15 x 10^18.
    const Case cases[] = {
        {"500MB", 500000000},
        {"2GB", 2000000000},
        {"2 GB", 2000000000},
        {"1.5GiB", 1610612736},
        {"1.5gib", 1610612736},
        {"640kB", 640000},
        {"640KB", 640000},
        {"3KiB", 3072},
        {"7MiB", 7340032},
        {"2TiB", 2199023255552},
        {"1TB", 1000000000000},
        {"12B", 12},
        {"0.001kB", 1},
        {"500", 0},     // no unit
        {"MB", 0},      // no number
        {"5 XB", 0},
        {"0MB", 0},     // not above 0
        {"0.4B", 0},    // less than a byte
        {"-1MB", 0},
        {"1e3MB", 0},
        {"2000000TB", 0},  // beyond 2^60 bytes
        {"", 0},
    };
    // The texts go straight to ParseByteSize and not through Split, which would cut "2 GB" into
    // two arguments.
    for (const Case& c : cases) {
        int64_t bytes = -1;
        // The return value alone tells a refusal; what bytes holds after one is not checked, so
        // callers should not use it.
        EXPECT_EQ(ParseByteSize(c.text, &bytes), c.bytes != 0) << c.text;
        if (c.bytes != 0) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(CliOptions, SampleAndMaxSize) {
    // Zooms 10 to 12 are three levels, and a sample needs at least one tile for each. That makes 3
    // the smallest sample accepted with this area.
    const std::string area = "--center 47.5,19.05 --radius 10 --zoom 10-12";
    CliOptions o;
    std::string error;
    // A plain dry run needs no server, but a sample fetches tiles, so the URL is given here. The
    // output folder may still be missing.
    ASSERT_EQ(ParseCliOptions(Split(area + " --dry-run --sample 3 --url http://127.0.0.1:1/"), &o, &error),
              ParseOutcome::kRun)
        << error;
    EXPECT_EQ(o.sample, 3);
    CliOptions m;
    // Without --dry-run a sample is accepted because --max-size has a use for the estimate. This
    // is a real run, so kTail must supply server and folder. 100000 is the upper end of the
    // sample's range.
    ASSERT_EQ(ParseCliOptions(Split(area + " --sample 100000 --max-size 1.5GiB" + kTail), &m, &error),
              ParseOutcome::kRun)
        << error;
    EXPECT_EQ((std::make_pair(m.sample, m.maxBytes)), (std::make_pair(int64_t{100000}, int64_t{1610612736})));
    // The size is kept as typed beside its value in bytes, so 1.5GiB is not turned into another
    // notation.
    EXPECT_EQ(m.maxSizeText, "1.5GiB");
    struct Case {
        std::string line;
        const char* says;
    };
    // A sample of 2 lies within 1 to 100000 and is refused only because the area has three zoom
    // levels, so it gets a message of its own, different from that for 0 or 100001.
    const Case cases[] = {
        {area + " --sample 5" + kTail, "--sample measures the estimate of --dry-run or --max-size"},
        {area + " --dry-run --sample 5", "--sample fetches its tiles: give --url URL"},
        {area + " --dry-run --sample 2 --url http://127.0.0.1:1/", "fewer tiles than the 3 zoom levels; give at least 3"},
        {area + " --dry-run --sample 0 --url http://127.0.0.1:1/", "--sample wants 1 to 100000 tiles"},
        {area + " --dry-run --sample 100001 --url http://127.0.0.1:1/", "--sample wants 1 to 100000 tiles"},
        {area + " --max-size 500" + kTail, "--max-size wants a size with its unit"},
    };
    for (const Case& c : cases) {
        CliOptions bad;
        EXPECT_EQ(ParseCliOptions(Split(c.line), &bad, &error), ParseOutcome::kUsageError) << c.line;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.line << "\n  said: " << error;
    }
}
