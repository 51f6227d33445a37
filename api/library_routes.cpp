#include "api/library_routes.h"

namespace pagora {

void add_library_routes(http::Router& router, http::Handler connection_info) {
    router.add({"GET", "/api/connection-info", "api_connection_info", true, false, {}, std::move(connection_info)});
}

}  // namespace pagora
