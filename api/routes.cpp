/*
 * Builds the application's single router on the first call of api() and hands out the same one
 * afterwards. Its token check throws to refuse a request, and uncaught failures go to the error
 * log through the sink. The page handler can turn a token from the query into a cookie, which the
 * browser then sends with later requests.
 */
#include "api/routes.h"

#include "api/auth.h"
#include "api/devices.h"
#include "api/discovery.h"
#include "api/library_routes.h"
#include "api/server/server_log.h"
#include "api/viewer/viewer_page.h"
#include "core/identifiers.h"

namespace pagora {

namespace {
constexpr std::size_t COOKIE_TOKEN_MAX = 256;
}

std::string pg_token_cookie(const std::string& token) {
    // Only URL-safe Base64 text (every real token) goes into the header, so that no
    // crafted link can add header lines or attributes.
    if (token.empty() || token.size() > COOKIE_TOKEN_MAX || !is_urlsafe_b64(token)) return "";
    // HttpOnly hides the cookie from page scripts, Secure limits it to HTTPS, and Max-Age is 365 ×
    // 86400 seconds.
    return std::string(TOKEN_COOKIE) + "=" + token + "; HttpOnly; Max-Age=31536000; Path=/; SameSite=lax; Secure";
}

http::Response root(const http::Request& request) {
    http::Response r = http::Response::bytes(std::string(viewer_page_html()), "text/html; charset=utf-8");
    r.headers.emplace_back("Cache-Control", "no-store");
    // A token that may not become a cookie only leaves the header out; the page is still sent.
    if (auto token = request.query("token"); token && !token->empty())
        if (std::string cookie = pg_token_cookie(*token); !cookie.empty()) r.headers.emplace_back("Set-Cookie", cookie);
    return r;
}

http::Response api_connection_info(const http::Request&) { return http::Response::json(_connection_info()); }

Router& api() {
    // The initializer runs once even when several threads call together. The router is never
    // deleted, so the pointer held by its own handler stays valid.
    static Router* app = [] {
        auto* r = new Router("Pagora", [](const http::Request& req) { _check_auth(req); });
        r->set_failure_sink([](const std::string& what) {
            net::server_log(net::ERROR_LOG, net::LogLevel::error, "Exception in request handler: " + what);
        });
        auto plain = [](http::Response (*fn)(const http::Request&)) {
            return [fn](const http::Request& req, const Args&) { return fn(req); };
        };
        const Router* self = r;
        // The description is made at request time, so it includes the routes added further down.
        r->add({.method = "GET", .path = "/openapi.json", .name = "openapi",
                .check_token = false, .note_activity = false,
                .handler = [self](const http::Request&, const Args&) { return http::Response::json(self->openapi()); }});
        r->add({.method = "GET", .path = "/", .name = "root",
                .check_token = true, .note_activity = false,
                .handler = plain(root)});
        // When the fast handler returns nothing, register_device runs on a worker.
        r->add({.method = "POST", .path = "/api/devices/register", .name = "register_device",
                .check_token = false, .note_activity = false,
                .handler = plain(register_device),
                .fast = [](const http::Request& req, const Args&) { return register_device_at_once(req); }});
        r->add({.method = "GET", .path = "/api/devices/status", .name = "device_status",
                .check_token = false, .note_activity = false,
                .handler = plain(device_status)});
        add_library_routes(*r, plain(api_connection_info));
        return r;
    }();
    return *app;
}

}  // namespace pagora
