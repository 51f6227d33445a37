// The web API's request and response values, independent of the socket layer, so that
// the router, the token check and the handlers can be tested without a server.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"

namespace pagora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Percent-decoding; with `plus_is_space`, "+" becomes a space (form encoding of queries).
// Invalid escapes stay as they are.
std::string percent_decode(std::string_view s, bool plus_is_space);

// Query string ("a=1&b=2", without "?") into decoded pairs, in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Cookie header into pairs, in order ("; "-separated name=value, surrounding blanks and
// double quotes around the value removed).
std::vector<std::pair<std::string, std::string>> parse_cookies(std::string_view header);

struct Request {
    std::string method;         // "GET", "POST", ...
    std::string target;         // the raw request target: path and query
    std::string path;           // percent-decoded path
    std::string raw_query;      // after "?", still encoded
    Headers headers;            // as received; names compared without regard to case
    std::string body;
    std::string client_host;    // "" when the server knows no peer address
    int client_port = 0;
    std::map<std::string, std::string> path_params;  // filled by the router
    bool auth_checked = false;  // the router has accepted its token (the connection is proved)

    // Builds a request from a method and a raw target.
    static Request make(std::string method, std::string target);

    // The last value of a header, or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // The last value of a query parameter (decoded), or nothing.
    std::optional<std::string> query(std::string_view name) const;
    // The last value of a cookie, or nothing.
    std::optional<std::string> cookie(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    Headers headers;
    std::string body;

    static Response json(const Json& value, int status = 200);
    static Response error(int status, std::string_view detail, Headers headers = {});
    static Response bytes(std::string data, std::string content_type);
    static Response internal_error();  // 500, plain text "Internal Server Error"
};

// Compact JSON text (no blanks), non-ASCII as is, invalid UTF-8 replaced.
std::string dump_compact(const Json& value);

// An error that a handler or the token check raises: answered with its status, the JSON
// object {"detail": detail} and its headers.
struct HttpError : std::runtime_error {
    int status;
    Json detail;
    Headers headers;
    HttpError(int status_, std::string detail_, Headers headers_ = {})
        : std::runtime_error(detail_), status(status_), detail(std::move(detail_)),
          headers(std::move(headers_)) {}
};

// Standard reason phrase of a status code.
std::string_view reason_phrase(int status);

}  // namespace pagora::http
