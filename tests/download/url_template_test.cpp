// Tile URLs from a base URL (the dialog's form) or a template, and the server
// texts that cannot form them.
#include <gtest/gtest.h>

#include <string>

#include "download/url_template.h"
#include "download/worker_plan.h"

TEST(TileUrlPattern, FormsEachKindOfUrl) {
    struct Case {
        const wchar_t* url;
        const wchar_t* subdomains;
        int z, x, y;
        const wchar_t* expected;
    };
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
    };
    for (const Case& c : cases) {
        TileUrlPattern p;
        std::string error;
        ASSERT_TRUE(p.Parse(c.url, c.subdomains, &error)) << CString(c.url).ToUtf8() << ": " << error;
        EXPECT_EQ(p.Url(c.z, c.x, c.y), CString(c.expected)) << CString(c.url).ToUtf8();
    }
    // The base form is the dialog's own forming, character for character.
    TileUrlPattern base;
    std::string error;
    ASSERT_TRUE(base.Parse(L"http://h/x/", L"", &error));
    EXPECT_EQ(base.Url(15, 17600, 11000), TileUrl(L"http://h/x/", 15, 17600, 11000));
}

TEST(TileUrlPattern, RefusesWhatCannotFormTileUrls) {
    struct Case {
        const wchar_t* url;
        const wchar_t* subdomains;
        const char* error;
    };
    const Case cases[] = {
        {L"", L"", "must begin with http:// or https://"},
        {L"ftp://h/", L"", "must begin with http:// or https://"},
        {L"h/{z}/{x}/{y}.png", L"", "must begin with http:// or https://"},
        {L"http:///tiles/", L"", "names no host"},
        {L"http://h/{z}/{x}.png", L"", "needs {z}, {x} and {y}"},
        {L"http://h/{z}/{x}/{y}/{q}.png", L"", "unknown placeholder {q}"},
        {L"http://h/{z}/{x}/{y.png", L"", "'{' without its '}'"},
        {L"http://h/z}/{x}/{y}.png", L"", "'}' without its '{'"},
        {L"http://{s}.h/{z}/{x}/{y}.png", L"", "give the subdomains"},
        {L"http://h/{z}/{x}/{y}.png", L"abc", "needs a URL template with {s}"},
        {L"http://h/", L"abc", "needs a URL template with {s}"},
        {L"http://{s}.h/{z}/{x}/{y}.png", L"a,,b", "empty name"},
    };
    for (const Case& c : cases) {
        TileUrlPattern p;
        std::string error;
        EXPECT_FALSE(p.Parse(c.url, c.subdomains, &error)) << CString(c.url).ToUtf8();
        EXPECT_NE(error.find(c.error), std::string::npos) << CString(c.url).ToUtf8() << ": " << error;
    }
}
