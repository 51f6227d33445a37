// Small loopback stand-ins for a router: an HTTP server answering each request from a script
// (recorded replies of a real router daemon), and a UDP responder. Both listen on 127.0.0.1
// with a port from the system, and keep what they received.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixtures.h"

namespace pagora::testing {

// A file of the recorded router replies (tests/data/router).
inline std::string router_data(const std::string& name) {
    // A file that cannot be opened gives an empty string and no error. Binary mode keeps the line
    // ends as recorded.
    std::ifstream in(std::string(PAGORA_ROUTER_DATA) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Both parts stay empty if the request did not arrive whole; such a request is still recorded and
// still passed to the script.
struct HttpRequestSeen {
    std::string head;  // request line and headers
    std::string body;
};

struct HttpReply {
    HttpReply() = default;
    HttpReply(int s, std::string b, std::string h = "") : status(s), body(std::move(b)), extra_headers(std::move(h)) {}
    int status = 200;
    std::string body;
    // Each header must bring its own line end, because the blank line that closes the headers is
    // added right after them.
    std::string extra_headers;  // "Name: value\r\n"...
    bool close_without_answer = false;
    // The wait happens on the server's only thread, so other clients wait too. It also applies
    // before a close without answer.
    int delay_ms = 0;
};

// One thread serves one connection at a time and one request per connection. The script runs on
// that thread without the lock held, so it may call seen(), but whatever it shares with the test
// needs its own protection.
class LoopbackHttp {
public:
    explicit LoopbackHttp(std::function<HttpReply(const HttpRequestSeen&)> script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        port_ = bind_loopback(fd_);
        ::listen(fd_, 16);
        // Started last, when the socket already listens and port_ is set, so a client can connect
        // as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread notices stop_ at its next poll timeout, within 50 ms when idle, or after the
    // request in hand. Joining before closing keeps it from using a closed descriptor.
    ~LoopbackHttp() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Scheme, host and port, as a base URL.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path = "/") const { return base() + path; }
    int port() const { return port_; }
    std::vector<HttpRequestSeen> seen() {
        std::lock_guard lk(m_);
        return seen_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        std::string data;
        char buf[4096];
        HttpRequestSeen req;
        // A client that never completes its request can hold the thread for about five seconds at
        // most.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            // A request may arrive in pieces, so the end of the headers is searched again in all
            // data so far after each read.
            const auto end = data.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::size_t length = 0;
            const auto cl = lower(data.substr(0, end)).find("content-length:");
            // 15 is the length of "content-length:", and stoul skips the space after it. Lowering
            // changes no positions, so the offset also fits the original data.
            if (cl != std::string::npos) length = std::stoul(data.substr(cl + 15));
            // The four bytes are the blank line's "\r\n\r\n": with end at 100 and a length of 20,
            // the request is whole at 124 bytes.
            if (data.size() >= end + 4 + length) {
                req.head = data.substr(0, end + 2);
                req.body = data.substr(end + 4, length);
                break;
            }
        }
        {
            // Recorded before the answer goes out, so a test that has its reply finds the request
            // in seen().
            std::lock_guard lk(m_);
            seen_.push_back(req);
        }
        const HttpReply r = script_(req);
        if (r.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
        if (r.close_without_answer) return;
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
                          std::to_string(r.body.size()) + "\r\nConnection: close\r\n" + r.extra_headers + "\r\n" + r.body;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
    static std::string lower(std::string s) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }

    std::function<HttpReply(const HttpRequestSeen&)> script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<HttpRequestSeen> seen_;
    std::thread thread_;
};

// Answers each datagram with the datagrams the script gives (none: silence).
class LoopbackUdp {
public:
    explicit LoopbackUdp(std::function<std::vector<std::string>(const std::string&)> script)
        : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        port_ = bind_loopback(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    // Same order as in the HTTP server: the thread must have ended before its socket is closed.
    ~LoopbackUdp() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> seen() {
        std::lock_guard lk(m_);
        return seen_;
    }

private:
    void serve() {
        // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
        std::vector<char> buf(70000);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            // recvfrom overwrites the length, so it is set anew for each datagram.
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Zero is no error here: an empty datagram is recorded and answered like others.
            if (n < 0) continue;
            std::string d(buf.data(), static_cast<std::size_t>(n));
            {
                std::lock_guard lk(m_);
                seen_.push_back(d);
            }
            // Each string goes back to the sender as a datagram of its own, in the script's order.
            for (const auto& answer : script_(d))
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    std::function<std::vector<std::string>(const std::string&)> script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> seen_;
    std::thread thread_;
};

}  // namespace pagora::testing
