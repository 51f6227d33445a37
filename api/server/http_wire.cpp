#include "api/server/http_wire.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include <boost/beast/http/error.hpp>

namespace pagora::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool header_value_ok(const std::string& v) {
    return v.find('\r') == std::string::npos && v.find('\n') == std::string::npos;
}

bool is_connection(const std::string& name) {
    static constexpr std::string_view NAME = "connection";
    if (name.size() != NAME.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != NAME[i]) return false;
    return true;
}

}  // namespace

void RequestReader::start() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(header_limit_));
    parser_->body_limit(body_limit_);
    taken_ = 0;
    head_size_ = 0;
    if (buffer_.capacity() > IDLE_CAPACITY && buffer_.size() <= IDLE_CAPACITY / 2) buffer_.shrink_to_fit();
}

void RequestReader::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    auto space = buffer_.prepare(bytes.size());
    std::memcpy(space.data(), bytes.data(), bytes.size());
    buffer_.commit(bytes.size());
}

// A chunked body's framing may take as much as the head may; the body itself is Beast's to
// bound. Counted over the bytes taken and `waiting`, those the parser holds unparsed until it
// sees the end of a line or of the trailer: either way the answer does not depend on how the
// bytes arrive. A body with a Content-Length has no framing and never comes near the limit.
bool RequestReader::body_over_limit(std::size_t waiting) const {
    if (!parser_->is_header_done()) return false;  // Beast's header limit holds here
    return taken_ - head_size_ + waiting > body_limit_ + header_limit_;
}

RequestReader::Outcome RequestReader::parse() {
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
        bool in_head = !parser_->is_header_done();
        std::size_t n = parser_->put(buffer_.data(), ec);
        buffer_.consume(n);
        taken_ += n;
        if (in_head && parser_->is_header_done()) head_size_ = taken_;
        if (ec == bhttp::error::need_more) {
            ec = {};
            break;
        }
        if (ec || n == 0) break;
        // What is left may be the next request's: only the bytes taken count here.
        if (body_over_limit(0)) return Outcome::body_too_large;
    }
    if (ec == bhttp::error::header_limit) return Outcome::header_too_large;
    if (ec == bhttp::error::body_limit) return Outcome::body_too_large;
    if (ec && ec != bhttp::error::partial_message &&
        ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
        return Outcome::malformed;
    if (ec) return Outcome::truncated;
    if (parser_->is_done()) return Outcome::done;
    // Waiting for more: everything held belongs to this request.
    return body_over_limit(buffer_.size()) ? Outcome::body_too_large : Outcome::need_more;
}

RequestReader::Outcome RequestReader::eof() const {
    // A client that closes between requests ends the connection in order; one that closes
    // inside a request has sent half a message.
    if (buffer_.size() == 0 && !parser_->got_some()) return Outcome::closed;
    return Outcome::truncated;
}

Incoming RequestReader::take() {
    auto& msg = parser_->get();
    Incoming in{Request::make(std::string(msg.method_string()), std::string(msg.target()))};
    for (auto& f : msg) in.request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    in.request.body = std::move(msg.body());
    in.version = msg.version();
    in.keep_alive = msg.keep_alive();
    in.head = msg.method() == bhttp::verb::head;
    return in;
}

void write_head(std::string& out, const Response& res, const HeadOptions& opt) {
    std::string_view reason = reason_phrase(res.status);
    out.append(opt.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(res.status));
    out.append(" ").append(reason.empty() ? "Unknown" : reason).append("\r\n");
    if (opt.server_name) out.append("Server: Pagora\r\n");
    if (!res.content_type.empty()) out.append("Content-Type: ").append(res.content_type).append("\r\n");
    bool own_connection = false;
    for (auto& [k, v] : res.headers)
        if (header_value_ok(k) && header_value_ok(v)) {
            out.append(k).append(": ").append(v).append("\r\n");
            own_connection |= is_connection(k);
        }
    out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
    if (!own_connection) {
        if (!opt.keep_alive)
            out.append("Connection: close\r\n");
        else if (opt.version == 10)
            out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
}

Response refusal(int status, std::string_view text) {
    Response res;
    res.status = status;
    res.content_type = "text/plain; charset=utf-8";
    res.headers = {{"Connection", "close"}};
    res.body = std::string(text);
    return res;
}

}  // namespace pagora::http
