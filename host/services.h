// The steps the server host is made of: the book library, the certificate, the HTTPS
// server, LAN discovery, the cover worker. The host calls them only through this
// interface, so its sequences can be exercised with a stand-in.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace pagora::host {

// One run of the HTTPS server on a thread of its own.
class ServerHandle {
public:
    virtual ~ServerHandle() = default;
    // Starts serving on the new thread and returns at once.
    virtual void start() = 0;
    // From start() until the server's run has ended.
    virtual bool is_alive() const = 0;
    // "" until the run ends with a failure, then that failure's text.
    virtual std::string error() const = 0;
    // Asks the server to exit and returns at once.
    virtual void stop() = 0;
    // The port it listens on once serving, else 0.
    virtual int bound_port() const = 0;
};

class Services {
public:
    virtual ~Services() = default;

    // The book index.
    virtual std::size_t book_count() = 0;
    // Rebuilds the book index from the folders; the number of books found.
    virtual std::size_t scan_books(const std::vector<std::string>& dirs) = 0;

    // Makes sure the TLS certificate exists; its fingerprint.
    virtual std::string ensure_tls_cert() = 0;

    // Builds (but does not start) the server thread. Throws when it cannot be built.
    virtual std::shared_ptr<ServerHandle> make_server(const std::string& host, int port, const std::string& cert,
                                                      const std::string& key) = 0;

    virtual void start_discovery_responder() = 0;

    // Remote access: starts the signaling thread; nothing while one runs.
    virtual void start_remote_access() = 0;
    // Quit's part of remote access: signaling told to end and this host's presence record
    // deleted, waiting at most 3 seconds for the deletion.
    virtual void quit_remote_access() = 0;
    // The host's LAN IPv4 address for the status line.
    virtual std::string get_local_ip() = 0;

    // Cover generation.
    virtual bool preloading() = 0;
    virtual void start_preload() = 0;

    // The token of the built-in browser device, "" when there is none.
    virtual std::string browser_token() = 0;
};

}  // namespace pagora::host
