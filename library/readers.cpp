#include "library/readers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <mupdf/fitz.h>
#include <zip.h>

#include "core/atomic_file.h"
#include "core/bounded_json.h"
#include "core/startup.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "library/images.h"

namespace pagora {

BookKind book_kind(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return BookKind::image_folder;
    const std::string s = lower_suffix(path.native());
    if (std::find(FITZ_EXT.begin(), FITZ_EXT.end(), s) != FITZ_EXT.end()) return BookKind::document;
    if (s == ".rar" || s == ".cbr") return BookKind::rar_archive;
    return BookKind::zip_archive;
}

// ---- RAR extractor setting --------------------------------------------------------------

namespace {

std::mutex& rar_mutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}
std::string& rar_path_slot() {
    static std::string& s = *new std::string;
    return s;
}

}  // namespace

void set_rar_extractor(const std::string& unar_path) {
    std::lock_guard lock(rar_mutex());
    rar_path_slot() = unar_path;
}

std::string rar_extractor() {
    std::lock_guard lock(rar_mutex());
    return rar_path_slot();
}

std::string rar_missing_message() {
    return "RAR ファイルの読み込みには unar が必要です。\n"
           "インストールされていないか、場所が異なります: " +
           to_valid_utf8(UNRAR_PATH);
}

// ---- member names -----------------------------------------------------------------------

std::string normalize_member_name(std::string_view decoded) {
    std::string name(decoded);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// ---- ZIP --------------------------------------------------------------------------------

namespace {

class ZipArchive final : public Archive {
public:
    explicit ZipArchive(const fs::path& path) {
        int err = 0;
        za_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
        if (!za_) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            std::string msg = std::string("cannot open the ZIP archive: ") + zip_error_strerror(&ze);
            zip_error_fini(&ze);
            throw BookError(msg);
        }
        const zip_int64_t n = zip_get_num_entries(za_, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            // Strict: the Unicode Path field or the UTF-8 flag give UTF-8, else code page 437.
            const char* raw = zip_get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
            if (!raw) continue;
            // libzip refuses a flagged name that is not UTF-8 in form, but lets overlong forms
            // and surrogates through: such a name is no text either, and the archive is
            // refused the same way.
            if (!is_valid_utf8(raw)) {
                zip_discard(za_);
                za_ = nullptr;
                throw BookError("cannot open the ZIP archive: a member name is not UTF-8");
            }
            std::string name = normalize_member_name(raw);
            index_[name] = static_cast<zip_uint64_t>(i);  // the last of equal names wins
            names_.push_back(std::move(name));
        }
    }
    ~ZipArchive() override {
        if (za_) zip_discard(za_);
    }

    const std::vector<std::string>& names() const override { return names_; }

    std::string read(const std::string& name) override {
        const auto it = index_.find(name);
        if (it == index_.end()) throw BookError("no such member in the archive: " + to_valid_utf8(name));
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za_, it->second, 0, &st) != 0) throw BookError(zip_error_text());
        if ((st.valid & ZIP_STAT_SIZE) && st.size > MAX_MEMBER_BYTES)
            throw BookError("archive member too large: " + to_valid_utf8(name));
        zip_file_t* f = zip_fopen_index(za_, it->second, 0);
        if (!f) throw BookError("cannot open member " + to_valid_utf8(name) + ": " + zip_error_text());
        std::string out;
        if (st.valid & ZIP_STAT_SIZE) out.reserve(st.size);
        char buf[65536];
        for (;;) {
            const zip_int64_t n = zip_fread(f, buf, sizeof buf);
            if (n < 0) {
                std::string msg = zip_file_strerror(f);
                zip_fclose(f);
                throw BookError("cannot read member " + to_valid_utf8(name) + ": " + msg);
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() > MAX_MEMBER_BYTES) {
                zip_fclose(f);
                throw BookError("archive member too large: " + to_valid_utf8(name));
            }
        }
        zip_fclose(f);
        return out;
    }

private:
    std::string zip_error_text() { return zip_strerror(za_); }

    zip_t* za_ = nullptr;
    std::vector<std::string> names_;
    std::unordered_map<std::string, zip_uint64_t> index_;
};

// ---- RAR through lsar/unar --------------------------------------------------------------

// The longest listing read from lsar (its JSON names every member).
constexpr std::size_t MAX_LISTING_BYTES = 64ull * 1024 * 1024;

// A helper program run for the archive: a failure to start it is the book's failure.
RunResult run_tool(const std::vector<std::string>& argv, std::uint64_t limit, std::chrono::seconds time_limit) {
    try {
        return run_program(argv, limit, time_limit);
    } catch (const RunError& e) {
        throw BookError(to_valid_utf8(e.what()));
    }
}

class RarArchive final : public Archive {
public:
    explicit RarArchive(const fs::path& path) {
        unar_ = rar_extractor();
        if (unar_.empty()) throw BookError(rar_missing_message());
        std::error_code ec;
        archive_ = fs::absolute(path, ec).native();
        if (ec) archive_ = path.native();
        std::error_code ec2;
        if (!fs::is_regular_file(fs::path(archive_), ec2))
            throw BookError("cannot open the RAR archive: no such file");
        const std::string lsar = rar_lister_for(fs::path(unar_)).native();
        const RunResult r =
            run_tool({lsar, "-j", "-nr", archive_}, MAX_LISTING_BYTES, std::chrono::seconds(120));
        if (r.status != 0 || r.overflow || r.timed_out || r.out.empty())
            throw BookError("cannot open the RAR archive (lsar status " + std::to_string(r.status) + ")");
        JsonRead listing = read_json(r.out, {MAX_LISTING_BYTES});
        if (!listing) throw BookError("cannot read the RAR listing: it is " + listing.failure->describe());
        try {
            const Json& j = *listing.value;
            const std::string format = j.value("lsarFormatName", "");
            if (format.rfind("RAR", 0) != 0)
                throw BookError("not a RAR archive (" + to_valid_utf8(format) + ")");
            if (j.contains("lsarError") && j["lsarError"] != 0)
                throw BookError("the RAR archive is damaged");
            for (const auto& e : j.at("lsarContents")) {
                if (e.value("XADIsDirectory", false)) continue;
                std::string name = normalize_member_name(e.at("XADFileName").get<std::string>());
                Member m;
                m.index = e.at("XADIndex").get<long long>();
                m.size = e.value("XADFileSize", 0ull);
                m.size_known = e.contains("XADFileSize");
                members_[name] = m;
                names_.push_back(std::move(name));
            }
        } catch (const Json::exception& e) {
            throw BookError(std::string("cannot read the RAR listing: ") + e.what());
        }
    }

    const std::vector<std::string>& names() const override { return names_; }

    std::string read(const std::string& name) override {
        const auto it = members_.find(name);
        if (it == members_.end()) throw BookError("no such member in the archive: " + to_valid_utf8(name));
        if (it->second.size > MAX_MEMBER_BYTES)
            throw BookError("archive member too large: " + to_valid_utf8(name));
        // The member is named by its index: unar treats names as patterns.
        RunResult r = run_tool(
            {unar_, "-q", "-nr", "-o", "-", "-i", archive_, std::to_string(it->second.index)},
            MAX_MEMBER_BYTES, std::chrono::seconds(300));
        if (r.timed_out) throw BookError("unar took too long for " + to_valid_utf8(name));
        if (r.overflow) throw BookError("archive member too large: " + to_valid_utf8(name));
        if (r.status != 0) throw BookError("cannot extract " + to_valid_utf8(name) + " (unar status " +
                                           std::to_string(r.status) + ")");
        if (r.out.empty()) throw BookError("unar gave nothing for " + to_valid_utf8(name));
        if (it->second.size_known && r.out.size() != it->second.size)
            throw BookError("incomplete member " + to_valid_utf8(name));
        return std::move(r.out);
    }

private:
    struct Member {
        long long index = 0;
        std::uint64_t size = 0;
        bool size_known = false;
    };
    std::string unar_;
    std::string archive_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, Member> members_;
};

// ---- MuPDF ------------------------------------------------------------------------------

std::mutex fz_mutexes[FZ_LOCK_MAX];

void fz_lock_cb(void*, int lock) { fz_mutexes[lock].lock(); }
void fz_unlock_cb(void*, int lock) { fz_mutexes[lock].unlock(); }
void fz_quiet_cb(void*, const char*) {}

fz_context* base_context() {
    static fz_context* base = [] {
        static fz_locks_context locks{nullptr, fz_lock_cb, fz_unlock_cb};
        fz_context* ctx = fz_new_context(nullptr, &locks, FZ_STORE_DEFAULT);
        if (!ctx) return static_cast<fz_context*>(nullptr);
        fz_set_warning_callback(ctx, fz_quiet_cb, nullptr);
        fz_set_error_callback(ctx, fz_quiet_cb, nullptr);
        int ok = 1;
        fz_try(ctx) { fz_register_document_handlers(ctx); }
        fz_catch(ctx) { ok = 0; }
        if (!ok) {
            fz_drop_context(ctx);
            return static_cast<fz_context*>(nullptr);
        }
        return ctx;
    }();
    if (!base) throw BookError("cannot start the document renderer");
    return base;
}

class MuDocument final : public Document {
public:
    explicit MuDocument(const fs::path& path) {
        ctx_ = fz_clone_context(base_context());
        if (!ctx_) throw BookError("cannot start the document renderer");
        const char* p = path.c_str();
        fz_document* volatile doc = nullptr;
        volatile int failed = 0;
        char msg[256] = {0};
        fz_try(ctx_) {
            doc = fz_open_document(ctx_, p);
            if (fz_is_document_reflowable(ctx_, doc)) fz_layout_document(ctx_, doc, 400, 600, 11);
        }
        fz_catch(ctx_) {
            failed = 1;
            std::snprintf(msg, sizeof msg, "%s", fz_caught_message(ctx_));
        }
        if (failed) {
            if (doc) fz_drop_document(ctx_, doc);
            fz_drop_context(ctx_);
            throw BookError(to_valid_utf8(std::string("cannot open the document: ") + msg));
        }
        doc_ = doc;
    }
    ~MuDocument() override {
        fz_drop_document(ctx_, doc_);
        fz_drop_context(ctx_);
    }

    int page_count() override {
        check_password();
        volatile int n = 0;
        volatile int failed = 0;
        char msg[256] = {0};
        fz_try(ctx_) { n = fz_count_pages(ctx_, doc_); }
        fz_catch(ctx_) {
            failed = 1;
            std::snprintf(msg, sizeof msg, "%s", fz_caught_message(ctx_));
        }
        if (failed) throw BookError(to_valid_utf8(std::string("cannot count the pages: ") + msg));
        return n;
    }

    std::string render_jpeg(int page_number) override {
        check_password();
        fz_pixmap* volatile pix = nullptr;
        fz_page* volatile page = nullptr;
        volatile int failed = 0;
        volatile int too_big = 0;
        char msg[256] = {0};
        fz_try(ctx_) {
            page = fz_load_page(ctx_, doc_, page_number);
            // A page whose rendering would exceed the pixel limit is refused before any
            // memory is taken for it.
            const fz_irect box = fz_round_rect(fz_transform_rect(fz_bound_page(ctx_, page), fz_scale(2, 2)));
            const double pixels = static_cast<double>(box.x1 - box.x0) * static_cast<double>(box.y1 - box.y0);
            if (pixels > static_cast<double>(MAX_IMAGE_PIXELS)) too_big = 1;
            else pix = fz_new_pixmap_from_page(ctx_, page, fz_scale(2, 2), fz_device_rgb(ctx_), 0);
        }
        fz_always(ctx_) { fz_drop_page(ctx_, page); }
        fz_catch(ctx_) {
            failed = 1;
            std::snprintf(msg, sizeof msg, "%s", fz_caught_message(ctx_));
        }
        if (too_big) throw BookError("the page is too large to render");
        if (failed || !pix) throw BookError(to_valid_utf8(std::string("cannot render page: ") + msg));
        struct Drop {
            fz_context* c;
            fz_pixmap* p;
            ~Drop() { fz_drop_pixmap(c, p); }
        } drop{ctx_, pix};
        const int w = fz_pixmap_width(ctx_, pix);
        const int h = fz_pixmap_height(ctx_, pix);
        const int n = fz_pixmap_components(ctx_, pix);
        const std::ptrdiff_t stride = fz_pixmap_stride(ctx_, pix);
        if (n != 3 || w <= 0 || h <= 0) throw BookError("unexpected rendered page");
        return encode_rgb_jpeg(fz_pixmap_samples(ctx_, pix), w, h, static_cast<std::size_t>(stride), 95);
    }

private:
    void check_password() {
        volatile int needs = 0;
        fz_try(ctx_) { needs = fz_needs_password(ctx_, doc_); }
        fz_catch(ctx_) { needs = 1; }
        if (needs) throw BookError("the document needs a password");
    }

    fz_context* ctx_ = nullptr;
    fz_document* doc_ = nullptr;
};

int parse_page_number(const std::string& page_id) {
    int n = -1;
    const auto [ptr, ec] = std::from_chars(page_id.data(), page_id.data() + page_id.size(), n);
    if (ec != std::errc() || ptr != page_id.data() + page_id.size() || n < 0)
        throw BookError("not a page number: " + to_valid_utf8(page_id));
    return n;
}

std::string read_folder_image(const fs::path& folder, const std::string& page_id) {
    // The same size limit as an archive member: a huge file is refused, not read whole.
    std::error_code ec;
    const auto size = fs::file_size(folder / page_id, ec);
    if (!ec && size > MAX_MEMBER_BYTES) throw BookError("page too large: " + to_valid_utf8(page_id));
    try {
        std::string data = read_file(folder / page_id);
        if (data.size() > MAX_MEMBER_BYTES) throw BookError("page too large: " + to_valid_utf8(page_id));
        return data;
    } catch (const std::system_error& e) {
        throw BookError(to_valid_utf8(std::string("cannot read page: ") + e.what()));
    }
}

}  // namespace

std::unique_ptr<Archive> open_archive(const fs::path& path) {
    const std::string s = lower_suffix(path.native());
    if (s == ".rar" || s == ".cbr") {
        if (!UNRAR_AVAILABLE) throw BookError(rar_missing_message());
        return std::make_unique<RarArchive>(path);
    }
    return std::make_unique<ZipArchive>(path);
}

std::unique_ptr<Document> open_document(const fs::path& path) {
    return std::make_unique<MuDocument>(path);
}

PageList get_page_list(const fs::path& path) {
    PageList pages;
    switch (book_kind(path)) {
    case BookKind::image_folder: {
        DIR* d = ::opendir(path.c_str());
        if (!d) throw BookError(std::string("cannot list the folder: ") + std::strerror(errno));
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (!suffix_in(name, IMAGE_EXT)) continue;
            struct stat st {};
            if (::stat((path / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            pages.push_back(name);
        }
        ::closedir(d);
        natural_sort(pages);
        break;
    }
    case BookKind::document: {
        auto doc = open_document(path);
        const int n = doc->page_count();
        for (int i = 0; i < n; ++i) pages.push_back(std::to_string(i));
        break;
    }
    case BookKind::zip_archive:
    case BookKind::rar_archive: {
        auto ar = open_archive(path);
        for (const auto& name : ar->names())
            if (!name.empty() && name.back() != '/' && suffix_in(name, IMAGE_EXT)) pages.push_back(name);
        std::stable_sort(pages.begin(), pages.end());  // byte order of UTF-8 = code-point order
        break;
    }
    }
    return pages;
}

std::string read_raw_image(const fs::path& path, const std::string& page_id) {
    OpenBook book(path);
    return book.read(page_id);
}

OpenBook::OpenBook(const fs::path& path) : path_(path), kind_(book_kind(path)) {
    if (kind_ == BookKind::document) document_ = open_document(path);
    else if (kind_ != BookKind::image_folder) archive_ = open_archive(path);
}

OpenBook::~OpenBook() = default;

std::string OpenBook::read(const std::string& page_id) {
    switch (kind_) {
    case BookKind::image_folder:
        return read_folder_image(path_, page_id);
    case BookKind::document:
        return document_->render_jpeg(parse_page_number(page_id));
    default:
        return archive_->read(page_id);
    }
}

}  // namespace pagora
