// Book readers: image folders, ZIP/CBZ, RAR/CBR (through unar/lsar) and PDF/EPUB (MuPDF).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "library/books.h"

namespace pagora {

namespace fs = std::filesystem;

// A failure to read a book or one of its pages. The message is meant for the log.
struct BookError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The largest archive member read into memory, by its declared size.
inline constexpr std::uint64_t MAX_MEMBER_BYTES = 512ull * 1024 * 1024;

enum class BookKind { image_folder, document, zip_archive, rar_archive };

// A folder is an image folder; else .pdf/.epub is a document; else .rar/.cbr is a RAR
// archive; anything else a ZIP archive.
BookKind book_kind(const fs::path& path);

// The RAR reader's extractor (the unar program; lsar stands beside it). Start-up sets it
// when an extractor was found.
void set_rar_extractor(const std::string& unar_path);
std::string rar_extractor();

// The two-line message given for every RAR book when no extractor was found; it ends
// with UNRAR_PATH.
std::string rar_missing_message();

// An archive member's name as the readers give it: the name as the archive library decoded
// it, with every backslash turned into "/" (archives made on Windows use either).
std::string normalize_member_name(std::string_view decoded);

// An open archive: member names in stored order ("/" as separator), a member read whole
// by name. Closed by its destructor.
class Archive {
public:
    virtual ~Archive() = default;
    virtual const std::vector<std::string>& names() const = 0;
    // The whole member; throws BookError when it is missing, damaged, encrypted or too big.
    virtual std::string read(const std::string& name) = 0;
};

// Opens a ZIP or RAR archive by its suffix. RAR books fail with rar_missing_message()
// while UNRAR_AVAILABLE is false. Throws BookError.
std::unique_ptr<Archive> open_archive(const fs::path& path);

// An open PDF or EPUB (EPUB laid out at 400 x 600 points, 11 points). Closed by its
// destructor. Safe to use from one thread at a time; separate documents may be used on
// separate threads.
class Document {
public:
    virtual ~Document() = default;
    // Throws BookError for a document that needs a password or cannot be counted.
    virtual int page_count() = 0;
    // The page rendered at zoom 2, RGB without alpha, as JPEG quality 95.
    virtual std::string render_jpeg(int page_number) = 0;
};

// Opens a document with MuPDF. Throws BookError.
std::unique_ptr<Document> open_document(const fs::path& path);

// The book's page identifiers in reading order: image-folder file names in natural
// order, document page numbers "0".."N-1", archive image members in code-point order.
PageList get_page_list(const fs::path& path);

// The stored bytes of one page: the file or member unchanged, or a document page as
// JPEG. `page_id` comes from the book's own page list. Throws BookError.
std::string read_raw_image(const fs::path& path, const std::string& page_id);

// A book opened once for reading many pages (the page warmer).
class OpenBook {
public:
    explicit OpenBook(const fs::path& path);
    ~OpenBook();
    OpenBook(const OpenBook&) = delete;
    OpenBook& operator=(const OpenBook&) = delete;
    // The page's raw bytes, the same ways as read_raw_image.
    std::string read(const std::string& page_id);

private:
    fs::path path_;
    BookKind kind_;
    std::unique_ptr<Archive> archive_;
    std::unique_ptr<Document> document_;
};

}  // namespace pagora
