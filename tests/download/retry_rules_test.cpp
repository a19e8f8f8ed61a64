// The rules a retrying download lives by: which outcomes are tried again and
// which are given up, the backoff, and the two forms of Retry-After.
#include <gtest/gtest.h>

#include <string>

#include "download/retry_rules.h"
#include "tests/support/image_samples.h"

namespace {

// The facts of an answer; body must outlive them.
AttemptFacts Answer(int status, const std::string& body, int64_t contentLength) {
    // Fields not set below keep their defaults, and the table counts on these meaning no break and
    // no size overrun, or a good PNG would not be stored.
    AttemptFacts f;
    f.status = status;
    // Only the pointer is kept, so the test holds its bodies in named locals declared before the
    // table; a temporary would be gone when the row is judged.
    f.body = reinterpret_cast<const unsigned char*>(body.data());
    f.received = static_cast<int64_t>(body.size());
    f.contentLength = contentLength;
    return f;
}

}  // namespace

TEST(RetryRules, EachOutcomeIsStoredRetriedOrGivenUp) {
    const std::string png = samples::PngGrey3x2();
    const std::string cutPng = png.substr(0, png.size() - 5);
    const int64_t whole = static_cast<int64_t>(png.size());
    const std::string html = "<!DOCTYPE html><html><body>Tile not found</body></html>";
    const std::string tag = "\r\n <html><body>x</body></html>";
    const std::string text = "Error: no tile\n";
    const std::string none;
    const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
    const std::string webp("RIFF\x24\x00\x00\x00WEBPVP8 ", 16);
    const std::string wave("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
    struct Case {
        const char* name;
        AttemptFacts facts;
        AttemptVerdict verdict;
        const char* reason;
    };
    auto broke = [](AttemptBreak b) {
        AttemptFacts f;
        f.broke = b;
        return f;
    };
    AttemptFacts huge = Answer(200, png, -1);
    huge.tooLarge = true;
    const Case cases[] = {
        {"a tile", Answer(200, png, whole), AttemptVerdict::kStore, ""},
        {"a tile without a length", Answer(200, png, -1), AttemptVerdict::kStore, ""},
        {"a tile with 203", Answer(203, png, whole), AttemptVerdict::kStore, ""},

        {"refused", broke(AttemptBreak::kRefused), AttemptVerdict::kRetry, "refused"},
        {"reset", broke(AttemptBreak::kReset), AttemptVerdict::kRetry, "reset"},
        {"time-out", broke(AttemptBreak::kTimeout), AttemptVerdict::kRetry, "timeout"},
        {"unknown host", broke(AttemptBreak::kUnknownHost), AttemptVerdict::kRetry, "unknown-host"},
        {"body short of its length", Answer(200, cutPng, whole), AttemptVerdict::kRetry, "cut-body"},
        // Without a length a cut transfer shows only in the PNG itself.
        {"cut PNG without a length", Answer(200, cutPng, -1), AttemptVerdict::kRetry, "cut-body"},
        {"503", Answer(503, none, 27), AttemptVerdict::kRetry, "http-503"},
        {"500", Answer(500, none, -1), AttemptVerdict::kRetry, "http-500"},
        {"429", Answer(429, none, 0), AttemptVerdict::kRetry, "http-429"},
        {"nothing at all", Answer(0, none, -1), AttemptVerdict::kRetry, "no-response"},

        {"404", Answer(404, none, 20), AttemptVerdict::kGiveUp, "http-404"},
        {"redirect after redirect", broke(AttemptBreak::kTooManyRedirects), AttemptVerdict::kGiveUp, "too-many-redirects"},
        {"403", Answer(403, none, -1), AttemptVerdict::kGiveUp, "http-403"},
        {"a redirect left over", Answer(302, none, 0), AttemptVerdict::kGiveUp, "http-302"},
        {"HTML page with 200", Answer(200, html, static_cast<int64_t>(html.size())), AttemptVerdict::kGiveUp, "html-page"},
        {"a start tag after blanks", Answer(200, tag, -1), AttemptVerdict::kGiveUp,
         "html-page"},
        {"empty 200", Answer(200, none, 0), AttemptVerdict::kGiveUp, "empty-body"},
        {"text", Answer(200, text, 15), AttemptVerdict::kGiveUp, "invalid-png-not-png"},
        {"JPEG", Answer(200, jpeg, -1), AttemptVerdict::kGiveUp, "jpeg-body"},
        {"WebP", Answer(200, webp, -1), AttemptVerdict::kGiveUp, "webp-body"},
        {"RIFF of another kind", Answer(200, wave, -1), AttemptVerdict::kGiveUp, "invalid-png-not-png"},
        // The server sent all it announced: it holds a broken file.
        {"cut PNG, whole by its length", Answer(200, cutPng, static_cast<int64_t>(cutPng.size())),
         AttemptVerdict::kGiveUp, "invalid-png-truncated"},
        {"over the size cap", huge, AttemptVerdict::kGiveUp, "too-large"},
        {"announced over the cap", Answer(200, png, kFetchMaxBodyBytes + 1), AttemptVerdict::kGiveUp, "too-large"},
    };
    for (const Case& c : cases) {
        const AttemptJudgement j = JudgeAttempt(c.facts);
        EXPECT_EQ(static_cast<int>(j.verdict), static_cast<int>(c.verdict)) << c.name;
        EXPECT_EQ(j.reason, c.reason) << c.name;
    }
}

// The rows follow min(60, base * 2^(retry - 1)) * (0.5 + jitter / 2). Retry 3 with base 1 and
// jitter 0 gives 4 * 0.5 = 2; retry 10 would reach 512, is held to 60 and gives 30. Retry 0 counts
// as 1, and a base of 0 gives no wait.
TEST(RetryRules, BackoffDoublesUpToItsCapWithJitterInTheUpperHalf) {
    struct Case {
        int retry;
        double base, jitter, expected;
    };
    // Retries 40 and 1000 are past what a 32-bit and a 64-bit shift can hold, so the cap has to
    // work for them too.
    const Case cases[] = {
        {1, 1, 0, 0.5},   {1, 1, 0.5, 0.75}, {2, 1, 0, 1},     {3, 1, 0, 2},   {4, 0.5, 0.999999, 4 * 0.9999995},
        {10, 1, 0, 30},   {40, 1, 0, 30},    {1000, 2, 0, 30}, {0, 1, 0, 0.5}, {3, 0, 0.7, 0},
        {1, 1, 1.5, 0.9999995},  // a jitter out of range is held to it
    };
    // The tolerance absorbs rounding but still tells 0.9999995 from 1, so a jitter of 1.5 held to
    // 1 instead of 0.999999 would fail.
    for (const Case& c : cases)
        EXPECT_NEAR(BackoffSeconds(c.retry, c.base, c.jitter), c.expected, 1e-9) << c.retry << " " << c.base;
}

// The clock is an argument, so a date has a fixed result: its time minus now, held between 0 and
// kMaxRetryAfterSeconds. 08:50:07 is 30 seconds ahead; 08:49:00 has passed and gives 0, which is
// still a success, unlike text that cannot be read.
TEST(RetryRules, RetryAfterInSecondsOrAsADate) {
    // 1994-11-06 08:49:37 UTC.
    const int64_t now = 784111777;
    struct Case {
        const char* value;
        bool ok;
        double seconds;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"120", true, 120},
        {" 7 \r\n", true, 7},
        {"86400", true, 86400},
        {"99999999999", true, kMaxRetryAfterSeconds},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 0},
        {"Sun, 06 Nov 1994 08:50:07 GMT", true, 30},
        {"Sun, 06 Nov 1994 08:49:00 GMT", true, 0},  // in the past
        {"Mon, 07 Nov 1994 08:49:37 GMT", true, 86400},
        {"Fri, 01 Jan 2100 00:00:00 GMT", true, kMaxRetryAfterSeconds},
        {"Sunday, 06-Nov-94 08:49:47 GMT", true, 10},
        {"Sun Nov  6 08:50:37 1994", true, 60},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"", false, 0},
        {"-5", false, 0},
        {"1.5", false, 0},
        {"soon", false, 0},
        {"Sun, 06 Nov 1994 08:49:37", false, 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 25:49:37 GMT", false, 0},
    };
    for (const Case& c : cases) {
        // No row expects -1, so a true result that leaves the output unwritten is noticed.
        double seconds = -1;
        EXPECT_EQ(ParseRetryAfter(c.value, now, &seconds), c.ok) << c.value;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(seconds, c.seconds) << c.value;
        }
    }
}

// The formats a run takes: a body is told by its signature whatever the URL
// says, stored when the run takes its format and it is whole, and named when
// the run does not take it.
TEST(RetryRules, TheFormatsARunTakes) {
    const std::string png = samples::PngGrey3x2();
    const std::string jpeg = samples::JpegBaseline();
    const std::string cutJpeg = jpeg.substr(0, jpeg.size() - 2);
    const TileFormats jpegOnly = TileFormatBit(TileFormat::kJpeg);
    const struct {
        const char* name;
        const std::string& body;
        TileFormats accept;
        AttemptVerdict verdict;
        const char* reason;
        TileFormat format;
    } kCases[] = {
        {"PNG, by default", png, kTileFormatsPng, AttemptVerdict::kStore, "", TileFormat::kPng},
        {"JPEG, by default", jpeg, kTileFormatsPng, AttemptVerdict::kGiveUp, "jpeg-body", TileFormat::kJpeg},
        {"JPEG taken", jpeg, jpegOnly, AttemptVerdict::kStore, "", TileFormat::kJpeg},
        {"JPEG among all", jpeg, kTileFormatsAll, AttemptVerdict::kStore, "", TileFormat::kJpeg},
        {"PNG where only JPEG is taken", png, jpegOnly, AttemptVerdict::kGiveUp, "png-body", TileFormat::kPng},
        {"JPEG without EOI", cutJpeg, kTileFormatsAll, AttemptVerdict::kGiveUp, "invalid-jpeg-damaged", TileFormat::kJpeg},
    };
    for (const auto& c : kCases) {
        AttemptFacts facts = Answer(200, c.body, static_cast<int64_t>(c.body.size()));
        facts.accept = c.accept;
        const AttemptJudgement j = JudgeAttempt(facts);
        EXPECT_EQ(j.verdict, c.verdict) << c.name;
        EXPECT_EQ(j.reason, c.reason) << c.name;
        EXPECT_EQ(j.format, c.format) << c.name;
    }
}
