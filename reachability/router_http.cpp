#include "reachability/router_http.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "clients/http_client.h"
#include "reachability/run_check.h"

namespace pagora::reachability {

namespace {

bool is_plain_http(std::string_view url) {
    static constexpr std::string_view SCHEME = "http://";
    if (url.size() <= SCHEME.size()) return false;
    for (std::size_t i = 0; i < SCHEME.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != SCHEME[i]) return false;
    }
    return true;
}

// The router's HTTP: plain http:// only, never a proxy, never a redirect, 5 seconds for the
// whole request, error answers read too (a SOAP fault comes with status 500), and the run's
// end noticed at every progress report.
clients::HttpPolicy router_policy(std::size_t max_body) {
    clients::HttpPolicy p;
    p.scheme = "http";
    p.environment_proxy = false;
    p.follow_redirects = false;
    p.max_body = max_body;
    p.error_bodies = true;
    p.connect_timeout = std::chrono::milliseconds(HTTP_TIMEOUT_MS);
    p.read_timeout = std::chrono::milliseconds(HTTP_TIMEOUT_MS);
    p.total_timeout = std::chrono::milliseconds(HTTP_TIMEOUT_MS);
    p.stop_before_answer = true;
    p.stop_check = std::chrono::milliseconds(0);
    return p;
}

}  // namespace

HttpAnswer http_request(const std::string& url, const std::optional<std::string>& body,
                        const std::vector<std::string>& headers, std::size_t max_body) {
    if (!is_plain_http(url)) throw RouterHttpError("unsupported URL (only http:// is followed)");
    // Text from the router's description reaches the URL and the SOAPAction header: nothing
    // in it may end a line or start another header.
    for (const unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) throw RouterHttpError("URL can't contain control characters or spaces");
    for (const auto& h : headers)
        for (const unsigned char c : h)
            if ((c < 0x20 && c != '\t') || c == 0x7F) throw RouterHttpError("invalid header value");
    if (!router_work_wanted()) throw RouterWorkStopped();

    clients::HttpRequest req;
    req.url = url;
    req.method = body ? "POST" : "GET";
    req.body = body;
    // Only what the request needs: no Accept (and no Expect with a body).
    req.headers = {"Accept:"};
    req.headers.insert(req.headers.end(), headers.begin(), headers.end());
    HttpAnswer a;
    clients::HttpOutcome out;
    try {
        out = clients::http_perform(
            req, router_policy(max_body),
            [&](std::string_view piece) {
                a.body.append(piece);
                return true;
            },
            [] { return !router_work_wanted(); });
    } catch (const clients::FbUrlError& e) {
        throw RouterHttpError(e.what());
    }
    if (out.stopped) throw RouterWorkStopped();
    a.status = out.answered ? out.status : 0;
    a.body_complete = out.complete;
    const bool ok_status = a.status >= 200 && a.status < 300;
    if (a.status == 0 || (ok_status && !a.body_complete)) throw RouterHttpError(out.error.empty() ? "no answer" : out.error);
    return a;
}

}  // namespace pagora::reachability
