#include "reachability/router_http.h"

#include <curl/curl.h>
#include <mutex>
#include <string_view>
#include <utility>

#include "reachability/run_check.h"

namespace pagora::reachability {

namespace {

void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string body;
    std::size_t max = 0;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    if (sink->body.size() + len > sink->max) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, len);
    return len;
}

// Ends a transfer once this thread's run no longer wants it.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return router_work_wanted() ? 0 : 1; }

bool is_plain_http(std::string_view url) {
    static constexpr std::string_view scheme = "http://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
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
    curl_init_once();
    CURL* c = curl_easy_init();
    if (!c) throw RouterHttpError("HTTP client unavailable");
    struct Cleanup {
        CURL* c;
        curl_slist* h = nullptr;
        ~Cleanup() {
            curl_slist_free_all(h);
            curl_easy_cleanup(c);
        }
    } cleanup{c};

    Sink sink;
    sink.max = max_body;
    char err[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, HTTP_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, HTTP_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // Only what the request needs: no Accept, no Expect.
    cleanup.h = curl_slist_append(cleanup.h, "Accept:");
    cleanup.h = curl_slist_append(cleanup.h, "Expect:");
    for (const auto& h : headers) cleanup.h = curl_slist_append(cleanup.h, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, cleanup.h);
    if (body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw RouterWorkStopped();
    HttpAnswer a;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    a.body = std::move(sink.body);
    a.body_complete = rc == CURLE_OK && !sink.too_large;
    const bool ok_status = a.status >= 200 && a.status < 300;
    if (a.status == 0 || (ok_status && !a.body_complete)) {
        std::string why = sink.too_large ? "answer larger than " + std::to_string(max_body) + " bytes"
                          : err[0]    ? std::string(err)
                                      : std::string(curl_easy_strerror(rc));
        throw RouterHttpError(one_line(why));
    }
    return a;
}

}  // namespace pagora::reachability
