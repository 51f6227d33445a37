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
std::set<std::string>& cover_errors() {  // _cover_errors
    static auto* s = new std::set<std::string>();
    return *s;
}

http::Response jpeg(std::string bytes) { return http::Response::bytes(std::move(bytes), "image/jpeg"); }

}  // namespace

std::string _placeholder_jpeg() {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(COVER_W) * COVER_H * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = 49;
        rgb[i + 1] = 50;
        rgb[i + 2] = 68;
    }
    return encode_rgb_jpeg(rgb.data(), COVER_W, COVER_H, static_cast<std::size_t>(COVER_W) * 3, 70);
}

std::string failure_kind(const std::exception& e) {
    if (dynamic_cast<const BookError*>(&e)) return "BookError";
    if (dynamic_cast<const ImageError*>(&e)) return "ImageError";
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "Exception";
}

http::Response status(const http::Request& request) {
    std::string ip = _client_ip(request);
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
    for (const auto& e : index->entries())
        list.push_back(Json{{"id", e.id}, {"title", e.record->title}, {"rel", e.record->rel.empty() ? "." : e.record->rel}});
    return http::Response::json(list);
}

http::Response list_folders(const http::Request& request) {
    std::string path = request.query("path").value_or("");
    BookIndexPtr index = books();
    std::vector<ListedBook> listed;
    listed.reserve(index->size());
    for (const auto& e : index->entries()) listed.push_back({e.id, e.record->title, e.record->rel});
    auto less = [](const std::string& a, const std::string& b) { return natural_less(natural_key(a), natural_key(b)); };
    return http::Response::json(folder_listing(listed, path, less));
}

http::Response book_info(const std::string& bid) {
    BookRecordPtr rec = find_book(bid);
    if (!rec) throw http::HttpError(404, "Book not found");
    auto pages = ensure_pages(*rec);
    start_warm(bid);
    Json answer = Json::object();
    answer["id"] = bid;
    answer["title"] = rec->title;
    answer["count"] = pages->size();
    return http::Response::json(answer);
}

http::Response book_cover(const std::string& bid) {
    if (auto cached = _cover_get(bid); cached && !cached->empty()) return jpeg(std::move(*cached));
    BookRecordPtr rec = find_book(bid);
    if (!rec) return jpeg(_placeholder_jpeg());
    try {
        auto pages = ensure_pages(*rec);
        if (pages->empty()) return jpeg(_placeholder_jpeg());
        return jpeg(make_cover(bid, *rec));
    } catch (const std::exception& e) {
        std::string what = to_valid_utf8(e.what());
        std::string signature = failure_kind(e) + ":" + utf8_prefix(what, 80);
        bool first;
        {
            std::lock_guard lk(cover_errors_lock);
            first = cover_errors().insert(signature).second;
        }
        if (first) _log_queue.put("[WARN] 表紙取得失敗 (" + utf8_prefix(rec->title, 30) + "): " + what);
        return jpeg(_placeholder_jpeg());
    }
}

http::Response get_page(const std::string& bid, long long n) {
    BookRecordPtr rec = find_book(bid);
    if (!rec) throw http::HttpError(404, "Book not found");
    auto pages = ensure_pages(*rec);
    long long count = static_cast<long long>(pages->size());
    if (n < 0 || n >= count)
        throw http::HttpError(404, "Page " + std::to_string(n) + " out of range (0-" + std::to_string(count - 1) + ")");
    fs::path cache_path = _page_cache_path(bid, static_cast<std::size_t>(n));
    if (auto cached = page_cache_get(cache_path)) return jpeg(std::move(*cached));
    std::string page;
    try {
        page = resize_jpeg(read_raw_image(rec->path, (*pages)[static_cast<std::size_t>(n)]));
    } catch (const std::exception& e) {
        throw http::HttpError(500, to_valid_utf8(e.what()));
    }
    _page_cache_put(cache_path, page);
    return jpeg(std::move(page));
}

std::optional<http::Response> cached_cover(const std::string& bid) {
    if (auto cached = _cover_get(bid); cached && !cached->empty()) return jpeg(std::move(*cached));
    return std::nullopt;
}

std::optional<http::Response> cached_page(const std::string& bid, long long n) {
    BookRecordPtr rec = find_book(bid);
    if (!rec) throw http::HttpError(404, "Book not found");
    auto pages = rec->pages();
    if (!pages) return std::nullopt;  // filling the page list may take long
    long long count = static_cast<long long>(pages->size());
    if (n < 0 || n >= count)
        throw http::HttpError(404, "Page " + std::to_string(n) + " out of range (0-" + std::to_string(count - 1) + ")");
    if (auto cached = page_cache_get(_page_cache_path(bid, static_cast<std::size_t>(n)))) return jpeg(std::move(*cached));
    return std::nullopt;
}

http::Response api_scan(const http::Request&) {
    Json answer = Json::object();
    answer["books"] = scan_books(setting_scan_dirs());
    return http::Response::json(answer);
}

void add_library_routes(http::Router& router, http::Handler connection_info) {
    auto plain = [](http::Response (*fn)(const http::Request&)) {
        return [fn](const http::Request& req, const http::Args&) { return fn(req); };
    };
    router.add({"GET", "/api/status", "status", true, false, {}, plain(status)});
    router.add({"GET", "/api/books", "list_books", true, true, {}, plain(list_books)});
    router.add({"GET", "/api/folders", "list_folders", true, true, {}, plain(list_folders)});
    router.add({"GET", "/api/books/{bid}/info", "book_info", true, true, {},
                [](const http::Request&, const http::Args& a) { return book_info(a.str("bid")); }});
    router.add({"GET", "/api/connection-info", "api_connection_info", true, false, {}, std::move(connection_info)});
    router.add({"GET", "/api/books/{bid}/cover", "book_cover", true, true, {},
                [](const http::Request&, const http::Args& a) { return book_cover(a.str("bid")); },
                [](const http::Request&, const http::Args& a) { return cached_cover(a.str("bid")); }});
    router.add({"GET", "/api/books/{bid}/pages/{n}", "get_page", true, true, {"n"},
                [](const http::Request&, const http::Args& a) { return get_page(a.str("bid"), a.num("n")); },
                [](const http::Request&, const http::Args& a) { return cached_page(a.str("bid"), a.num("n")); }});
    router.add({"POST", "/api/scan", "api_scan", true, false, {}, plain(api_scan)});
}

}  // namespace pagora
