/*
 * Fills two caches in the background: covers for the books in the index, and resized pages for one
 * book at a time per warmer. start_preload and start_warm each claim their slot before launching a
 * thread, the first through an atomic flag, the second through a set of book ids behind a mutex.
 * The worker bodies give the claim back from a destructor, and the starters give it back
 * themselves when the launch throws. A failure on one cover or page is swallowed inside the loop,
 * so the rest of the run goes on.
 */
#include "library/workers.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/background.h"
#include "core/activity.h"
#include "core/log_queue.h"
#include "core/text.h"
#include "library/cache.h"
#include "library/images.h"
#include "library/readers.h"

namespace pagora {

std::atomic<bool> _preloading{false};

namespace {

std::mutex _warming_lock;
// Ids of the books with a claimed warmer, guarded by _warming_lock. Its size is what start_warm
// compares with the limit, so an id left behind would use up a slot for good.
std::set<std::string> _warming;

void cache_log(const std::string& text) { _log_queue.put(std::string(CACHE_LOG_TAG) + text); }

// The first `n` code points of valid UTF-8 text.
std::string first_code_points(const std::string& s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xE3 is below 0xF0 and advances 3 bytes, so 30
        // kana span 90 bytes.
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    return s.substr(0, std::min(i, s.size()));
}

// The books with a cover file: names in CACHE_DIR ending in ".jpg", without it.
std::unordered_set<std::string> listed_covers() {
    std::unordered_set<std::string> out;
    DIR* d = ::opendir(CACHE_DIR.c_str());
    if (!d) {
        // A folder that does not exist yet means no covers. Any other error throws, as an empty
        // answer would have each cover made again.
        if (errno == ENOENT) return out;
        throw std::system_error(errno, std::generic_category(), "cannot list the cover folder");
    }
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0)
            out.insert(name.substr(0, name.size() - 4));
    }
    ::closedir(d);
    return out;
}

}  // namespace

std::string make_cover(const std::string& bid, const BookRecord& record) {
    auto pages = record.pages();
    if (!pages) pages = std::make_shared<const PageList>(get_page_list(record.path));
    // front() below needs at least one page.
    if (pages->empty()) throw BookError("the book has no pages");
    const std::string raw = read_raw_image(record.path, pages->front());
    std::string jpeg = cover_jpeg(raw);
    _cover_put(bid, jpeg);
    return jpeg;
}

void start_preload() {
    // Test and set are one step, so two simultaneous calls cannot both start a worker.
    if (_preloading.exchange(true)) {
        cache_log("生成は既に実行中です（スキップ）");
        return;
    }
    try {
        std::vector<std::string> ids = books()->ids();
        // A failure ends the worker without further lines; its flag is cleared by then.
        start_background("", [ids = std::move(ids)]() mutable { _preload_covers_bg(std::move(ids)); });
    } catch (...) {
        // No worker took over the flag, so it is reset here; otherwise every later start would be
        // skipped.
        _preloading = false;
        throw;
    }
}

void _preload_covers_bg(std::vector<std::string> book_ids) {
    // Declared before the other locals so that the flag is cleared on every way out, exceptions
    // included.
    struct Clear {
        ~Clear() { _preloading = false; }
    } clear;
    const std::size_t total = book_ids.size();
    const auto cached = listed_covers();
    std::vector<std::string> uncached;
    for (const auto& id : book_ids)
        if (!cached.count(id)) uncached.push_back(id);
    const std::size_t skipped = total - uncached.size();
    if (skipped > 0) cache_log(std::to_string(skipped) + " 冊はキャッシュ済み（スキップ）");
    // Progress counts the cached books too: with 250 books and 180 cached, lines appear at 200 and
    // 250.
    std::size_t done = skipped;
    for (const auto& bid : uncached) {
        _bg_wait_while_active();
        const BookRecordPtr rec = find_book(bid);
        // The ids are a snapshot, so a book may be gone by now. It still counts as done, or the
        // total would not be reached.
        if (!rec) {
            ++done;
            continue;
        }
        try {
            const auto pages = ensure_pages(*rec);
            if (!pages->empty()) make_cover(bid, *rec);
        } catch (...) {
            // A failing book stays without a cover and is tried again by the next run.
        }
        ++done;
        if (done % 100 == 0 || done == total)
            cache_log(std::to_string(done) + "/" + std::to_string(total) + " 冊完了");
    }
    cache_log("完了 (" + to_valid_utf8(CACHE_DIR.string()) + ")");
}

void start_warm(const std::string& bid) {
    {
        std::lock_guard lock(_warming_lock);
        // Checked and inserted under one lock, so two calls cannot both take the last slot. A call
        // over the limit is dropped, not queued.
        if (_warming.count(bid) || _warming.size() >= WARM_MAX_CONCURRENT) return;
        _warming.insert(bid);
    }
    try {
        // Failures before the page loop end the warmer without a line.
        start_background("", [bid] { _warm_book_cache(bid); });
    } catch (...) {
        std::lock_guard lock(_warming_lock);
        _warming.erase(bid);
        throw;
    }
}

void _warm_book_cache(const std::string& bid) {
    struct Release {
        const std::string& bid;
        ~Release() {
            std::lock_guard lock(_warming_lock);
            _warming.erase(bid);
        }
    } release{bid};
    const BookRecordPtr rec = find_book(bid);
    if (!rec) return;
    const auto pages = ensure_pages(*rec);
    {
        OpenBook book(rec->path);
        for (std::size_t n = 0; n < pages->size(); ++n) {
            const fs::path target = _page_cache_path(bid, n);
            std::error_code ec;
            // Tested before the wait, so cached pages cost no pause. If the test itself fails it
            // yields false and the page is made again.
            if (fs::exists(target, ec)) continue;
            _bg_wait_while_active();
            try {
                const std::string raw = book.read((*pages)[n]);
                _page_cache_put(target, resize_jpeg(raw));
            } catch (...) {
                // A failing page is skipped and tried again by the next warm.
            }
        }
    }
    // The count is the length of the page list, including pages already cached or skipped after a
    // failure.
    cache_log("本文先読み完了: " + first_code_points(rec->title, 30) + " (" +
             std::to_string(pages->size()) + "p)");
}

bool is_warming(const std::string& bid) {
    std::lock_guard lock(_warming_lock);
    return _warming.count(bid) > 0;
}

std::size_t warming_count() {
    std::lock_guard lock(_warming_lock);
    return _warming.size();
}

}  // namespace pagora
