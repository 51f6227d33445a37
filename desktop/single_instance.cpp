#include "desktop/single_instance.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/background.h"
#include "core/log_queue.h"

namespace pagora::desktop {

namespace {

// The listening socket while this process holds the port, else -1.
std::atomic<int> _ipc_sock{-1};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void set_timeouts(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void send_show(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    set_timeouts(fd, 2);  // Linux bounds a blocking connect by the send time-out
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        const char msg[] = "show\n";
        std::size_t sent = 0;
        while (sent < 5) {
            const ssize_t n = ::send(fd, msg + sent, 5 - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
}

}  // namespace

bool _acquire_single_instance(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // On Linux address reuse never lets a second socket listen on a held port, but it
        // lets a new start bind while connections of an earlier instance linger in
        // TIME_WAIT, so such a start is not taken for a second instance.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in a = loopback(port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(fd, 1) == 0) {
            _ipc_sock.store(fd);
            return true;
        }
        ::close(fd);
    }
    send_show(port);
    return false;
}

void _start_ipc_listener(std::function<void()> on_show) {
    if (_ipc_sock.load() < 0) return;
    // A failure ends the channel quietly; the window is not affected.
    start_background("", [on_show = std::move(on_show)] {
        for (;;) {
            const int lfd = _ipc_sock.load();
            if (lfd < 0) return;
            const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            // A peer that connects and sends nothing holds the channel for 2 s at most.
            set_timeouts(c, 2);
            char buf[64];
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            ::close(c);
            if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("show") != std::string_view::npos)
                on_show();
        }
    });
}

void close_ipc_socket() {
    const int fd = _ipc_sock.exchange(-1);
    if (fd < 0) return;
    // A blocked accept does not wake on close alone on Linux; shutdown wakes it.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool ipc_socket_held() { return _ipc_sock.load() >= 0; }

}  // namespace pagora::desktop
