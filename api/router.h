// The web application: a route table with per-route token check and activity note, path
// templates with typed values, and the failure ladder
//   no path → 404, other method → 405, token check → 401/429, conversion → 422,
//   handler (its own HttpError) → uncaught failure → 500 (plain text).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/server/application.h"
#include "api/server/http.h"

namespace pagora {

// Values taken from the path, converted to their declared types.
struct Args {
    std::map<std::string, std::string> text;
    std::map<std::string, long long> integer;
    const std::string& str(const std::string& name) const { return text.at(name); }
    long long num(const std::string& name) const { return integer.at(name); }
};

using Handler = std::function<http::Response(const http::Request&, const Args&)>;
// Answers only when it can without waiting on anything slow (e.g. from a cache); nothing
// otherwise, and the request then goes to the worker pool.
using FastHandler = std::function<std::optional<http::Response>(const http::Request&, const Args&)>;
using AuthCheck = std::function<void(const http::Request&)>;  // throws http::HttpError to refuse

// One entry of a route table, written with its fields named:
//   {.method = "GET", .path = "/api/books/{bid}/info", .name = "book_info",
//    .check_token = true, .note_activity = true, .handler = ...}
struct Route {
    std::string method;            // GET also answers HEAD
    std::string path;              // template: "/api/books/{bid}/pages/{n}"
    std::string name;              // handler name (route description)
    bool check_token = false;      // the token check runs before conversion and handler
    bool note_activity = false;    // the handler notes user activity first
    std::vector<std::string> integer_params = {};  // path values that must be integers
    Handler handler;
    FastHandler fast = {};         // the answer from a cache, when there is one (try_fast)
};

// Called for a failure that becomes a 500 answer (the server logs it).
using FailureSink = std::function<void(const std::string& what)>;

class Router final : public http::Application {
public:
    Router() = default;
    Router(std::string title, AuthCheck auth) : title_(std::move(title)), auth_(std::move(auth)) {}

    void add(Route route);
    void set_failure_sink(FailureSink sink) { failure_sink_ = std::move(sink); }

    // Answers one request; never throws.
    http::Response dispatch(http::Request& request) const override;

    // The answer when it needs no slow work: every refusal of the ladder (a refused token
    // included), and the answer of a route's fast handler. Nothing when the request must go
    // to dispatch() on a worker; a token accepted here is marked and not checked again.
    std::optional<http::Response> try_fast(http::Request& request) const override;

    // The machine-readable route description served at /openapi.json.
    Json openapi() const;

private:
    std::optional<http::Response> run(http::Request& request, bool fast_only) const;

    std::string title_ = "Pagora";
    AuthCheck auth_;
    FailureSink failure_sink_;
    std::vector<Route> routes_;
    std::vector<std::vector<std::string>> templates_;  // each route's path split at "/"
};

// Splits a decoded path at "/" (the leading "/" dropped). "" → {""}.
std::vector<std::string> split_path(const std::string& path);

// Optional sign and ASCII digits within the range of long long.
bool parse_integer(const std::string& text, long long& out);

}  // namespace pagora
