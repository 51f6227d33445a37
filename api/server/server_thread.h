// The HTTPS server on a thread of its own: a few event loops for the sockets (OpenSSL works
// the non-blocking sockets directly, Beast parses the requests), a pool of worker threads
// for the route handlers, a pre-bound dual-stack listening socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/server/application.h"

namespace pagora::net {

struct ServerOptions {
    std::chrono::milliseconds handshake_timeout{10000};
    std::chrono::milliseconds read_timeout{30000};   // a whole request, also a kept-alive idle wait
    std::chrono::milliseconds write_timeout{60000};
    std::size_t header_limit = 16 * 1024;
    std::size_t body_limit = 64 * 1024;
    // Places for connections that have not shown a good token, in all and per address (see
    // connection_places.h); 0: from the limit on open descriptors when the server starts.
    std::size_t unproven_places = 0;
    std::size_t unproven_per_address = 0;
    int workers = 16;      // threads for the route handlers
    int io_threads = 4;    // threads of the event loop (TLS and socket work)
    // Tests only: run on the event loop (0 .. io_threads-1) that each new connection is
    // given to, before the connection's own work; what it throws is a failure of that loop.
    std::function<void(int loop)> on_connection;
};

class ServerThread {
public:
    // Prepares the server; for host "::" or "::0" binds the dual-stack listening socket
    // now (a failure is logged once and the server binds an IPv6-only socket itself when
    // it runs). TLS is used only when both paths are non-empty.
    ServerThread(std::string host, int port, std::string ssl_certfile, std::string ssl_keyfile,
                 const http::Application& app, ServerOptions options = {});
    ~ServerThread();  // asks the server to exit; never waits
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // Runs run() on a new thread.
    void start();
    // True from start() until run() has returned.
    bool is_alive() const;
    // Serves until stop(); records a failure in error(). A failure of any event loop ends
    // the whole server: every loop stops, the listening socket and the connections close.
    // Whatever the run held (the listening socket, connections, threads) is released when
    // it returns, whether it served, failed to start or failed while serving.
    void run();
    // Sets the exit flag and returns at once: the listening socket closes, requests in
    // progress are answered, then the thread ends.
    void stop();
    // Empty, or the message of the failure that ended run().
    std::string error() const;

    // The listening port once serving (useful when 0 was asked for), else 0.
    int bound_port() const;

    // Tests only: expires once the server's shared state is freed, which takes the end of
    // run() and the end of this object.
    std::weak_ptr<const void> lifetime() const;
    // Tests only: the places held by connections that have not shown a good token.
    std::size_t unproven_connections() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace pagora::net
