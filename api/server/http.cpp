/*
 * Turns raw request text into values and builds responses. make() splits the target and decodes
 * the path at once, while query() and cookie() parse the stored text anew at each call, so they
 * follow later changes to it and cost a parse each time. Paths and queries are split at their
 * separators before decoding, so an escaped "?" or "&" stays part of the text around it.
 */
#include "api/server/http.h"

#include <algorithm>

#include "core/text.h"

namespace pagora::http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Folds ASCII letters only, whatever the locale.
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Both digits must be there: "%41" becomes "A", while "%4" and "%zz" stay. The output is
        // not decoded again, so "%2541" gives "%41".
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    // Done on the whole result, since the bytes of one character may be spread over several
    // escapes, as in "%E3%81%82".
    return to_valid_utf8(out);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    // The last part ends at size(), which sets pos to size() + 1 and stops the loop. "a=1&&b"
    // gives ("a", "1") and ("b", "").
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view part = query.substr(pos, amp - pos);
        if (!part.empty()) {
            // Only the first "=" divides, so "a=b=c" gives the name "a" and the value "b=c".
            std::size_t eq = part.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(percent_decode(part, true), "");
            else
                out.emplace_back(percent_decode(part.substr(0, eq), true),
                                 percent_decode(part.substr(eq + 1), true));
        }
        pos = amp + 1;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_cookies(std::string_view header) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos <= header.size()) {
        std::size_t semi = header.find(';', pos);
        if (semi == std::string_view::npos) semi = header.size();
        std::string_view chunk = header.substr(pos, semi - pos);
        std::string_view key, val;
        std::size_t eq = chunk.find('=');
        if (eq == std::string_view::npos) {
            // A piece without "=" is kept as a value with an empty name.
            val = chunk;
        } else {
            key = chunk.substr(0, eq);
            val = chunk.substr(eq + 1);
        }
        key = trim_ascii(key);
        val = trim_ascii(val);
        // Blanks are trimmed first, so that the quotes are the outermost characters. Only a pair
        // is removed; a lone quote stays.
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
        if (!key.empty() || !val.empty()) out.emplace_back(std::string(key), std::string(val));
        pos = semi + 1;
    }
    return out;
}

Request Request::make(std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    // A view into r.target, so the target must be moved in before this and stay unchanged while
    // the view is used.
    std::string_view t = r.target;
    std::size_t q = t.find('?');
    // Without "?", q is npos and the whole target is the path.
    std::string_view path = t.substr(0, q);
    if (q != std::string_view::npos) r.raw_query = std::string(t.substr(q + 1));
    r.path = percent_decode(path, false);
    return r;
}

std::optional<std::string> Request::header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) found = v;
    return found;
}

std::optional<std::string> Request::query(std::string_view name) const {
    std::optional<std::string> found;
    for (auto& [k, v] : parse_query(raw_query))
        if (k == name) found = v;
    return found;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
    std::optional<std::string> found;
    // The last match wins across several Cookie headers as well as within one.
    for (const auto& [hk, hv] : headers) {
        if (!iequals(hk, "cookie")) continue;
        for (auto& [k, v] : parse_cookies(hv))
            if (k == name) found = v;
    }
    return found;
}

std::string dump_compact(const Json& value) {
    // The default error handler would throw on invalid UTF-8, and building the response would then
    // fail.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Response Response::json(const Json& value, int status) {
    Response r;
    r.status = status;
    r.body = dump_compact(value);
    return r;
}

// Gives the same body shape as the router gives a thrown HttpError, so clients read "detail" in
// both cases.
Response Response::error(int status, std::string_view detail, Headers headers) {
    Json body = Json::object();
    body["detail"] = std::string(detail);
    Response r = json(body, status);
    r.headers = std::move(headers);
    return r;
}

Response Response::bytes(std::string data, std::string content_type) {
    Response r;
    r.content_type = std::move(content_type);
    r.body = std::move(data);
    return r;
}

Response Response::internal_error() {
    Response r;
    r.status = 500;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "Internal Server Error";
    return r;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Content Too Large";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        // A status not listed gives an empty phrase, not an error, so a new status needs its own
        // case above to have one.
        default: return "";
    }
}

}  // namespace pagora::http
