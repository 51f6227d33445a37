#include "api/server/server_thread.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <typeinfo>
#include <unistd.h>

#include "api/server/listener.h"
#include "api/server/server_log.h"
#include "api/server/server_state.h"
#include "api/server/session.h"
#include "api/server/tls_socket.h"
#include "core/log_queue.h"
#include "core/open_files.h"
#include "core/text.h"

namespace pagora::net {

namespace asio = boost::asio;

// Time-outs: each connection keeps its deadline in an atomic; this sweep, a few times per
// shortest time-out, cancels the waits of connections past theirs. A per-operation timer
// would cost a timer-queue change on every read and write.
void ServerThread::Impl::sweep() {
    std::vector<std::shared_ptr<Session>> late;
    bool any = false;
    {
        auto now = steady_now_ns();
        std::lock_guard lk(sessions_lock);
        for (auto& [id, live] : sessions) {
            any = true;
            auto d = live.ptr->deadline();
            if (d != 0 && d <= now)
                if (auto s = live.weak.lock()) late.push_back(std::move(s));
        }
    }
    for (auto& s : late) asio::post(s->executor(), [s] { s->check_deadline(); });
    log_cut(false);
    if (shutting_down && !any) return;
    auto shortest = std::min({opt.handshake_timeout, opt.read_timeout, opt.write_timeout});
    auto tick = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(20),
                                                      std::chrono::milliseconds(250));
    sweep_timer->expires_after(tick);
    sweep_timer->async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted) return;  // shutting down
        if (!ec) self->sweep();
    });
}

void ServerThread::Impl::begin_shutdown() {
    if (shutting_down.exchange(true)) return;
    keep_running.clear();
    server_log(ERROR_LOG, LogLevel::info, "Shutting down");
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (accept_pause) accept_pause->cancel();
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lk(sessions_lock);
        for (auto& [id, entry] : sessions)
            if (auto s = entry.weak.lock()) live.push_back(s);
    }
    for (auto& s : live) s->close_if_idle();
}

namespace {
// A flood of connections costs a line per interval, not one per connection cut.
constexpr auto CUT_LINE_INTERVAL = std::chrono::seconds(10);
}  // namespace

void ServerThread::Impl::enter(const std::shared_ptr<Session>& s, const std::string& address) {
    std::shared_ptr<Session> cut;
    {
        std::lock_guard lk(sessions_lock);
        s->id = ++last_session;
        sessions[s->id] = {s.get(), s};
        if (auto gone = places->enter(s->id, address)) {
            auto it = sessions.find(*gone);
            if (it != sessions.end()) cut = it->second.weak.lock();
            if (cut) {
                ++cut_unlogged;
                cut_last = cut->address();
            }
        }
    }
    if (cut) {
        cut->give_way();
        log_cut(false);
    }
}

void ServerThread::Impl::leave_place(std::uint64_t id) {
    std::lock_guard lk(sessions_lock);
    if (places) places->leave(id);
}

bool ServerThread::Impl::make_room() {
    std::shared_ptr<Session> cut;
    {
        std::lock_guard lk(sessions_lock);
        // A connection that ended meanwhile frees its descriptor by itself: the next does.
        while (!cut) {
            auto gone = places->give_way();
            if (!gone) return false;
            auto it = sessions.find(*gone);
            if (it != sessions.end()) cut = it->second.weak.lock();
        }
        ++cut_unlogged;
        cut_last = cut->address();
    }
    cut->give_way();
    log_cut(false);
    return true;
}

void ServerThread::Impl::log_cut(bool force) {
    std::string line;
    {
        std::lock_guard lk(sessions_lock);
        if (cut_unlogged == 0) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && cut_logged_at && now - *cut_logged_at < CUT_LINE_INTERVAL) return;
        line = "[接続] 未承認の接続を切断 (新しい接続のため): ";
        if (cut_unlogged == 1)
            line += escape_for_log(cut_last);
        else
            line += std::to_string(cut_unlogged) + "件 (最後は " + escape_for_log(cut_last) + ")";
        cut_unlogged = 0;
        cut_logged_at = now;
    }
    _log_queue.put(line);
}

void ServerThread::Impl::serve() {
    if (!certfile.empty() && !keyfile.empty()) tls = make_server_tls(certfile, keyfile);
    {
        PlaceBounds bounds = place_bounds(open_files_limit());
        if (opt.unproven_places) bounds.total = opt.unproven_places;
        if (opt.unproven_per_address) bounds.per_address = opt.unproven_per_address;
        std::lock_guard lk(sessions_lock);
        places.emplace(bounds);
    }
    acceptor = std::make_unique<asio::ip::tcp::acceptor>(accept_strand);
    if (!open_listener(*acceptor, prebound_fd, host, port)) return;
    acceptor->non_blocking(true);  // connections that are ready are taken in a batch
    listening_port = acceptor->local_endpoint().port();
    pool = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, opt.workers)));
    server_log(ERROR_LOG, LogLevel::info, "Started server process [" + std::to_string(::getpid()) + "]");
    server_log(ERROR_LOG, LogLevel::info,
               std::string("Server running on ") + (tls ? "https" : "http") + "://" +
                   (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                   std::to_string(listening_port.load()));
    sweep_timer = std::make_unique<asio::steady_timer>(accept_strand);
    accept_pause = std::make_unique<asio::steady_timer>(accept_strand);
    asio::post(accept_strand, [self = shared_from_this()] {
        accept_next(self);
        self->sweep();
        if (self->should_exit) self->begin_shutdown();
    });
    for (auto& l : loops) keep_running.push_back(asio::make_work_guard(*l));
    std::vector<std::thread> helpers;
    try {
        for (std::size_t i = 1; i < loops.size(); ++i) helpers.emplace_back([this, i] { run_loop(i); });
    } catch (...) {
        for (auto& l : loops) l->stop();
        for (auto& t : helpers) t.join();
        throw;
    }
    run_loop(0);
    for (auto& t : helpers) t.join();
    pool->join();
    if (!failed) server_log(ERROR_LOG, LogLevel::info, "Finished server process [" + std::to_string(::getpid()) + "]");
}

// Runs one event loop until it has no more work or is stopped. A loop that fails takes the
// whole server down: its connections could not be served any more, yet new ones would still
// be handed to it.
void ServerThread::Impl::run_loop(std::size_t i) {
    try {
        loops[i]->run();
    } catch (const std::exception& e) {
        fail(std::string("event loop failure: ") + e.what());
    } catch (...) {
        fail("event loop failure: unknown failure");
    }
}

// From any loop's thread: records the failure, logs it and stops every loop. The run's end
// then closes the listening socket and the connections (release()).
void ServerThread::Impl::fail(const std::string& what) {
    std::string text = to_valid_utf8(what);
    {
        std::lock_guard lk(error_lock);
        if (error.empty()) error = text;
    }
    failed = true;
    should_exit = true;
    shutting_down = true;
    server_log(ERROR_LOG, LogLevel::error, text);
    for (auto& l : loops) l->stop();
}

// Everything a run held goes when the run ends, not with the last reference to the server
// (the window keeps a failed server to report on it): the listening socket, so that the
// next start finds its port free; the worker threads; the TLS context; and what the loops
// still hold after a failure (waiting connections, timers, posted work), which would
// otherwise keep this object alive through their references to it. Runs once every loop's
// thread has returned.
void ServerThread::Impl::release() {
    listening_port = 0;
    if (prebound_fd >= 0) ::close(prebound_fd);
    prebound_fd = -1;
    for (auto& l : loops) l->stop();
    if (pool) pool->join();
    // Closed and destroyed with the loops stopped, their cancelled waits stay queued until
    // the loops drop them below.
    acceptor.reset();
    sweep_timer.reset();
    accept_pause.reset();
    keep_running.clear();
    for (auto& l : loops) l->drop_pending();
    pool.reset();
    tls.reset();
}

void ServerThread::Impl::run() {
    try {
        serve();
    } catch (const std::exception& e) {
        std::string what = to_valid_utf8(e.what());
        {
            std::lock_guard lk(error_lock);
            error = what;
        }
        _log_queue.put("[ERROR] サーバー起動失敗: " + what);
        _log_queue.put("[ERROR] Traceback: ServerThread.run\n  " + std::string(typeid(e).name()) + ": " + what);
    } catch (...) {
        std::lock_guard lk(error_lock);
        error = "unknown failure";
        _log_queue.put("[ERROR] サーバー起動失敗: unknown failure");
        _log_queue.put("[ERROR] Traceback: ServerThread.run\n  unknown failure");
    }
    release();
}

ServerThread::ServerThread(std::string host, int port, std::string ssl_certfile, std::string ssl_keyfile,
                           const http::Application& app, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(host), port, std::move(ssl_certfile), std::move(ssl_keyfile), app,
                                   options)) {
    impl_->prebound_fd = prebind_dual_stack(impl_->host, impl_->port);
}

ServerThread::~ServerThread() { stop(); }

void ServerThread::start() {
    if (impl_->started.exchange(true)) throw std::logic_error("server thread started twice");
    impl_->alive = true;
    std::thread([impl = impl_] {
        impl->run();
        impl->alive = false;
    }).detach();
}

bool ServerThread::is_alive() const { return impl_->alive.load(); }

void ServerThread::run() { impl_->run(); }

void ServerThread::stop() {
    impl_->should_exit = true;
    // Weak: after the run has ended this is never run, and it must not keep the server's
    // state alive from inside that state's own loop.
    asio::post(impl_->accept_strand, [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock()) impl->begin_shutdown();
    });
}

std::string ServerThread::error() const {
    std::lock_guard lk(impl_->error_lock);
    return impl_->error;
}

int ServerThread::bound_port() const { return impl_->listening_port.load(); }

std::weak_ptr<const void> ServerThread::lifetime() const { return impl_; }

std::size_t ServerThread::unproven_connections() const {
    std::lock_guard lk(impl_->sessions_lock);
    return impl_->places ? impl_->places->held() : 0;
}

}  // namespace pagora::net
