#include "api/server/listener.h"

#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/server/server_log.h"
#include "api/server/server_state.h"
#include "api/server/session.h"
#include "api/server/tls_socket.h"
#include "core/log_queue.h"

namespace pagora::net {

int prebind_dual_stack(const std::string& host, int port) {
    if (host != "::" && host != "::0") return -1;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto fail = [&](const char* step) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        _log_queue.put(std::string("[WARN] デュアルスタック設定失敗、IPv6のみで継続: [Errno ") + std::to_string(err) +
                       "] " + std::strerror(err) + " (" + step + ")");
        return -1;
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
    return fd;
}

bool open_listener(tcp::acceptor& acceptor, int& prebound_fd, const std::string& host, int port) {
    if (prebound_fd >= 0) {
        acceptor.assign(tcp::v6(), prebound_fd);
        prebound_fd = -1;
        return true;
    }
    boost::system::error_code ec;
    std::string h = host.empty() ? "0.0.0.0" : host;
    auto addr = asio::ip::make_address(h == "::0" ? "::" : h, ec);
    if (!ec) {
        tcp::endpoint ep(addr, static_cast<unsigned short>(port));
        acceptor.open(ep.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && addr.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(2048, ec);
    }
    if (ec) {
        // Reported as an error record only, as a server that cannot bind does.
        server_log(ERROR_LOG, LogLevel::error,
                   "error while attempting to bind on address (" + h + ", " + std::to_string(port) +
                       "): " + ec.message());
        return false;
    }
    return true;
}

namespace {

// Connections taken at once when one is ready: those that arrived meanwhile wait for no
// further turn of the event loop, which also serves connections.
constexpr int ACCEPT_BATCH = 64;

// Makes a connection of an accepted socket on event loop `index`.
void take(const std::shared_ptr<ServerThread::Impl>& self, tcp::socket sock, std::size_t index) {
    boost::system::error_code ep_ec;
    auto ep = sock.remote_endpoint(ep_ec);
    std::string host = ep_ec ? std::string() : ep.address().to_string();
    int port = ep_ec ? 0 : ep.port();
    sock.set_option(tcp::no_delay(true), ep_ec);
    SSL* ssl = nullptr;
    if (self->tls) {
        ssl = attach_tls(self->tls->native_handle(), sock.native_handle());
        if (!ssl) {
            sock.close(ep_ec);
            return;
        }
    }
    if (self->opt.on_connection)
        asio::post(*self->loops[index], [hook = self->opt.on_connection, index] { hook(static_cast<int>(index)); });
    Session::open(self, std::move(sock), ssl, std::move(host), port);
}

}  // namespace

void accept_next(std::shared_ptr<ServerThread::Impl> server) {
    std::size_t index = server->next_loop++ % server->loops.size();
    asio::io_context& loop = *server->loops[index];
    auto& acceptor = *server->acceptor;
    acceptor.async_accept(loop.get_executor(), [self = std::move(server), index](boost::system::error_code ec,
                                                                                   tcp::socket sock) {
        if (self->shutting_down || !self->acceptor->is_open()) return;
        if (ec == asio::error::operation_aborted) return;  // shutting down
        if (ec) {
            // Out of descriptors: the unproven connection that gives way first is cut, and the
            // new one is taken once its descriptor is back. Whatever the failure, accepting
            // goes on after a pause, so that a lasting one cannot keep this loop spinning.
            bool room = false;
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory || ec.value() == ENFILE)
                room = self->make_room();
            self->accept_pause->expires_after(room ? std::chrono::milliseconds(5) : std::chrono::milliseconds(100));
            self->accept_pause->async_wait([self](boost::system::error_code wait_ec) {
                if (wait_ec == asio::error::operation_aborted) return;  // shutting down
                if (!self->shutting_down) accept_next(self);
            });
            return;
        }
        take(self, std::move(sock), index);
        // The listening socket does not block: this ends at the first connection not there
        // yet, or at a failure, which the next wait meets again.
        for (int i = 0; i < ACCEPT_BATCH; ++i) {
            std::size_t next = self->next_loop++ % self->loops.size();
            boost::system::error_code more_ec;
            tcp::socket more = self->acceptor->accept(*self->loops[next], more_ec);
            if (more_ec) break;
            take(self, std::move(more), next);
        }
        accept_next(self);
    });
}

}  // namespace pagora::net
