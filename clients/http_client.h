// The program's one HTTP client over libcurl, for the realtime-database client, its event
// stream and the router's HTTP, each with a policy of its own (scheme, proxy, redirects,
// answer limit, time-outs). Certificates are always verified for HTTPS (against
// PAGORA_CA_FILE's CAs when that is set); the status is known before any body byte is
// handed on; every failure text is one line without the request's query (where the id
// token and the API key travel).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/product.h"

namespace pagora::clients {

// A request that cannot be built because its URL has no scheme (nothing like "https:"
// before its first "/"). Raised before anything is sent. Any other URL that cannot be
// parsed (a blank or a control character in it, no host) is a failed outcome instead.
struct FbUrlError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// How one caller's requests go. Each caller names its policy once (the database's calls,
// the event stream, the router's HTTP): nothing of it is left to chance or to libcurl's
// defaults.
struct HttpPolicy {
    // The one scheme taken, for the request and any redirect: "https" (certificates always
    // verified) or "http".
    std::string scheme = "https";
    // Whether the environment's proxy settings (https_proxy, ...) apply; false: never a proxy.
    bool environment_proxy = true;
    // Follows up to five redirects, to the same scheme only.
    bool follow_redirects = false;
    // Longest answer body read; past it the transfer ends (`too_large`).
    std::optional<std::size_t> max_body;
    // Whether an error answer's body is read too; else the transfer ends at its head.
    bool error_bodies = false;
    std::chrono::milliseconds connect_timeout{10000};
    // Longest wait for the next bytes of the answer (its head or its body).
    std::chrono::milliseconds read_timeout{10000};
    // Longest time for the whole request; nothing for a long-lived stream.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Whether `stop_reading` is asked before the answer has come too (else only while a body
    // is read), and how often at most.
    bool stop_before_answer = false;
    std::chrono::milliseconds stop_check{1000};
};

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // nothing: no body at all
};

struct HttpOutcome {
    // The final answer's head was read: `status` holds its code.
    bool answered = false;
    long status = 0;
    // The transfer ran to its end (the whole body was read, or `on_body` ended it).
    bool complete = false;
    // The wait for the next bytes exceeded `read_timeout`.
    bool timed_out = false;
    // `stop_reading` gave true.
    bool stopped = false;
    // The body went past the policy's `max_body`.
    bool too_large = false;
    // Why the transfer failed when it did not complete: libcurl's description, without the
    // request's query and on one line.
    std::string error;
};

// The request's URL up to its query ("?") or fragment ("#").
std::string without_query(std::string_view url);

// Sends the request and reads the answer, through the proxy that the environment names
// (https_proxy, HTTPS_PROXY; no_proxy), as libcurl takes it; the proxy's own answer to
// CONNECT is never taken for the service's. The body of a 2xx answer goes to `on_body` piece
// by piece as it arrives; `on_body` returns false to end the transfer there (the outcome is
// then complete). An answer with any other status ends the transfer as soon as its head
// has been read. `stop_reading`, when given, is asked about once a second while a 2xx body
// is read; true ends the transfer (outcome `stopped`).
//
// Throws FbUrlError for a URL without a scheme; an exception from `on_body` or
// `stop_reading` ends the transfer and is rethrown. Everything else is in the outcome. The
// time `on_body` takes is no silence: the wait for the next bytes starts when it returns.
HttpOutcome http_perform(const HttpRequest& request, const HttpPolicy& policy,
                         const std::function<bool(std::string_view)>& on_body,
                         const std::function<bool()>& stop_reading = {});

}  // namespace pagora::clients
