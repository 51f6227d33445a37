// What the server's parts share: the event loops, the listening socket, the TLS context,
// the worker pool and the live connections. Internal to the server's own files.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "api/server/connection_places.h"
#include "api/server/server_thread.h"

namespace pagora::net {

class Session;

// An event loop whose leftover work (waiting connections, timers, posted handlers) can be
// dropped once it has stopped, as its destructor would drop it, while the loop itself stays
// for late posts such as a stop() after the end.
class EventLoop : public boost::asio::io_context {
public:
    EventLoop() : boost::asio::io_context(1) {}
    void drop_pending() { shutdown(); }
};

struct ServerThread::Impl : std::enable_shared_from_this<ServerThread::Impl> {
    std::string host;
    int port = 0;
    std::string certfile, keyfile;
    const http::Application& app;
    ServerOptions opt;

    // One event loop per thread, each with its own connections: no hand-over between
    // threads inside a connection. The first loop also owns the listening socket.
    std::vector<std::unique_ptr<EventLoop>> loops;
    boost::asio::io_context& ioc;  // loops[0]
    boost::asio::strand<boost::asio::io_context::executor_type> accept_strand;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running;
    std::size_t next_loop = 0;
    int prebound_fd = -1;
    std::atomic<bool> should_exit{false};
    std::atomic<bool> alive{false};
    std::atomic<bool> started{false};
    std::atomic<int> listening_port{0};
    mutable std::mutex error_lock;
    std::string error;

    // Used on the event-loop thread only.
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<boost::asio::ssl::context> tls;
    std::unique_ptr<boost::asio::thread_pool> pool;
    std::unique_ptr<boost::asio::steady_timer> sweep_timer;
    std::unique_ptr<boost::asio::steady_timer> accept_pause;  // after a failed accept
    // The live connections by number (given in the order they came), and the places of
    // those not yet proved; both under sessions_lock.
    std::mutex sessions_lock;
    struct Live {
        Session* ptr;  // valid while listed: a connection leaves the list as it is destroyed
        std::weak_ptr<Session> weak;
    };
    std::unordered_map<std::uint64_t, Live> sessions;
    std::uint64_t last_session = 0;
    std::optional<UnprovenPlaces> places;  // made when serving starts
    // Connections cut to make room, summed in the log: the first at once, then at most one
    // line per CUT_LINE_INTERVAL. Under sessions_lock.
    std::size_t cut_unlogged = 0;
    std::string cut_last;  // the address of the latest one
    std::optional<std::chrono::steady_clock::time_point> cut_logged_at;
    std::atomic<bool> shutting_down{false};
    std::atomic<bool> failed{false};  // an event loop failed: the server is going down

    static std::vector<std::unique_ptr<EventLoop>> make_loops(int n) {
        std::vector<std::unique_ptr<EventLoop>> v;
        for (int i = 0; i < std::max(1, n); ++i) v.push_back(std::make_unique<EventLoop>());
        return v;
    }

    Impl(std::string h, int p, std::string c, std::string k, const http::Application& a, ServerOptions o)
        : host(std::move(h)), port(p), certfile(std::move(c)), keyfile(std::move(k)), app(a), opt(o),
          loops(make_loops(o.io_threads)), ioc(*loops[0]), accept_strand(boost::asio::make_strand(ioc)) {}
    ~Impl() {
        if (prebound_fd >= 0) ::close(prebound_fd);
    }

    void run();
    void serve();
    void run_loop(std::size_t i);
    void fail(const std::string& what);
    void release();
    void sweep();
    void begin_shutdown();

    // A new connection takes its place among the unproven ones (and starts); the one that
    // gives way for it, if any, is cut.
    void enter(const std::shared_ptr<Session>& s, const std::string& address);
    // The connection proved itself, or ended: its place (if it held one) is free.
    void leave_place(std::uint64_t id);
    // Descriptors ran out: the unproven connection that gives way first is cut. Whether
    // there was one.
    bool make_room();
    // The summed line of the connections cut, when one is due (`force`: whatever is counted).
    void log_cut(bool force);
};

}  // namespace pagora::net
