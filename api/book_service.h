// The library's answers, whichever transport asks. The web API's routes and the data
// channel's requests both find the record, fill its page list, check the page number, read
// the caches and make what is missing here; each transport keeps only its mapping from these
// results and errors to its own answers. No HTTP types.
//
// Every call blocks (archives, image work, cache files): never on an event loop's thread
// unless it is one of the cache-only calls.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/config.h"

namespace pagora {

// The index holds no book of that identifier.
struct NoSuchBook : std::runtime_error {
    NoSuchBook() : std::runtime_error("no such book") {}
};

// A page number outside the book's page list.
struct PageOutOfRange : std::runtime_error {
    PageOutOfRange(long long n, std::size_t count)
        : std::runtime_error("page " + std::to_string(n) + " out of range"), n(n), count(count) {}
    long long n;
    std::size_t count;
};

// A page that could not be read from its book or made into a JPEG; its text is the
// failure's own, `kind` its sort ("BookError", "ImageError", "OSError", ...).
struct PageImageError : std::runtime_error {
    PageImageError(const std::string& what, std::string kind) : std::runtime_error(what), kind(std::move(kind)) {}
    std::string kind;
};

// The placeholder cover: COVER_W x COVER_H in (49, 50, 68), JPEG quality 70, made on every call.
std::string _placeholder_jpeg();

// The sort of a failure, for log lines and for answers whose failure has no text.
std::string failure_kind(const std::exception& e);

struct BookDetails {
    std::string title;
    std::size_t count = 0;  // pages
};
// The book's title and page count, its page list filled on first use. Throws NoSuchBook;
// a book that cannot be opened throws the reader's error.
BookDetails book_details(const std::string& bid);

// A cover from the cover cache, or nothing.
std::optional<std::string> cached_cover_jpeg(const std::string& bid);
// The cover of a book in the index: the cached one, else made from its first page (and
// kept), or the placeholder for a book without pages (`placeholder` then true). Throws
// NoSuchBook; a cover that cannot be made throws the failure as it came.
struct Cover {
    std::string jpeg;
    bool placeholder = false;
};
Cover cover_jpeg(const std::string& bid);

// Page `n` of a book: from the page cache, else read, resized and kept in the cache. A
// cache that cannot take it (no cache folder) costs only the keeping: the page is given all
// the same. Throws NoSuchBook, PageOutOfRange, PageImageError; a book that cannot be opened
// throws the reader's error.
std::string page_jpeg(const std::string& bid, long long n);
// The same page only when it needs no slow work (the page list is filled and the page is
// in the cache), else nothing. Throws NoSuchBook and PageOutOfRange.
std::optional<std::string> cached_page_jpeg(const std::string& bid, long long n);

// One level of the folder tree below `path`, over one snapshot of the index.
Json folder_listing_at(const std::string& path);

}  // namespace pagora
