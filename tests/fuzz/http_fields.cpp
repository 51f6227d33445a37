// Fuzz target: the readers of a request's fields. The same bytes are a query string, a
// Cookie header, an Authorization header, a percent-encoded path and a token.
//
// Properties: decoded text is valid UTF-8; text without escapes decodes to itself; the
// readers split at their separators only; a request's query and cookie lookups agree with
// the lists; a Bearer token is the value trimmed; a token sent through Basic (base64 of
// "user:token") comes back as the token; base64 of any bytes decodes to those bytes; the
// token check accepts exactly the approved device's token and counts every other one as a
// failure.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/auth.h"
#include "api/server/http.h"
#include "core/config.h"
#include "core/text.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace pagora;

constexpr const char* kToken = "fuzz-device-token";

std::string base64(std::string_view bytes) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    if (bytes.size() - i == 1) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

std::size_t count(std::string_view s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void check_percent_decode(std::string_view s) {
    const std::string plain = http::percent_decode(s, false);
    const std::string form = http::percent_decode(s, true);
    FUZZ_CHECK(is_valid_utf8(plain), plain);
    FUZZ_CHECK(is_valid_utf8(form), form);
    if (s.find('%') == std::string_view::npos && is_valid_utf8(s)) {
        FUZZ_CHECK(plain == s, plain);
        std::string spaced(s);
        std::replace(spaced.begin(), spaced.end(), '+', ' ');
        FUZZ_CHECK(form == spaced, form);
    }
}

void check_query(std::string_view s) {
    const auto pairs = http::parse_query(s);
    FUZZ_CHECK(pairs.size() <= count(s, '&') + 1);
    for (const auto& [k, v] : pairs) {
        FUZZ_CHECK(is_valid_utf8(k) && is_valid_utf8(v), k + "=" + v);
    }
    // The request's lookup gives the last value of a name.
    http::Request r = http::Request::make("GET", "/api/books?" + std::string(s));
    FUZZ_CHECK(r.raw_query == s, r.raw_query);
    if (!pairs.empty()) {
        const std::string& name = pairs.front().first;
        std::string last;
        for (const auto& [k, v] : pairs)
            if (k == name) last = v;
        FUZZ_CHECK(r.query(name) == last, name);
    }
}

void check_cookies(std::string_view s) {
    const auto pairs = http::parse_cookies(s);
    FUZZ_CHECK(pairs.size() <= count(s, ';') + 1);
    for (const auto& [k, v] : pairs) {
        FUZZ_CHECK(k.find(';') == std::string::npos && v.find(';') == std::string::npos, k + "=" + v);
        FUZZ_CHECK(k.find('=') == std::string::npos, k);
        FUZZ_CHECK(k.empty() || (!is_ascii_blank(k.front()) && !is_ascii_blank(k.back())), k);
    }
}

void check_tokens(std::string_view s) {
    const std::string text(s);
    const std::string extracted = _extract_token(text);
    FUZZ_CHECK(extracted.size() <= 3 * s.size(), extracted);
    FUZZ_CHECK(_extract_token("Bearer " + text) == trim_ascii(s), text);
    FUZZ_CHECK(_extract_token("bAsIc " + base64("user:" + text)) == to_valid_utf8(s), text);
    FUZZ_CHECK(b64decode_lenient(base64(s)) == text, text);
}

// The token check over a request that carries the bytes in each place a token may come
// from. A table with a clock that stands still blocks after AUTH_FAIL_LIMIT failures.
void check_auth(std::string_view s, AuthTables& tables) {
    http::Request r = http::Request::make("GET", "/api/books?" + std::string(s));
    r.headers = {{"Authorization", std::string(s)}, {"Cookie", std::string(s)}};
    r.client_host = "127.0.0.1";
    std::string supplied = _extract_token(std::string(s));
    if (supplied.empty()) supplied = r.query("token").value_or("");
    if (supplied.empty()) supplied = r.cookie("pg_token").value_or("");
    try {
        FUZZ_CHECK(_check_auth(r, tables) == "ok");
        FUZZ_CHECK(supplied == kToken, supplied);
        FUZZ_CHECK(tables.tracked() == 0);
    } catch (const http::HttpError& e) {
        FUZZ_CHECK(supplied != kToken, supplied);
        FUZZ_CHECK(e.status == 401 || e.status == 429);
        if (e.status == 429) {
            FUZZ_CHECK(tables.is_blocked(r.client_host) > 0);
            tables.clear(r.client_host);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Json cfg = Json::object();
    cfg["devices"] = {{"phone", {{"name", "Phone"}, {"status", "approved"}, {"token", kToken}}},
                      {"pending", {{"name", "Tablet"}, {"status", "pending"}, {"token", "pending-token"}}}};
    replace_config(std::move(cfg));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static AuthTables& tables = *new AuthTables([] { return 1000.0; });
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    check_percent_decode(s);
    check_query(s);
    check_cookies(s);
    check_tokens(s);
    check_auth(s, tables);
    pagora::fuzz::take_log();
    return 0;
}
