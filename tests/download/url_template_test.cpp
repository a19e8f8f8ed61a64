// Tile URLs from a base URL (the dialog's form) or a template, and the server
// texts that cannot form them.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "download/url_template.h"
#include "download/tile_paths.h"
#include "geo/area.h"

// Each row gets a pattern of its own, and the URL of one tile is compared whole, so a doubled
// slash or a lost query fails the row. The first loop checks against literal text. The second
// takes TileUrl as its reference, so that the pattern and the dialog's function cannot drift apart
// for a plain base URL.
TEST(TileUrlPattern, FormsEachKindOfUrl) {
    struct Case {
        const wchar_t* url;
        // Without a comma each character is a name ("abc" is a, b and c); with commas each part is
        // one ("t1,t2" is t1 and t2). Empty wherever the URL has no {s}.
        const wchar_t* subdomains;
        int z, x, y;
        const wchar_t* expected;
    };
    // Worked rows: {-y} for row 358 at zoom 10 is 1024 - 1 - 358 = 665, and at zoom 0 it is 1 - 1
    // - 0 = 0. For {s}, tile 3, 4 gives 7 % 3 = 1, the second of a, b, c, and tile 3, 3 gives 6 %
    // 3 = 0, the first. With t1 and t2, 7 % 2 = 1 picks t2. A base URL has the tile path put in
    // before its '?', even when nothing follows the '?'; a template is filled in only where its
    // placeholders stand, inside the query too.
    const Case cases[] = {
        // A base URL gets the dialog's "z/x/y.png", with its "/" added once.
        {L"http://h/tiles/", L"", 10, 566, 358, L"http://h/tiles/10/566/358.png"},
        {L"http://h/tiles", L"", 10, 566, 358, L"http://h/tiles/10/566/358.png"},
        {L"HTTPS://h:8443", L"", 0, 0, 0, L"HTTPS://h:8443/0/0/0.png"},
        {L"http://h/{z}/{x}/{y}.png", L"", 10, 566, 358, L"http://h/10/566/358.png"},
        {L"http://h/t?z={z}&x={x}&y={y}&fmt=png", L"", 3, 7, 1, L"http://h/t?z=3&x=7&y=1&fmt=png"},
        // TMS rows count from the south: 2^z - 1 - y.
        {L"http://h/{z}/{x}/{-y}.png", L"", 10, 566, 358, L"http://h/10/566/665.png"},
        {L"http://h/{z}/{x}/{-y}.png", L"", 0, 0, 0, L"http://h/0/0/0.png"},
        // {s} by (x + y) modulo the number of subdomains.
        {L"https://{s}.h/{z}/{x}/{y}.png", L"abc", 5, 3, 4, L"https://b.h/5/3/4.png"},
        {L"https://{s}.h/{z}/{x}/{y}.png", L"abc", 5, 3, 3, L"https://a.h/5/3/3.png"},
        {L"https://{s}.h/{z}/{x}/{y}.png", L"t1,t2", 5, 3, 4, L"https://t2.h/5/3/4.png"},
        {L"https://{s}.h/{z}/{x}/{y}.png", L"t1,t2", 5, 4, 4, L"https://t1.h/5/4/4.png"},
        {L"http://h/{z}/{y}/{x}/{z}.png", L"", 2, 1, 3, L"http://h/2/3/1/2.png"},
        // The tile path joins the path of a base URL; its query stays the query.
        {L"http://h/ok/?key=abc", L"", 14, 9057, 5728, L"http://h/ok/14/9057/5728.png?key=abc"},
        {L"http://h/ok?key=abc&v=2", L"", 14, 9057, 5728, L"http://h/ok/14/9057/5728.png?key=abc&v=2"},
        {L"http://h?key=abc", L"", 1, 0, 1, L"http://h/1/0/1.png?key=abc"},
        {L"http://h:8080?key=a/b", L"", 1, 0, 1, L"http://h:8080/1/0/1.png?key=a/b"},
        {L"http://h/ok/?", L"", 1, 0, 1, L"http://h/ok/1/0/1.png?"},
        // A template keeps its query as written, placeholders and all.
        {L"http://h/{z}/{x}/{y}.png?key=abc", L"", 3, 7, 1, L"http://h/3/7/1.png?key=abc"},
        {L"http://h/t/{z}/{x}/{y}?fmt=png&zz={z}", L"", 3, 7, 1, L"http://h/t/3/7/1?fmt=png&zz=3"},
        // What a URL may hold: a bracketed IPv6 address, percent-encoded text,
        // an '@' in the path, a scheme in any case.
        {L"http://[::1]:8080/", L"", 1, 0, 1, L"http://[::1]:8080/1/0/1.png"},
        {L"http://[2001:db8::7]/t/", L"", 1, 0, 1, L"http://[2001:db8::7]/t/1/0/1.png"},
        {L"http://[1:2:3:4:5:6:7:8]/", L"", 1, 0, 1, L"http://[1:2:3:4:5:6:7:8]/1/0/1.png"},
        {L"http://[::ffff:192.0.2.1]:80/", L"", 1, 0, 1, L"http://[::ffff:192.0.2.1]:80/1/0/1.png"},
        {L"http://[::]/", L"", 1, 0, 1, L"http://[::]/1/0/1.png"},
        {L"http://h/a%20b/", L"", 1, 0, 1, L"http://h/a%20b/1/0/1.png"},
        {L"http://h/tiles@2x/", L"", 1, 0, 1, L"http://h/tiles@2x/1/0/1.png"},
        {L"hTTp://h:1/", L"", 1, 0, 1, L"hTTp://h:1/1/0/1.png"},
        {L"http://h:65535/", L"", 1, 0, 1, L"http://h:65535/1/0/1.png"},
    };
    for (const Case& c : cases) {
        TileUrlPattern p;
        std::string error;
        // The tile's URL is asked for only once Parse has succeeded. A failure ends the test at
        // this row, with the URL and Parse's own reason in the message.
        ASSERT_TRUE(p.Parse(c.url, c.subdomains, &error)) << CString(c.url).ToUtf8() << ": " << error;
        EXPECT_EQ(p.Url(c.z, c.x, c.y), CString(c.expected)) << CString(c.url).ToUtf8();
    }
    // A base URL without a query forms the dialog's own URL, character for
    // character.
    for (const wchar_t* url : {L"http://h/x/", L"http://h/x", L"http://h", L"HTTP://127.0.0.1:8080/a/b",
                               L"https://h.example:443/t/", L"http://[::1]:9/", L"http://h/a%2Fb"}) {
        TileUrlPattern base;
        std::string error;
        ASSERT_TRUE(base.Parse(url, L"", &error)) << CString(url).ToUtf8() << ": " << error;
        EXPECT_EQ(base.Url(15, 17600, 11000), TileUrl(WithTrailingSlash(url), 15, 17600, 11000))
            << CString(url).ToUtf8();
    }
}

// Servers that name a tile by its quadkey or its bounds: the placeholder
// takes the tile's text (geo/tile_text.h, tested against its own formulas)
// wherever it stands, and needs no {z}, {x} or {y} beside it.
TEST(TileUrlPattern, QuadkeyAndBoundsPlaceholders) {
    struct Case {
        const wchar_t* url;
        const wchar_t* subdomains;
        int z, x, y;
        const wchar_t* expected;
    };
    // A quadkey has one digit for each zoom level, the column's bit plus twice the row's, highest
    // bit first: column 3 (011) and row 5 (101) give 2, 1, 3. Zoom 0 has no digits, hence the URL
    // that ends in "/". Bounds run west, south, east, north. At zoom 2 a tile is 10018754.17
    // metres wide, so column 1 spans -10018754.17 to 0, and row 2, the first south of the equator,
    // spans the same range.
    const Case cases[] = {
        // A Bing-style source: subdomain (3 + 5) % 4 = 0, quadkey 213.
        {L"http://ecn.t{s}.tiles.example/tiles/a{q}.jpeg?g=1", L"0123", 3, 3, 5,
         L"http://ecn.t0.tiles.example/tiles/a213.jpeg?g=1"},
        {L"http://h/{quadkey}.png", L"", 16, 35210, 21493, L"http://h/1202102332221212.png"},
        {L"http://h/{z}/{q}", L"", 0, 0, 0, L"http://h/0/"},
        // WMS GetMap in EPSG:3857 and in degrees (WMS 1.1.1, longitude first).
        {L"http://h/wms?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=a&STYLES=&SRS=EPSG:3857&BBOX={bbox}"
         L"&WIDTH=256&HEIGHT=256&FORMAT=image/png",
         L"", 1, 0, 0,
         L"http://h/wms?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=a&STYLES=&SRS=EPSG:3857"
         L"&BBOX=-20037508.342789244,0,0,20037508.342789244&WIDTH=256&HEIGHT=256&FORMAT=image/png"},
        {L"http://h/wms?SRS=EPSG:4326&BBOX={bbox4326}", L"", 1, 1, 1, L"http://h/wms?SRS=EPSG:4326&BBOX=0,-85.0511287798066,180,0"},
        // ArcGIS export, with a subdomain chosen as for z/x/y.
        {L"https://{s}.h/arcgis/rest/services/m/MapServer/export?bbox={bbox}&bboxSR=3857&size=256,256&f=image",
         L"ab", 2, 1, 2,
         L"https://b.h/arcgis/rest/services/m/MapServer/export?bbox=-10018754.171394622,-10018754.171394622,0,0"
         L"&bboxSR=3857&size=256,256&f=image"},
        // {-y} stays as it was beside them.
        {L"http://h/{z}/{x}/{-y}/{q}", L"", 2, 1, 0, L"http://h/2/1/3/01"},
    };
    for (const Case& c : cases) {
        TileUrlPattern p;
        std::string error;
        ASSERT_TRUE(p.Parse(c.url, c.subdomains, &error)) << CString(c.url).ToUtf8() << ": " << error;
        // Bounds are compared as text, so the digits written matter as well as the value: a whole
        // 0 must not become "0.0" or "-0".
        EXPECT_EQ(p.Url(c.z, c.x, c.y), CString(c.expected)) << CString(c.url).ToUtf8();
    }
    TileUrlPattern p;
    std::string error;
    // {x} and {y} are present but {z} is not, and a zoom written out as "zoom=3" does not stand in
    // for it.
    EXPECT_FALSE(p.Parse(L"http://h/{x}/{y}.png?zoom=3", L"", &error));
    EXPECT_NE(error.find("or names the tile by {q} or {bbox}"), std::string::npos) << error;
}

// The host runs from "://" to the first '/' or '?', with nothing normalized: letter case, port and
// brackets stay. {s} stays unreplaced too, since which name it takes depends on the tile.
TEST(TileUrlPattern, HostIsTheHostAndPortAsWritten) {
    struct Case {
        const wchar_t* url;
        const wchar_t* host;
    };
    const Case cases[] = {
        {L"http://h/x/", L"h"},
        {L"HTTPS://Tiles.Example:8443", L"Tiles.Example:8443"},
        {L"http://127.0.0.1:8080?key=abc", L"127.0.0.1:8080"},
        {L"http://[::1]:8080/", L"[::1]:8080"},
        {L"https://{s}.h/{z}/{x}/{y}.png", L"{s}.h"},
    };
    for (const Case& c : cases) {
        TileUrlPattern p;
        std::string error;
        // Names and {s} must come together: Parse refuses either without the other, as the refusal
        // table below shows. The only URL here with a '{' is the one with {s}, so the brace
        // decides. A new row with other placeholders but no {s} would need a different rule.
        const wchar_t* subdomains = std::wcschr(c.url, L'{') ? L"ab" : L"";
        ASSERT_TRUE(p.Parse(c.url, subdomains, &error)) << CString(c.url).ToUtf8() << ": " << error;
        EXPECT_EQ(p.Host(), CString(c.host)) << CString(c.url).ToUtf8();
    }
}

// Every row must be refused, and for the reason the row is about. A refusal alone would not show
// that, since a malformed URL can break more than one rule.
TEST(TileUrlPattern, RefusesWhatCannotFormTileUrls) {
    struct Case {
        const wchar_t* url;
        const wchar_t* subdomains;
        // A part of the message, enough to tell which rule refused the URL; the rest of the
        // wording is free to change.
        const char* error;
    };
    // Several rows lie just past a limit that the first test touches from inside: port 65536
    // against 65535, seven or nine IPv6 groups against eight, 256 in a dotted address. The port of
    // twenty nines does not fit in 64 bits, so it must not wrap round into the range. An '@' is
    // refused in front of the host but accepted in a path ("tiles@2x" above), and {z} cannot stand
    // for a port although {s} may stand in a host.
    const Case cases[] = {
        {L"", L"", "must begin with http:// or https://"},
        {L"ftp://h/", L"", "must begin with http:// or https://"},
        {L"h/{z}/{x}/{y}.png", L"", "must begin with http:// or https://"},
        {L"http:///tiles/", L"", "names no host"},
        {L"http://h/{z}/{x}.png", L"", "needs {z}, {x} and {y}"},
        {L"http://h/{z}/{x}/{y}/{t}.png", L"", "unknown placeholder {t}"},
        {L"http://h/{z}/{x}/{y}/{bbox3857}.png", L"", "unknown placeholder {bbox3857}"},
        {L"http://h/{z}/{x}/{y.png", L"", "'{' without its '}'"},
        {L"http://h/z}/{x}/{y}.png", L"", "'}' without its '{'"},
        {L"http://{s}.h/{z}/{x}/{y}.png", L"", "give the subdomains"},
        {L"http://h/{z}/{x}/{y}.png", L"abc", "needs a URL template with {s}"},
        {L"http://h/", L"abc", "needs a URL template with {s}"},
        {L"http://{s}.h/{z}/{x}/{y}.png", L"a,,b", "empty name"},
        {L"http://{s}.h/{z}/{x}/{y}.png", L"a b", "--subdomains holds a space"},
        {L"http://{s}.h/{z}/{x}/{y}.png", L"a,b/c", "--subdomains holds '/'"},
        // A fragment is never sent to a server.
        {L"http://h/x/#top", L"", "fragment"},
        {L"http://h/{z}/{x}/{y}.png#{z}", L"", "fragment"},
        {L"http://h#", L"", "fragment"},
        // Characters a URL cannot hold, each named.
        {L"http://h/a b/", L"", "holds a space"},
        {L"http://h/a\r\n/", L"", "control character 0x0D"},
        {L"http://h/\tx/", L"", "control character 0x09"},
        {L"http://h/a\x7f/", L"", "control character 0x7F"},
        {L"http://h\n/", L"", "control character 0x0A"},
        {L"http://h/a|b/", L"", "holds '|'"},
        {L"http://h/a\"b/", L"", "holds '\"'"},
        {L"http://h/<a>/", L"", "holds '<'"},
        {L"http://h/a\\b/", L"", "holds '\\'"},
        {L"http://h/a^b/", L"", "holds '^'"},
        {L"http://h/a`b/", L"", "holds '`'"},
        {L"http://h/[a]/", L"", "holds '['"},
        {L"http://h/a?b=]", L"", "holds ']'"},
        {L"http://h/\u00e9/", L"", "U+00E9"},
        {L"http://h/{z}/{x}/{y}.png?k=a b", L"", "holds a space"},
        {L"http://h/a%2/", L"", "'%' not followed by two hex digits"},
        {L"http://h/a%zz/", L"", "'%' not followed by two hex digits"},
        {L"http://h/a?b=%", L"", "'%' not followed by two hex digits"},
        // The host and the port.
        {L"http://:80/", L"", "names no host"},
        {L"http://?k=v", L"", "names no host"},
        {L"http://h:/", L"", "port"},
        {L"http://h:8a/", L"", "port '8a'"},
        {L"http://h:0/", L"", "port '0'"},
        {L"http://h:65536/", L"", "port '65536'"},
        {L"http://h:99999/", L"", "port '99999'"},
        {L"http://h:99999999999999999999/", L"", "1 to 65535"},
        {L"http://h:-1/", L"", "1 to 65535"},
        {L"http://h:{z}/{z}/{x}/{y}.png", L"", "1 to 65535"},
        {L"http://::1/", L"", "brackets"},
        {L"http://fe80::1:8080/", L"", "brackets"},
        {L"http://[::1/", L"", "']'"},
        {L"http://[]/", L"", "IPv6 address"},
        {L"http://[fe80::1%25eth0]/", L"", "IPv6 address"},
        {L"http://[h.example]/", L"", "IPv6 address"},
        {L"http://[1:2:3:4:5:6:7:8:9]/", L"", "IPv6 address"},
        {L"http://[1:2:3:4:5:6:7]/", L"", "IPv6 address"},
        {L"http://[1::2::3]/", L"", "IPv6 address"},
        {L"http://[12345::]/", L"", "IPv6 address"},
        {L"http://[::1:]/", L"", "IPv6 address"},
        {L"http://[:1]/", L"", "IPv6 address"},
        {L"http://[::1.2.3.256]/", L"", "IPv6 address"},
        {L"http://[1.2.3.4::]/", L"", "IPv6 address"},
        {L"http://[::1]8080/", L"", "after ']'"},
        {L"http://h!/", L"", "host 'h!' holds '!'"},
        // Credentials would be shown in every message and log that names the URL.
        {L"http://user:pass@h/", L"", "user name or password"},
        {L"http://user@h/{z}/{x}/{y}.png", L"", "user name or password"},
        {L"http://@h/", L"", "user name or password"},
    };
    for (const Case& c : cases) {
        TileUrlPattern p;
        std::string error;
        // A URL wrongly accepted is reported without ending the loop, so the remaining rows still
        // run.
        EXPECT_FALSE(p.Parse(c.url, c.subdomains, &error)) << CString(c.url).ToUtf8();
        EXPECT_NE(error.find(c.error), std::string::npos) << CString(c.url).ToUtf8() << ": " << error;
    }
}
