// The classification of a fetch, case by case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "download/fetch_outcome.h"

namespace {

struct OutcomeCase {
    const char* name;
    FetchFacts facts;
    int expected;
};

// The bytes of a literal, NULs included.
template <size_t N>
std::string B(const char (&text)[N]) {
    return std::string(text, N - 1);
}

const char kPng[] = "\x89PNG\r\n\x1a\n";

// A response that came; head is the first bytes of its body (up to 8 are kept).
FetchFacts Answered(int status, int64_t length, int64_t received, const std::string& head = kPng, bool html = false,
                    bool tooLarge = false) {
    FetchFacts f;
    f.stage = FetchStage::kAnswered;
    f.status = status;
    f.contentLength = length;
    f.received = received;
    f.htmlPage = html;
    f.tooLarge = tooLarge;
    f.headSize = std::min(head.size(), sizeof f.head);
    std::memcpy(f.head, head.data(), f.headSize);
    return f;
}

FetchFacts Failed(FetchStage stage, int64_t received = 0) {
    FetchFacts f;
    f.stage = stage;
    f.received = received;
    return f;
}

TEST(FetchOutcome, ClassifiesEveryWayAFetchCanEnd) {
    const OutcomeCase cases[] = {
        {"whole tile with length", Answered(200, 1167, 1167), FETCH_OK},
        {"whole tile without length", Answered(200, -1, 1167), FETCH_OK},
        {"the signature alone", Answered(200, 8, 8), FETCH_OK},
        {"other 2xx status", Answered(203, 10, 10), FETCH_OK},
        {"unknown status is not judged", Answered(0, -1, 100), FETCH_OK},
        {"no status and no byte: no answer", Answered(0, -1, 0, ""), FETCH_CONNECTION_ERROR},
        {"no status, a body that is no png", Answered(0, -1, 0, "This is "), FETCH_CONTENT_ERROR},
        {"no status, an html page", Answered(0, -1, 0, "<!DOCTYP", true), FETCH_CONTENT_ERROR},
        {"no status, too short for the signature", Answered(0, -1, 3, "\x89PN"), FETCH_CONTENT_ERROR},
        {"largest body", Answered(200, kFetchMaxBodyBytes, kFetchMaxBodyBytes), FETCH_OK},
        {"empty body", Answered(200, 0, 0, ""), FETCH_CONTENT_ERROR},
        {"empty body without length", Answered(200, -1, 0, ""), FETCH_CONTENT_ERROR},
        {"body shorter than the signature", Answered(200, 5, 5, "\x89PNG\r"), FETCH_CONTENT_ERROR},
        {"jpeg", Answered(200, 300, 300, B("\xff\xd8\xff\xe0\x00\x10JF")), FETCH_CONTENT_ERROR},
        {"gzip", Answered(200, 900, 900, B("\x1f\x8b\x08\x00\x00\x00\x00\x00")), FETCH_CONTENT_ERROR},
        {"text", Answered(200, 20, 20, "This is "), FETCH_CONTENT_ERROR},
        {"signature with one byte wrong", Answered(200, 1167, 1167, "\x89PNG\r\n\x1a\r"), FETCH_CONTENT_ERROR},
        {"not a png, reading stopped", Answered(200, 5000, 0, "<html>\r\n"), FETCH_CONTENT_ERROR},
        {"body over the cap", Answered(200, -1, kFetchMaxBodyBytes, kPng, false, true), FETCH_CONTENT_ERROR},
        {"announced over the cap", Answered(200, kFetchMaxBodyBytes + 1, 0, "", false, true), FETCH_CONTENT_ERROR},
        {"html page", Answered(200, 300, 0, "<!DOCTYP", true), FETCH_CONTENT_ERROR},
        {"html page without length", Answered(200, -1, 0, "<!DOCTYP", true), FETCH_CONTENT_ERROR},
        {"not found", Answered(404, 27, 0), FETCH_CONTENT_ERROR},
        {"server error", Answered(500, 27, 0), FETCH_CONTENT_ERROR},
        {"redirect not followed", Answered(302, 0, 0), FETCH_CONTENT_ERROR},
        {"not modified", Answered(304, -1, 0), FETCH_CONTENT_ERROR},
        {"interim status", Answered(199, -1, 0), FETCH_CONTENT_ERROR},
        {"status just past 2xx", Answered(300, 5, 5), FETCH_CONTENT_ERROR},
        {"error status wins over a short body", Answered(503, 100, 3), FETCH_CONTENT_ERROR},
        {"html wins over a short body", Answered(200, 5000, 0, "<!DOCTYP", true), FETCH_CONTENT_ERROR},
        {"body cut short", Answered(200, 1167, 100), FETCH_CONNECTION_ERROR},
        {"body cut within the signature", Answered(200, 1167, 5, "\x89PNG\r"), FETCH_CONNECTION_ERROR},
        {"body cut before any byte", Answered(200, 1167, 0, ""), FETCH_CONNECTION_ERROR},
        {"body longer than announced", Answered(200, 100, 101), FETCH_CONNECTION_ERROR},
        {"long body cut past 2 GB", Answered(200, 3000000000LL, 2999999999LL), FETCH_CONNECTION_ERROR},
        {"write failed", Failed(FetchStage::kFileFailure, 20000), FETCH_FILE_ERROR},
        {"read failed, timed out or stopped", Failed(FetchStage::kInternetFailure, 20000), FETCH_CONNECTION_ERROR},
        {"request failed", Failed(FetchStage::kInternetFailure), FETCH_CONNECTION_ERROR},
        {"too many redirects", Failed(FetchStage::kRedirectLoop), FETCH_CONTENT_ERROR},
        {"no connection object", Failed(FetchStage::kNoConnection), FETCH_CONTENT_ERROR},
        {"other failure", Failed(FetchStage::kOtherFailure, 10000), FETCH_CONTENT_ERROR},
    };
    for (const OutcomeCase& c : cases) EXPECT_EQ(ClassifyFetch(c.facts), c.expected) << c.name;
}

TEST(FetchOutcome, PngSignatureIsTheWholeEightBytes) {
    struct Case {
        std::string bytes;
        bool png;
    };
    const std::string sig = kPng;
    const Case cases[] = {
        {sig, true},
        {sig + B("\0\0\0\rIHDR"), true},
        {sig.substr(0, 7), false},
        {"", false},
        {"\x88PNG\r\n\x1a\n", false},
        {"\x89png\r\n\x1a\n", false},
        {B("\x89PNG\n\x1a\n\0"), false},  // line ends converted on the way
        {B("\xff\xd8\xff\xe0\x00\x10JFIF"), false},
        {B("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"), false},
        {"\xef\xbb\xbf<!DOCTYPE html>", false},
        {"\r\n \t<!DOCTYPE html>", false},
        {" " + sig, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FetchHasPngSignature(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.png)
            << testing::PrintToString(c.bytes);
}

TEST(FetchOutcome, BodyCapIsSixteenMegabytes) {
    EXPECT_FALSE(FetchBodyTooLarge(-1));  // not announced
    EXPECT_FALSE(FetchBodyTooLarge(0));
    EXPECT_FALSE(FetchBodyTooLarge(kFetchMaxBodyBytes));
    EXPECT_TRUE(FetchBodyTooLarge(kFetchMaxBodyBytes + 1));
    EXPECT_TRUE(FetchBodyTooLarge(1LL << 40));
}

TEST(FetchOutcome, HtmlTestLooksAtTheFirstTwoBytesOnly) {
    struct Case {
        const char* bytes;
        size_t size;
        bool html;
    };
    const Case cases[] = {
        {"<!DOCTYPE html>", 15, true},
        {"<!-- comment -->", 16, true},
        {"<!", 2, true},
        {"<", 1, false},         // a first block of one byte passes
        {"", 0, false},
        {"<html>", 6, false},    // a start tag is not rejected
        {"!<", 2, false},
        {" <!DOCTYPE", 10, false},
        {"\x89PNG\r\n", 6, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FetchIsHtmlPage(reinterpret_cast<const unsigned char*>(c.bytes), c.size), c.html)
            << '"' << c.bytes << '"';
}

}  // namespace
