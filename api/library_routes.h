// The routes about the library: status, books, folders, details, connection info, cover,
// page and rescan, registered in the route table's order. The library's answers come from
// the book service (api/book_service.h); these map them to HTTP.
#pragma once

#include <optional>
#include <string>

#include "api/book_service.h"
#include "api/router.h"

namespace pagora {

void add_library_routes(Router& router, Handler connection_info);

http::Response status(const http::Request& request);
http::Response list_books(const http::Request& request);
http::Response list_folders(const http::Request& request);
http::Response book_info(const std::string& bid);
http::Response book_cover(const std::string& bid);
http::Response get_page(const std::string& bid, long long n);
http::Response api_scan(const http::Request& request);

// The same answers when they come from the caches without slow work, else nothing.
std::optional<http::Response> cached_cover(const std::string& bid);
std::optional<http::Response> cached_page(const std::string& bid, long long n);

}  // namespace pagora
