// The classification of a fetch, case by case.
#include <gtest/gtest.h>

#include "download/fetch_outcome.h"

namespace {

struct OutcomeCase {
    const char* name;
    FetchFacts facts;
    int expected;
};

FetchFacts Answered(int status, int64_t length, int64_t received, bool html = false) {
    FetchFacts f;
    f.stage = FetchStage::kAnswered;
    f.status = status;
    f.contentLength = length;
    f.received = received;
    f.htmlPage = html;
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
        {"empty body is a success", Answered(200, 0, 0), FETCH_OK},
        {"empty body without length", Answered(200, -1, 0), FETCH_OK},
        {"other 2xx status", Answered(203, 10, 10), FETCH_OK},
        {"unknown status is not judged", Answered(0, -1, 5), FETCH_OK},
        {"html page", Answered(200, 300, 0, true), FETCH_CONTENT_ERROR},
        {"html page without length", Answered(200, -1, 0, true), FETCH_CONTENT_ERROR},
        {"not found", Answered(404, 27, 0), FETCH_CONTENT_ERROR},
        {"server error", Answered(500, 27, 0), FETCH_CONTENT_ERROR},
        {"redirect not followed", Answered(302, 0, 0), FETCH_CONTENT_ERROR},
        {"not modified", Answered(304, -1, 0), FETCH_CONTENT_ERROR},
        {"interim status", Answered(199, -1, 0), FETCH_CONTENT_ERROR},
        {"status just past 2xx", Answered(300, 5, 5), FETCH_CONTENT_ERROR},
        {"error status wins over a short body", Answered(503, 100, 3), FETCH_CONTENT_ERROR},
        {"html wins over a short body", Answered(200, 5000, 0, true), FETCH_CONTENT_ERROR},
        {"body cut short", Answered(200, 1167, 100), FETCH_CONNECTION_ERROR},
        {"body cut before any byte", Answered(200, 1167, 0), FETCH_CONNECTION_ERROR},
        {"body longer than announced", Answered(200, 100, 101), FETCH_CONNECTION_ERROR},
        {"long body cut past 2 GB", Answered(200, 3000000000LL, 2999999999LL), FETCH_CONNECTION_ERROR},
        {"write failed", Failed(FetchStage::kFileFailure, 20000), FETCH_FILE_ERROR},
        {"read failed", Failed(FetchStage::kInternetFailure, 20000), FETCH_CONNECTION_ERROR},
        {"request failed", Failed(FetchStage::kInternetFailure), FETCH_CONNECTION_ERROR},
        {"too many redirects", Failed(FetchStage::kRedirectLoop), FETCH_CONTENT_ERROR},
        {"no connection object", Failed(FetchStage::kNoConnection), FETCH_CONTENT_ERROR},
        {"other failure", Failed(FetchStage::kOtherFailure, 10000), FETCH_CONTENT_ERROR},
    };
    for (const OutcomeCase& c : cases) EXPECT_EQ(ClassifyFetch(c.facts), c.expected) << c.name;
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
