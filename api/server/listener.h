// The server's listening socket: the pre-bound dual-stack socket, the acceptor bound to the
// configured address, and the accept loop that hands each connection to a Session.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "api/server/server_thread.h"

namespace pagora::net {

// For host "::" or "::0": an IPv6 socket that also takes IPv4, bound to `port` and
// listening, or -1 after a warning in the log (the server then binds IPv6 only). -1 for
// any other host.
int prebind_dual_stack(const std::string& host, int port);

// Makes `acceptor` listen: on the pre-bound socket when there is one (taken over, and
// `prebound_fd` set to -1), else on `host` and `port`. False after logging a bind failure.
bool open_listener(boost::asio::ip::tcp::acceptor& acceptor, int& prebound_fd, const std::string& host,
                   int port);

// Accepts connections until the server shuts down, each on the next event loop in turn.
void accept_next(std::shared_ptr<ServerThread::Impl> server);

}  // namespace pagora::net
