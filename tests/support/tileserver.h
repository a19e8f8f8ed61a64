// The test tile server (tests/tileserver/tileserver.py) as seen from a test.
//
//   TileServer server;
//   VEXLOR_REQUIRE_TILESERVER(server);             // skips the test when there is none
//   CString url = server.TileUrlW("html/", 6, 35, 22);  // http://127.0.0.1:PORT/html/6/35/22.png
//   ... fetch it ...
//   auto requests = server.Requests();              // what reached the server since
//   EXPECT_EQ(requests[0].path, "/html/6/35/22.png");
//   EXPECT_EQ(requests[0].userAgent, "My Session");
//   std::string png = server.TileBytes(6, 35, 22); // what a good fetch must have stored
//
// Natively each TileServer starts its own server process (python3 tileserver.py --port 0,
// its own port file and log in a temporary folder) and ends it in its destructor; starting
// takes about a tenth of a second.
//
// Under wine a Linux python cannot be started, so a TileServer there uses the server of
// the CTest fixture "tileserver" (tests/tileserver/CMakeLists.txt): it reads the port from
// VEXLOR_TILESERVER_PORT_FILE and the log from VEXLOR_TILESERVER_LOG (paths of the build,
// reached through drive Z:). Without a running fixture ok() is false and error() says why.
// That server is shared by every test of the run, so Requests() holds only the lines
// logged after this object was made: give each test its own tile numbers when it looks
// for its own requests.
//
// Base URL prefixes select the server's misbehaviour for every tile below them; see the
// top of tileserver.py. They combine: "redirect/pause/1/300/html/".
//   ""                  good tiles          "html/"             an HTML page "<!DOCTYPE..."
//   "tag/"              a page "<html>..."  "status/404/"       that status, a text body
//   "empty/"            200, empty body     "cut/<n>/"          n bytes of a longer body, reset
//   "stall/<s>/"        silence for s s     "slow/<bytes/s>/"   a trickle
//   "pause/<n>/<ms>/"   n bytes, a pause    "redirect/"         a 302 to the rest of the path
//   "big/<n>/"          the tile repeated to n bytes   "cookie/"          also sets a cookie
//   "faulty/<pct>/<seed>/"  about pct percent of the tiles cut, stalled or 503, by seed
//   "drip/<ms>/", "drip-body/<ms>/", "endless/", "silent/", "reset/", "loop/", "text/", "jpeg/",
//   "gzip/", "html-ws/", "html-bom/", "retry-after/<s>/", "unavailable/<s>/",
//   "first/<n>/", "except/<z>/<x>/<y>/" ...: see tileserver.py
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/cstring.h"
#include "platform/http_testing.h"

namespace testserver {

// A tile's numbers, and its path as the server logs it ("/z/x/y.png").
struct Tile {
    int z, x, y;
    std::string Path() const {
        return "/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
    }
};

// Hands out tiles no other test of the run asks for, one column each from
// firstX on, over `rows` rows from firstY, so that each test finds its own
// requests in a log that may be shared. Give each test program its own range.
class TileNumbers {
public:
    TileNumbers(int z, int firstX, int firstY, int rows) : m_z(z), m_firstX(firstX), m_firstY(firstY), m_rows(rows) {}
    Tile Next() {
        const int n = m_next++;
        return Tile{m_z, m_firstX + n, m_firstY + n % m_rows};
    }

private:
    const int m_z, m_firstX, m_firstY, m_rows;
    std::atomic<int> m_next{0};
};

class TileServer {
public:
    TileServer();
    ~TileServer();
    TileServer(const TileServer&) = delete;
    TileServer& operator=(const TileServer&) = delete;

    // False when no server can be used; error() then tells why (for GTEST_SKIP).
    bool ok() const { return m_port != 0; }
    const std::string& error() const { return m_error; }
    int port() const { return m_port; }

    // "http://127.0.0.1:PORT/" followed by prefix (which should end with "/").
    std::string BaseUrl(const std::string& prefix = "") const;
    CString BaseUrlW(const std::string& prefix = "") const;
    // The base URL followed by "z/x/y.png", as the program forms tile URLs.
    std::string TileUrl(const std::string& prefix, int z, int x, int y) const;
    CString TileUrlW(const std::string& prefix, int z, int x, int y) const;

    struct Request {
        std::string path;       // as sent, e.g. "/html/6/35/22.png"
        std::string userAgent;  // the User-Agent header, "" when none
        std::string cookie;     // the Cookie header, "" when none
        std::string headers;    // every header as the server logs them: a JSON object, sorted by name
    };
    // The requests logged since this object was made, oldest first.
    std::vector<Request> Requests() const;
    // Only those whose path ends with suffix (e.g. "/6/35/22.png").
    std::vector<Request> RequestsEndingWith(const std::string& suffix) const;

    // The server's connection log since this object was made, oldest first:
    // kind "CONNECT", "REQUEST" (with path), "CLOSE" or "REFUSED", and the
    // client's port of that TCP connection. Empty when there is no log.
    struct ConnectionEvent {
        std::string kind;
        int port = 0;
        std::string path;
    };
    std::vector<ConnectionEvent> ConnectionEvents() const;
    // The client ports of the connections that carried the requests whose path
    // ends with suffix, in order, a port repeated only when another came between.
    std::vector<int> ConnectionsOf(const std::string& suffix) const;

    // The exact bytes the server sends for the good tile z/x/y (fetched from its
    // unlogged reference endpoint). Empty when the server cannot be reached.
    std::string TileBytes(int z, int x, int y) const;

private:
    int m_port = 0;
    std::string m_error;
    std::string m_logPath;
    long long m_logStart = 0;
    std::string m_connLogPath;
    long long m_connLogStart = 0;
#ifndef _WIN32
    int m_pid = -1;
    std::string m_dir;
#endif
};

// Sets an environment variable for the life of this object; restores the
// previous setting after.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

// Sets the HTTP layer's connect and stall time-outs (the test-only hook of
// platform/http_testing.h) for the life of this object, so that tests of a
// dead or stalled server end quickly; puts the previous setting back after.
class ScopedHttpTimeout {
public:
    explicit ScopedHttpTimeout(int seconds) : m_old(HttpSetTimeoutForTesting(seconds)) {}
    ~ScopedHttpTimeout() { HttpSetTimeoutForTesting(m_old); }
    ScopedHttpTimeout(const ScopedHttpTimeout&) = delete;
    ScopedHttpTimeout& operator=(const ScopedHttpTimeout&) = delete;

private:
    int m_old;
};

// Sets the HTTP layer's deadline of a whole request for the life of this
// object, the same way.
class ScopedHttpDeadline {
public:
    explicit ScopedHttpDeadline(int seconds) : m_old(HttpSetDeadlineForTesting(seconds)) {}
    ~ScopedHttpDeadline() { HttpSetDeadlineForTesting(m_old); }
    ScopedHttpDeadline(const ScopedHttpDeadline&) = delete;
    ScopedHttpDeadline& operator=(const ScopedHttpDeadline&) = delete;

private:
    int m_old;
};

}  // namespace testserver

#define VEXLOR_REQUIRE_TILESERVER(server) \
    do {                                  \
        if (!(server).ok()) GTEST_SKIP() << "no test tile server: " << (server).error(); \
    } while (0)
