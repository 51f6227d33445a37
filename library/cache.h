// The cover and page caches in the user's home folder.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pagora {

namespace fs = std::filesystem;

// home/.pagora/cache and its "pages" folder; fixed by init_cache_dirs at start-up.
extern fs::path CACHE_DIR;
extern fs::path PAGE_CACHE_DIR;
// The number of page files a trim keeps.
inline constexpr std::size_t PAGE_CACHE_MAX = 4000;
// A trim runs after every this many successful page writes of the process.
inline constexpr std::uint64_t PAGE_CACHE_TRIM_EVERY = 200;

// Successful page-file writes of this process.
extern std::atomic<std::uint64_t> _page_cache_writes;

// The user's home folder: $HOME when set and not empty, else the password database's.
fs::path user_home_dir();
// Fixes CACHE_DIR and PAGE_CACHE_DIR below `home` (default: user_home_dir()). Start-up
// calls it once; tests call it again with a temporary home. Creates no folder.
void init_cache_dirs();
void init_cache_dirs(const fs::path& home);

// CACHE_DIR / "{bid}.jpg".
fs::path _cover_path(std::string_view bid);
// The cover bytes when `bid` is a book identifier and its file exists; nothing for any
// other value, without touching the disk. A failing read of an existing file throws.
std::optional<std::string> _cover_get(std::string_view bid);
// Stores a cover (folder created with mode 0700; written through a temporary file and
// renamed, so readers never see a partial cover). Throws std::system_error.
void _cover_put(std::string_view bid, std::string_view data);

// PAGE_CACHE_DIR / "{bid}_{n}_{PAGE_MAX}.jpg".
fs::path _page_cache_path(std::string_view bid, std::size_t n);
// The temporary file name of a page write by this process and thread.
fs::path page_cache_tmp_path(const fs::path& target);
// Stores a page file atomically; a failed write is dropped silently. Every 200th
// successful write of the process trims the cache in the calling thread. Throws only
// when the folder cannot be created.
void _page_cache_put(const fs::path& path, std::string_view data);
// Deletes the oldest page files beyond PAGE_CACHE_MAX; quietly gives up on a listing or
// time-reading error.
void _trim_page_cache();
// Reads a cached page; nothing when it is missing or cannot be read (a trim may remove
// it at any time).
std::optional<std::string> page_cache_get(const fs::path& path);

}  // namespace pagora
