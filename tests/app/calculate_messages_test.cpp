// What Calculate tells the user about each fetch result of the center tile.
#include <gtest/gtest.h>

#include "app/calculate_messages.h"
#include "download/engine.h"
#include "platform/cstring.h"

namespace {

// Feeds four fetch results to OutcomeOfCenterFetch and compares preview flag, message and result
// with a table. A content error still gives result 1, though without a preview; connection and
// file errors give 0.
TEST(CenterFetch, EachResultHasItsMessageAndOutcome) {
    struct Case {
        int fetch;
        bool preview;
        const wchar_t* message;
        int result;
    };
    const Case cases[] = {
        {FETCH_OK, true, nullptr, 1},
        {FETCH_CONTENT_ERROR, false, L"URL error! File skipped.", 1},
        {FETCH_CONNECTION_ERROR, false,
         L"Internet connection error or wrong server name format !\nMaybe server doesn't support the selected zoom "
         L"level.",
         0},
        {FETCH_FILE_ERROR, false, L"File error!", 0},
    };
    for (const Case& c : cases) {
        const CenterFetchOutcome o = OutcomeOfCenterFetch(c.fetch);
        EXPECT_EQ(o.preview, c.preview) << c.fetch;
        EXPECT_EQ(o.result, c.result) << c.fetch;
        // A successful fetch has no text, so the pointer itself is checked. Other messages go
        // through CString to compare characters rather than addresses.
        if (c.message == nullptr)
            EXPECT_EQ(o.message, nullptr) << c.fetch;
        else
            EXPECT_EQ(CString(o.message), c.message) << c.fetch;
    }
}

}  // namespace
