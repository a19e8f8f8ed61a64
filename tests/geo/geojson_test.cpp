// GeoJSON areas: what each accepted form gives, and the one line each bad
// text gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "geo/area.h"
#include "geo/geo_json.h"
#include "geo/tile_window.h"
#include "tests/support/paths.h"

namespace {

// At zoom 5 a column is 11.25 degrees wide, so longitudes 10 to 20 touch columns 16 and 17. With
// two rows, 14 and 15, that makes the 4 tiles the cases below expect.
const std::string kSquare = R"([[[10,10],[20,10],[20,20],[10,20],[10,10]]])";
// The outer ring runs counterclockwise and the hole clockwise. Each ring has five positions and
// four edges, so this polygon counts 8 edges.
const std::string kHoled = R"([[[0,0],[40,0],[40,40],[0,40],[0,0]],[[10,10],[10,30],[30,30],[30,10],[10,10]]])";

// The coordinates are spliced in as they stand, without a check, so the bad-text cases can pass
// broken fragments through it to the parser.
std::string Polygon(const std::string& coordinates) {
    return R"({"type":"Polygon","coordinates":)" + coordinates + "}";
}

// The geometry may be any JSON text, including null, which gives a Feature without a shape.
std::string Feature(const std::string& geometry) {
    return R"({"type":"Feature","properties":{"name":"x"},"geometry":)" + geometry + "}";
}

}  // namespace

// Each form is judged by its edge count, which shows that every ring arrived, and for some also by
// the tiles the resulting area meets, which shows that the coordinates arrived in the right
// places.
TEST(GeoJson, EveryFormOfAPolygonArea) {
    struct Case {
        const char* name;
        std::string text;
        // The closing position adds no edge of its own, so a ring of five positions gives 4. The
        // collection adds 4 for the square, 8 for the holed polygon and none for the feature with
        // a null geometry, 12 in all.
        size_t edges;
        int64_t tilesAtZoom5;  // -1: not looked at
    };
    const Case cases[] = {
        {"a Polygon", Polygon(kSquare), 4, 4},
        {"with a hole", Polygon(kHoled), 8, -1},
        {"a MultiPolygon", R"({"type":"MultiPolygon","coordinates":[)" + kSquare + "," + kHoled + "]}", 12, -1},
        {"a Feature", Feature(Polygon(kSquare)), 4, 4},
        {"a FeatureCollection",
         R"({"type":"FeatureCollection","features":[)" + Feature(Polygon(kSquare)) + "," +
             Feature(R"({"type":"MultiPolygon","coordinates":[)" + kHoled + "]}") + "," + Feature("null") + "]}", 12, -1},
        // Positions of three numbers, a byte order mark, white space of every
        // kind, escapes in names and texts, numbers in every JSON form.
        {"altitudes", Polygon(R"([[[10,10,100],[20,10,5.5],[20,20,0],[10,20,-3],[10,10,100]]])"), 4, 4},
        {"a byte order mark", "\xEF\xBB\xBF" + Polygon(kSquare), 4, 4},
        {"white space", " \t\r\n{ \"type\" :\n\"Polygon\" ,\r\n\"coordinates\" : [ [ [ 10 , 10 ] , [ 20 , 10 ] , "
                        "[ 20 , 20 ] , [ 10 , 20 ] , [ 10 , 10 ] ] ] }\n ", 4, 4},
        {"escapes", R"({"t\u0079pe":"Polyg\u006fn","coordinates":)" + kSquare +
                        R"(,"note":"\"\\\/\b\f\n\r\t \u00e9 \ud83d\ude00 é"})", 4, 4},
        {"numbers", Polygon(R"([[[1e1,10.0],[2E1,1.0e1],[20,2e+1],[10.00,200e-1],[1e1,10.0]]])"), 4, 4},
        {"other members", R"({"bbox":[1,2,3,4],"type":"Polygon","id":null,"x":[true,false,{"a":[]}],"coordinates":)" +
                              kSquare + "}", 4, 4},
        // Beyond the Web-Mercator limit the area is cut, not refused.
        {"up to the pole", Polygon(R"([[[-10,80],[10,80],[10,90],[-10,90],[-10,80]]])"), 4, -1},
    };
    for (const Case& c : cases) {
        std::string why;
        const std::shared_ptr<const GeoShape> shape = ReadGeoJsonShape(c.text, &why);
        // This has to be an ASSERT, because the next line dereferences the shape. The reader's
        // message is printed to show why a text was refused.
        ASSERT_TRUE(shape) << c.name << ": " << why;
        EXPECT_EQ(shape->Edges().size(), c.edges) << c.name;
        if (c.tilesAtZoom5 >= 0) {
            GeoArea area;
            // The kind and the shape belong together: the tile count is taken from the shape of an
            // area marked as a polygon.
            area.kind = GeoArea::kPolygon;
            area.shape = shape;
            EXPECT_EQ(AreaZoomTiles(area, 5).count, c.tilesAtZoom5) << c.name;
        }
    }
}

// The cases go from the syntax of the text, through the GeoJSON objects, to rings and positions.
TEST(GeoJson, EachBadTextGetsItsLine) {
    struct Case {
        std::string text;
        const char* says;
    };
    // The brackets balance, so the depth of 150, above the limit of 100, is the only thing wrong
    // with this text.
    std::string deep(150, '[');
    deep += std::string(150, ']');
    const Case cases[] = {
        // Not JSON at all, or not strict JSON.
        {"", "not JSON: the text ends where a value should be at line 1, column 1"},
        {"   ", "not JSON: the text ends"},
        {"{", "not JSON"},
        {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]],]})", "not JSON: expected a value at line 1"},
        {R"({"type":"Polygon",})", "not JSON: expected a name in double quotes"},
        {"// a comment\n" + Polygon(kSquare), "not JSON: expected a value at line 1, column 1"},
        {Polygon("[[[NaN,0],[1,0],[1,1],[NaN,0]]]"), "not JSON"},
        {Polygon("[[[01,0],[1,0],[1,1],[01,0]]]"), "not JSON: expected ',' or ']'"},
        {Polygon("[[[1.,0],[1,0],[1,1],[1.,0]]]"), "not JSON: a malformed number"},
        {Polygon("[[[+1,0],[1,0],[1,1],[+1,0]]]"), "not JSON: expected a value"},
        {Polygon(kSquare) + " x", "not JSON: text after the end of the value"},
        {R"({'type':'Polygon'})", "not JSON: expected a name in double quotes"},
        {"{\"type\":\"Poly\ngon\"}", "not JSON: a control character in a string at line 1, column 14"},
        {R"({"type":"Polygon","x":"\q"})", "not JSON: an unknown escape"},
        {R"({"type":"Polygon","x":"\ud800"})", "not JSON: a high surrogate escape without its low half"},
        {R"({"type":"Polygon","x":"\udc00"})", "not JSON: a lone low surrogate"},
        {R"({"type":"Polygon","x":"\u12G4"})", "not JSON: a malformed \\u escape"},
        {"{\"type\":\"Polygon\",\"x\":\"\xC3\"}", "not JSON: text that is not UTF-8"},
        {"{\"type\":\"Polygon\",\"x\":\"\xED\xA0\x80\"}", "not JSON: text that is not UTF-8"},
        {"{\"type\":\"Polygon\",\"x\":\"\xC0\xAF\"}", "not JSON: text that is not UTF-8"},
        {R"({"type":"Polygon","x":"open)", "not JSON: a string without its closing quote"},
        {deep, "not JSON: nesting deeper than 100 levels"},
        // JSON, but no polygon area.
        {"[1,2]", "the text is no GeoJSON object (line 1)"},
        {R"({"coordinates":[]})", "an object without 'type'"},
        {R"({"type":7})", "'type' is no string"},
        {R"({"type":"Polygonn","coordinates":[]})", "'type' 'Polygonn' is no GeoJSON type"},
        {R"({"type":"Point","coordinates":[1,2]})", "a Point is no Polygon or MultiPolygon"},
        {R"({"type":"GeometryCollection","geometries":[]})", "a GeometryCollection is no Polygon or MultiPolygon"},
        {R"({"type":"Polygon"})", "a Polygon without 'coordinates'"},
        {R"({"type":"Polygon","coordinates":{}})", "'coordinates' is no array"},
        {Polygon("[]"), "polygon 1 has no ring"},
        {R"({"type":"MultiPolygon","coordinates":[]})", "holds no Polygon or MultiPolygon"},
        {R"({"type":"FeatureCollection","features":[]})", "holds no Polygon or MultiPolygon"},
        {R"({"type":"FeatureCollection"})", "a FeatureCollection without 'features'"},
        {R"({"type":"FeatureCollection","features":[)" + Polygon(kSquare) + "]}",
         "'features' holds a 'Polygon' that is no Feature"},
        {R"({"type":"FeatureCollection","features":[)" +
             Feature(R"({"type":"LineString","coordinates":[[0,0],[1,1]]})") + "]}",
         "a LineString is no Polygon or MultiPolygon"},
        {R"({"type":"Feature","properties":{}})", "a Feature without 'geometry'"},
        {Feature("[]"), "'geometry' is no object"},
        {R"({"type":"Polygon","type":"Polygon","coordinates":[]})", "the name 'type' twice in one object"},
        // Rings and positions.
        {Polygon("[[[0,0],[1,0],[1,1],[0,1]]]"), "ring 1 of polygon 1 is not closed"},
        {Polygon("[[[0,0],[1,0],[0,0]]]"), "ring 1 of polygon 1 has 3 positions; a ring needs at least 4"},
        {Polygon("[[]]"), "has 0 positions"},
        {R"({"type":"MultiPolygon","coordinates":[)" + kSquare +
             R"(,[[[0,0],[1,0],[1,1],[0,0]],[[0,0],[1,1],[0,0]]]]})",
         "ring 2 of polygon 2 has 3 positions"},
        {Polygon("[[[0,0],[1,0],[2,0],[0,0]]]"), "ring 1 of polygon 1 encloses no area"},
        {Polygon("[[[0,0],[1],[1,1],[0,0]]]"), "a position needs a longitude and a latitude"},
        {Polygon(R"([[[0,0],["1",0],[1,1],[0,0]]])"), "a position holds something that is no number"},
        {Polygon("[[[0,0],5,[1,1],[0,0]]]"), "a position is no array of numbers"},
        {Polygon("[5]"), "ring 1 of polygon 1 is no array of positions"},
        {Polygon("[[[0,0],[180.5,0],[1,1],[0,0]]]"), "longitude 180.5 lies outside -180 to 180"},
        {Polygon("[[[0,0],[-181,0],[1,1],[0,0]]]"), "longitude -181 lies outside -180 to 180"},
        {Polygon("[[[0,0],[1,90.5],[1,1],[0,0]]]"), "latitude 90.5 lies outside -90 to 90"},
        {Polygon("[[[0,0],[1,1e999],[1,1],[0,0]]]"), "latitude inf lies outside -90 to 90"},
        {Polygon("[[[0,86],[1,86],[1,89],[0,86]]]"), "lies wholly beyond the Web-Mercator limit"},
        {Polygon("[[[0,-86],[1,-86],[1,-90],[0,-86]]]"), "lies wholly beyond the Web-Mercator limit"},
        // The line of the fault.
        {"{\"type\": \"Polygon\",\n \"coordinates\": [\n  [[0,0],[1,0],\n   [1,1],[0,1]]\n]}",
         "ring 1 of polygon 1 is not closed: its last position differs from its first (line 3)"},
        {"{\"type\": \"Polygon\",\n \"coordinates\": [\n  [[0,0],[1,0],\n   [1,1],[0,0]],\n  [[0,0],[1,0],\n "
         "[2,95],[0,0]]\n]}",
         "latitude 95 lies outside -90 to 90 (line 6)"},
    };
    for (const Case& c : cases) {
        // A fresh string for each case keeps the message of an earlier one from satisfying the
        // search.
        std::string why;
        EXPECT_FALSE(ReadGeoJsonShape(c.text, &why)) << c.text;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.text << "\n  said: " << why;
        // Some of the texts contain line breaks themselves, so this also checks that none of them
        // is carried into the message.
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    }
}

TEST(GeoJson, FilesAreReadWholeUpToTheirLimit) {
    testpaths::TempDir dir;
    const std::string good = dir.path() + "/area.geojson";
    // The stream is a temporary and is closed at the end of this statement, so the whole text is
    // in the file before it is loaded.
    std::ofstream(good, std::ios::binary) << Feature(Polygon(kSquare));
    std::string why;
    const std::shared_ptr<const GeoShape> shape = LoadGeoJsonShape(CString::FromUtf8(good), &why);
    ASSERT_TRUE(shape) << why;
    EXPECT_EQ(shape->Edges().size(), 4u);

    EXPECT_FALSE(LoadGeoJsonShape(CString::FromUtf8(dir.path() + "/none.geojson"), &why));
    // The same string is passed to each load without being cleared. The exact comparison therefore
    // also shows that a failure replaces the previous message and does not add to it.
    EXPECT_EQ(why, "cannot be opened");
    // A directory exists as a path but holds no text to read, and it gets the same message as a
    // missing file.
    EXPECT_FALSE(LoadGeoJsonShape(CString::FromUtf8(dir.path()), &why));
    EXPECT_EQ(why, "cannot be opened");

    // One byte over the limit is refused before it is read; at the limit the
    // text is read (and found to be no JSON: it is all zero bytes).
    const std::string big = dir.path() + "/big.geojson";
    // The file is created empty first, because resize_file works only on a file that exists.
    // Growing it then fills it with zero bytes, without building a text of that size in memory.
    std::ofstream(big, std::ios::binary).close();
    std::filesystem::resize_file(big, kMaxGeoJsonBytes + 1);
    EXPECT_FALSE(LoadGeoJsonShape(CString::FromUtf8(big), &why));
    EXPECT_EQ(why, "is larger than 64 MiB");
    std::filesystem::resize_file(big, kMaxGeoJsonBytes);
    EXPECT_FALSE(LoadGeoJsonShape(CString::FromUtf8(big), &why));
    // Only the first nine characters, the length of "not JSON:", are compared. They show that the
    // load got past the size check and into the parser.
    EXPECT_EQ(why.compare(0, 9, "not JSON:"), 0) << why;
}

// An area read from a file becomes a polygon area of that shape; one that
// cannot be read leaves the area as it was.
TEST(GeoJson, AnAreaFileGivesAPolygonAreaOrLeavesTheAreaAlone) {
    testpaths::TempDir dir;
    const std::string good = dir.path() + "/area.geojson";
    std::ofstream(good, std::ios::binary) << Feature(Polygon(kSquare));
    // The table covers one success and two failures, and the expected reason is empty for the
    // success.
    const struct {
        std::string path;
        bool taken;
        const char* why;
    } cases[] = {
        {good, true, ""},
        {dir.path() + "/none.geojson", false, "cannot be opened"},
        {dir.path(), false, "cannot be opened"},
    };
    for (const auto& c : cases) {
        GeoArea area;
        // Starting from a kind other than polygon makes both outcomes visible: a success has to
        // change it, and a failure has to leave it.
        area.kind = GeoArea::kBbox;
        std::string why;
        EXPECT_EQ(LoadGeoJsonArea(CString::FromUtf8(c.path), &area, &why), c.taken) << c.path;
        // On success the string, which began empty, has to stay empty.
        EXPECT_EQ(why, c.why) << c.path;
        if (c.taken) {
            EXPECT_EQ(area.kind, GeoArea::kPolygon);
            ASSERT_TRUE(area.shape);
            // The west and north edges of the square differ, 10 and 20, so these two checks also
            // show that longitude and latitude were not exchanged.
            EXPECT_EQ(area.shape->West(), 10);
            EXPECT_EQ(area.shape->North(), 20);
        } else {
            EXPECT_EQ(area.kind, GeoArea::kBbox) << c.path;
            // A failed load must not leave a shape behind either, since the area still counts as a
            // box.
            EXPECT_FALSE(area.shape) << c.path;
        }
    }
}

// Every cut of a valid text and many single-byte changes, read from files of
// exactly their length: each is taken or refused with one line, and nothing
// is read beyond the text (which a sanitizer run would see).
TEST(GeoJson, CutAndChangedTextsAreTakenOrRefusedWithOneLine) {
    // The text mixes a byte order mark, escapes, a surrogate pair, a number with sign, fraction
    // and exponent, the three literals and nested arrays, so that cuts and changes land inside
    // each of these.
    const std::string text = "\xEF\xBB\xBF" R"({"type":"FeatureCollection","features":[{"type":"Feature",)"
                             R"("properties":{"name":"\u00e9\ud83d\ude00","n":-1.5e-3,"ok":[true,false,null]},)"
                             R"("geometry":{"type":"MultiPolygon","coordinates":[)" + kHoled + "," + kSquare + "]}}]}";
    std::string why;
    // The unchanged text has to be accepted first. Otherwise the refusals below could come from
    // the text itself and would say nothing about the cuts.
    ASSERT_TRUE(ReadGeoJsonShape(text, &why)) << why;
    testpaths::TempDir dir;
    const std::string path = dir.path() + "/t.geojson";
    // Most of these bytes carry meaning in JSON. The zero byte and 0x80, which cannot begin a
    // UTF-8 character, cover bytes that are not valid text. The array is no string and has no
    // terminator, so its sizeof is the number of choices.
    const char replacements[] = {'"', '\\', '[', ']', '{', '}', ',', ':', '-', '0', 'e', '.', ' ', '\0', '\x80'};
    // A fixed start value makes every run test the same texts, so a failure can be repeated.
    uint64_t state = 99;
    int taken = 0, refused = 0;
    // The first text.size() rounds cut the text, beginning with the empty file, and the other 3000
    // each change one byte of the full text.
    for (size_t i = 0; i < text.size() + 3000; ++i) {
        std::string changed = text;
        if (i < text.size()) {
            changed.resize(i);
        } else {
            // The multiplication wraps modulo 2^64, which is well defined for unsigned values. The
            // position and the replacement are taken from higher bits, because the low bits of
            // such a generator repeat after short periods.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            changed[(state >> 33) % text.size()] = replacements[(state >> 20) % sizeof replacements];
        }
        // Truncation is needed because the same path is used every round: without it, the end of a
        // longer earlier text could remain behind a shorter one. The string is written by its
        // length, so a zero byte inside it reaches the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
        // Clearing the message ensures that a non-empty one below comes from this round's load.
        why.clear();
        const bool ok = LoadGeoJsonShape(CString::FromUtf8(path), &why) != nullptr;
        ok ? ++taken : ++refused;
        if (!ok) {
            ASSERT_FALSE(why.empty()) << changed;
            ASSERT_EQ(why.find('\n'), std::string::npos) << why;
        }
    }
    // No cut can be valid, because the outermost brace closes only at the last byte. The cuts
    // alone thus give text.size() refusals, and exceeding that takes at least one refused change.
    EXPECT_GT(refused, static_cast<int>(text.size()));
    // Some changes leave the text valid, such as one that turns -1.5e-3 into -1.0e-3 or puts a
    // byte in place of an equal one. The lower bound catches a reader that refuses everything.
    EXPECT_GT(taken, 50);
}
