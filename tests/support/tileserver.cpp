#include "tests/support/tileserver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testserver {

namespace {

// A missing file and an empty one both give "", so callers can poll a file that has not been
// written yet. Binary mode keeps string positions equal to byte offsets in the file, which the log
// offsets rely on.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Opening at the end makes the read position the size. A file that does not exist counts as 0
// bytes, so a log created later is read from its start. Only the Windows constructor calls this,
// hence maybe_unused.
[[maybe_unused]] long long FileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return 0;
    return static_cast<long long>(in.tellg());
}

// Returns 0 for empty text, text without a leading number and values outside 1 to 65535; 0 is also
// what m_port holds when there is no server.
int ParsePort(const std::string& text) {
    const int port = std::atoi(text.c_str());
    return port > 0 && port < 65536 ? port : 0;
}

#ifdef _WIN32
// A Linux path of the build, as the programs under wine see it.
std::string WinePath(const char* linuxPath) { return std::string("Z:") + linuxPath; }

using Socket = SOCKET;
// SOCKET is an unsigned type, so failure is tested against this constant and not with "< 0".
const Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
bool StartSockets() {
    // The static initializer runs WSAStartup once for the process, even with several threads
    // calling, and its result is kept for later calls.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
#else
using Socket = int;
const Socket kNoSocket = -1;
void CloseSocket(Socket s) { ::close(s); }
bool StartSockets() { return true; }
#endif

// One plain HTTP/1.0 GET on 127.0.0.1; the body, or "" on any failure.
std::string HttpGet(int port, const std::string& path) {
    if (!StartSockets()) return std::string();
    const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == kNoSocket) return std::string();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
            char buf[8192];
            // The request is HTTP/1.0 without keep-alive, so the end of the body is the server
            // closing the connection: recv then returns 0. No Content-Length is looked at.
            for (;;) {
                const int n = static_cast<int>(::recv(s, buf, sizeof buf, 0));
                if (n <= 0) break;
                response.append(buf, static_cast<size_t>(n));
            }
        }
    }
    CloseSocket(s);
    // In "HTTP/1.0 200 OK" characters 0 to 6 are "HTTP/1.", character 7 is the minor version,
    // which may be anything, and 8 to 11 are " 200". An empty response fails the first comparison.
    if (response.compare(0, 7, "HTTP/1.") != 0 || response.compare(8, 4, " 200") != 0) return std::string();
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

}  // namespace

#ifdef _WIN32

TileServer::TileServer() {
#if defined(VEXLOR_TILESERVER_PORT_FILE) && defined(VEXLOR_TILESERVER_LOG)
    const std::string portFile = WinePath(VEXLOR_TILESERVER_PORT_FILE);
    m_port = ParsePort(ReadWholeFile(portFile));
    if (m_port == 0) {
        m_error = "no port in " + portFile + " (run the tests through ctest, which starts the fixture "
                  "\"tileserver\")";
        return;
    }
    // A port file can remain after its server has ended, so one tile is fetched as proof of life.
    // On failure m_port goes back to 0, as ok() looks at nothing else.
    if (HttpGet(m_port, "/reference/0/0/0.png").empty()) {
        m_error = "the server named in " + portFile + " does not answer on port " + std::to_string(m_port);
        m_port = 0;
        return;
    }
    m_logPath = WinePath(VEXLOR_TILESERVER_LOG);
    // The log is shared with other tests; what it already holds at this point is skipped by
    // Requests().
    m_logStart = FileSize(m_logPath);
#ifdef VEXLOR_TILESERVER_CONN_LOG
    m_connLogPath = WinePath(VEXLOR_TILESERVER_CONN_LOG);
    m_connLogStart = FileSize(m_connLogPath);
#endif
#else
    m_error = "this build has no tile server fixture";
#endif
}

// The server was not started by this object and other tests still use it, so nothing is stopped
// here.
TileServer::~TileServer() = default;

#else

TileServer::TileServer() {
#if defined(VEXLOR_PYTHON) && defined(VEXLOR_TILESERVER_SCRIPT)
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dirTemplate[] = "/tmp/vexlor-tileserver-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) {
        m_error = "cannot make a temporary folder";
        return;
    }
    // Set before the fork, so that the destructor removes the folder on the failure paths below
    // too.
    m_dir = dirTemplate;
    const std::string portFile = m_dir + "/port";
    m_logPath = m_dir + "/log";
    m_connLogPath = m_dir + "/connections";
    const pid_t pid = ::fork();
    if (pid < 0) {
        m_error = "fork failed";
        return;
    }
    if (pid == 0) {
        // The server must not outlive a crashed test, nor hold the test's output open.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execl(VEXLOR_PYTHON, VEXLOR_PYTHON, VEXLOR_TILESERVER_SCRIPT, "--port", "0", "--port-file",
                portFile.c_str(), "--log", m_logPath.c_str(), "--conn-log", m_connLogPath.c_str(), "--idle-exit", "300",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    m_pid = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        // Until the server has written its port the file reads as "" and parses as 0, which keeps
        // the loop going.
        m_port = ParsePort(ReadWholeFile(portFile));
        if (m_port != 0) return;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // waitpid has reaped the child, so its number may be given to another process; -1
            // keeps the destructor from signalling it.
            m_pid = -1;
            m_error = "the tile server ended at once";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // m_pid stays set here, so the destructor still ends the slow server.
    m_error = "the tile server did not write its port";
#else
    m_error = "this build found no python3";
#endif
}

TileServer::~TileServer() {
    // The test also guards kill(): with a pid of -1 it would signal every process the user may
    // signal.
    if (m_pid > 0) {
        // A server that does not end within seconds of SIGTERM is killed, so
        // that a test never waits on it for ever.
        ::kill(m_pid, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // With WNOHANG, 0 means the child still runs. Its pid (now reaped) or -1 (an error) ends
        // the loop.
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Done after the server has ended, so it cannot write here again. rmdir takes only an empty
    // folder, so the files go first; one that was never made is simply not removed.
    if (!m_dir.empty()) {
        std::remove((m_dir + "/port").c_str());
        std::remove((m_dir + "/log").c_str());
        std::remove((m_dir + "/connections").c_str());
        ::rmdir(m_dir.c_str());
    }
}

#endif

std::string TileServer::BaseUrl(const std::string& prefix) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + prefix;
}

CString TileServer::BaseUrlW(const std::string& prefix) const { return CString::FromUtf8(BaseUrl(prefix)); }

std::string TileServer::TileUrl(const std::string& prefix, int z, int x, int y) const {
    return BaseUrl(prefix) + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
}

CString TileServer::TileUrlW(const std::string& prefix, int z, int x, int y) const {
    return CString::FromUtf8(TileUrl(prefix, z, x, y));
}

std::vector<TileServer::Request> TileServer::Requests() const {
    std::vector<Request> requests;
    if (m_logPath.empty()) return requests;
    const std::string log = ReadWholeFile(m_logPath);
    // A log now shorter than the stored offset yields no requests instead of a position past its
    // end.
    size_t pos = static_cast<size_t>(m_logStart) <= log.size() ? static_cast<size_t>(m_logStart) : log.size();
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) break;  // a line still being written
        const std::string line = log.substr(pos, end - pos);
        // "<path>\t<User-Agent>\t<Cookie>\t<headers>"
        Request r;
        // Fields that a line lacks stay empty. For "/6/35/22.png\tMy Session\t\t{}" the tabs are
        // at 12, 23 and 24: the agent has 23 - 12 - 1 = 10 characters, the cookie 24 - 23 - 1 = 0,
        // and the rest is headers.
        const size_t tab = line.find('\t');
        r.path = line.substr(0, tab);
        if (tab != std::string::npos) {
            const size_t second = line.find('\t', tab + 1);
            r.userAgent = line.substr(tab + 1, second == std::string::npos ? std::string::npos : second - tab - 1);
            if (second != std::string::npos) {
                const size_t third = line.find('\t', second + 1);
                r.cookie = line.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
                if (third != std::string::npos) r.headers = line.substr(third + 1);
            }
        }
        requests.push_back(r);
        pos = end + 1;
    }
    return requests;
}

std::vector<TileServer::Request> TileServer::RequestsEndingWith(const std::string& suffix) const {
    std::vector<Request> matching;
    // The size check comes first because the subtraction is unsigned and would wrap for a path
    // shorter than the suffix.
    for (const Request& r : Requests())
        if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
            matching.push_back(r);
    return matching;
}

std::vector<TileServer::ConnectionEvent> TileServer::ConnectionEvents() const {
    std::vector<ConnectionEvent> events;
    if (m_connLogPath.empty()) return events;
    const std::string log = ReadWholeFile(m_connLogPath);
    size_t pos = static_cast<size_t>(m_connLogStart) <= log.size() ? static_cast<size_t>(m_connLogStart) : log.size();
    while (pos < log.size()) {
        const size_t end = log.find('\n', pos);
        if (end == std::string::npos) break;  // a line still being written
        // "<KIND> <port>" or "REQUEST <port> <path>"
        const std::string line = log.substr(pos, end - pos);
        // Advanced before the line is parsed, as the continue below would otherwise meet the same
        // line for ever.
        pos = end + 1;
        const size_t first = line.find(' ');
        if (first == std::string::npos) continue;
        const size_t second = line.find(' ', first + 1);
        ConnectionEvent e;
        e.kind = line.substr(0, first);
        // In "REQUEST 40112 /6/35/22.png" the spaces are at 7 and 13, so the port is the 13 - 7 -
        // 1 = 5 characters between them. Without a second space the port runs to the end of the
        // line.
        e.port = std::atoi(line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1).c_str());
        if (second != std::string::npos) e.path = line.substr(second + 1);
        events.push_back(e);
    }
    return events;
}

std::vector<int> TileServer::ConnectionsOf(const std::string& suffix) const {
    std::vector<int> ports;
    for (const ConnectionEvent& e : ConnectionEvents()) {
        if (e.kind != "REQUEST" || e.path.size() < suffix.size() ||
            e.path.compare(e.path.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // Compares with the last port only: requests on 5001, 5001, 5002, 5001 give 5001, 5002,
        // 5001. A single entry for several requests thus means they shared one connection.
        if (ports.empty() || ports.back() != e.port) ports.push_back(e.port);
    }
    return ports;
}

std::string TileServer::TileBytes(int z, int x, int y) const {
    if (!ok()) return std::string();
    return HttpGet(m_port, "/reference/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) +
                               ".png");
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : m_name(name) {
#ifdef _WIN32
    char old[256];
    const DWORD n = GetEnvironmentVariableA(name, old, sizeof old);
    m_had = n > 0 && n < sizeof old;
    if (m_had) m_old = old;
    SetEnvironmentVariableA(name, value.c_str());
#else
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    // The value is copied, since the setenv below may invalidate the pointer getenv returned.
    if (m_had) m_old = old;
    ::setenv(name, value.c_str(), 1);
#endif
}

ScopedEnvironment::~ScopedEnvironment() {
#ifdef _WIN32
    // A null value deletes the variable, which is how an unset one is restored.
    SetEnvironmentVariableA(m_name.c_str(), m_had ? m_old.c_str() : nullptr);
#else
    // m_had tells a variable that was set to "" from one that was not set at all; m_old is empty
    // in both cases.
    if (m_had)
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
#endif
}

}  // namespace testserver
