/*
 * Runs one HTTP request on a fresh libcurl handle and sums the result up in an outcome.
 * http_perform checks the URL, turns the policy into options and blocks in curl_easy_perform,
 * while four callbacks share one Transfer on its stack. They start the silence clock, settle the
 * final status, hand body bytes to the reader, and watch for silence or a wish to stop. A callback
 * ends the transfer through its return value and leaves the reason in the Transfer, from which
 * http_perform derives completeness and the error text.
 */
#include "clients/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace pagora::clients {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ascii_iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// What the callbacks share during one transfer.
struct Transfer {
    CURL* handle = nullptr;
    const HttpRequest* request = nullptr;
    const HttpPolicy* policy = nullptr;
    std::size_t received = 0;
    const std::function<bool(std::string_view)>* on_body = nullptr;
    const std::function<bool()>* stop_reading = nullptr;
    HttpOutcome outcome;
    bool connected = false;
    bool location_seen = false;  // in the head being read
    bool ended_by_reader = false;
    Clock::time_point last_bytes{};
    Clock::time_point last_stop_check{};
    // An exception from a caller's function, parked here because it must not unwind through
    // libcurl's C frames.
    std::exception_ptr failure;

    bool body_wanted() const {
        return outcome.answered && (policy->error_bodies || (outcome.status >= 200 && outcome.status < 300));
    }
};

// libcurl calls this once a connection is ready and before the request goes out. Until then
// connect_timeout governs, so a slow connection set-up is not counted as silence of the server.
int on_prereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_bytes = Clock::now();
    return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->last_bytes = Clock::now();
    const std::string_view line(data, n);
    // A status line opens a new head, so a Location seen in an earlier redirect must not count for
    // this one.
    if (ascii_iequals_prefix(line, "HTTP/")) {
        t->location_seen = false;
        return n;
    }
    if (ascii_iequals_prefix(line, "location:")) t->location_seen = true;
    if (line != "\r\n" && line != "\n") return n;
    // The end of one answer's head.
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;  // an interim answer; the real one follows
    // A redirect that libcurl will follow is not the answer: with 302 plus Location and then 200,
    // the first head leaves answered false and the second sets status 200. A 3xx without Location
    // leads nowhere and is taken as final.
    if (t->policy->follow_redirects && code >= 300 && code < 400 && t->location_seen) return n;
    t->outcome.answered = true;
    t->outcome.status = code;
    // An error answer is known by its status alone: its body is never read.
    return t->body_wanted() ? n : 0;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->last_bytes = Clock::now();
    if (!t->body_wanted()) return 0;
    // Checked before the piece is handed on, so the reader gets at most max_body bytes: with a
    // limit of 10 and 8 received, a piece of 2 passes, while one of 3 is refused whole.
    if (t->policy->max_body && t->received + n > *t->policy->max_body) {
        t->outcome.too_large = true;
        return 0;
    }
    t->received += n;
    try {
        const bool more = (*t->on_body)(std::string_view(data, n));
        // A reader that held the bytes a while (waiting for its consumer) made no silence.
        t->last_bytes = Clock::now();
        if (more) return n;
        t->ended_by_reader = true;
    } catch (...) {
        t->failure = std::current_exception();
    }
    return 0;
}

// libcurl calls this often during activity and about once a second when idle, so both limits are
// met with roughly that precision. A non-zero return aborts the transfer. Silence is tested first,
// so it wins when a stop is due as well.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (t->connected && now - t->last_bytes > t->policy->read_timeout) {
        t->outcome.timed_out = true;
        return 1;
    }
    if (t->stop_reading && *t->stop_reading && (t->policy->stop_before_answer || t->body_wanted()) &&
        now - t->last_stop_check >= t->policy->stop_check) {
        t->last_stop_check = now;
        try {
            if ((*t->stop_reading)()) {
                t->outcome.stopped = true;
                return 1;
            }
        } catch (...) {
            t->failure = std::current_exception();
            return 1;
        }
    }
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A failure text for a log line: one line, without the request's query.
std::string clean_error(std::string text, const std::string& url) {
    const auto q = url.find_first_of("?#");
    // An empty query must be passed over: finding an empty string succeeds at the same place each
    // time, and the loop would not end. For a URL ending in p?a=1 the text a=1 is cut wherever it
    // occurs, and the "?" stays.
    if (q != std::string::npos && q + 1 < url.size()) {
        const std::string query = url.substr(q + 1);
        for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at)) text.erase(at, query.size());
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return escape_for_log(text);
}

std::string seconds_text(std::chrono::milliseconds ms) {
    const long long v = ms.count();
    std::string s = std::to_string(v / 1000);
    // Adding 1000 keeps the leading zeros: 50 ms gives 1050, then "050", then "05", so "0.05 s".
    // The remainder is not zero here, so the stripping loop meets a digit to stop at.
    if (v % 1000) {
        std::string frac = std::to_string(1000 + v % 1000).substr(1);
        while (frac.back() == '0') frac.pop_back();
        s += "." + frac;
    }
    return s + " s";
}

// Whether the URL begins with a scheme: some characters other than "/" and ":", then ":".
bool has_scheme(std::string_view url) {
    const auto colon = url.find(':');
    return colon != std::string_view::npos && colon > 0 && url.substr(0, colon).find('/') == std::string_view::npos;
}

}  // namespace

std::string without_query(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

HttpOutcome http_perform(const HttpRequest& request, const HttpPolicy& policy,
                         const std::function<bool(std::string_view)>& on_body,
                         const std::function<bool()>& stop_reading) {
    global_init();
    if (!has_scheme(request.url))
        throw FbUrlError("invalid URL (no scheme): " + escape_for_log(without_query(request.url)));
    {
        std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
        if (!parsed) throw std::bad_alloc();
        const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0);
        if (rc != CURLUE_OK) {
            HttpOutcome failed;
            failed.error = "invalid URL (" + std::string(curl_url_strerror(rc)) +
                           "): " + escape_for_log(without_query(request.url));
            return failed;
        }
    }

    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) throw std::bad_alloc();
    CURL* h = handle.get();
    Transfer t;
    t.handle = h;
    t.request = &request;
    t.policy = &policy;
    t.on_body = &on_body;
    t.stop_reading = stop_reading ? &stop_reading : nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, policy.scheme.c_str());
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, policy.scheme.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, policy.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (policy.environment_proxy) {
        // Behind a proxy the tunnel's "200 Connection established" head would reach
        // on_header as if it were the answer.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty variable counts as unset. With a file given, the built-in CA directory is cleared
    // too, or its certificates would be accepted beside the file's.
    if (const char* ca = std::getenv(CA_FILE_ENV); ca && *ca) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca);
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connect_timeout.count()));
    if (policy.total_timeout)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(policy.total_timeout->count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    std::unique_ptr<curl_slist, CurlDeleter> headers;
    auto add_header = [&](const std::string& hdr) {
        curl_slist* next = curl_slist_append(headers.get(), hdr.c_str());
        if (!next) throw std::bad_alloc();
        // Append returns the head of the same list, so ownership is released before reset, which
        // would otherwise free the list just stored. When append fails, the old list is still
        // owned and is freed during unwinding.
        headers.release();
        headers.reset(next);
    };
    for (const auto& hdr : request.headers) add_header(hdr);
    if (request.body) {
        // A header with no value removes libcurl's own Expect, so a larger body is sent without
        // first waiting for a 100 answer.
        add_header("Expect:");
        // libcurl does not copy the body, so it must stay unchanged until the transfer returns.
        // The explicit size lets zero bytes through and makes an empty body a request of length 0.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this neither read_timeout nor stop_reading would
    // take effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    t.last_stop_check = Clock::now();
    const CURLcode rc = curl_easy_perform(h);
    if (t.failure) std::rethrow_exception(t.failure);

    HttpOutcome out = t.outcome;
    // A false from on_body surfaces as a write error and still counts as complete. The size limit
    // and an unwanted error body end with the same code but leave ended_by_reader false; for the
    // latter, answered and status are set beside the error text.
    out.complete = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.ended_by_reader);
    if (!out.complete) {
        if (out.too_large)
            out.error = "answer larger than " + std::to_string(*policy.max_body) + " bytes";
        else if (out.timed_out)
            out.error = "timed out: no data for " + seconds_text(policy.read_timeout);
        else if (out.stopped)
            out.error = "stopped";
        else
            out.error = clean_error(errbuf[0] ? errbuf : curl_easy_strerror(rc), request.url);
    }
    return out;
}

}  // namespace pagora::clients
