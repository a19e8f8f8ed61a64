// The command line: what each well-formed one asks for, and the one line
// each bad one gets (every usage error sends nothing: the process tests check
// that against the server).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/Options.h"

namespace {

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> args;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t space = line.find(' ', start);
        const std::string word = line.substr(start, space == std::string::npos ? std::string::npos : space - start);
        if (!word.empty()) args.push_back(word);
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return args;
}

const std::string kTail = " --url http://127.0.0.1:1/ --out o";

}  // namespace

TEST(CliOptions, WellFormedCommandLines) {
    CliOptions o;
    std::string error;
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
    EXPECT_EQ(o.maxRate, 0);
    EXPECT_EQ(o.out, L"o");

    CliOptions b;
    ASSERT_EQ(ParseCliOptions(Split("--bbox=170,-10,-170,10 --zoom=14 --connections=8 --max-rate 2.5 --retries 0 "
                                    "--no-skip --json --user-agent me/1" + kTail),
                              &b, &error),
              ParseOutcome::kRun)
        << error;
    EXPECT_EQ(b.area.kind, GeoArea::kBbox);
    EXPECT_DOUBLE_EQ(b.area.west, 170);
    EXPECT_DOUBLE_EQ(b.area.south, -10);
    EXPECT_DOUBLE_EQ(b.area.east, -170);
    EXPECT_DOUBLE_EQ(b.area.north, 10);
    EXPECT_EQ(b.minZoom, 14);
    EXPECT_EQ(b.maxZoom, 14);
    EXPECT_EQ(b.connections, 8);
    EXPECT_DOUBLE_EQ(b.maxRate, 2.5);
    EXPECT_EQ(b.retries, 0);
    EXPECT_FALSE(b.skip);
    EXPECT_TRUE(b.json);
    EXPECT_EQ(b.userAgent, L"me/1");

    // A dry run needs neither server nor folder.
    CliOptions d;
    EXPECT_EQ(ParseCliOptions(Split("--center 0,0 --radius 1 --zoom 0-18 --dry-run"), &d, &error), ParseOutcome::kRun)
        << error;
    EXPECT_EQ(ParseCliOptions(Split("--help --zoom 99"), &d, &error), ParseOutcome::kHelp);
    EXPECT_EQ(ParseCliOptions(Split("--version"), &d, &error), ParseOutcome::kVersion);
    EXPECT_EQ(DefaultUserAgent().compare(0, 11, "vexlor-cli/"), 0);
}

TEST(CliOptions, EachBadInputGetsItsLine) {
    struct Case {
        std::string line;
        const char* says;
    };
    const std::string area = "--center 47.5,19.05 --radius 10 --zoom 12";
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
        {"--center 47.5,19.05 --radius 1 --zoom 19" + kTail, "within 0-18"},
        {"--center 47.5,19.05 --radius 1 --zoom -1" + kTail, "within 0-18"},
        {"--center 47.5,19.05 --radius 1 --zoom 10-" + kTail, "within 0-18"},
        {"--center 47.5,19.05 --radius 1 --zoom 1.5" + kTail, "within 0-18"},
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
        {"--center 1,1 --bbox 0,0,1,1 --radius 1 --zoom 1" + kTail, "not both"},
        {"--bbox 0,0,1,1 --radius 1 --zoom 1" + kTail, "not with --bbox"},
        {"--center 1,1 --zoom 1" + kTail, "needs --radius"},
        {"--zoom 1" + kTail, "no area"},
        {"--center 1,1 --radius 1" + kTail, "no zoom"},
        {area + " --connections 9" + kTail, "1 to 8"},
        {area + " --connections 0" + kTail, "1 to 8"},
        {area + " --max-rate 0" + kTail, "above 0"},
        {area + " --retries -1" + kTail, "0 to 100"},
        {area + " --timeout 0" + kTail, "above 0"},
        {area + " --frobnicate" + kTail, "unknown option"},
        {area + " --json=yes" + kTail, "takes no value"},
        {area + kTail + " --url", "needs a value"},
    };
    for (const Case& c : cases) {
        CliOptions o;
        std::string error;
        EXPECT_EQ(ParseCliOptions(Split(c.line), &o, &error), ParseOutcome::kUsageError) << c.line;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.line << "\n  said: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.line;
    }
}

TEST(CliOptions, HelpListsEveryOptionAndTheExitCodes) {
    const std::string help = CliHelpText();
    for (const char* option : {"--center", "--radius", "--bbox", "--zoom", "--url", "--subdomains", "--out",
                               "--user-agent", "--connections", "--max-rate", "--retries", "--retry-wait",
                               "--timeout", "--no-skip", "--dry-run", "--json", "--quiet", "--help", "--version"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    for (const char* code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  130 "}) EXPECT_NE(help.find(code), std::string::npos) << code;
    EXPECT_NE(help.find("forbids bulk"), std::string::npos);
}
