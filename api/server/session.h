// One connection of the server. OpenSSL reads and writes the non-blocking socket itself;
// the event loop is only asked to wait when the socket would block. Reads and writes never
// overlap: a connection reads a request, answers it, then reads the next one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "api/server/http_wire.h"
#include "api/server/server_thread.h"

namespace pagora::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The steady clock in nanoseconds: the unit of the connections' deadlines.
std::int64_t steady_now_ns();

class Session : public std::enable_shared_from_this<Session> {
public:
    // Makes a connection of an accepted socket and its TLS state (nullptr for plain HTTP;
    // the connection frees it), enters it among the server's live connections and starts it on
    // its own event loop.
    static void open(std::shared_ptr<ServerThread::Impl> server, tcp::socket sock, SSL* ssl, std::string host,
                     int port);

    Session(std::shared_ptr<ServerThread::Impl> server, tcp::socket sock, SSL* ssl, std::string host, int port);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Ends an idle connection (shutting down); a busy one ends after its answer.
    void close_if_idle();

    // The connection's number among the server's, given as it enters (under the server's
    // sessions_lock), and the address whose places it counts in.
    std::uint64_t id = 0;
    const std::string& address() const { return address_; }
    // Its place was given to a newer connection: it ends, at once when idle or waiting, after
    // its answer when a request is being served; unless it proved itself meanwhile.
    void give_way();

    // Deadline in steady-clock nanoseconds, 0 when none; read by the server's sweep.
    std::int64_t deadline() const { return deadline_.load(std::memory_order_relaxed); }

    // Called on the connection's loop when the sweep found the deadline passed.
    void check_deadline();

    asio::any_io_executor executor() { return sock_.get_executor(); }

private:
    using Step = void (Session::*)();
    enum class After { read, close, linger };

    void start();
    // A request's token was found good: the connection holds no place from now on.
    void prove();
    void set_deadline(std::chrono::milliseconds d);
    void clear_deadline() { deadline_.store(0, std::memory_order_relaxed); }
    void wait(tcp::socket::wait_type w, Step next);
    void later(Step next);
    void ssl_retry(int result, Step next);
    void handshake();
    void do_read();
    void parse();
    void fill();
    long receive(void* data, std::size_t size, Step again);
    void on_request(http::RequestReader::Outcome outcome);
    void write(http::Response res);
    void reject(int status, const char* text);
    void send(After after);
    void flush();
    void written();
    void drain();
    void hold();
    void close();
    void shutdown();
    void close_now();

    std::shared_ptr<ServerThread::Impl> server_;
    tcp::socket sock_;
    SSL* ssl_;
    std::string host_;
    int port_;
    std::string address_;
    std::atomic<std::int64_t> deadline_{0};
    bool cut_off_ = false;  // its deadline passed, or it gave its place up: it ends at its next step
    bool proven_ = false;
    int depth_ = 0;
    int shutdown_calls_ = 0;
    std::size_t lingered_ = 0;  // bytes dropped after a refusal
    http::RequestReader reader_;
    std::string head_buf_;
    std::string body_;
    std::array<asio::const_buffer, 2> out_;
    After after_ = After::read;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool head_ = false;
    std::atomic<bool> busy_{false};
};

}  // namespace pagora::net
