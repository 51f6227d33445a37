// What the server asks for the answer to a request: the web application it serves (the
// router of api/router.h). The server knows the application only through this.
#pragma once

#include <optional>

#include "api/server/http.h"

namespace pagora::http {

class Application {
public:
    virtual ~Application() = default;

    // On the connection's event loop: the answer when it needs no slow work, or nothing, and
    // the request then goes to dispatch() on a worker. Checks the request's token when its
    // route asks for one, and marks the request (auth_checked) when the token is good: the
    // connection has then proved itself. Never throws.
    virtual std::optional<Response> try_fast(Request& request) const = 0;

    // On a worker: the answer to one request. Never throws.
    virtual Response dispatch(Request& request) const = 0;
};

}  // namespace pagora::http
