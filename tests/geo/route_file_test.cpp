// Route texts in GPX: the lines each accepted text gives, and the one line
// each bad text gets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "geo/route_file.h"

namespace {

// The lines as text, "lat,lon lat,lon|lat,lon", to compare in one go.
std::string Shape(const std::vector<GeoLine>& lines) {
    std::string out;
    for (const GeoLine& line : lines) {
        if (!out.empty()) out += "|";
        for (size_t i = 0; i < line.size(); ++i) {
            char text[64];
            std::snprintf(text, sizeof text, "%s%g,%g", i ? " " : "", line[i].lat, line[i].lon);
            out += text;
        }
    }
    return out;
}

}  // namespace

TEST(RouteGpx, TheLinesOfEachText) {
    const struct {
        const char* text;
        const char* lines;
    } cases[] = {
        {R"(<gpx><trk><trkseg><trkpt lat="1" lon="2"/><trkpt lat="3" lon="4"/></trkseg></trk></gpx>)", "1,2 3,4"},
        // Each segment and each route a line of its own; waypoints are no part of one.
        {R"(<gpx><wpt lat="9" lon="9"/><trk><trkseg><trkpt lat="1" lon="2"/></trkseg>)"
         R"(<trkseg><trkpt lat="3" lon="4"/></trkseg></trk><rte><rtept lat="5" lon="6"/></rte></gpx>)",
         "1,2|3,4|5,6"},
        // Prefixed names, single quotes, blanks around '=' and in the value.
        {R"(<g:gpx><g:trkseg><g:trkpt lon = ' 2.5 ' lat='-1.25'><ele>3</ele></g:trkpt></g:trkseg></g:gpx>)",
         "-1.25,2.5"},
        // Comments, CDATA and declarations are passed over, a '>' in a quoted value too.
        {"<?xml version=\"1.0\"?><!DOCTYPE gpx><gpx><trkseg><!-- <trkpt lat=\"7\" lon=\"7\"/> -->"
         "<![CDATA[<trkpt lat=\"8\" lon=\"8\"/>]]><trkpt name=\"a>b\" lat=\"1\" lon=\"2\"/></trkseg></gpx>",
         "1,2"},
        // Empty segments are dropped; a point outside any begins a line of its own.
        {R"(<gpx><trkseg></trkseg><trkseg/><trkpt lat="1" lon="2"/><trkpt lat="3" lon="4"/></gpx>)", "1,2 3,4"},
        {"\xEF\xBB\xBF  <gpx><rte><rtept lat=\"0\" lon=\"-180\"/><rtept lat=\"85\" lon=\"180\"/></rte></gpx>",
         "0,-180 85,180"},
    };
    for (const auto& c : cases) {
        std::vector<GeoLine> lines;
        std::string why;
        EXPECT_TRUE(ReadRouteText(c.text, &lines, &why)) << c.text << ": " << why;
        EXPECT_EQ(Shape(lines), c.lines) << c.text;
    }
}

TEST(RouteGpx, EachBadTextGetsItsLine) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"<gpx>\n<!-- open", "a comment without its end (line 2)"},
        {"<gpx>\n\n<![CDATA[ open", "a CDATA section without its end (line 3)"},
        {"<gpx>\n<trkpt lat=\"1>\" lon=\"2\"", "a tag without its '>' (line 2)"},
        {"<gpx><trkseg>\n<trkpt lat=\"1\"/>", "a trkpt without lat and lon (line 2)"},
        {"<gpx><rte>\n<rtept lat=\"1\" lon=2/>", "a rtept without lat and lon (line 2)"},
        {"<gpx><trkseg><trkpt lat=\"1\" lon=\"2e\"/>", "a trkpt whose lat or lon is no number (line 1)"},
        {"<gpx><trkseg><trkpt lat=\"0x1\" lon=\"2\"/>", "a trkpt whose lat or lon is no number (line 1)"},
        {"<gpx><trkseg><trkpt lat=\"91\" lon=\"2\"/>",
         "a trkpt at lat 91, lon 2 lies outside -90 to 90, -180 to 180 (line 1)"},
        {"<gpx><trkseg><trkpt lat=\"1\" lon=\"-180.5\"/>",
         "a trkpt at lat 1, lon -180.5 lies outside -90 to 90, -180 to 180 (line 1)"},
        {"<gpx><wpt lat=\"1\" lon=\"2\"/><trkseg></trkseg></gpx>",
         "holds no route: no <trkpt> in a <trkseg> and no <rtept> in a <rte>"},
        {"<gpx><trkseg><trkpt lat=\"86\" lon=\"2\"/></trkseg></gpx>",
         "has a position at latitude 86, beyond the Web-Mercator limit of +-85.0511 where the grid has no tile"},
        {"gpx", "is neither GPX (it begins with '<') nor GeoJSON (with '{')"},
    };
    for (const auto& c : cases) {
        std::vector<GeoLine> lines;
        std::string why;
        EXPECT_FALSE(ReadRouteText(c.text, &lines, &why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}
