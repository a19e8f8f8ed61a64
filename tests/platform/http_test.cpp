// The HTTP layer against the test tile server, the same on both platforms:
// what ends a request (deadline, redirect limit, abort), keep-alive within a
// session, and the headers of the final response.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/http.h"
#include "tests/support/tileserver.h"

using testserver::ScopedEnvironment;
using testserver::ScopedHttpDeadline;
using testserver::ScopedHttpTimeout;
using testserver::TileServer;

namespace {

using Clock = std::chrono::steady_clock;

using testserver::Tile;

Tile NextTile() {
    static testserver::TileNumbers numbers(14, 5000, 6000, 5);
    return numbers.Next();
}

std::unique_ptr<CInternetSession> NewSession() {
    return std::make_unique<CInternetSession>(L"Vexlor test", 1, kOpenTypePreconfig, nullptr, nullptr, 0);
}

std::string ReadBody(CHttpFile& file) {
    std::string body;
    char block[10000];
    for (UINT n; (n = file.Read(block, sizeof block)) > 0;) body.append(block, n);
    return body;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const char* FailureName(HttpFailure kind) {
    switch (kind) {
    case HttpFailure::kConnection:
        return "connection";
    case HttpFailure::kTimedOut:
        return "timed out";
    case HttpFailure::kAborted:
        return "aborted";
    case HttpFailure::kTooManyRedirects:
        return "too many redirects";
    }
    return "?";
}

// Where a request is to fail: while it waits for the headers, or while the
// body is read.
enum class Stage { kOpen, kRead };

// Opens url and reads its body to the end; returns the failure it threw, and
// the stage it was in, or "none".
std::string FailureOfFetch(CInternetSession& session, const CString& url, Stage* stage = nullptr) {
    try {
        if (stage != nullptr) *stage = Stage::kOpen;
        std::unique_ptr<CHttpFile> file = session.OpenURL(url, 1, kFlagReload | kFlagNoCacheWrite);
        if (!file) return "no file";
        if (stage != nullptr) *stage = Stage::kRead;
        char block[10000];
        while (file->Read(block, sizeof block) > 0) {
        }
        return "none";
    } catch (const CInternetException& e) {
        return FailureName(e.m_kind);
    }
}

class PlatformHttp : public ::testing::Test {
protected:
    void SetUp() override { VEXLOR_REQUIRE_TILESERVER(server); }
    TileServer server;
};

TEST(PlatformHttpLimits, TestsShortenThemThroughTheEnvironment) {
    {
        ScopedHttpTimeout timeout(3);
        ScopedHttpDeadline deadline(7);
        const HttpLimits limits = HttpCurrentLimits();
        EXPECT_EQ(limits.connectSeconds, 3);
        EXPECT_EQ(limits.stallSeconds, 3);
        EXPECT_EQ(limits.deadlineSeconds, 7);
        EXPECT_EQ(limits.maxRedirects, kHttpMaxRedirects);
    }
    for (const char* value : {"0", "-5", "soon", ""}) {
        ScopedEnvironment timeout("VEXLOR_HTTP_TIMEOUT_SECONDS", value);
        ScopedEnvironment deadline("VEXLOR_HTTP_DEADLINE_SECONDS", value);
        const HttpLimits limits = HttpCurrentLimits();
        EXPECT_EQ(limits.connectSeconds, kHttpConnectTimeoutSeconds) << '"' << value << '"';
        EXPECT_EQ(limits.stallSeconds, kHttpStallTimeoutSeconds) << '"' << value << '"';
        EXPECT_EQ(limits.deadlineSeconds, kHttpDeadlineSeconds) << '"' << value << '"';
    }
}

// Three requests of one session, each body read to its end, travel over one
// connection, as the server's connection log shows; so does a fourth after a
// body that was left half read (that one may take a new connection).
TEST_F(PlatformHttp, SessionKeepsItsConnectionAlive) {
    auto session = NewSession();
    const Tile tiles[] = {NextTile(), NextTile(), NextTile()};
    for (const Tile& t : tiles) {
        std::unique_ptr<CHttpFile> file = session->OpenURL(server.TileUrlW("", t.z, t.x, t.y), 1, kFlagReload);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->GetStatusCode(), 200);
        EXPECT_EQ(ReadBody(*file), server.TileBytes(t.z, t.x, t.y));
        file->Close();
    }
    std::set<int> ports;
    int requests = 0;
    for (const auto& e : server.ConnectionEvents()) {
        for (const Tile& t : tiles) {
            if (e.kind == "REQUEST" && e.path == t.Path()) {
                ports.insert(e.port);
                ++requests;
            }
        }
    }
    EXPECT_EQ(requests, 3);
    EXPECT_EQ(ports.size(), 1u) << "the three requests came over " << ports.size() << " connections";

    const Tile big = NextTile();
    std::unique_ptr<CHttpFile> file = session->OpenURL(server.TileUrlW("big/2000000/", big.z, big.x, big.y), 1, kFlagReload);
    char block[10000];
    ASSERT_GT(file->Read(block, sizeof block), 0u);
    file->Close();
    const Tile after = NextTile();
    file = session->OpenURL(server.TileUrlW("", after.z, after.x, after.y), 1, kFlagReload);
    EXPECT_EQ(ReadBody(*file), server.TileBytes(after.z, after.x, after.y));
}

TEST_F(PlatformHttp, HeadersAreThoseOfTheFinalResponse) {
    auto session = NewSession();
    const Tile t = NextTile();
    // The redirect's Location is not the final response's.
    std::unique_ptr<CHttpFile> file =
        session->OpenURL(server.TileUrlW("redirect/retry-after/7/", t.z, t.x, t.y), 1, kFlagReload);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetStatusCode(), 429);
    EXPECT_EQ(file->GetHeader("Retry-After"), CString(L"7"));
    EXPECT_EQ(file->GetHeader("retry-AFTER"), CString(L"7"));
    EXPECT_EQ(file->GetHeader("Location"), CString());
    EXPECT_EQ(file->GetHeader("X-Not-Sent"), CString());
    file->Close();
    // The same path again: the tile.
    file = session->OpenURL(server.TileUrlW("retry-after/7/", t.z, t.x, t.y), 1, kFlagReload);
    EXPECT_EQ(file->GetStatusCode(), 200);
    EXPECT_EQ(file->GetHeader("Content-Type"), CString(L"image/png"));
    EXPECT_EQ(file->GetHeader("Retry-After"), CString());
    EXPECT_EQ(ReadBody(*file), server.TileBytes(t.z, t.x, t.y));
}

// Ten redirects are followed; the eleventh, or a loop, ends the request
// after eleven requests.
TEST_F(PlatformHttp, AtMostTenRedirects) {
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "redirect/";
    struct Case {
        std::string prefix;
        const char* failure;
        size_t requests;
    };
    const Case cases[] = {
        {ten, "none", 11},
        {ten + "redirect/", "too many redirects", 11},
        {"loop/", "too many redirects", 11},
    };
    for (const Case& c : cases) {
        auto session = NewSession();
        const Tile t = NextTile();
        EXPECT_EQ(FailureOfFetch(*session, server.TileUrlW(c.prefix, t.z, t.x, t.y)), c.failure) << c.prefix;
        EXPECT_EQ(server.RequestsEndingWith(t.Path()).size(), c.requests) << c.prefix;
    }
}

// A server that drips, sends for ever or never answers is cut off at the
// deadline, while the stall time-out (60 s) stays far away.
TEST_F(PlatformHttp, DeadlineEndsEveryRequest) {
    ScopedHttpDeadline deadline(2);
    struct Case {
        const char* prefix;
        Stage stage;
    };
    const Case cases[] = {
        {"drip/300/", Stage::kOpen},       // a byte of the headers every 0.3 s
        {"drip-body/300/", Stage::kRead},  // a byte of the body every 0.3 s
        {"endless/", Stage::kRead},        // as fast as it goes, never ending
        {"silent/", Stage::kOpen},         // no answer at all
    };
    for (const Case& c : cases) {
        auto session = NewSession();
        const Tile t = NextTile();
        const auto start = Clock::now();
        Stage stage = Stage::kOpen;
        EXPECT_EQ(FailureOfFetch(*session, server.TileUrlW(c.prefix, t.z, t.x, t.y), &stage), "timed out") << c.prefix;
        EXPECT_EQ(stage, c.stage) << c.prefix;
        const double seconds = SecondsSince(start);
        EXPECT_GT(seconds, 1.5) << c.prefix;
        EXPECT_LT(seconds, 12.0) << c.prefix;
    }
}

// Abort() from another thread, or the stop flag raised there, ends a request
// that waits for headers or for body bytes; an aborted session stays aborted,
// a lowered flag lets the session work again.
TEST_F(PlatformHttp, AbortFromAnotherThreadEndsABlockedRequest) {
    struct Case {
        const char* prefix;
        Stage stage;
        bool useFlag;
    };
    const Case cases[] = {
        {"silent/", Stage::kOpen, false},
        {"drip/1000/", Stage::kOpen, false},
        {"drip-body/1000/", Stage::kRead, false},
        {"silent/", Stage::kOpen, true},
        {"drip-body/1000/", Stage::kRead, true},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.prefix) + (c.useFlag ? " (stop flag)" : " (Abort)");
        auto session = NewSession();
        std::atomic<int> stop{0};
        session->SetStopFlag(&stop);
        const Tile t = NextTile();
        Clock::time_point raised;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            raised = Clock::now();
            if (c.useFlag) {
                stop = 1;
            } else {
                session->Abort();
            }
        });
        Stage stage = Stage::kOpen;
        const std::string failure = FailureOfFetch(*session, server.TileUrlW(c.prefix, t.z, t.x, t.y), &stage);
        const auto ended = Clock::now();
        stopper.join();
        EXPECT_EQ(failure, "aborted") << what;
        EXPECT_EQ(stage, c.stage) << what;
        EXPECT_LT(std::chrono::duration<double>(ended - raised).count(), 2.0) << what;

        const Tile next = NextTile();
        const auto start = Clock::now();
        if (c.useFlag) {
            EXPECT_EQ(FailureOfFetch(*session, server.TileUrlW("", next.z, next.x, next.y)), "aborted") << what;
            stop = 0;
            EXPECT_EQ(FailureOfFetch(*session, server.TileUrlW("", next.z, next.x, next.y)), "none") << what;
        } else {
            EXPECT_EQ(FailureOfFetch(*session, server.TileUrlW("", next.z, next.x, next.y)), "aborted") << what;
            EXPECT_LT(SecondsSince(start), 1.0) << what;
            EXPECT_TRUE(server.RequestsEndingWith(next.Path()).empty()) << what;
        }
    }
}

}  // namespace
