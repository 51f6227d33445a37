// The book service on its own, without a transport: pages, covers and details from a small
// library made for the test, with each refusal as its typed error, and the web API's route
// mapping those errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/book_service.h"
#include "api/library_routes.h"
#include "library/book_fixtures.h"
#include "library/books.h"
#include "library/cache.h"
#include "library/images.h"

namespace pagora {
namespace {

using pagora::testing::make_fixture;
using pagora::testing::TempDir;
using pagora::testing::TempHome;
using pagora::testing::write_bytes;

class BookService : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path r = root();
        fs::create_directories(r);
        make_fixture("zip", r / "Alpha.zip",
                     R"({"members": [["p1.jpg", {"image": "JPEG", "size": [900, 2400]}],
                                     ["p2.png", {"image": "PNG", "size": [30, 20]}]]})");
        make_fixture("zip", r / "Empty.zip", R"({"members": [["readme.txt", "no pages"]]})");
        write_bytes(r / "Damaged.zip", "this is no zip archive");
        make_fixture("folder", r / "Bad", R"({"names": ["1.jpg", "2.jpg", "3.jpg"]})");
        write_bytes(r / "Bad" / "1.jpg", "not an image");
        ASSERT_EQ(scan_books({r.string()}), 4u);
    }
    void TearDown() override { publish_books(std::make_shared<const BookIndex>()); }
    fs::path root() const { return dir_.path() / "lib"; }
    std::string id(const std::string& rel) const { return book_id((root() / rel).string()); }

    TempDir dir_;
    TempHome home_;
};

// What a call gave: "ok", or the sort of its failure.
std::string outcome(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const NoSuchBook&) {
        return "no book";
    } catch (const PageOutOfRange& e) {
        return "out of range " + std::to_string(e.n) + "/" + std::to_string(e.count);
    } catch (const PageImageError& e) {
        return "image: " + e.kind;
    } catch (const std::exception& e) {
        return "raw: " + failure_kind(e);
    }
}

TEST_F(BookService, PagesAndTheirRefusals) {
    const struct {
        std::string book;
        long long n;
        std::string want;
    } cases[] = {
        {"Alpha.zip", 0, "ok"},
        {"Alpha.zip", 1, "ok"},
        {"Alpha.zip", 2, "out of range 2/2"},
        {"Alpha.zip", -1, "out of range -1/2"},
        {"Empty.zip", 0, "out of range 0/0"},
        {"Bad", 0, "image: ImageError"},      // the page cannot be made
        {"Damaged.zip", 0, "raw: BookError"},  // the book cannot be opened
        {"Nowhere.zip", 0, "no book"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome([&] { page_jpeg(id(c.book), c.n); }), c.want) << c.book << " " << c.n;

    // A page made once is kept and then comes from the cache, also without slow work.
    const std::string alpha = id("Alpha.zip");
    const std::string made = page_jpeg(alpha, 0);
    EXPECT_EQ(image_size(made), (Size{675, 1800}));
    EXPECT_EQ(read_file(_page_cache_path(alpha, 0)), made);
    write_bytes(_page_cache_path(alpha, 0), "cached page");
    EXPECT_EQ(page_jpeg(alpha, 0), "cached page");
    EXPECT_EQ(cached_page_jpeg(alpha, 0), "cached page");
    fs::remove(_page_cache_path(alpha, 1));
    EXPECT_EQ(cached_page_jpeg(alpha, 1), std::nullopt);  // not in the cache
    EXPECT_EQ(outcome([&] { cached_page_jpeg(alpha, 5); }), "out of range 5/2");
    EXPECT_EQ(outcome([&] { cached_page_jpeg(id("Nowhere.zip"), 0); }), "no book");
}

TEST_F(BookService, APageIsGivenEvenWhenTheCacheCannotKeepIt) {
    // No page cache folder can be made: both transports give the page all the same.
    fs::remove_all(CACHE_DIR);
    write_bytes(CACHE_DIR, "a file where the cache folder belongs");
    const std::string alpha = id("Alpha.zip");
    EXPECT_EQ(image_size(page_jpeg(alpha, 1)), (Size{30, 20}));
    const http::Response web = get_page(alpha, 1);
    EXPECT_EQ(web.status, 200);
    EXPECT_EQ(image_size(web.body), (Size{30, 20}));
}

TEST_F(BookService, DetailsAndCovers) {
    const BookDetails d = book_details(id("Alpha.zip"));
    EXPECT_EQ(d.title, "Alpha");
    EXPECT_EQ(d.count, 2u);
    EXPECT_EQ(book_details(id("Empty.zip")).count, 0u);
    EXPECT_EQ(outcome([&] { book_details(id("Nowhere.zip")); }), "no book");
    EXPECT_EQ(outcome([&] { book_details(id("Damaged.zip")); }), "raw: BookError");

    const std::string alpha = id("Alpha.zip");
    EXPECT_EQ(cached_cover_jpeg(alpha), std::nullopt);
    const Cover made = cover_jpeg(alpha);
    EXPECT_FALSE(made.placeholder);
    EXPECT_EQ(cached_cover_jpeg(alpha), made.jpeg);
    const Cover empty = cover_jpeg(id("Empty.zip"));
    EXPECT_TRUE(empty.placeholder);
    EXPECT_EQ(empty.jpeg, _placeholder_jpeg());
    EXPECT_EQ(outcome([&] { cover_jpeg(id("Nowhere.zip")); }), "no book");
    EXPECT_EQ(outcome([&] { cover_jpeg(id("Bad")); }), "raw: ImageError");
}

}  // namespace
}  // namespace pagora
