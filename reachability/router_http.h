// The HTTP client of the router work: the device description's GET and the SOAP actions'
// POST, over libcurl. Only plain http:// URLs are followed, never a redirect, never through a
// proxy; every request ends after 5 seconds, or earlier once this thread's run is no longer
// wanted (run_check.h); an answer's body is read up to the caller's bound.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pagora::reachability {

// Every HTTP request to the router.
inline constexpr long HTTP_TIMEOUT_MS = 5000;

// A failure of an HTTP request to the router: no connection, time-out, a URL that is not
// plain http://, an answer too large to read. Its text is one line.
struct RouterHttpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A request ended early because this thread's run is no longer wanted.
struct RouterWorkStopped : RouterHttpError {
    RouterWorkStopped() : RouterHttpError("router work stopped") {}
};

struct HttpAnswer {
    long status = 0;
    std::string body;            // as received, at most the bound
    bool body_complete = false;  // the whole body was read within the bound and the time-out
};

// GET (no body) or POST of `body` to a plain http:// URL, 5-second time-out, no redirects,
// no proxy; at most `max_body` bytes of the answer are kept. Throws RouterHttpError when no
// answer head arrived, and for a success status whose body could not be read whole.
HttpAnswer http_request(const std::string& url, const std::optional<std::string>& body,
                        const std::vector<std::string>& headers, std::size_t max_body);

}  // namespace pagora::reachability
