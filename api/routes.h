// The web application `api`: every route of the web API, registered in its order.
#pragma once

#include "api/router.h"

namespace pagora {

// The application, built on first use.
Router& api();

// Handlers of the routes that are not about books.
http::Response root(const http::Request& request);
http::Response api_connection_info(const http::Request& request);

// The pg_token cookie for the page route, or "" when the value may not become a cookie.
std::string pg_token_cookie(const std::string& token);

}  // namespace pagora
