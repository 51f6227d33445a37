/*
 * Turns the library's answers into HTTP responses and enters the routes in the router. Each
 * handler asks the book service or the current index, then wraps the result as JSON or JPEG;
 * refusals become HttpError, except for covers, which fall back to a placeholder image. Covers and
 * pages have a second, cache-only handler that returns nothing when the cache cannot answer. The
 * only state kept here is the set of cover failures already logged, guarded by its own lock.
 */
#include "api/library_routes.h"

#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "api/auth.h"
#include "api/devices.h"
#include "api/listing.h"
#include "core/settings.h"
#include "core/config.h"
#include "core/log_queue.h"
#include "core/startup.h"
#include "core/text.h"
#include "library/books.h"
#include "library/cache.h"
#include "library/images.h"
#include "library/readers.h"
#include "library/workers.h"

namespace pagora {

namespace {

std::mutex cover_errors_lock;
// To be used with cover_errors_lock held, as covers may fail on several threads at once. The set
// is not deleted, so it stays usable while the process exits.
std::set<std::string>& cover_errors() {  // _cover_errors
    static auto* s = new std::set<std::string>();
    return *s;
}

http::Response jpeg(std::string bytes) { return http::Response::bytes(std::move(bytes), "image/jpeg"); }

}  // namespace

http::Response status(const http::Request& request) {
    std::string ip = _client_ip(request);
    // Status requests may repeat often; note_connection writes a line only when the address is new
    // or its label has changed.
    note_connection(ip, _conn_type(ip));
    Json answer = Json::object();
    answer["books"] = books()->size();
    answer["unrar"] = UNRAR_AVAILABLE;
    answer["version"] = "1.0";
    return http::Response::json(answer);
}

http::Response list_books(const http::Request&) {
    BookIndexPtr index = books();
    Json list = Json::array();
    // An empty rel is sent as ".", the same spelling folder_listing uses for books directly in the
    // root.
    for (const auto& e : index->entries())
        list.push_back(Json{{"id", e.id}, {"title", e.record->title}, {"rel", e.record->rel.empty() ? "." : e.record->rel}});
    return http::Response::json(list);
}

http::Response list_folders(const http::Request& request) {
    // A missing path means the empty string, for which folder_listing shows the top level.
    return http::Response::json(folder_listing_at(request.query("path").value_or("")));
}

namespace {

// The book service's refusals as the web API words them.
[[noreturn]] void refuse(const NoSuchBook&) { throw http::HttpError(404, "Book not found"); }
// For a book of 10 pages, asking for page 10 gives "Page 10 out of range (0-9)". The count is made
// signed before the subtraction, so a book without pages gives -1 and not a huge wrapped number.
// Being noreturn, both overloads let callers end a catch block without a return.
[[noreturn]] void refuse(const PageOutOfRange& e) {
    throw http::HttpError(404, "Page " + std::to_string(e.n) + " out of range (0-" +
                                   std::to_string(static_cast<long long>(e.count) - 1) + ")");
}

}  // namespace

http::Response book_info(const std::string& bid) {
    BookDetails details;
    try {
        details = book_details(bid);
    } catch (const NoSuchBook& e) {
        refuse(e);
    }
    // Comes after the details were found, so an unknown id is refused before any warming starts.
    start_warm(bid);
    Json answer = Json::object();
    answer["id"] = bid;
    answer["title"] = details.title;
    answer["count"] = details.count;
    return http::Response::json(answer);
}

// Answers with an image even when the cover fails: an unknown book gets the placeholder silently,
// any other standard exception gets it with a log line.
http::Response book_cover(const std::string& bid) {
    try {
        return jpeg(cover_jpeg(bid).jpeg);
    } catch (const NoSuchBook&) {
        return jpeg(_placeholder_jpeg());
    } catch (const std::exception& e) {
        // The same failure is logged once per run of the program.
        std::string what = to_valid_utf8(e.what());
        // The book is left out of the signature on purpose of the count: one cause hitting many
        // books gives one log line, which names the first of them.
        std::string signature = failure_kind(e) + ":" + utf8_prefix(what, 80);
        bool first;
        {
            // Held for the insertion only; finding the book and writing the log happen outside the
            // lock.
            std::lock_guard lk(cover_errors_lock);
            first = cover_errors().insert(signature).second;
        }
        BookRecordPtr rec = find_book(bid);
        // The book may be gone by now, in which case its id stands in for the title.
        if (first) _log_queue.put("[WARN] 表紙取得失敗 (" + utf8_prefix(rec ? rec->title : bid, 30) + "): " + what);
        return jpeg(_placeholder_jpeg());
    }
}

// Unlike a cover, a page has no placeholder: an unknown book or a page outside the range gives
// 404, an image that cannot be made gives 500.
http::Response get_page(const std::string& bid, long long n) {
    try {
        return jpeg(page_jpeg(bid, n));
    } catch (const NoSuchBook& e) {
        refuse(e);
    } catch (const PageOutOfRange& e) {
        refuse(e);
    } catch (const PageImageError& e) {
        // The message is made valid UTF-8 first, since an exception's text need not be.
        throw http::HttpError(500, to_valid_utf8(e.what()));
    }
}

std::optional<http::Response> cached_cover(const std::string& bid) {
    if (auto cached = cached_cover_jpeg(bid)) return jpeg(std::move(*cached));
    return std::nullopt;
}

// Throws the same 404 answers as get_page, so a page number out of range can be refused without
// slow work; nullopt means just that the page is not cached.
std::optional<http::Response> cached_page(const std::string& bid, long long n) {
    try {
        if (auto cached = cached_page_jpeg(bid, n)) return jpeg(std::move(*cached));
        return std::nullopt;
    } catch (const NoSuchBook& e) {
        refuse(e);
    } catch (const PageOutOfRange& e) {
        refuse(e);
    }
}

http::Response api_scan(const http::Request&) {
    Json answer = Json::object();
    // The scan runs inside the request, so the answer waits for it and carries its result.
    answer["books"] = scan_books(setting_scan_dirs());
    return http::Response::json(answer);
}

void add_library_routes(Router& router, Handler connection_info) {
    // Adapts handlers that take no path arguments to the router's signature. The inner lambda
    // copies fn, because the outer parameter is gone by the time a request arrives.
    auto plain = [](http::Response (*fn)(const http::Request&)) {
        return [fn](const http::Request& req, const Args&) { return fn(req); };
    };
    router.add({.method = "GET", .path = "/api/status", .name = "status",
                .check_token = true, .note_activity = false,
                .handler = plain(status)});
    router.add({.method = "GET", .path = "/api/books", .name = "list_books",
                .check_token = true, .note_activity = true,
                .handler = plain(list_books)});
    router.add({.method = "GET", .path = "/api/folders", .name = "list_folders",
                .check_token = true, .note_activity = true,
                .handler = plain(list_folders)});
    router.add({.method = "GET", .path = "/api/books/{bid}/info", .name = "book_info",
                .check_token = true, .note_activity = true,
                .handler = [](const http::Request&, const Args& a) { return book_info(a.str("bid")); }});
    router.add({.method = "GET", .path = "/api/connection-info", .name = "api_connection_info",
                .check_token = true, .note_activity = false,
                .handler = std::move(connection_info)});
    router.add({.method = "GET", .path = "/api/books/{bid}/cover", .name = "book_cover",
                .check_token = true, .note_activity = true,
                .handler = [](const http::Request&, const Args& a) { return book_cover(a.str("bid")); },
                .fast = [](const http::Request&, const Args& a) { return cached_cover(a.str("bid")); }});
    // The name in integer_params must match both the placeholder in the path and the a.num calls.
    // A request for /api/books/abc/pages/3 reaches get_page as "abc" and 3.
    router.add({.method = "GET", .path = "/api/books/{bid}/pages/{n}", .name = "get_page",
                .check_token = true, .note_activity = true, .integer_params = {"n"},
                .handler = [](const http::Request&, const Args& a) { return get_page(a.str("bid"), a.num("n")); },
                .fast = [](const http::Request&, const Args& a) { return cached_page(a.str("bid"), a.num("n")); }});
    router.add({.method = "POST", .path = "/api/scan", .name = "api_scan",
                .check_token = true, .note_activity = false,
                .handler = plain(api_scan)});
}

}  // namespace pagora
