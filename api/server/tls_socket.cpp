#include "api/server/tls_socket.h"

#include <cerrno>
#include <cstdint>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace pagora::net {

namespace ssl = boost::asio::ssl;

namespace {

int socket_of(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the client has
// gone; this one sends with MSG_NOSIGNAL. The descriptor stays owned by the Asio socket.
int nosig_write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(socket_of(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
}

int nosig_read(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::recv(socket_of(b), data, static_cast<std::size_t>(len), 0);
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

}  // namespace

std::unique_ptr<ssl::context> make_server_tls(const std::string& certfile, const std::string& keyfile) {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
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
    return tls;
}

SSL* attach_tls(SSL_CTX* ctx, int fd) {
    SSL* ssl = SSL_new(ctx);
    const BIO_METHOD* method = nosig_socket_method();
    BIO* bio = ssl && method ? BIO_new(method) : nullptr;
    if (!bio) {
        if (ssl) SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
    return ssl;
}

}  // namespace pagora::net
