/*
 * Tries the routes in the order they were added and takes the matching one through token check,
 * integer conversion, activity note and handler, turning a thrown failure into a response. Both
 * entry points share run(): the fast pass may return nothing, and the same request object then
 * goes through the full pass, which relies on the accepted-token mark left on it. Nothing here
 * locks the route table, so routes must be added before requests are served concurrently.
 */
#include "api/router.h"

#include <charconv>

#include "core/activity.h"

namespace pagora {

// Empty pieces are kept, so "/a/" gives {"a", ""} and does not match a template "/a". A request
// path arrives here already decoded, so an encoded slash separates pieces as well.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    std::string_view p = path;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    std::size_t pos = 0;
    while (true) {
        std::size_t slash = p.find('/', pos);
        out.emplace_back(p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

bool parse_integer(const std::string& text, long long& out) {
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // Read without the sign, because the magnitude of the lowest value, 9223372036854775808, does
    // not fit a long long. Digits too many even for the unsigned type make from_chars report an
    // error.
    unsigned long long mag = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (ec != std::errc() || ptr != s.data() + s.size()) return false;
    if (neg) {
        if (mag > 9223372036854775808ull) return false;
        // Casting 9223372036854775808 to long long and negating it would overflow, so the lowest
        // value is given directly.
        out = mag == 9223372036854775808ull ? std::numeric_limits<long long>::min() : -static_cast<long long>(mag);
    } else {
        if (mag > 9223372036854775807ull) return false;
        out = static_cast<long long>(mag);
    }
    return true;
}

namespace {

bool match_template(const std::vector<std::string>& tmpl, const std::vector<std::string>& segs,
                    std::map<std::string, std::string>& values) {
    if (tmpl.size() != segs.size()) return false;
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        const std::string& t = tmpl[i];
        if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
            // A placeholder needs some text: "/api/books//info" does not match
            // "/api/books/{bid}/info".
            if (segs[i].empty()) return false;
            found[t.substr(1, t.size() - 2)] = segs[i];
        } else if (t != segs[i]) {
            return false;
        }
    }
    values = std::move(found);
    return true;
}

bool method_allows(const Route& r, const std::string& method) {
    return r.method == method || (r.method == "GET" && method == "HEAD");
}

http::Response error_response(const http::HttpError& e) {
    Json body = Json::object();
    body["detail"] = e.detail;
    http::Response r = http::Response::json(body, e.status);
    r.headers = e.headers;
    return r;
}

}  // namespace

void Router::add(Route route) {
    // run() reads both vectors with the same index, so they must grow together. The path is split
    // before the route is moved from.
    templates_.push_back(split_path(route.path));
    routes_.push_back(std::move(route));
}

std::optional<http::Response> Router::run(http::Request& request, bool fast_only) const {
    try {
        const std::vector<std::string> segs = split_path(request.path);
        const Route* full = nullptr;
        const Route* partial = nullptr;
        std::map<std::string, std::string> values;
        for (std::size_t i = 0; i < routes_.size(); ++i) {
            const Route& r = routes_[i];
            if (templates_[i].size() != segs.size()) continue;
            std::map<std::string, std::string> v;
            if (!match_template(templates_[i], segs, v)) continue;
            if (method_allows(r, request.method)) {
                full = &r;
                values = std::move(v);
                break;
            }
            // Remembered for the 405 answer while the search goes on, since a later route may have
            // the same path and the right method.
            if (!partial) partial = &r;
        }
        if (!full) {
            if (partial) {
                std::string allow = partial->method == "GET" ? "GET, HEAD" : partial->method;
                return http::Response::error(405, "Method Not Allowed", {{"Allow", allow}});
            }
            return http::Response::error(404, "Not Found");
        }
        if (fast_only && !full->fast) {
            // A refused token is answered right here on the event loop; only a request that
            // passed goes on to a worker, which does not check it again.
            if (full->check_token && auth_) {
                auth_(request);
                request.auth_checked = true;
            }
            return std::nullopt;
        }
        request.path_params = values;
        if (full->check_token && auth_ && !request.auth_checked) {
            auth_(request);
            request.auth_checked = true;
        }

        Args args;
        Json errors = Json::array();
        // The map is ordered by name, so conversion errors are listed in name order, not path
        // order, and all are gathered before answering. An integer value n given as "x" adds an
        // error with loc ["path", "n"].
        for (auto& [name, value] : values) {
            bool is_int = false;
            for (auto& n : full->integer_params) is_int |= (n == name);
            if (!is_int) {
                args.text[name] = value;
                continue;
            }
            long long n = 0;
            if (parse_integer(value, n)) {
                args.integer[name] = n;
            } else {
                Json e = Json::object();
                e["type"] = "int_parsing";
                e["loc"] = Json::array({"path", name});
                e["msg"] = "Input should be a valid integer, unable to parse string as an integer";
                e["input"] = value;
                errors.push_back(std::move(e));
            }
        }
        if (!errors.empty()) {
            Json body = Json::object();
            body["detail"] = std::move(errors);
            return http::Response::json(body, 422);
        }
        // Placed after the token check and the conversion, so a request refused by either does not
        // count as user activity.
        if (full->note_activity) _note_user_activity();
        // An empty answer sends the request to dispatch(), which matches, converts and notes
        // activity again.
        if (fast_only) return full->fast(request, args);
        return full->handler(request, args);
    } catch (const http::HttpError& e) {
        // HttpError derives from std::exception, so its handler must stand first, or refusals
        // would turn into 500 answers.
        return error_response(e);
    } catch (const std::exception& e) {
        // The failure text goes only to the sink; the client gets the fixed 500 body.
        if (failure_sink_) failure_sink_(e.what());
        return http::Response::internal_error();
    } catch (...) {
        if (failure_sink_) failure_sink_("unknown failure");
        return http::Response::internal_error();
    }
}

http::Response Router::dispatch(http::Request& request) const {
    auto r = run(request, false);
    // run() returns nothing only in the fast pass, so the fallback merely covers an empty result.
    return r ? std::move(*r) : http::Response::internal_error();
}

std::optional<http::Response> Router::try_fast(http::Request& request) const { return run(request, true); }

Json Router::openapi() const {
    Json doc = Json::object();
    doc["openapi"] = "3.1.0";
    doc["info"] = Json::object({{"title", title_}, {"version", "0.1.0"}});
    Json paths = Json::object();
    for (const Route& r : routes_) {
        std::string method = r.method;
        // std::tolower is undefined for negative char values, hence the cast.
        for (char& c : method) c = char(std::tolower(static_cast<unsigned char>(c)));
        Json op = Json::object();
        op["operationId"] = r.name;
        Json params = Json::array();
        for (auto& seg : split_path(r.path)) {
            if (seg.size() < 2 || seg.front() != '{') continue;
            std::string name = seg.substr(1, seg.size() - 2);
            bool is_int = false;
            for (auto& n : r.integer_params) is_int |= (n == name);
            params.push_back({{"name", name}, {"in", "path"}, {"required", true},
                              {"schema", {{"type", is_int ? "integer" : "string"}}}});
        }
        if (!params.empty()) op["parameters"] = params;
        if (r.check_token) op["security"] = Json::array({Json::object({{"token", Json::array()}})});
        // Routes that share a path merge into one entry keyed by method; for the same path and
        // method the later route replaces the earlier.
        paths[r.path][method] = op;
    }
    doc["paths"] = paths;
    return doc;
}

}  // namespace pagora
