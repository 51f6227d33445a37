/*
 * Turns folders on disk into the published book index, and holds the naming rules that index rests
 * on. A scan walks each root in natural order, puts archives into a private BookIndex as they are
 * met and picture folders once the root's walk is over, then publishes a copy. Readers take the
 * current snapshot with books() and keep it as long as they like, because a published index is
 * replaced and not edited. Two locks are involved: one lets a single scan run at a time, the other
 * guards just the pointer swap, so lookups go on during a scan. Page lists are filled in later, on
 * first use, inside the shared records.
 */
#include "library/books.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <map>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/text.h"
#include "library/readers.h"

namespace pagora {

// ---- suffixes ---------------------------------------------------------------------------

namespace {

std::string_view last_component(std::string_view name) {
    const auto slash = name.find_last_of('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Touches only the bytes A to Z, so the bytes of multi-byte UTF-8 characters pass through
// unchanged and the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string path_suffix(std::string_view name) {
    // Cutting to the last component first keeps dots in folder names out of it: "v1.2/cover" has
    // no suffix.
    const std::string_view comp = last_component(name);
    const auto dot = comp.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == comp.size()) return {};
    return std::string(comp.substr(dot));
}

std::string lower_suffix(std::string_view name) { return ascii_lower(path_suffix(name)); }

std::string path_stem(std::string_view name) {
    const std::string_view comp = last_component(name);
    // The stem and the suffix together always give back the component: "Vol.1.zip" splits into
    // "Vol.1" and ".zip", while "a.jpg." has no suffix and stays whole.
    const std::string suffix = path_suffix(comp);
    return std::string(comp.substr(0, comp.size() - suffix.size()));
}

// The entries of `set` must already be lower case with their dot, since only the name is lowered.
// A name without a suffix matches nothing.
bool suffix_in(std::string_view name, const std::vector<std::string>& set) {
    const std::string s = lower_suffix(name);
    if (s.empty()) return false;
    return std::find(set.begin(), set.end(), s) != set.end();
}

// ---- natural order ----------------------------------------------------------------------

namespace {

// Decodes UTF-8 into code points; every invalid sequence gives U+FFFD.
std::vector<UChar32> decode_code_points(std::string_view s) {
    // The loop below reads continuation bytes without checking bounds or form, so it must run on
    // repaired text, not on `s`.
    const std::string valid = to_valid_utf8(s);
    std::vector<UChar32> out;
    out.reserve(valid.size());
    std::size_t i = 0;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(valid[k]); };
    while (i < valid.size()) {
        const unsigned char c = b(i);
        UChar32 cp;
        std::size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c < 0xE0) {
            cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
            n = 2;
        } else if (c < 0xF0) {
            // For example the bytes E3 81 82 give 0x3000 | 0x40 | 0x02 = U+3042.
            cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
            n = 3;
        } else {
            cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                 (b(i + 3) & 0x3F);
            n = 4;
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Lowers the code points in [from, to); an empty range gives "". Pure ASCII takes a short path
// that needs no ICU string.
std::string lower_text(const std::vector<UChar32>& cps, std::size_t from, std::size_t to) {
    bool ascii = true;
    for (std::size_t i = from; i < to; ++i)
        if (cps[i] >= 0x80) {
            ascii = false;
            break;
        }
    std::string out;
    if (ascii) {
        out.reserve(to - from);
        for (std::size_t i = from; i < to; ++i) {
            char c = static_cast<char>(cps[i]);
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            out.push_back(c);
        }
        return out;
    }
    icu::UnicodeString u;
    for (std::size_t i = from; i < to; ++i) u.append(cps[i]);
    // The root locale keeps keys the same for every user; a Turkish locale, for instance, would
    // lower "I" differently and change the order.
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

}  // namespace

// Each round adds the text before a digit run, then the number. "Vol 012b" becomes "vol ", 12,
// "b"; "7" becomes "", 7, ""; an empty string gives one empty text piece.
NaturalKey natural_key(std::string_view s) {
    const std::vector<UChar32> cps = decode_code_points(s);
    NaturalKey key;
    std::size_t i = 0;
    std::size_t text_start = 0;
    while (true) {
        // Find the next digit run.
        while (i < cps.size() && u_charType(cps[i]) != U_DECIMAL_DIGIT_NUMBER) ++i;
        NaturalPiece text;
        text.text = lower_text(cps, text_start, i);
        // Pushed even when empty, and before the end test, which is what makes every key start and
        // end with text. natural_compare relies on this alternation.
        key.push_back(std::move(text));
        if (i >= cps.size()) break;
        NaturalPiece num;
        num.is_number = true;
        while (i < cps.size() && u_charType(cps[i]) == U_DECIMAL_DIGIT_NUMBER) {
            const int v = u_charDigitValue(cps[i]);
            // Zeros are dropped only while no digit has been kept: "007" gives "7", "100" stays
            // "100", and "0" gives "".
            if (!(num.digits.empty() && v == 0)) num.digits.push_back(static_cast<char>('0' + v));
            ++i;
        }
        key.push_back(std::move(num));
        text_start = i;
    }
    return key;
}

// Both keys should come from natural_key, so that equal positions hold equal kinds of piece.
// Different names can compare equal, such as "Ch 1" and "ch 001", so a caller must not take 0 to
// mean the same name.
int natural_compare(const NaturalKey& a, const NaturalKey& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const NaturalPiece& x = a[i];
        const NaturalPiece& y = b[i];
        if (x.is_number && y.is_number) {
            // Without leading zeros the longer number is the larger one, so 9 sorts before 10 by
            // length alone. The digits are compared only at equal length, and no integer type can
            // overflow.
            if (x.digits.size() != y.digits.size()) return x.digits.size() < y.digits.size() ? -1 : 1;
            const int c = x.digits.compare(y.digits);
            if (c != 0) return c < 0 ? -1 : 1;
        } else {
            // UTF-8 byte order is code-point order.
            const int c = x.text.compare(y.text);
            if (c != 0) return c < 0 ? -1 : 1;
        }
    }
    // All shared pieces are equal here, so the shorter key goes first: "a" before "a1".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

void natural_sort(std::vector<std::string>& names) {
    std::vector<std::pair<NaturalKey, std::string>> keyed;
    keyed.reserve(names.size());
    // Each key is built once, not once per comparison. std::move is only a cast here: the string
    // is moved when the pair is constructed, after natural_key has read it.
    for (auto& n : names) keyed.emplace_back(natural_key(n), std::move(n));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& x, const auto& y) { return natural_less(x.first, y.first); });
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
}

// ---- identifiers ------------------------------------------------------------------------

std::string normalize_path_text(std::string_view path) {
    // Empty input stays empty and does not become ".", the result for input such as "./".
    // Identifiers are hashed from path text, so "/a//./b/" and "/a/b" must come out alike for
    // their books to keep the same ids.
    if (path.empty()) return {};
    const bool absolute = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound includes path.size(), so a trailing slash ends in one last empty part, which is
    // dropped; i then passes the end and the loop stops.
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

// Depends on the path bytes alone: a book keeps its id across scans and restarts while its path
// stays the same, even if its contents change, and gets another once it is moved or renamed.
std::string book_id(std::string_view path_text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(path_text.data(), path_text.size(), digest, &len, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 is not available");
    return hex_lower(digest, len).substr(0, 12);
}

// Neither '/' nor '.' can pass, and _cover_get counts on that before it builds a file name from
// the id.
bool is_book_id(std::string_view s) {
    if (s.size() != 12) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// ---- records and the index --------------------------------------------------------------

std::shared_ptr<const PageList> BookRecord::pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
}

std::shared_ptr<const PageList> BookRecord::set_pages(PageList list) {
    // Built before the lock is taken, so the lock covers just the pointer test and store. A caller
    // that comes second gets the first list back and its own is dropped.
    auto fresh = std::make_shared<const PageList>(std::move(list));
    std::lock_guard lock(mutex_);
    if (!pages_) pages_ = std::move(fresh);
    return pages_;
}

std::shared_ptr<const PageList> ensure_pages(BookRecord& record) {
    // Tests the pointer, not the contents: a stored empty list counts as computed and is not read
    // again. get_page_list runs without the record's lock, so other threads can still call pages()
    // meanwhile.
    if (auto p = record.pages()) return p;
    // Two users may both compute the list; the first stored one stays.
    return record.set_pages(get_page_list(record.path));
}

BookRecordPtr BookIndex::find(const std::string& bid) const {
    const auto it = pos_.find(bid);
    return it == pos_.end() ? nullptr : entries_[it->second].record;
}

std::vector<std::string> BookIndex::ids() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.id);
    return out;
}

void BookIndex::put(const std::string& bid, BookRecordPtr record) {
    const auto it = pos_.find(bid);
    if (it != pos_.end()) {
        entries_[it->second].record = std::move(record);
        return;
    }
    // The size before the append is the new entry's position. Entries are never removed, so stored
    // positions stay right, and since they are numbers and not pointers they also hold in a copy
    // of the index.
    pos_.emplace(bid, entries_.size());
    entries_.push_back({bid, std::move(record)});
}

namespace {

std::mutex& books_mutex() {
    // Never destroyed, so a thread still running while the program's statics are torn down at exit
    // can still lock it.
    static std::mutex& m = *new std::mutex;
    return m;
}

// Read or write the slot only with books_mutex held.
BookIndexPtr& books_slot() {
    static BookIndexPtr& p = *new BookIndexPtr(std::make_shared<const BookIndex>());
    return p;
}

std::mutex& scan_mutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}

}  // namespace

BookIndexPtr books() {
    std::lock_guard lock(books_mutex());
    return books_slot();
}

void publish_books(BookIndexPtr index) {
    // Keeps the promise that books() never returns nullptr, which find_book depends on.
    if (!index) index = std::make_shared<const BookIndex>();
    std::lock_guard lock(books_mutex());
    books_slot() = std::move(index);
}

// The temporary snapshot lives until find has returned, and the record then lives on through its
// own pointer, even if a scan replaces the index.
BookRecordPtr find_book(const std::string& bid) { return books()->find(bid); }

// ---- scan -------------------------------------------------------------------------------

std::string _rel(const fs::path& root, const fs::path& target, bool multi,
                 const std::string& label) {
    // With root "/b", the target "/b/X/v1.zip" gives "X" and "/b/a.zip" gives "."; with several
    // roots and the label "b" these become "b/X" and "b".
    const std::string& r = root.native();
    const std::string& t = target.native();
    std::string sub;
    if (t == r) {
        sub = ".";
    } else {
        const std::string parent = fs::path(t).parent_path().native();
        if (parent == r) {
            sub = ".";
        } else {
            // The closing slash stops "/books2/x" from counting as inside "/books". A root of "/"
            // already ends in one. A parent outside the root is kept as its full path.
            const std::string prefix = (r == "/") ? "/" : r + "/";
            sub = parent.compare(0, prefix.size(), prefix) == 0 ? parent.substr(prefix.size())
                                                                 : parent;
        }
    }
    // Done last, because the comparisons above need the raw bytes of the paths.
    sub = to_valid_utf8(sub);
    if (!multi) return sub;
    if (sub == ".") return label;
    return label + "/" + sub;
}

namespace {

struct WalkEntry {
    std::string path;  // full path text
    std::string name;
    bool is_dir = false;  // a real folder (not a link to one)
    // Left empty by list_dir; walk fills it in before sorting.
    NaturalKey key;
};

std::string join(const std::string& dir, const std::string& name) {
    // Avoids "//name" under the root "/", which would hash to a different id than "/name".
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Lists a folder's direct entries; an unlistable folder gives nothing.
void list_dir(const std::string& dir, std::vector<WalkEntry>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        WalkEntry w;
        w.path = join(dir, name);
        w.name = name;
        if (e->d_type == DT_DIR) {
            w.is_dir = true;
        } else if (e->d_type == DT_UNKNOWN) {
            // Some file systems report no entry type. lstat keeps links out here as well, so the
            // walk never descends through a link and cannot loop; a failed lstat counts as no
            // folder.
            struct stat st {};
            w.is_dir = ::lstat(w.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(w));
    }
    ::closedir(d);
}

// Works on one root. The strings and the index are held by reference and must outlive it.
struct RootScan {
    const std::string& root;
    bool multi;
    const std::string& label;
    BookIndex& index;
    // Folders in the order of their first image entry, with their image counts.
    std::vector<std::string> img_dirs;
    // Keyed by folder path. It has no order of its own, which is why img_dirs exists beside it.
    std::unordered_map<std::string, int> img_counts;

    // Walks a group of folders whose keys are equal (normally one folder): their entries
    // are sorted together, so the walk matches a stable sort of all full-path keys.
    void walk(const std::vector<std::string>& dirs) {
        std::vector<WalkEntry> entries;
        for (const auto& d : dirs) list_dir(d, entries);
        for (auto& e : entries) e.key = natural_key(e.name);
        std::stable_sort(entries.begin(), entries.end(),
                         [](const WalkEntry& a, const WalkEntry& b) { return natural_less(a.key, b.key); });
        std::size_t i = 0;
        while (i < entries.size()) {
            // [i, j) is a run of equal keys, for example "Vol 1" and "vol 01". The entries
            // themselves are visited first, then their folders are walked as one group before the
            // next key.
            std::size_t j = i + 1;
            while (j < entries.size() && natural_compare(entries[i].key, entries[j].key) == 0) ++j;
            std::vector<std::string> subdirs;
            for (std::size_t k = i; k < j; ++k) {
                visit(entries[k]);
                if (entries[k].is_dir) subdirs.push_back(entries[k].path);
            }
            if (!subdirs.empty()) walk(subdirs);
            i = j;
        }
    }

    // Archives enter the index at once; an image only raises the count of the folder that holds
    // it, as whether that folder is a book depends on the final count.
    void visit(const WalkEntry& e) {
        const std::string suffix = lower_suffix(e.name);
        if (suffix.empty()) return;
        if (std::find(ARCHIVE_EXT.begin(), ARCHIVE_EXT.end(), suffix) != ARCHIVE_EXT.end()) {
            const fs::path p(e.path);
            index.put(book_id(e.path), std::make_shared<BookRecord>(
                                           p, to_valid_utf8(path_stem(e.name)),
                                           _rel(fs::path(root), p, multi, label)));
        } else if (std::find(IMAGE_EXT.begin(), IMAGE_EXT.end(), suffix) != IMAGE_EXT.end()) {
            const std::string parent = fs::path(e.path).parent_path().native();
            auto [it, fresh] = img_counts.emplace(parent, 0);
            if (fresh) img_dirs.push_back(parent);
            ++it->second;
        }
    }

    void run() {
        walk({root});
        // Runs after the whole walk, so a root's picture folders come after its archives in the
        // index. With the minimum of 3, a folder holding two images is left out.
        for (const auto& dir : img_dirs) {
            if (img_counts[dir] < MIN_FOLDER_IMAGES) continue;
            const fs::path p(dir);
            std::string name = p.filename().native();
            index.put(book_id(dir), std::make_shared<BookRecord>(
                                        p, to_valid_utf8(name), _rel(fs::path(root), p, multi, label)));
        }
    }
};

// "/mnt/books" gives "books". The root "/" has no file name and nothing left after its slashes are
// stripped, so it gets "(root)".
std::string root_label_base(const std::string& root) {
    std::string base = fs::path(root).filename().native();
    if (base.empty()) {
        base = root;
        while (!base.empty() && base.back() == '/') base.pop_back();
    }
    if (base.empty()) base = "(root)";
    return to_valid_utf8(base);
}

}  // namespace

std::size_t scan_books(const std::vector<std::string>& dirs) {
    std::lock_guard scan_lock(scan_mutex());
    auto index = std::make_shared<BookIndex>();
    publish_books(std::make_shared<const BookIndex>());

    std::vector<std::string> roots;
    for (const auto& d : dirs) {
        if (d.empty()) continue;  // an empty entry is no folder (never the working folder)
        const std::string p = normalize_path_text(d);
        std::error_code ec;
        // The error_code form does not throw: a folder that is missing or cannot be checked is
        // skipped and the scan goes on.
        if (fs::exists(fs::path(p), ec)) roots.push_back(p);
    }
    // Counts only the folders that were found, so two configured folders with one missing give
    // `rel` texts without labels.
    const bool multi = roots.size() >= 2;
    std::vector<std::string> labels;
    if (multi) {
        for (const auto& r : roots) {
            const std::string base = root_label_base(r);
            auto taken = [&](const std::string& l) {
                return std::find(labels.begin(), labels.end(), l) != labels.end();
            };
            std::string label = base;
            // "/a/manga" and "/b/manga" become "manga" and "manga (2)"; the number rises until the
            // label is free.
            for (int i = 2; taken(label); ++i) label = base + " (" + std::to_string(i) + ")";
            labels.push_back(label);
        }
    }
    // A named string, so that the reference inside RootScan has something lasting to bind to when
    // there are no labels.
    static const std::string no_label;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        RootScan scan{roots[i], multi, multi ? labels[i] : no_label, *index, {}, {}};
        scan.run();
        // Publishes a copy because the next root still changes `index`; the records themselves are
        // shared. A book reached again through a later root keeps its place, gets a new record
        // with that root's `rel`, and is counted once.
        publish_books(std::make_shared<const BookIndex>(*index));
    }
    // Must be read before the move below empties the pointer.
    const std::size_t n = index->size();
    publish_books(std::move(index));
    return n;
}

}  // namespace pagora
