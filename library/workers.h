// Background workers that fill the caches: one cover worker, at most two page warmers.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "library/books.h"

namespace pagora {

// A cover worker runs.
extern std::atomic<bool> _preloading;
// The most page warmers that run at once.
inline constexpr std::size_t WARM_MAX_CONCURRENT = 2;
// Log tag of the cache workers.
inline constexpr const char* CACHE_LOG_TAG = "[キャッシュ] ";

// The cover recipe: the first page of the record's page list (made with get_page_list
// when the record has none stored), RGB, fitted within 200 x 280 with Lanczos, JPEG 80,
// stored with _cover_put. Returns the cover bytes. Throws on any failure, an empty page
// list included (callers answer the placeholder cover then).
std::string make_cover(const std::string& bid, const BookRecord& record);

// Starts the cover worker over a snapshot of the index unless one runs.
void start_preload();
// The cover worker's body.
void _preload_covers_bg(std::vector<std::string> book_ids);

// Starts a page warmer for `bid` unless it is being warmed or two warmers run.
void start_warm(const std::string& bid);
// The page warmer's body.
void _warm_book_cache(const std::string& bid);

// Whether `bid` has a running warmer, and how many run (for the window and tests).
bool is_warming(const std::string& bid);
std::size_t warming_count();

}  // namespace pagora
