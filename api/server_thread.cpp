#include "api/server_thread.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <cstring>
#include <mutex>
#include <typeinfo>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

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

class SessionBase {
public:
    virtual ~SessionBase() = default;
    // Ends an idle session (shutting down); a busy one ends after its answer.
    virtual void close_if_idle() = 0;
};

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
    std::mutex sessions_lock;
    std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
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
    void begin_shutdown();
};

namespace {

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(std::shared_ptr<ServerThread::Impl> server, Stream stream, std::string host, int port)
        : server_(std::move(server)), stream_(std::move(stream)), host_(std::move(host)), port_(port) {}

    void start() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            do_read();
        } else {
            beast::get_lowest_layer(stream_).expires_after(server_->opt.handshake_timeout);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        // A client that drops its handshake (a browser refusing the
                                        // self-signed certificate) is not worth a log line.
                                        if (ec) return self->close_now();
                                        self->do_read();
                                    });
        }
    }

    void close_if_idle() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (!self->busy_) {
                beast::error_code ec;
                beast::get_lowest_layer(self->stream_).socket().cancel(ec);
            }
        });
    }

    ~Session() override {
        std::lock_guard lk(server_->sessions_lock);
        server_->sessions.erase(this);
    }

private:
    void do_read() {
        if (server_->shutting_down) return close();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_->opt.header_limit));
        parser_->body_limit(server_->opt.body_limit);
        beast::get_lowest_layer(stream_).expires_after(server_->opt.read_timeout);
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_read(ec);
                          });
    }

    void on_read(beast::error_code ec) {
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return close();
        if (ec == bhttp::error::header_limit) return reject(431, "Request Header Fields Too Large");
        if (ec == bhttp::error::body_limit) return reject(413, "Content Too Large");
        if (ec && ec != bhttp::error::partial_message &&
            ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
            server_log(ERROR_LOG, LogLevel::Warning, "Invalid HTTP request received.");
            return reject(400, "Bad Request");
        }
        if (ec) return close_now();  // time-out, reset, cancelled by shutdown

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
        asio::post(*server->pool, [self = this->shared_from_this(), server, req = std::move(req),
                                   guard = asio::make_work_guard(stream_.get_executor())]() mutable {
            http::Response res;
            try {
                res = server->app.dispatch(req);
            } catch (...) {
                res = http::Response::internal_error();
            }
            std::string version = self->version_ == 10 ? "1.0" : "1.1";
            server_log(ACCESS_LOG, LogLevel::Info,
                       access_record(self->host_, self->port_, req.method, req.target, version, res.status));
            // The stream and its timer belong to the session's loop: the answer is written
            // from there, never from this worker.
            auto executor = self->stream_.get_executor();
            asio::post(executor, [self = std::move(self), res = std::move(res)]() mutable {
                self->write(std::move(res));
            });
        });
    }

    void write(http::Response res) {
        // The whole answer is laid out in one buffer, so that the status line and headers
        // travel in the same TLS record as the start of the body.
        bool keep = keep_alive_ && !server_->shutting_down;
        auto out = std::make_shared<std::string>();
        std::string_view reason = http::reason_phrase(res.status);
        out->reserve(256 + (head_ ? 0 : res.body.size()));
        out->append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(res.status));
        out->append(" ").append(reason.empty() ? "Unknown" : reason).append("\r\nServer: Pagora\r\n");
        if (!res.content_type.empty()) out->append("Content-Type: ").append(res.content_type).append("\r\n");
        for (auto& [k, v] : res.headers)
            if (header_value_ok(k) && header_value_ok(v)) out->append(k).append(": ").append(v).append("\r\n");
        out->append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
        if (!keep)
            out->append("Connection: close\r\n");
        else if (version_ == 10)
            out->append("Connection: keep-alive\r\n");
        out->append("\r\n");
        if (!head_) out->append(res.body);
        send_raw(out, keep);
    }

    void send_raw(std::shared_ptr<std::string> out, bool keep) {
        beast::get_lowest_layer(stream_).expires_after(server_->opt.write_timeout);
        asio::async_write(stream_, asio::buffer(*out),
                          [self = this->shared_from_this(), out, keep](beast::error_code ec, std::size_t) {
                              self->busy_ = false;
                              if (ec) return self->close_now();
                              if (!keep) return self->close();
                              self->do_read();
                          });
    }

    void reject(int status, const char* text) {
        auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
        out->version(11);
        out->result(static_cast<unsigned>(status));
        out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
        out->body() = text;
        out->keep_alive(false);
        out->prepare_payload();
        send(out, false, true);
    }

    void send(std::shared_ptr<bhttp::response<bhttp::string_body>> out, bool keep, bool linger = false) {
        beast::get_lowest_layer(stream_).expires_after(server_->opt.write_timeout);
        bhttp::async_write(stream_, *out,
                           [self = this->shared_from_this(), out, keep, linger](beast::error_code ec, std::size_t) {
                               self->busy_ = false;
                               if (ec) return self->close_now();
                               if (linger) return self->drain(true);
                               if (!keep) return self->close();
                               self->do_read();
                           });
    }

    // After refusing a request that the client may still be sending, read and discard its
    // rest for a short while before closing, so that the client gets to read the answer
    // instead of a reset.
    void drain(bool first) {
        if (first) beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
        stream_.async_read_some(asio::buffer(drain_buf_), [self = this->shared_from_this()](beast::error_code ec,
                                                                                             std::size_t) {
            if (ec) return self->close_now();
            self->drain(false);
        });
    }

    // Orderly end: TLS close-notify (bounded in time), then the socket.
    void close() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            close_now();
        } else {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->close_now(); });
        }
    }

    void close_now() {
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(stream_).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    std::shared_ptr<ServerThread::Impl> server_;
    Stream stream_;
    std::string host_;
    int port_;
    beast::flat_buffer buffer_;
    std::array<char, 4096> drain_buf_{};
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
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
        std::shared_ptr<SessionBase> session;
        if (self->tls) {
            auto s = std::make_shared<Session<ssl::stream<beast::tcp_stream>>>(
                self, ssl::stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *self->tls), host, port);
            session = s;
            {
                std::lock_guard lk(self->sessions_lock);
                self->sessions[s.get()] = s;
            }
            s->start();
        } else {
            auto s = std::make_shared<Session<beast::tcp_stream>>(self, beast::tcp_stream(std::move(sock)), host, port);
            session = s;
            {
                std::lock_guard lk(self->sessions_lock);
                self->sessions[s.get()] = s;
            }
            s->start();
        }
        self->do_accept();
    });
}

void ServerThread::Impl::begin_shutdown() {
    if (shutting_down.exchange(true)) return;
    keep_running.clear();
    server_log(ERROR_LOG, LogLevel::Info, "Shutting down");
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    std::vector<std::shared_ptr<SessionBase>> live;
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
    asio::post(accept_strand, [self = shared_from_this()] {
        self->do_accept();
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

bool port_available(int port) {
    if (port < 0 || port > 65535) return false;
    // Lingering connections of a server stopped a moment ago do not make the port busy;
    // a live listener still does.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool ServerThread::has_prebound_socket() const { return impl_->prebound_fd >= 0; }

}  // namespace pagora
