/*
 * Keeps two kinds of JPEG files on disk: covers, one per book, and page images, one per book, page
 * number and size limit. init_cache_dirs sets the two folder paths and must run before anything
 * else here; the folders themselves are created by the first write. Both kinds are written under a
 * temporary name and renamed into place. Covers are not trimmed here, while page writes are
 * counted and from time to time set off a pass that deletes the oldest pages.
 */
#include "library/cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "core/atomic_file.h"
#include "library/books.h"
#include "library/images.h"

namespace pagora {

fs::path CACHE_DIR;
fs::path PAGE_CACHE_DIR;
// Counts the successful page writes of this run, from all threads; _page_cache_put uses it to time
// the trimming.
std::atomic<std::uint64_t> _page_cache_writes{0};

fs::path user_home_dir() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, and the user database is asked instead.
    if (home && *home) return fs::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return fs::path(pw->pw_dir);
    throw std::runtime_error("cannot find the user's home folder");
}

// Sets plain globals without a lock, so call it before other threads use the cache.
void init_cache_dirs(const fs::path& home) {
    CACHE_DIR = home / ".pagora" / "cache";
    PAGE_CACHE_DIR = CACHE_DIR / "pages";
}

void init_cache_dirs() { init_cache_dirs(user_home_dir()); }

namespace {

// Creates `dir` and its missing parents with mode 0700. Throws std::system_error.
void make_private_dirs(const fs::path& dir) {
    if (dir.empty()) throw std::system_error(ENOENT, std::generic_category(), "no cache folder");
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    // Parents come first, since mkdir makes one level only. The recursion ends at a folder that
    // exists, or at "/", which is its own parent.
    if (dir.has_parent_path() && dir.parent_path() != dir) make_private_dirs(dir.parent_path());
    // EEXIST is accepted because another thread may have made the folder meanwhile. It is also
    // reported for a plain file of that name, hence the second stat.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::system_error(ENOTDIR, std::generic_category(), "cannot create " + dir.string());
}

long current_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// Writes the whole buffer to a new file; false on any failure (the file may remain).
bool write_whole(const fs::path& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* p = data.data();
    std::size_t left = data.size();
    bool ok = true;
    while (left > 0) {
        // write may take only part of the data: 4096 of 10000 bytes leaves 5904 for the next
        // round. EINTR means nothing was written, so the same piece is tried again.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

fs::path _cover_path(std::string_view bid) { return CACHE_DIR / (std::string(bid) + ".jpg"); }

std::optional<std::string> _cover_get(std::string_view bid) {
    if (!is_book_id(bid)) return std::nullopt;
    const fs::path p = _cover_path(bid);
    // Opened only to tell a missing cover, which gives nullopt, from a real failure such as denied
    // access, which throws. read_file then opens the path anew.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot open " + p.string());
    }
    ::close(fd);
    return read_file(p);
}

void _cover_put(std::string_view bid, std::string_view data) {
    make_private_dirs(CACHE_DIR);
    // Through a temporary file and a rename, so a torn cover can never be served.
    write_file_atomic(_cover_path(bid), data, 0600, /*sync=*/false);
}

// PAGE_MAX is part of the name, so pages stored under a different limit are not found and simply
// age out.
fs::path _page_cache_path(std::string_view bid, std::size_t n) {
    return PAGE_CACHE_DIR /
           (std::string(bid) + "_" + std::to_string(n) + "_" + std::to_string(PAGE_MAX) + ".jpg");
}

// The same folder keeps the rename within one file system, and the process and thread ids keep two
// writers of one page apart. The ".tmp" ending hides the file from _trim_page_cache.
fs::path page_cache_tmp_path(const fs::path& target) {
    std::string stem = target.filename().native();
    if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".jpg") == 0) stem.resize(stem.size() - 4);
    return target.parent_path() /
           (stem + "." + std::to_string(::getpid()) + "." + std::to_string(current_tid()) + ".tmp");
}

// A failed write or rename is dropped silently and not counted, but a page folder that cannot be
// created throws.
void _page_cache_put(const fs::path& path, std::string_view data) {
    make_private_dirs(PAGE_CACHE_DIR);
    const fs::path tmp = page_cache_tmp_path(path);
    if (!write_whole(tmp, data) || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return;
    }
    // fetch_add returns the old value, so 1 is added; each count goes to one thread, and only one
    // of them trims at a given multiple.
    const std::uint64_t count = _page_cache_writes.fetch_add(1) + 1;
    if (count % PAGE_CACHE_TRIM_EVERY == 0) _trim_page_cache();
}

void _trim_page_cache() {
    struct Item {
        std::string path;
        struct timespec mtime;
    };
    std::vector<Item> items;
    DIR* d = ::opendir(PAGE_CACHE_DIR.c_str());
    if (!d) return;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // saved before closedir can change it, and a partial list deletes nothing.
    errno = 0;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) names.push_back(name);
    }
    const bool list_failed = errno != 0;
    ::closedir(d);
    if (list_failed) return;
    if (names.size() <= PAGE_CACHE_MAX) return;
    items.reserve(names.size());
    for (const auto& name : names) {
        const std::string p = (PAGE_CACHE_DIR / name).native();
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return;  // gone or unreadable: give up quietly
        items.push_back({p, st.st_mtim});
    }
    // Oldest write first. Reading a page does not renew its modification time, so a page in
    // frequent use can be deleted too.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        return a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    // Cannot wrap below zero: every name gave an item, and the count was checked against the
    // maximum above. With 12 files too many, the 12 oldest go.
    const std::size_t excess = items.size() - PAGE_CACHE_MAX;
    for (std::size_t i = 0; i < excess; ++i) ::unlink(items[i].path.c_str());
}

std::optional<std::string> page_cache_get(const fs::path& path) {
    try {
        return read_file(path);
    } catch (const std::system_error&) {
        // Any system error while reading counts as a miss, not only a missing file.
        return std::nullopt;
    }
}

}  // namespace pagora
