// The server host: the program's start, stop and quit sequences and the alive check's
// decision, without any window. The desktop window and the API test server are two front
// ends of this one host; a start, stop or quit step is written here and nowhere else.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/addresses.h"
#include "core/run_gate.h"
#include "host/services.h"

namespace pagora::host {

// Where the server listens, when not from the settings (the test server's choices).
struct ServeOptions {
    std::optional<std::string> listen_host;  // else the configured host ("0.0.0.0" → "::")
    std::optional<int> port;                 // else the configured port; 0: any free port
    std::string cert_file, key_file;         // "" for the application folder's pair
    bool tls = true;
};

// What a start tells its front end. Called on the start's own thread, and only while the
// start is still the latest one (a stop or a newer start silences an older start).
class StartListener {
public:
    virtual ~StartListener() = default;
    // The first scan of this run has counted `n` books.
    virtual void books_counted(std::size_t n) = 0;
    // The server of start number `start` is starting at `url`; the front end checks on it
    // (check_alive(start)) after a while.
    virtual void starting(int start, const std::string& url) = 0;
    // The start failed with `message`; `server_started` when a server is up nevertheless.
    virtual void start_failed(const std::string& message, bool server_started) = 0;
};

// The alive check's decision.
struct AliveCheck {
    enum Outcome { stale, alive, failed } outcome = stale;
    std::string error;  // for failed: the text to show
};

class ServerHost : public std::enable_shared_from_this<ServerHost> {
public:
    explicit ServerHost(std::shared_ptr<Services> services, ServeOptions serve = {});

    // The configured port (or the one ServeOptions fixes).
    int port() const;
    // Whether the server may be started now: a port a server could listen on.
    bool port_free() const;

    // Takes the number of a new start; any earlier start is silenced from now on. Call
    // when the start is asked for, before its worker runs.
    int begin_start();
    // The start sequence (scan, certificate, server thread, discovery, remote access, the
    // address monitor). Runs on a worker thread; logs each step; reports to `listener`.
    // Each step runs only while this start is the latest: a stop or a newer start ends it,
    // and nothing it would still start is started.
    void run_start(int start, StartListener& listener);
    // begin_start() and run_start() on a background thread. Returns the start's number.
    // The host must be owned by a shared_ptr.
    int start_async(std::shared_ptr<StartListener> listener);
    // After a start reported `starting`: whether its server serves. Starts the cover worker
    // when it does. Stale when a stop or another start came meanwhile.
    AliveCheck check_alive(int start);

    // Stops the server (remote access keeps running) and logs it.
    void stop();
    // The quit sequence's host steps: the start in progress ended (nothing it would still
    // start is started), the address monitor and remote access ended, the server stopped.
    void quit();

    // The server of the latest start, or nothing.
    std::shared_ptr<ServerHandle> server() const;
    bool serving() const;

    // Rebuilds the book index from the registered folders and logs it; the number of books.
    std::size_t rescan();
    std::size_t book_count();
    // The viewer's address on this machine with the built-in browser device's token.
    std::string viewer_url() const;

private:
    bool is_current(int start) const;
    // Runs `step` under the lock a stop takes, when `start` is still the latest start; whether
    // it ran. For steps that return at once (starting a service's thread).
    bool start_if_current(int start, const std::function<void()>& step);
    // The same under a lock of its own instead of the gate's, so that a stop never waits for
    // the step (a stop leaves remote access running anyway): quit takes that lock to end the
    // starts, so once quit has ended them no start is inside the step, and none begins it.
    bool start_step_if_current(int start, const std::function<void()>& step);
    // Publishes `server` as the latest start's, unless `start` is no longer the latest.
    bool publish(int start, std::shared_ptr<ServerHandle> server);
    std::shared_ptr<ServerHandle> take_server();

    std::shared_ptr<Services> services_;
    ServeOptions serve_;
    // The starts: a new one silences every earlier one, a stop silences them all.
    RunGate starts_;
    std::mutex steps_lock_;  // a start's check and start of remote access; quit's end of the starts
    mutable std::mutex lock_;  // server_
    std::shared_ptr<ServerHandle> server_;
};

// Whether a server could listen on a port now (core/addresses.h).
using pagora::port_available;

}  // namespace pagora::host
