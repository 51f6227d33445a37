// The server's run from start to end: what it holds is released when the run ends, however
// it ends, and a failing event loop takes the whole server down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/router.h"
#include "api/server/server_log.h"
#include "api/server/server_thread.h"
#include "core/tls_cert.h"
#include "fixtures.h"

using namespace pagora;
using namespace pagora::net;
using namespace std::chrono_literals;
using pagora::testing::free_port;
using pagora::testing::wait_until;

namespace {

Router& ping_router() {
    static Router router = [] {
        Router r;
        r.add({.method = "GET", .path = "/ping", .name = "ping", .check_token = false, .note_activity = false,
               .handler = [](const http::Request&, const Args&) { return http::Response::bytes("pong", "text/plain"); }});
        return r;
    }();
    return router;
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// True when a new dual-stack listener can take `port`, as the next start's port test asks.
bool can_listen_on(int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int zero = 0, one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// A plain TCP connection to 127.0.0.1:port (reads give up after 10 seconds); -1 when refused.
int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One GET of `path` on a kept-alive connection (with the headers `extra`): the answer's bytes
// up to `until`, or what arrived before the connection ended.
std::string ask(int fd, const std::string& path, const std::string& until, const std::string& extra = "") {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
    std::string got;
    char buf[1024];
    for (int i = 0; i < 100 && got.find(until) == std::string::npos; ++i) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// One GET /ping on a kept-alive connection: the answer's bytes, or what arrived before the
// connection ended.
std::string ping(int fd) {
    std::string req = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
    std::string got;
    char buf[1024];
    for (int i = 0; i < 100 && got.find("pong") == std::string::npos; ++i) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// True once the server has ended the connection (end of stream or reset).
bool ended(int fd) {
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

struct Certificate {
    pagora::testing::TempDir dir;
    std::string cert = (dir / "server.crt").string();
    std::string key = (dir / "server.key").string();
    Certificate() { ensure_tls_cert(cert, key); }
};

ServerOptions quick_options() {
    ServerOptions o;
    o.workers = 2;
    o.io_threads = 2;
    return o;
}

}  // namespace

TEST(ServerLifecycle, AFailedStartReleasesItsPortAtOnce) {
    pagora::testing::TempDir dir;
    pagora::testing::write_bytes(dir / "bad.crt", "not a certificate");
    const std::string bad = (dir / "bad.crt").string();
    const int port = free_port();
    // The window keeps the failed server to report on it; its port must be free meanwhile.
    ServerThread server("::", port, bad, bad, ping_router(), quick_options());
    ASSERT_FALSE(can_listen_on(port));  // pre-bound by the constructor
    server.start();
    ASSERT_TRUE(wait_until([&] { return !server.is_alive(); }));
    EXPECT_FALSE(server.error().empty());
    EXPECT_TRUE(can_listen_on(port));
}

// However a run ends, once it has and the server object is gone, nothing of it remains: no
// descriptor (listening socket, connections, the loops' own), no shared state.
TEST(ServerLifecycle, NothingRemainsAfterTheRunAndTheServer) {
    Certificate tls;
    pagora::testing::TempDir dir;
    pagora::testing::write_bytes(dir / "bad.crt", "not a certificate");
    const std::string bad = (dir / "bad.crt").string();

    struct Case {
        const char* what;
        std::string cert, key;
        bool start;
        bool serve;  // stop while a served connection and a half-open one are kept
    };
    const std::vector<Case> cases = {
        {"stopped after serving plain HTTP", "", "", true, true},
        {"stopped after serving TLS", tls.cert, tls.key, true, true},
        {"failed start", bad, bad, true, false},
        {"never started", tls.cert, tls.key, false, false},
    };
    // A first run loads what the process keeps for good (OpenSSL's tables and the like).
    {
        ServerThread warm("::", 0, tls.cert, tls.key, ping_router(), quick_options());
        warm.start();
        ASSERT_TRUE(wait_until([&] { return warm.bound_port() != 0; }));
        warm.stop();
        ASSERT_TRUE(wait_until([&] { return !warm.is_alive(); }));
    }
    for (const Case& c : cases) {
        const int before = open_descriptors();
        std::weak_ptr<const void> state;
        {
            ServerThread server(c.serve ? "127.0.0.1" : "::", c.serve ? 0 : free_port(), c.cert, c.key, ping_router(),
                                quick_options());
            state = server.lifetime();
            std::vector<int> clients;
            if (c.start) server.start();
            if (c.serve) {
                ASSERT_TRUE(wait_until([&] { return server.bound_port() != 0; })) << c.what;
                clients.push_back(connect_to(server.bound_port()));
                clients.push_back(connect_to(server.bound_port()));
                if (c.cert.empty()) {
                    EXPECT_NE(ping(clients[0]).find("pong"), std::string::npos) << c.what;
                }
            }
            if (c.start) {
                server.stop();
                ASSERT_TRUE(wait_until([&] { return !server.is_alive(); })) << c.what;
            }
            for (int fd : clients) {
                EXPECT_TRUE(ended(fd)) << c.what;
                ::close(fd);
            }
        }
        EXPECT_TRUE(wait_until([&] { return state.expired(); })) << c.what;
        EXPECT_EQ(open_descriptors(), before) << c.what;
    }
}

TEST(ServerLifecycle, AFailingEventLoopTakesTheWholeServerDown) {
    install_log_bridge();
    pagora::testing::drain_log();
    std::atomic<bool> armed{false};
    ServerOptions opt = quick_options();
    opt.on_connection = [&armed](int loop) {
        if (armed && loop == 1) throw std::runtime_error("loop one broke");
    };
    const int before = open_descriptors();
    std::weak_ptr<const void> state;
    {
        ServerThread server("127.0.0.1", 0, "", "", ping_router(), opt);
        state = server.lifetime();
        server.start();
        ASSERT_TRUE(wait_until([&] { return server.bound_port() != 0; }));
        const int port = server.bound_port();
        // Connections go to the loops in turn: 0, 1, 0, 1.
        std::vector<int> clients = {connect_to(port), connect_to(port)};
        for (int fd : clients) ASSERT_NE(ping(fd).find("pong"), std::string::npos);
        armed = true;
        clients.push_back(connect_to(port));
        clients.push_back(connect_to(port));  // loop 1 fails on this one

        ASSERT_TRUE(wait_until([&] { return !server.is_alive(); }));
        EXPECT_EQ(server.error(), "event loop failure: loop one broke");
        EXPECT_EQ(server.bound_port(), 0);
        // Every connection is closed, on the failed loop and on the others, and no new one
        // is taken.
        for (int fd : clients) {
            EXPECT_TRUE(ended(fd));
            ::close(fd);
        }
        int late = connect_to(port);
        EXPECT_EQ(late, -1);
        if (late >= 0) ::close(late);
    }
    EXPECT_TRUE(wait_until([&] { return state.expired(); }));
    EXPECT_EQ(open_descriptors(), before);
    bool logged = false;
    for (auto& line : pagora::testing::drain_log()) {
        logged |= line.find("event loop failure: loop one broke") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(ServerLifecycle, ConnectionsWithoutAGoodTokenGiveWayOldestFirstAndLeaveNoPlace) {
    Router router("Pagora", [](const http::Request& req) {
        if (req.header("authorization").value_or("") != "Bearer good") throw http::HttpError(401, "Unauthorized");
    });
    router.add({.method = "GET", .path = "/ping", .name = "ping", .check_token = false, .note_activity = false,
                .handler = [](const http::Request&, const Args&) { return http::Response::bytes("pong", "text/plain"); }});
    router.add({.method = "GET", .path = "/secret", .name = "secret", .check_token = true, .note_activity = false,
                .handler = [](const http::Request&, const Args&) { return http::Response::bytes("kept", "text/plain"); }});
    ServerOptions opt = quick_options();
    opt.unproven_places = 3;
    opt.unproven_per_address = 2;
    ServerThread server("127.0.0.1", 0, "", "", router, opt);
    server.start();
    ASSERT_TRUE(wait_until([&] { return server.bound_port() != 0; }));
    const int port = server.bound_port();
    // Rounds in turn: every connection's end gives its place back.
    for (int round = 0; round < 3; ++round) {
        const int owner = connect_to(port);
        ASSERT_NE(ask(owner, "/secret", "kept", "Authorization: Bearer good\r\n").find("kept"), std::string::npos);
        std::vector<int> strangers = {connect_to(port), connect_to(port), connect_to(port)};
        // The address holds two places: its third stranger takes the first one's.
        EXPECT_TRUE(ended(strangers[0])) << round;
        EXPECT_NE(ping(strangers[1]).find("pong"), std::string::npos) << round;
        EXPECT_NE(ping(strangers[2]).find("pong"), std::string::npos) << round;
        // A proved connection holds no place and is never the one to give way.
        EXPECT_NE(ask(owner, "/secret", "kept", "Authorization: Bearer good\r\n").find("kept"), std::string::npos);
        EXPECT_EQ(server.unproven_connections(), 2u) << round;
        for (int fd : strangers) ::close(fd);
        ::close(owner);
        EXPECT_TRUE(wait_until([&] { return server.unproven_connections() == 0; })) << round;
    }
    server.stop();
    ASSERT_TRUE(wait_until([&] { return !server.is_alive(); }));
}
