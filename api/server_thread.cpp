#include "api/server_thread.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <typeinfo>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "api/server_log.h"
#include "core/log_queue.h"
#include "core/text.h"

namespace pagora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

bool header_value_ok(const std::string& v) {
    return v.find('\r') == std::string::npos && v.find('\n') == std::string::npos;
}

class Session;

}  // namespace

struct ServerThread::Impl : std::enable_shared_from_this<ServerThread::Impl> {
    std::string host;
    int port = 0;
    std::string certfile, keyfile;
    const http::Router& app;
    ServerOptions opt;

    // One event loop per thread, each with its own connections: no hand-over between
    // threads inside a connection. The first loop also owns the listening socket.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    asio::io_context& ioc;  // loops[0]
    asio::strand<asio::io_context::executor_type> accept_strand;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::size_t next_loop = 0;
    int prebound_fd = -1;
    std::atomic<bool> should_exit{false};
    std::atomic<bool> alive{false};
    std::atomic<bool> started{false};
    std::atomic<int> listening_port{0};
    mutable std::mutex error_lock;
    std::string error;

    // Used on the event-loop thread only.
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<asio::thread_pool> pool;
    std::unique_ptr<asio::steady_timer> sweep_timer;
    std::mutex sessions_lock;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    std::atomic<bool> shutting_down{false};

    static std::vector<std::unique_ptr<asio::io_context>> make_loops(int n) {
        std::vector<std::unique_ptr<asio::io_context>> v;
        for (int i = 0; i < std::max(1, n); ++i) v.push_back(std::make_unique<asio::io_context>(1));
        return v;
    }

    Impl(std::string h, int p, std::string c, std::string k, const http::Router& a, ServerOptions o)
        : host(std::move(h)), port(p), certfile(std::move(c)), keyfile(std::move(k)), app(a), opt(o),
          loops(make_loops(o.io_threads)), ioc(*loops[0]), accept_strand(asio::make_strand(ioc)) {}
    ~Impl() {
        if (prebound_fd >= 0) ::close(prebound_fd);
    }

    void prebind();
    void run();
    void serve();
    void do_accept();
    void sweep();
    void begin_shutdown();
};

namespace {

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the client has
// gone; this one sends with MSG_NOSIGNAL. The descriptor stays owned by the Asio socket.
int nosig_write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))), data,
                       static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
}

int nosig_read(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::recv(static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))), data,
                       static_cast<std::size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
}

long nosig_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* nosig_socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pagora socket");
        if (!m) return m;
        BIO_meth_set_write(m, nosig_write);
        BIO_meth_set_read(m, nosig_read);
        BIO_meth_set_ctrl(m, nosig_ctrl);
        return m;
    }();
    return method;
}

// A TLS record carries at most this much application data.
constexpr std::size_t kTlsRecord = 16384;

// One connection. OpenSSL reads and writes the non-blocking socket itself; the event loop
// is only asked to wait when the socket would block. Reads and writes never overlap: a
// connection reads a request, answers it, then reads the next one.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<ServerThread::Impl> server, tcp::socket sock, SSL* ssl, std::string host, int port)
        : server_(std::move(server)), sock_(std::move(sock)), ssl_(ssl), host_(std::move(host)), port_(port) {}

    ~Session() {
        if (ssl_) SSL_free(ssl_);
        std::lock_guard lk(server_->sessions_lock);
        server_->sessions.erase(this);
    }

    void start() {
        beast::error_code ec;
        sock_.non_blocking(true, ec);
        if (ec) return close_now();
        if (!ssl_) return do_read();
        set_deadline(server_->opt.handshake_timeout);
        handshake();
    }

    // Ends an idle connection (shutting down); a busy one ends after its answer.
    void close_if_idle() {
        asio::post(sock_.get_executor(), [self = shared_from_this()] {
            if (!self->busy_) {
                beast::error_code ec;
                self->sock_.cancel(ec);
            }
        });
    }

    // Deadline in steady-clock nanoseconds, 0 when none; read by the server's sweeper.
    std::int64_t deadline() const { return deadline_.load(std::memory_order_relaxed); }

    // Called on the connection's loop when the sweeper found the deadline passed.
    void check_deadline() {
        auto d = deadline();
        if (d == 0 || steady_now_ns() < d) return;
        timed_out_ = true;
        beast::error_code ec;
        sock_.cancel(ec);
    }

    asio::any_io_executor executor() { return sock_.get_executor(); }

private:
    using Step = void (Session::*)();

    void set_deadline(std::chrono::milliseconds d) {
        deadline_.store(steady_now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                        std::memory_order_relaxed);
    }
    void clear_deadline() { deadline_.store(0, std::memory_order_relaxed); }

    // Waits until the socket is ready, then runs `next`. Only called after a read or
    // write found the socket empty or full, so that an edge of readiness is never missed.
    void wait(tcp::socket::wait_type w, Step next) {
        sock_.async_wait(w, [self = shared_from_this(), next](beast::error_code ec) {
            if (ec || self->timed_out_) return self->close_now();
            self->depth_ = 0;
            (self.get()->*next)();
        });
    }

    // Runs `next` from the event loop, which keeps a client that sends without pause from
    // deepening the stack.
    void later(Step next) {
        asio::post(sock_.get_executor(), [self = shared_from_this(), next] {
            if (self->timed_out_) return self->close_now();
            self->depth_ = 0;
            (self.get()->*next)();
        });
    }

    // Waits for what OpenSSL asked for; any other outcome ends the connection.
    void ssl_retry(int result, Step next) {
        int e = SSL_get_error(ssl_, result);
        if (e == SSL_ERROR_WANT_READ) return wait(tcp::socket::wait_read, next);
        if (e == SSL_ERROR_WANT_WRITE) return wait(tcp::socket::wait_write, next);
        ERR_clear_error();
        close_now();
    }

    void handshake() {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        // A client that drops its handshake (a browser refusing the self-signed
        // certificate) is not worth a log line.
        if (r == 1) return do_read();
        ssl_retry(r, &Session::handshake);
    }

    void do_read() {
        if (server_->shutting_down) return close();
        if (++depth_ > 8) return later(&Session::do_read);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_->opt.header_limit));
        parser_->body_limit(server_->opt.body_limit);
        set_deadline(server_->opt.read_timeout);
        parse();
    }

    // Feeds what has arrived to the parser; reads more when it needs more.
    void parse() {
        beast::error_code ec;
        while (buffer_.size() > 0 && !parser_->is_done()) {
            std::size_t n = parser_->put(buffer_.data(), ec);
            buffer_.consume(n);
            if (ec == bhttp::error::need_more) {
                ec = {};
                break;
            }
            if (ec) return on_read(ec);
            if (n == 0) break;
        }
        if (parser_->is_done()) return on_read({});
        fill();
    }

    void fill() {
        // The parser's header and body limits bound how much is held here.
        auto space = buffer_.prepare(kTlsRecord);
        long n = receive(space.data(), space.size(), &Session::fill);
        if (n > 0) {
            buffer_.commit(static_cast<std::size_t>(n));
            return parse();
        }
        if (n == 0) on_eof();
    }

    // Reads what has arrived: a byte count, 0 at the client's end of stream, or -1 when it
    // has arranged for `again` to run once the socket is readable (or has ended the
    // connection).
    long receive(void* data, std::size_t size, Step again) {
        if (ssl_) {
            ERR_clear_error();
            int r = SSL_read(ssl_, data, static_cast<int>(size));
            if (r > 0) return r;
            if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return 0;
            ssl_retry(r, again);
            return -1;
        }
        beast::error_code ec;
        std::size_t n = sock_.read_some(asio::buffer(data, size), ec);
        if (!ec) return static_cast<long>(n);
        if (ec == asio::error::eof) return 0;
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            wait(tcp::socket::wait_read, again);
        else
            close_now();
        return -1;
    }

    void on_eof() {
        // A client that closes between requests ends the connection in order; one that
        // closes inside a request has sent half a message.
        if (buffer_.size() == 0 && !parser_->got_some()) return close();
        close_now();
    }

    void on_read(beast::error_code ec) {
        if (ec == bhttp::error::header_limit) return reject(431, "Request Header Fields Too Large");
        if (ec == bhttp::error::body_limit) return reject(413, "Content Too Large");
        if (ec && ec != bhttp::error::partial_message &&
            ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
            server_log(ERROR_LOG, LogLevel::Warning, "Invalid HTTP request received.");
            return reject(400, "Bad Request");
        }
        if (ec) return close_now();
        clear_deadline();

        auto& msg = parser_->get();
        http::Request req = http::Request::make(std::string(msg.method_string()), std::string(msg.target()));
        for (auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        req.body = std::move(msg.body());
        req.client_host = host_;
        req.client_port = port_;
        version_ = msg.version();
        keep_alive_ = msg.keep_alive();
        head_ = msg.method() == bhttp::verb::head;

        busy_ = true;
        // Cached pages, covers and refusals are answered right here, without the hand-over
        // to a worker and back.
        if (auto fast = server_->app.try_fast(req)) {
            server_log(ACCESS_LOG, LogLevel::Info,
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
            server_log(ACCESS_LOG, LogLevel::Info,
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

    enum class After { Read, Close, Linger };

    void write(http::Response res) {
        bool keep = keep_alive_ && !server_->shutting_down;
        std::string& out = head_buf_;
        out.clear();
        std::string_view reason = http::reason_phrase(res.status);
        out.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(res.status));
        out.append(" ").append(reason.empty() ? "Unknown" : reason).append("\r\nServer: Pagora\r\n");
        if (!res.content_type.empty()) out.append("Content-Type: ").append(res.content_type).append("\r\n");
        for (auto& [k, v] : res.headers)
            if (header_value_ok(k) && header_value_ok(v)) out.append(k).append(": ").append(v).append("\r\n");
        out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
        if (!keep)
            out.append("Connection: close\r\n");
        else if (version_ == 10)
            out.append("Connection: keep-alive\r\n");
        out.append("\r\n");
        if (!head_) body_ = std::move(res.body);
        send(keep ? After::Read : After::Close);
    }

    void reject(int status, const char* text) {
        std::string& out = head_buf_;
        out.clear();
        out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(http::reason_phrase(status));
        out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
        out.append(std::to_string(std::strlen(text))).append("\r\n\r\n").append(text);
        body_.clear();
        busy_ = true;
        send(After::Linger);
    }

    void send(After after) {
        after_ = after;
        if (ssl_) {
            // The status line and headers travel in the same TLS record as the start of
            // the body; the rest of the body is encrypted straight from where it lies.
            std::size_t room = head_buf_.size() < kTlsRecord ? kTlsRecord - head_buf_.size() : 0;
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

    void flush() {
        while (out_[0].size() + out_[1].size() > 0) {
            if (ssl_) {
                auto& b = out_[0].size() ? out_[0] : out_[1];
                ERR_clear_error();
                int r = SSL_write(ssl_, b.data(), static_cast<int>(std::min<std::size_t>(b.size(), 1 << 30)));
                if (r <= 0) return ssl_retry(r, &Session::flush);
                b += static_cast<std::size_t>(r);
            } else {
                beast::error_code ec;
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

    void written() {
        clear_deadline();
        // Page bodies are large: their memory goes back now, not with the next answer.
        std::string().swap(body_);
        if (head_buf_.capacity() > 2 * kTlsRecord) std::string().swap(head_buf_);
        busy_ = false;
        switch (after_) {
            case After::Read: return do_read();
            case After::Close: return close();
            case After::Linger:
                set_deadline(std::chrono::seconds(2));
                return drain();
        }
    }

    // After refusing a request that the client may still be sending, read and discard its
    // rest for a short while before closing, so that the client gets to read the answer
    // instead of a reset.
    void drain() {
        for (int i = 0; i < 16; ++i) {
            long n = receive(drain_buf_.data(), drain_buf_.size(), &Session::drain);
            if (n > 0) continue;
            if (n == 0) close_now();
            return;
        }
        later(&Session::drain);
    }

    // Orderly end: TLS close-notify and the client's answer to it (bounded in time), then
    // the socket.
    void close() {
        if (!ssl_) return close_now();
        set_deadline(std::chrono::seconds(2));
        shutdown();
    }

    void shutdown() {
        ERR_clear_error();
        int r = SSL_shutdown(ssl_);
        if (r == 1) return close_now();
        if (r == 0 && ++shutdown_calls_ < 3) return shutdown();  // ours is sent; now read theirs
        if (r == 0) return close_now();
        ssl_retry(r, &Session::shutdown);
    }

    void close_now() {
        clear_deadline();
        beast::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }

    std::shared_ptr<ServerThread::Impl> server_;
    tcp::socket sock_;
    SSL* ssl_;
    std::string host_;
    int port_;
    std::atomic<std::int64_t> deadline_{0};
    bool timed_out_ = false;
    int depth_ = 0;
    int shutdown_calls_ = 0;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::string head_buf_;
    std::string body_;
    std::array<asio::const_buffer, 2> out_;
    After after_ = After::Read;
    std::array<char, 4096> drain_buf_{};
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool head_ = false;
    std::atomic<bool> busy_{false};
};

}  // namespace

void ServerThread::Impl::prebind() {
    if (host != "::" && host != "::0") return;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto fail = [&](const char* step) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        _log_queue.put(std::string("[WARN] デュアルスタック設定失敗、IPv6のみで継続: [Errno ") + std::to_string(err) +
                       "] " + std::strerror(err) + " (" + step + ")");
    };
    if (fd < 0) return fail("socket");
    int zero = 0, one = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) return fail("IPV6_V6ONLY");
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("SO_REUSEADDR");
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
    if (::listen(fd, 2048) != 0) return fail("listen");
    prebound_fd = fd;
}

void ServerThread::Impl::do_accept() {
    asio::io_context& loop = *loops[next_loop++ % loops.size()];
    acceptor->async_accept(loop.get_executor(), [self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
        if (self->shutting_down || !self->acceptor->is_open()) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors and similar: wait a moment, then accept again.
            auto timer = std::make_shared<asio::steady_timer>(self->accept_strand, std::chrono::milliseconds(100));
            timer->async_wait([self, timer](beast::error_code) {
                if (!self->shutting_down) self->do_accept();
            });
            return;
        }
        beast::error_code ep_ec;
        auto ep = sock.remote_endpoint(ep_ec);
        std::string host = ep_ec ? std::string() : ep.address().to_string();
        int port = ep_ec ? 0 : ep.port();
        sock.set_option(tcp::no_delay(true), ep_ec);
        SSL* ssl = nullptr;
        if (self->tls) {
            ssl = SSL_new(self->tls->native_handle());
            const BIO_METHOD* method = nosig_socket_method();
            BIO* bio = ssl && method ? BIO_new(method) : nullptr;
            if (!bio) {
                if (ssl) SSL_free(ssl);
                ERR_clear_error();
                sock.close(ep_ec);
                return self->do_accept();
            }
            BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(sock.native_handle())));
            BIO_set_init(bio, 1);
            SSL_set_bio(ssl, bio, bio);
            SSL_set_accept_state(ssl);
        }
        auto s = std::make_shared<Session>(self, std::move(sock), ssl, host, port);
        {
            std::lock_guard lk(self->sessions_lock);
            self->sessions[s.get()] = s;
        }
        s->start();
        self->do_accept();
    });
}

// Time-outs: each connection keeps its deadline in an atomic; this sweep, a few times per
// shortest time-out, cancels the waits of connections past theirs. A per-operation timer
// would cost a timer-queue change on every read and write.
void ServerThread::Impl::sweep() {
    std::vector<std::shared_ptr<Session>> late;
    bool any = false;
    {
        auto now = steady_now_ns();
        std::lock_guard lk(sessions_lock);
        for (auto& [ptr, weak] : sessions) {
            any = true;
            auto d = ptr->deadline();
            if (d != 0 && d <= now)
                if (auto s = weak.lock()) late.push_back(std::move(s));
        }
    }
    for (auto& s : late) asio::post(s->executor(), [s] { s->check_deadline(); });
    if (shutting_down && !any) return;
    auto shortest = std::min({opt.handshake_timeout, opt.read_timeout, opt.write_timeout});
    auto tick = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(20),
                                                      std::chrono::milliseconds(250));
    sweep_timer->expires_after(tick);
    sweep_timer->async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->sweep();
    });
}

void ServerThread::Impl::begin_shutdown() {
    if (shutting_down.exchange(true)) return;
    keep_running.clear();
    server_log(ERROR_LOG, LogLevel::Info, "Shutting down");
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lk(sessions_lock);
        for (auto& [ptr, weak] : sessions)
            if (auto s = weak.lock()) live.push_back(s);
    }
    for (auto& s : live) s->close_if_idle();
}

void ServerThread::Impl::serve() {
    if (!certfile.empty() && !keyfile.empty()) {
        tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        tls->use_certificate_chain_file(certfile);
        tls->use_private_key_file(keyfile, ssl::context::pem);
        SSL_CTX* ctx = tls->native_handle();
        // Writes may end after any whole record and resume from a moved buffer; idle
        // connections give their record buffers back; a client cannot renegotiate.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_read_ahead(ctx, 1);
    }
    acceptor = std::make_unique<tcp::acceptor>(accept_strand);
    if (prebound_fd >= 0) {
        acceptor->assign(tcp::v6(), prebound_fd);
        prebound_fd = -1;
    } else {
        beast::error_code ec;
        std::string h = host.empty() ? "0.0.0.0" : host;
        auto addr = asio::ip::make_address(h == "::0" ? "::" : h, ec);
        if (!ec) {
            tcp::endpoint ep(addr, static_cast<unsigned short>(port));
            acceptor->open(ep.protocol(), ec);
            if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec && addr.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
            if (!ec) acceptor->bind(ep, ec);
            if (!ec) acceptor->listen(2048, ec);
        }
        if (ec) {
            // Reported as an error record only, as a server that cannot bind does.
            server_log(ERROR_LOG, LogLevel::Error,
                       "error while attempting to bind on address (" + h + ", " + std::to_string(port) +
                           "): " + ec.message());
            return;
        }
    }
    listening_port = acceptor->local_endpoint().port();
    pool = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, opt.workers)));
    server_log(ERROR_LOG, LogLevel::Info, "Started server process [" + std::to_string(::getpid()) + "]");
    server_log(ERROR_LOG, LogLevel::Info,
               std::string("Server running on ") + (tls ? "https" : "http") + "://" +
                   (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                   std::to_string(listening_port.load()));
    sweep_timer = std::make_unique<asio::steady_timer>(accept_strand);
    asio::post(accept_strand, [self = shared_from_this()] {
        self->do_accept();
        self->sweep();
        if (self->should_exit) self->begin_shutdown();
    });
    for (auto& l : loops) keep_running.push_back(asio::make_work_guard(*l));
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < loops.size(); ++i)
        helpers.emplace_back([this, i] {
            try {
                loops[i]->run();
            } catch (const std::exception& e) {
                server_log(ERROR_LOG, LogLevel::Error, std::string("event loop failure: ") + e.what());
            }
        });
    try {
        ioc.run();
    } catch (...) {
        for (auto& l : loops) l->stop();
        for (auto& t : helpers) t.join();
        throw;
    }
    for (auto& t : helpers) t.join();
    pool->join();
    listening_port = 0;
    server_log(ERROR_LOG, LogLevel::Info, "Finished server process [" + std::to_string(::getpid()) + "]");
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
}

ServerThread::ServerThread(std::string host, int port, std::string ssl_certfile, std::string ssl_keyfile,
                           const http::Router& app, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(host), port, std::move(ssl_certfile), std::move(ssl_keyfile), app,
                                   options)) {
    impl_->prebind();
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
    asio::post(impl_->accept_strand, [impl = impl_] { impl->begin_shutdown(); });
}

std::string ServerThread::error() const {
    std::lock_guard lk(impl_->error_lock);
    return impl_->error;
}

int ServerThread::bound_port() const { return impl_->listening_port.load(); }

bool ServerThread::has_prebound_socket() const { return impl_->prebound_fd >= 0; }

}  // namespace pagora
