// TLS on the server's non-blocking sockets: OpenSSL reads and writes the descriptor itself
// through a socket BIO of ours that sends with MSG_NOSIGNAL.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace pagora::net {

// A TLS record carries at most this much application data.
inline constexpr std::size_t TLS_RECORD = 16384;

// The server's TLS context: TLS 1.2 and later, the certificate chain and key from the PEM
// files, partial writes from a moving buffer, record buffers released while idle, no
// renegotiation, read-ahead. Throws when a file cannot be used.
std::unique_ptr<boost::asio::ssl::context> make_server_tls(const std::string& certfile,
                                                           const std::string& keyfile);

// A new server-side TLS state in accept state that works the socket `fd` (which stays
// owned by the caller); nullptr when OpenSSL could not make one.
SSL* attach_tls(SSL_CTX* ctx, int fd);

}  // namespace pagora::net
