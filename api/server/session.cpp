#include "api/server/session.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <openssl/err.h>

#include "api/server/connection_places.h"
#include "api/server/server_log.h"
#include "api/server/server_state.h"
#include "api/server/tls_socket.h"

namespace pagora::net {

using Outcome = http::RequestReader::Outcome;

namespace {
// What a refused connection may still send while it lingers: the rest of a refused request
// of a plausible size. Past that it is held unread until the linger ends.
constexpr std::size_t LINGER_BYTES = 1 << 20;
}  // namespace

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Session::open(std::shared_ptr<ServerThread::Impl> server, tcp::socket sock, SSL* ssl, std::string host,
                   int port) {
    auto s = std::make_shared<Session>(server, std::move(sock), ssl, std::move(host), port);
    server->enter(s, s->address_);
    // The connection's work, its TLS handshake first, is its own loop's, never the
    // listening socket's.
    asio::post(s->sock_.get_executor(), [s] { s->start(); });
}

Session::Session(std::shared_ptr<ServerThread::Impl> server, tcp::socket sock, SSL* ssl, std::string host,
                 int port)
    : server_(std::move(server)), sock_(std::move(sock)), ssl_(ssl), host_(std::move(host)), port_(port),
      address_(place_address(host_)), reader_(server_->opt.header_limit, server_->opt.body_limit) {}

Session::~Session() {
    if (ssl_) SSL_free(ssl_);
    std::lock_guard lk(server_->sessions_lock);
    server_->sessions.erase(id);
    if (server_->places) server_->places->leave(id);
}

void Session::start() {
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    if (ec) return close_now();
    if (!ssl_) return do_read();
    set_deadline(server_->opt.handshake_timeout);
    handshake();
}

void Session::close_if_idle() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
        if (!self->busy_) {
            boost::system::error_code ec;
            self->sock_.cancel(ec);
        }
    });
}

void Session::check_deadline() {
    auto d = deadline();
    if (d == 0 || steady_now_ns() < d) return;
    cut_off_ = true;
    boost::system::error_code ec;
    sock_.cancel(ec);
}

// Whatever the connection is doing, it is on its way to its next wait, a posted step or
// its next request: each of those ends it.
void Session::give_way() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
        if (self->proven_) return;
        self->cut_off_ = true;
        boost::system::error_code ec;
        self->sock_.cancel(ec);
    });
}

void Session::prove() {
    if (proven_) return;
    proven_ = true;
    server_->leave_place(id);
}

void Session::set_deadline(std::chrono::milliseconds d) {
    deadline_.store(steady_now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                    std::memory_order_relaxed);
}

// Waits until the socket is ready, then runs `next`. Only called after a read or write
// found the socket empty or full, so that an edge of readiness is never missed.
void Session::wait(tcp::socket::wait_type w, Step next) {
    sock_.async_wait(w, [self = shared_from_this(), next](boost::system::error_code ec) {
        // Cancelled: the deadline passed, the connection gave its place up, or the server is
        // shutting down and the connection was idle.
        if (ec == asio::error::operation_aborted) return self->close_now();
        if (ec || self->cut_off_) return self->close_now();
        self->depth_ = 0;
        (self.get()->*next)();
    });
}

// Runs `next` from the event loop, which keeps a client that sends without pause from
// deepening the stack.
void Session::later(Step next) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), next] {
        if (self->cut_off_) return self->close_now();
        self->depth_ = 0;
        (self.get()->*next)();
    });
}

// Waits for what OpenSSL asked for; any other outcome ends the connection.
void Session::ssl_retry(int result, Step next) {
    int e = SSL_get_error(ssl_, result);
    if (e == SSL_ERROR_WANT_READ) return wait(tcp::socket::wait_read, next);
    if (e == SSL_ERROR_WANT_WRITE) return wait(tcp::socket::wait_write, next);
    ERR_clear_error();
    close_now();
}

void Session::handshake() {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    // A client that drops its handshake (a browser refusing the self-signed certificate)
    // is not worth a log line.
    if (r == 1) return do_read();
    ssl_retry(r, &Session::handshake);
}

void Session::do_read() {
    if (cut_off_) return close_now();
    if (server_->shutting_down) return close();
    if (++depth_ > 8) return later(&Session::do_read);
    reader_.start();
    set_deadline(server_->opt.read_timeout);
    parse();
}

// Parses what has arrived; reads more when the request is not complete.
void Session::parse() {
    Outcome outcome = reader_.parse();
    if (outcome == Outcome::need_more) return fill();
    on_request(outcome);
}

void Session::fill() {
    auto space = reader_.prepare(TLS_RECORD);
    long n = receive(space.data(), space.size(), &Session::fill);
    if (n > 0) {
        reader_.commit(static_cast<std::size_t>(n));
        return parse();
    }
    if (n == 0) on_request(reader_.eof());
}

// Reads what has arrived: a byte count, 0 at the client's end of stream, or -1 when it has
// arranged for `again` to run once the socket is readable (or has ended the connection).
long Session::receive(void* data, std::size_t size, Step again) {
    if (ssl_) {
        ERR_clear_error();
        int r = SSL_read(ssl_, data, static_cast<int>(size));
        if (r > 0) return r;
        if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return 0;
        ssl_retry(r, again);
        return -1;
    }
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(asio::buffer(data, size), ec);
    if (!ec) return static_cast<long>(n);
    if (ec == asio::error::eof) return 0;
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        wait(tcp::socket::wait_read, again);
    else
        close_now();
    return -1;
}

void Session::on_request(Outcome outcome) {
    switch (outcome) {
        case Outcome::done: break;
        case Outcome::header_too_large: return reject(431, "Request Header Fields Too Large");
        case Outcome::body_too_large: return reject(413, "Content Too Large");
        case Outcome::malformed:
            server_log(ERROR_LOG, LogLevel::warning, "Invalid HTTP request received.");
            return reject(400, "Bad Request");
        case Outcome::closed: return close();
        case Outcome::need_more:
        case Outcome::truncated: return close_now();
    }
    clear_deadline();

    http::Incoming in = reader_.take();
    http::Request req = std::move(in.request);
    req.client_host = host_;
    req.client_port = port_;
    version_ = in.version;
    keep_alive_ = in.keep_alive;
    head_ = in.head;

    busy_ = true;
    // Cached pages, covers and refusals are answered right here, without the hand-over to
    // a worker and back. The token is checked there too: a good one proves the connection
    // now, before its answer is made.
    auto fast = server_->app.try_fast(req);
    if (req.auth_checked) prove();
    if (fast) {
        server_log(ACCESS_LOG, LogLevel::info,
                   access_record(host_, port_, req.method, req.target, version_ == 10 ? "1.0" : "1.1",
                                 fast->status));
        return write(std::move(*fast));
    }
    auto server = server_;
    asio::post(*server->pool, [self = shared_from_this(), server, req = std::move(req),
                               guard = asio::make_work_guard(sock_.get_executor())]() mutable {
        http::Response res;
        try {
            res = server->app.dispatch(req);
        } catch (...) {
            res = http::Response::internal_error();
        }
        std::string version = self->version_ == 10 ? "1.0" : "1.1";
        server_log(ACCESS_LOG, LogLevel::info,
                   access_record(self->host_, self->port_, req.method, req.target, version, res.status));
        // The socket and the TLS state belong to the connection's loop: the answer is
        // written from there, never from this worker.
        auto executor = self->sock_.get_executor();
        asio::post(executor, [self = std::move(self), res = std::move(res)]() mutable {
            self->depth_ = 0;
            self->write(std::move(res));
        });
    });
}

void Session::write(http::Response res) {
    bool keep = keep_alive_ && !server_->shutting_down;
    head_buf_.clear();
    http::write_head(head_buf_, res, {.version = version_, .keep_alive = keep});
    if (!head_) body_ = std::move(res.body);
    send(keep ? After::read : After::close);
}

// Refuses a request that could not be read, whatever its method, then lingers.
void Session::reject(int status, const char* text) {
    http::Response res = http::refusal(status, text);
    head_buf_.clear();
    http::write_head(head_buf_, res, http::REFUSAL_HEAD);
    body_ = std::move(res.body);
    busy_ = true;
    send(After::linger);
}

void Session::send(After after) {
    after_ = after;
    if (ssl_) {
        // The status line and headers travel in the same TLS record as the start of the
        // body; the rest of the body is encrypted straight from where it lies.
        std::size_t room = head_buf_.size() < TLS_RECORD ? TLS_RECORD - head_buf_.size() : 0;
        std::size_t first = std::min(room, body_.size());
        head_buf_.append(body_, 0, first);
        out_[0] = asio::const_buffer(head_buf_.data(), head_buf_.size());
        out_[1] = asio::const_buffer(body_.data() + first, body_.size() - first);
    } else {
        out_[0] = asio::const_buffer(head_buf_.data(), head_buf_.size());
        out_[1] = asio::const_buffer(body_.data(), body_.size());
    }
    set_deadline(server_->opt.write_timeout);
    flush();
}

void Session::flush() {
    while (out_[0].size() + out_[1].size() > 0) {
        if (ssl_) {
            auto& b = out_[0].size() ? out_[0] : out_[1];
            ERR_clear_error();
            int r = SSL_write(ssl_, b.data(), static_cast<int>(std::min<std::size_t>(b.size(), 1 << 30)));
            if (r <= 0) return ssl_retry(r, &Session::flush);
            b += static_cast<std::size_t>(r);
        } else {
            boost::system::error_code ec;
            std::size_t n = sock_.write_some(out_, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                return wait(tcp::socket::wait_write, &Session::flush);
            if (ec) return close_now();
            std::size_t first = std::min(n, out_[0].size());
            out_[0] += first;
            out_[1] += n - first;
        }
    }
    written();
}

void Session::written() {
    clear_deadline();
    // Page bodies are large: their memory goes back now, not with the next answer.
    std::string().swap(body_);
    if (head_buf_.capacity() > 2 * TLS_RECORD) std::string().swap(head_buf_);
    busy_ = false;
    switch (after_) {
        case After::read: return do_read();
        case After::close: return close();
        case After::linger:
            set_deadline(std::chrono::seconds(2));
            return drain();
    }
}

// After refusing a request that the client may still be sending, discard its rest for a
// short while before closing, so that the client gets to read the answer instead of a reset.
// The connection's TLS is done with (it closes without close-notify): the kernel drops the
// bytes (MSG_TRUNC) without copying them out, and nothing is decrypted. Once LINGER_BYTES are
// dropped, nothing more is read: a client sending without end then stalls on TCP's window
// instead of costing us its bytes until the linger ends.
void Session::drain() {
    for (int i = 0; i < 16; ++i) {
        if (lingered_ >= LINGER_BYTES) return hold();
        ssize_t n = ::recv(sock_.native_handle(), nullptr, LINGER_BYTES - lingered_, MSG_TRUNC | MSG_DONTWAIT);
        if (n > 0) {
            lingered_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return close_now();
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wait(tcp::socket::wait_read, &Session::drain);
        return close_now();
    }
    later(&Session::drain);
}

// Reads nothing more; the connection closes at its deadline, or sooner when the client
// resets it.
void Session::hold() {
    sock_.async_wait(tcp::socket::wait_error, [self = shared_from_this()](boost::system::error_code) {
        self->close_now();
    });
}

// Orderly end: TLS close-notify and the client's answer to it (bounded in time), then the
// socket.
void Session::close() {
    if (!ssl_) return close_now();
    set_deadline(std::chrono::seconds(2));
    shutdown();
}

void Session::shutdown() {
    ERR_clear_error();
    int r = SSL_shutdown(ssl_);
    if (r == 1) return close_now();
    if (r == 0 && ++shutdown_calls_ < 3) return shutdown();  // ours is sent; now read theirs
    if (r == 0) return close_now();
    ssl_retry(r, &Session::shutdown);
}

void Session::close_now() {
    clear_deadline();
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
}

}  // namespace pagora::net
