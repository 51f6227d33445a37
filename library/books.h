// The book index: scanning the registered folders into books, book identifiers and the
// natural order of names.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pagora {

namespace fs = std::filesystem;

// Suffix sets, compared in lower case.
inline const std::vector<std::string> IMAGE_EXT = {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp"};
inline const std::vector<std::string> ARCHIVE_EXT = {".zip", ".cbz", ".rar", ".cbr", ".pdf", ".epub"};
inline const std::vector<std::string> FITZ_EXT = {".pdf", ".epub"};
inline constexpr int MIN_FOLDER_IMAGES = 3;

// The suffix of the last component of `name` as it is written ("a.JPG" -> ".JPG",
// "Vol.1.zip" -> ".zip"); empty when the last dot is the first or the last character of
// the component, or there is none (".jpg", "a.jpg.").
std::string path_suffix(std::string_view name);
// The suffix in ASCII lower case.
std::string lower_suffix(std::string_view name);
// The last component without its suffix.
std::string path_stem(std::string_view name);
// Whether the lower-case suffix of `name` is one of `set`.
bool suffix_in(std::string_view name, const std::vector<std::string>& set);

// ---- natural order ----------------------------------------------------------------------

// One piece of a natural key: text (lower-cased, UTF-8) or a number (its decimal digits
// without leading zeros, so that numbers of any length compare exactly).
struct NaturalPiece {
    bool is_number = false;
    std::string text;    // text pieces: full Unicode lower case, UTF-8
    std::string digits;  // number pieces: ASCII digits of the value, "" for zero
};

// Alternating text, number, text, ..., text; always begins and ends with a text piece.
using NaturalKey = std::vector<NaturalPiece>;

// The sort key of `s`: runs of Unicode decimal digits (full-width ones too) compare as
// numbers of any length, other text in full Unicode lower case by code point. Invalid
// UTF-8 bytes count as U+FFFD.
NaturalKey natural_key(std::string_view s);
// <0, 0, >0 as a sorts before, equal to, after b.
int natural_compare(const NaturalKey& a, const NaturalKey& b);
inline bool natural_less(const NaturalKey& a, const NaturalKey& b) {
    return natural_compare(a, b) < 0;
}
// Sorts names in natural order, stably.
void natural_sort(std::vector<std::string>& names);

// ---- identifiers ------------------------------------------------------------------------

// The path text of a configured scan folder: repeated separators and "." components
// dropped, no trailing separator except the root "/". ".." is kept as written.
std::string normalize_path_text(std::string_view path);

// The book identifier: the first 12 lowercase hex digits of the MD5 of the path text.
std::string book_id(std::string_view path_text);
inline std::string book_id(const std::string& path_text) { return book_id(std::string_view(path_text)); }
inline std::string book_id(const char* path_text) { return book_id(std::string_view(path_text)); }
inline std::string book_id(const fs::path& path) { return book_id(std::string_view(path.native())); }

// Whether `s` has the form of a book identifier: exactly 12 characters of [0-9a-f].
bool is_book_id(std::string_view s);

// ---- records and the index --------------------------------------------------------------

using PageList = std::vector<std::string>;

// One book. `path`, `title` and `rel` never change after the record is made; the page
// list is stored once by its first user and is safe to read from any thread.
class BookRecord {
public:
    BookRecord(fs::path path, std::string title, std::string rel)
        : path(std::move(path)), title(std::move(title)), rel(std::move(rel)) {}

    const fs::path path;      // the book's file or folder (raw bytes on Linux)
    const std::string title;  // valid UTF-8 (invalid bytes became U+FFFD)
    const std::string rel;    // valid UTF-8, "/" as separator

    // The stored page list, or nullptr when no user has needed it yet.
    std::shared_ptr<const PageList> pages() const;
    // Stores `list` unless a list is already stored; returns the stored list.
    std::shared_ptr<const PageList> set_pages(PageList list);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const PageList> pages_;
};

using BookRecordPtr = std::shared_ptr<BookRecord>;

// The page list of the record: the stored one, else computed with get_page_list and
// stored. Failures of get_page_list reach the caller and store nothing.
std::shared_ptr<const PageList> ensure_pages(BookRecord& record);

// An immutable book index: identifiers in index order and their records.
class BookIndex {
public:
    struct Entry {
        std::string id;
        BookRecordPtr record;
    };

    BookIndex() = default;

    // The record of `bid`, or nullptr.
    BookRecordPtr find(const std::string& bid) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Records in index order.
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<std::string> ids() const;

    // Building (only before the index is published): stores `record` under `bid`; an
    // identifier already present keeps its place and gets the new record.
    void put(const std::string& bid, BookRecordPtr record);

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> pos_;
};

using BookIndexPtr = std::shared_ptr<const BookIndex>;

// The current book index (`_books`): a snapshot that stays valid for its holder while
// scans publish new ones. Never nullptr; empty at program start.
BookIndexPtr books();
// Replaces the current index whole (scans; tests).
void publish_books(BookIndexPtr index);
// Shortcut: the record of `bid` in the current index, or nullptr.
BookRecordPtr find_book(const std::string& bid);

// Scans the configured folders into a new index and returns its number of books. The new
// empty index is published first; the books of each scan folder appear when that folder's
// walk is done. Scans never overlap: a second call waits for the running one, then runs.
std::size_t scan_books(const std::vector<std::string>& dirs);

// The `rel` text of a book: the folder holding `target` relative to `root` with "/", "."
// for the root itself; with several roots prefixed by the root's label.
std::string _rel(const fs::path& root, const fs::path& target, bool multi,
                 const std::string& label);

}  // namespace pagora
