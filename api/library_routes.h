// The routes about the library: status, books, folders, details, connection info, cover,
// page and rescan, registered in the route table's order.
#pragma once

#include "api/router.h"

namespace pagora {

void add_library_routes(http::Router& router, http::Handler connection_info);

}  // namespace pagora
