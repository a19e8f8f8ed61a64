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
#include <vector>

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
    case HttpFailure::kBadRedirect:
        return "bad redirect";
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

// What ships has no switch of its limits: the environment changes none. Only
// the test-only hook shortens them, and puts them back.
TEST(PlatformHttpLimits, TheEnvironmentChangesNone) {
    for (const char* value : {"3", "0", "soon"}) {
        ScopedEnvironment timeout("VEXLOR_HTTP_TIMEOUT_SECONDS", value);
        ScopedEnvironment deadline("VEXLOR_HTTP_DEADLINE_SECONDS", value);
        const HttpLimits limits = HttpCurrentLimits();
        EXPECT_EQ(limits.connectSeconds, kHttpConnectTimeoutSeconds) << '"' << value << '"';
        EXPECT_EQ(limits.stallSeconds, kHttpStallTimeoutSeconds) << '"' << value << '"';
        EXPECT_EQ(limits.deadlineSeconds, kHttpDeadlineSeconds) << '"' << value << '"';
    }
}

TEST(PlatformHttpLimits, TestsShortenThemThroughTheirHook) {
    {
        ScopedHttpTimeout timeout(3);
        ScopedHttpDeadline deadline(7);
        const HttpLimits limits = HttpCurrentLimits();
        EXPECT_EQ(limits.connectSeconds, 3);
        EXPECT_EQ(limits.stallSeconds, 3);
        EXPECT_EQ(limits.deadlineSeconds, 7);
        EXPECT_EQ(limits.maxRedirects, kHttpMaxRedirects);
        {
            ScopedHttpDeadline inner(2);
            EXPECT_EQ(HttpCurrentLimits().deadlineSeconds, 2);
            EXPECT_EQ(HttpCurrentLimits().stallSeconds, 3);
        }
        EXPECT_EQ(HttpCurrentLimits().deadlineSeconds, 7);
    }
    const HttpLimits limits = HttpCurrentLimits();
    EXPECT_EQ(limits.connectSeconds, kHttpConnectTimeoutSeconds);
    EXPECT_EQ(limits.stallSeconds, kHttpStallTimeoutSeconds);
    EXPECT_EQ(limits.deadlineSeconds, kHttpDeadlineSeconds);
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

// The caller's headers go with redirects to the origin of the URL asked for
// (and back to it), never to another host unless the session trusts the
// redirects. localhost is another host by name on the same server.
TEST_F(PlatformHttp, CallerHeadersStayWithTheirOrigin) {
    struct Case {
        std::string prefix;
        bool trusted;
        // Per request of the chain: its host, and whether it got the header.
        std::vector<std::pair<std::string, bool>> chain;
    };
    const Case cases[] = {
        {"redirect/", false, {{"127.0.0.1", true}, {"127.0.0.1", true}}},
        {"redirect-host/localhost/", false, {{"127.0.0.1", true}, {"localhost", false}}},
        {"redirect-host/localhost/", true, {{"127.0.0.1", true}, {"localhost", true}}},
        {"redirect-host/localhost/redirect-host/127.0.0.1/", false,
         {{"127.0.0.1", true}, {"localhost", false}, {"127.0.0.1", true}}},
    };
    for (const Case& c : cases) {
        auto session = NewSession();
        session->SetLocationTrusted(c.trusted);
        const Tile t = NextTile();
        std::unique_ptr<CHttpFile> file = session->OpenURL(server.TileUrlW(c.prefix, t.z, t.x, t.y), 1, kFlagReload,
                                                           CString(L"X-Api-Key: k3y\r\nAuthorization: Bearer s3cret\r\n"));
        ASSERT_TRUE(file) << c.prefix;
        EXPECT_EQ(file->GetStatusCode(), 200) << c.prefix;
        EXPECT_EQ(ReadBody(*file), server.TileBytes(t.z, t.x, t.y)) << c.prefix;
        const std::vector<TileServer::Request> requests = server.RequestsEndingWith(t.Path());
        ASSERT_EQ(requests.size(), c.chain.size()) << c.prefix;
        for (size_t i = 0; i < requests.size(); ++i) {
            const std::string& logged = requests[i].headers;
            const bool toHost = logged.find("\"Host\": \"" + c.chain[i].first + ":") != std::string::npos;
            EXPECT_TRUE(toHost) << c.prefix << " request " << i << ": " << logged;
            const bool key = logged.find("\"X-Api-Key\": \"k3y\"") != std::string::npos;
            const bool authorization = logged.find("\"Authorization\": \"Bearer s3cret\"") != std::string::npos;
            EXPECT_EQ(key, c.chain[i].second) << c.prefix << " trusted " << c.trusted << " request " << i << ": " << logged;
            EXPECT_EQ(authorization, c.chain[i].second) << c.prefix << " request " << i << ": " << logged;
        }
    }
}

// Header values and the agent go on the wire as the UTF-8 of their text, an
// empty value as an empty header. The server logs header bytes as Latin-1
// characters, which JSON writes as \u00XX: so each byte shows as one.
TEST_F(PlatformHttp, HeadersGoAsUtf8) {
    CInternetSession session(L"agent-\u00e9", 1, kOpenTypePreconfig, nullptr, nullptr, 0);
    const Tile t = NextTile();
    std::unique_ptr<CHttpFile> file = session.OpenURL(server.TileUrlW("", t.z, t.x, t.y), 1, kFlagReload,
                                                      CString(L"X-Place: Gy\u0151r \u20ac\r\nX-Empty:\r\n"));
    ASSERT_TRUE(file);
    EXPECT_EQ(ReadBody(*file), server.TileBytes(t.z, t.x, t.y));
    const std::vector<TileServer::Request> requests = server.RequestsEndingWith(t.Path());
    ASSERT_EQ(requests.size(), 1u);
    const std::string& logged = requests[0].headers;
    // o with double acute: C5 91; the euro sign: E2 82 AC; e acute: C3 A9.
    EXPECT_NE(logged.find("\"X-Place\": \"Gy\\u00c5\\u0091r \\u00e2\\u0082\\u00ac\""), std::string::npos) << logged;
    EXPECT_NE(logged.find("\"X-Empty\": \"\""), std::string::npos) << logged;
    EXPECT_NE(logged.find("\"User-Agent\": \"agent-\\u00c3\\u00a9\""), std::string::npos) << logged;
}

// A validator is opaque: an ETag of bytes that are no UTF-8 comes as those
// bytes and, sent back, reaches the server byte for byte, which then answers
// 304. (Through wide text either way, 0x80 would become U+FFFD or C2 80.)
TEST_F(PlatformHttp, ValidatorBytesComeAndGoAsTheyAre) {
    auto session = NewSession();
    const Tile t = NextTile();
    const CString url = server.TileUrlW("etag-bytes/", t.z, t.x, t.y);
    std::unique_ptr<CHttpFile> file = session->OpenURL(url, 1, kFlagReload);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->GetStatusCode(), 200);
    EXPECT_EQ(ReadBody(*file), server.TileBytes(t.z, t.x, t.y));
    const std::string etag = file->GetHeaderBytes("etag");
    ASSERT_EQ(etag.size(), 26u) << etag;
    EXPECT_EQ(etag.substr(0, 5), std::string("\"\x80\xc3(\xff")) << etag;
    EXPECT_EQ(etag.back(), '"');
    file->Close();

    file = session->OpenURL(url, 1, kFlagReload, "If-None-Match: " + etag + "\r\n");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetStatusCode(), 304);
    EXPECT_EQ(file->GetHeaderBytes("ETag"), etag);
    const std::vector<TileServer::Request> requests = server.RequestsEndingWith(t.Path());
    ASSERT_EQ(requests.size(), 2u);
    const std::string& logged = requests[1].headers;
    EXPECT_NE(logged.find("\"If-None-Match\": \"\\\"\\u0080\\u00c3(\\u00ff"), std::string::npos) << logged;
}

// Read hands out the body in blocks of the size asked, shorter only at the
// end of the body (as InternetReadFile does on Win32; libcurl hands out what
// has arrived, so natively only the bytes are compared). Bodies larger than
// what the Win32 layer reads ahead of its caller come whole too.
TEST_F(PlatformHttp, ReadHandsOutTheBodyInWholeBlocks) {
    struct Case {
        int size;  // 0: the tile itself
        UINT block;
        std::vector<UINT> blocks;  // on Win32
    };
    const Case cases[] = {
        {0, 10000, {}},  // the tile, in one block
        {25000, 10000, {10000, 10000, 5000}},
        {25000, 16384, {16384, 8616}},
        {30000, 10000, {10000, 10000, 10000}},
        {1000, 1, std::vector<UINT>(1000, 1)},
        {600000, 65536, {65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 10176}},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.size) + " bytes in blocks of " + std::to_string(c.block);
        auto session = NewSession();
        const Tile t = NextTile();
        const std::string tile = server.TileBytes(t.z, t.x, t.y);
        std::string expected = tile;
        std::string prefix;
        if (c.size > 0) {
            prefix = "big/" + std::to_string(c.size) + "/";
            expected.clear();
            while (expected.size() < static_cast<size_t>(c.size)) expected += tile;
            expected.resize(static_cast<size_t>(c.size));
        }
        std::unique_ptr<CHttpFile> file = session->OpenURL(server.TileUrlW(prefix, t.z, t.x, t.y), 1, kFlagReload);
        ASSERT_TRUE(file) << what;
        std::vector<char> block(c.block);
        std::vector<UINT> sizes;
        std::string body;
        for (UINT n; (n = file->Read(block.data(), c.block)) > 0;) {
            sizes.push_back(n);
            body.append(block.data(), n);
        }
        EXPECT_TRUE(body == expected) << what << ": " << body.size() << " bytes, not the " << expected.size() << " sent";
#ifdef _WIN32
        const std::vector<UINT> blocks = c.size > 0 ? c.blocks : std::vector<UINT>{static_cast<UINT>(tile.size())};
        EXPECT_EQ(sizes, blocks) << what;
#endif
    }
}

// Sessions on several threads at once, their requests ended in each way a
// caller ends one: every body read is that request's, whatever the other
// threads do, and every request ends. (On Win32 each request runs on a helper
// thread, which may still be busy with one request when the next one starts.)
TEST_F(PlatformHttp, SessionsOnManyThreadsKeepTheirRequestsApart) {
    enum class End { kReadAll, kOneBlockThenClose, kCloseUnread, kDropUnread };
    constexpr int kThreads = 4;
    constexpr int kRequests = 48;
    constexpr int kBig = 40000;
    std::atomic<int> wrong{0}, failed{0}, done{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            std::unique_ptr<CInternetSession> session;
            for (int i = 0; i < kRequests; ++i) {
                // Now and then a session of its own for a request, as the dialog makes them.
                if (!session || (i + k) % 6 == 0) session = NewSession();
                const End end = static_cast<End>((i + k) % 4);
                const bool big = i % 2 == 0;
                const Tile t = NextTile();
                std::string expected = server.TileBytes(t.z, t.x, t.y);
                if (big) {
                    const std::string tile = expected;
                    while (expected.size() < static_cast<size_t>(kBig)) expected += tile;
                    expected.resize(kBig);
                }
                try {
                    std::unique_ptr<CHttpFile> file = session->OpenURL(
                        server.TileUrlW(big ? "big/" + std::to_string(kBig) + "/" : "", t.z, t.x, t.y), 1, kFlagReload);
                    if (!file || file->GetStatusCode() != 200) {
                        ++failed;
                        continue;
                    }
                    char block[10000];
                    std::string body;
                    switch (end) {
                    case End::kReadAll:
                        body = ReadBody(*file);
                        if (body != expected) ++wrong;
                        break;
                    case End::kOneBlockThenClose: {
                        const UINT n = file->Read(block, sizeof block);
                        if (std::string(block, n) != expected.substr(0, n) || n == 0) ++wrong;
                        file->Close();
                        break;
                    }
                    case End::kCloseUnread:
                        file->Close();
                        break;
                    case End::kDropUnread:
                        break;
                    }
                    ++done;
                } catch (const CInternetException&) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(done.load(), kThreads * kRequests);
}

// Requests of one session, one after the other as fast as they go: on Win32
// the helper closes each request's handle as the next one is made on the same
// connection handle (wine's WinInet corrupts its list of a handle's children
// when two threads make and close them at once, and then crashes or hangs).
// Every request is answered with its tile, read to its end or not read.
TEST_F(PlatformHttp, RequestsInQuickSuccessionOnOneConnection) {
    auto session = NewSession();
    const Tile t = NextTile();
    const CString url = server.TileUrlW("", t.z, t.x, t.y);
    const std::string tile = server.TileBytes(t.z, t.x, t.y);
    int whole = 0;
    int answered = 0;
    constexpr int kRequests = 6000;
    for (int i = 0; i < kRequests; ++i) {
        // The fetchers' flags: nothing into the cache, which would cost more
        // than the request.
        std::unique_ptr<CHttpFile> file = session->OpenURL(url, 1, kFlagReload | kFlagNoCacheWrite | kFlagNoCookies);
        if (!file || file->GetStatusCode() != 200) continue;
        ++answered;
        // Every other one closed unread: its helper then stops just as the
        // next request is made.
        if (i % 2 == 0 && ReadBody(*file) == tile) ++whole;
    }
    EXPECT_EQ(answered, kRequests);
    EXPECT_EQ(whole, kRequests / 2);
    session->Close();
    EXPECT_EQ(FailureOfFetch(*NewSession(), url), "none");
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
