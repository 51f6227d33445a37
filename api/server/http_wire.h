// HTTP/1.x on the wire without a socket: the request reader (bytes in, in any pieces, a
// parsed request or the reason there is none out) and the writer of an answer's head.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "api/server/http.h"

namespace pagora::http {

// A request as read from the connection, with what the answer depends on.
struct Incoming {
    Request request;          // method, target, headers and body; no client address
    unsigned version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
    bool keep_alive = true;   // the client keeps the connection for another request
    bool head = false;        // HEAD: the answer goes without its body
};

// Reads requests one after the other from the bytes of a connection. What arrives after a
// complete request stays for the next one.
//
// What one request may hold before it is complete is bounded: its head by the header limit
// (as Beast counts it: the request line and the header fields each), its body by the body
// limit, and a chunked body's framing (chunk-size lines with their extensions, and the
// trailer) by as much again as the header limit. Beast bounds neither a chunk-size line nor
// the trailer, so a client sending one without end would otherwise fill memory.
class RequestReader {
public:
    enum class Outcome {
        need_more,         // no complete request yet
        done,              // take() gives the request
        header_too_large,  // refused with 431
        body_too_large,    // refused with 413: the body, or a chunked body's framing
        malformed,         // refused with 400
        closed,            // the client ended the stream between requests
        truncated,         // the client ended the stream (or the bytes failed) inside a request
    };

    RequestReader(std::size_t header_limit, std::size_t body_limit)
        : header_limit_(header_limit), body_limit_(body_limit) {}

    // Begins the next request. A buffer that a large request made grow is given back.
    void start();

    // Room for up to `size` received bytes, and how many of them arrived.
    boost::asio::mutable_buffer prepare(std::size_t size) { return buffer_.prepare(size); }
    void commit(std::size_t size) { buffer_.commit(size); }
    // Copies received bytes in.
    void feed(std::string_view bytes);

    // Parses what has arrived: NeedMore, Done or a refusal.
    Outcome parse();
    // The client's end of stream: Closed or Truncated.
    Outcome eof() const;

    // The request once parse() gave Done.
    Incoming take();

    // Bytes received but not yet parsed.
    std::size_t buffered() const { return buffer_.size(); }
    // Bytes the buffer holds room for.
    std::size_t capacity() const { return buffer_.capacity(); }

    // A waiting connection's buffer keeps at most this much room between requests.
    static constexpr std::size_t IDLE_CAPACITY = 64 * 1024;

private:
    bool body_over_limit(std::size_t waiting) const;

    std::size_t header_limit_;
    std::size_t body_limit_;
    // Bytes of this request the parser has taken, and how many of them were its head.
    std::size_t taken_ = 0;
    std::size_t head_size_ = 0;
    // Bounded with the parser's limits and body_over_limit(): a request in progress holds here
    // only what the parser is waiting to see the end of.
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
};

// How an answer's head describes the connection.
struct HeadOptions {
    unsigned version = 11;     // of the request: 10 answers as HTTP/1.0
    bool keep_alive = true;    // false: the connection closes after this answer
    bool server_name = true;   // the "Server: Pagora" line; refusals of unreadable requests go without
};

// Appends the status line and headers of `res` to `out`: the reason phrase (or "Unknown"),
// Server, Content-Type when there is one, the answer's own headers except those with a
// CR or LF in name or value, Content-Length of the body, and the Connection header: "close"
// when the connection ends, "keep-alive" for a kept HTTP/1.0 connection, none when the
// answer carries its own.
void write_head(std::string& out, const Response& res, const HeadOptions& opt);

// A refusal of a request that could not be read: plain text, then the connection closes.
Response refusal(int status, std::string_view text);
inline constexpr HeadOptions REFUSAL_HEAD{11, false, false};

}  // namespace pagora::http
