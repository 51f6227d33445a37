/*
 * Turns book identifiers and page numbers into titles, JPEG data and folder listings. Most calls
 * take the record from the index, get its page list, check the page number and try a cache before
 * doing image work. Failures leave as exceptions for the caller to map, and the cached_ variants
 * return nothing where the full calls would do the slow work.
 */
#include "api/book_service.h"

#include <system_error>
#include <vector>

#include "api/listing.h"
#include "library/books.h"
#include "library/cache.h"
#include "library/images.h"
#include "library/readers.h"
#include "library/workers.h"

namespace pagora {

namespace {

BookRecordPtr the_book(const std::string& bid) {
    BookRecordPtr rec = find_book(bid);
    if (!rec) throw NoSuchBook();
    return rec;
}

// Negative numbers are refused before any cast to an unsigned type, where -1 would become a huge
// index. With 10 pages, 0 to 9 pass.
void check_page(long long n, std::size_t count) {
    if (n < 0 || n >= static_cast<long long>(count)) throw PageOutOfRange(n, count);
}

}  // namespace

std::string _placeholder_jpeg() {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(COVER_W) * COVER_H * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = 49;
        rgb[i + 1] = 50;
        rgb[i + 2] = 68;
    }
    // The rows are packed without padding, so the stride is exactly three bytes per pixel of
    // width.
    return encode_rgb_jpeg(rgb.data(), COVER_W, COVER_H, static_cast<std::size_t>(COVER_W) * 3, 70);
}

// The first matching type wins, derived classes included. A PageImageError reports the kind it was
// built with, so the sort of the original failure survives the wrapping.
std::string failure_kind(const std::exception& e) {
    if (dynamic_cast<const BookError*>(&e)) return "BookError";
    if (dynamic_cast<const ImageError*>(&e)) return "ImageError";
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (auto* p = dynamic_cast<const PageImageError*>(&e)) return p->kind;
    return "Exception";
}

BookDetails book_details(const std::string& bid) {
    BookRecordPtr rec = the_book(bid);
    const auto pages = ensure_pages(*rec);
    return {rec->title, pages->size()};
}

std::optional<std::string> cached_cover_jpeg(const std::string& bid) {
    // An empty cache entry counts as missing, so cover_jpeg makes the cover instead of returning
    // no data.
    if (auto cached = _cover_get(bid); cached && !cached->empty()) return cached;
    return std::nullopt;
}

Cover cover_jpeg(const std::string& bid) {
    // A cached cover answers without the index: it may have been made before a rescan.
    if (auto cached = cached_cover_jpeg(bid)) return {std::move(*cached), false};
    BookRecordPtr rec = the_book(bid);
    const auto pages = ensure_pages(*rec);
    if (pages->empty()) return {_placeholder_jpeg(), true};
    return {make_cover(bid, *rec), false};
}

std::string page_jpeg(const std::string& bid, long long n) {
    BookRecordPtr rec = the_book(bid);
    const auto pages = ensure_pages(*rec);
    // Must come before the path and the index into the page list, which both use n as an unsigned
    // number.
    check_page(n, pages->size());
    const fs::path cache = _page_cache_path(bid, static_cast<std::size_t>(n));
    // A cache file that cannot be read (a trim may remove it at any time) is made anew.
    if (auto cached = page_cache_get(cache)) return std::move(*cached);
    std::string page;
    // Only reading and resizing are wrapped: errors from opening the book or filling its page list
    // pass through as they came.
    try {
        page = resize_jpeg(read_raw_image(rec->path, (*pages)[static_cast<std::size_t>(n)]));
    } catch (const std::exception& e) {
        throw PageImageError(e.what(), failure_kind(e));
    }
    try {
        _page_cache_put(cache, page);
    } catch (const std::system_error&) {
        // No cache folder: the page is given all the same, only not kept.
    }
    return page;
}

std::optional<std::string> cached_page_jpeg(const std::string& bid, long long n) {
    BookRecordPtr rec = the_book(bid);
    // Unlike ensure_pages this does not fill the list. Until it is filled, a number out of range
    // also gives nothing; afterwards it throws PageOutOfRange.
    const auto pages = rec->pages();
    if (!pages) return std::nullopt;  // filling the page list may take long
    check_page(n, pages->size());
    return page_cache_get(_page_cache_path(bid, static_cast<std::size_t>(n)));
}

Json folder_listing_at(const std::string& path) {
    const BookIndexPtr index = books();
    std::vector<ListedBook> listed;
    listed.reserve(index->size());
    for (const auto& e : index->entries()) listed.push_back({e.id, e.record->title, e.record->rel});
    // Both keys are built again for each comparison, so the cost of sorting grows with the
    // comparisons made, not just the number of books.
    auto less = [](const std::string& a, const std::string& b) { return natural_less(natural_key(a), natural_key(b)); };
    return folder_listing(listed, path, less);
}

}  // namespace pagora
