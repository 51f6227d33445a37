#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "book_fixtures.h"
#include "library/books.h"

namespace pagora {
namespace {

using testing::TempDir;
using testing::touch;

int cmp(const std::string& a, const std::string& b) {
    return natural_compare(natural_key(a), natural_key(b));
}

TEST(NaturalKey, OrderTable) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"a2", "a10", -1},
        {"a01", "A1", 0},
        {"007", "7", 0},
        {"２", "2", 0},                 // full-width digit
        {"vol９", "vol10", -1},
        {"page10.jpg", "page9.jpg", 1},
        {"123456789012345678901234567890", "123456789012345678901234567891", -1},
        {"99999999999999999999999", "100000000000000000000000", -1},
        {"", "a", -1},
        {"file", "file1", -1},
        {"B", "a", 1},                  // lower-cased before comparing
        {"\xEF\xBF\xBF", "\xF0\x9F\x98\x80", -1},  // U+FFFF before U+1F600: code points
        {"ΣΑΣ", "σας", 0},              // full lower-casing (final sigma)
    };
    for (const auto& c : cases) {
        const int r = cmp(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(NaturalKey, Pieces) {
    const NaturalKey k = natural_key("第99巻");
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0].text, "第");
    EXPECT_TRUE(k[1].is_number);
    EXPECT_EQ(k[1].digits, "99");
    EXPECT_EQ(k[2].text, "巻");
    const NaturalKey z = natural_key("01.jpg");
    ASSERT_EQ(z.size(), 3u);
    EXPECT_EQ(z[0].text, "");
    EXPECT_EQ(z[1].digits, "1");
    EXPECT_EQ(z[2].text, ".jpg");
    EXPECT_EQ(natural_key("").size(), 1u);
    EXPECT_EQ(natural_key("İ").front().text, "i\xCC\x87");  // full, not simple, lower case
    EXPECT_EQ(natural_key("\xff").front().text, "\xEF\xBF\xBD");  // invalid byte as U+FFFD
}

TEST(NaturalKey, SortIsStable) {
    std::vector<std::string> names = {"a10", "A1", "a2", "a01", "a1"};
    natural_sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"A1", "a01", "a1", "a2", "a10"}));
}

TEST(Suffix, Rules) {
    EXPECT_EQ(path_suffix("a.JPG"), ".JPG");
    EXPECT_EQ(lower_suffix("a.JPG"), ".jpg");
    EXPECT_EQ(path_suffix("Vol.1.zip"), ".zip");
    EXPECT_EQ(path_stem("Vol.1.zip"), "Vol.1");
    EXPECT_EQ(path_suffix(".jpg"), "");
    EXPECT_EQ(path_suffix("a.jpg."), "");
    EXPECT_EQ(path_suffix("dir.x/file"), "");
    EXPECT_TRUE(suffix_in("x/y/P.WebP", IMAGE_EXT));
}

TEST(BookId, Md5OfPathText) {
    EXPECT_EQ(book_id(std::string("abc")), "900150983cd2");  // MD5("abc") = 900150983cd24fb0...
    EXPECT_EQ(book_id(std::string("/lib/a.zip")).size(), 12u);
    EXPECT_TRUE(is_book_id(book_id(std::string("/x"))));
    for (const char* bad : {"../etc/passw", "ABCDEF012345", "0a1b2c3d4e5", "0a1b2c3d4e5f0",
                            "0a1b/3d4e5f", "C:0a1b2c3d4e", ""})
        EXPECT_FALSE(is_book_id(bad)) << bad;
    EXPECT_EQ(normalize_path_text("/a//b/./c/"), "/a/b/c");
    EXPECT_EQ(normalize_path_text("/"), "/");
    EXPECT_EQ(normalize_path_text("/a/../b"), "/a/../b");
}

struct Book {
    std::string id, path, title, rel;
};

std::vector<Book> listing() {
    std::vector<Book> out;
    for (const auto& e : books()->entries())
        out.push_back({e.id, e.record->path.string(), e.record->title, e.record->rel});
    return out;
}

std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& b : listing()) out.push_back(b.title);
    return out;
}

TEST(Scan, WalkOrderKindsAndRel) {
    TempDir t;
    const fs::path root = t / "Lib";
    touch(root / "Vol10.zip");
    touch(root / "Vol9.cbz");
    touch(root / "Vol1.zip");
    touch(root / "Vol1" / "inner.pdf");
    touch(root / "b.EPUB");
    touch(root / "a.cbr");
    touch(root / "notes.txt");
    touch(root / "ジャンル1" / "作品A" / "1.zip");
    // Image folders: two images make no book, three do; subfolders count for themselves.
    touch(root / "two" / "1.jpg");
    touch(root / "two" / "2.png");
    touch(root / "two" / "sub" / "1.jpg");
    touch(root / "three" / "1.jpg");
    touch(root / "three" / "2.gif");
    fs::create_directories(root / "three" / "cover.jpg");  // a folder named like an image
    touch(root / "Vol.1.zip" / "x.txt");                   // a folder named like an archive

    EXPECT_EQ(scan_books({root.string()}), 9u);
    // "vol" ends before "vol.", so Vol1, Vol9 and Vol10 come before Vol.1.zip; the folder
    // Vol1 and its contents come before Vol1.zip.
    EXPECT_EQ(titles(), (std::vector<std::string>{"a", "b", "inner", "Vol1", "Vol9", "Vol10",
                                                  "Vol.1", "1", "three"}));
    const auto l = listing();
    EXPECT_EQ(l[0].rel, ".");
    EXPECT_EQ(l[2].path, (root / "Vol1" / "inner.pdf").string());
    EXPECT_EQ(l[2].rel, "Vol1");
    EXPECT_EQ(l[2].id, book_id((root / "Vol1" / "inner.pdf").string()));
    EXPECT_EQ(l[7].rel, "ジャンル1/作品A");
    EXPECT_EQ(l[8].rel, ".");
    EXPECT_EQ(l[8].path, (root / "three").string());
}

TEST(Scan, JapaneseFoldersAndPagesNotKept) {
    TempDir t;
    const fs::path root = t / "Lib";
    touch(root / "ジャンル1" / "作品A" / "1.zip");
    touch(root / "作品A" / "1.zip");
    EXPECT_EQ(scan_books({root.string() + "//"}), 2u);
    const auto l = listing();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].rel, "ジャンル1/作品A");
    EXPECT_EQ(l[1].rel, "作品A");
    EXPECT_EQ(l[0].id, book_id((root / "ジャンル1" / "作品A" / "1.zip").string()));
    EXPECT_EQ(books()->entries()[0].record->pages(), nullptr);
}

TEST(Scan, RootLabelsAndImageFolderRoot) {
    TempDir t;
    touch(t / "a" / "Comics" / "x.zip");
    touch(t / "b" / "Comics" / "y.zip");
    touch(t / "c" / "Comics" / "z" / "w.zip");
    touch(t / "Pics" / "1.jpg");
    touch(t / "Pics" / "2.jpg");
    touch(t / "Pics" / "3.jpg");
    EXPECT_EQ(scan_books({(t / "a" / "Comics").string(), (t / "missing").string(), "",
                          (t / "b" / "Comics").string(), (t / "c" / "Comics").string(),
                          (t / "Pics").string()}),
              4u);
    const auto l = listing();
    EXPECT_EQ(l[0].rel, "Comics");
    EXPECT_EQ(l[1].rel, "Comics (2)");
    EXPECT_EQ(l[2].rel, "Comics (3)/z");
    EXPECT_EQ(l[3].title, "Pics");
    EXPECT_EQ(l[3].rel, "Pics");

    EXPECT_EQ(scan_books({(t / "Pics").string()}), 1u);
    EXPECT_EQ(listing()[0].rel, ".");
}

TEST(Scan, EmptyAndMissing) {
    TempDir t;
    EXPECT_EQ(scan_books({}), 0u);
    EXPECT_EQ(scan_books({(t / "nope").string(), ""}), 0u);
    EXPECT_TRUE(books()->empty());
}

TEST(Scan, NestedRootsKeepFirstPlaceWithSecondRel) {
    TempDir t;
    touch(t / "Lib" / "a.zip");
    touch(t / "Lib" / "Manga" / "m.zip");
    touch(t / "Lib" / "z.zip");
    EXPECT_EQ(scan_books({(t / "Lib").string(), (t / "Lib" / "Manga").string()}), 3u);
    const auto l = listing();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1].title, "m");
    EXPECT_EQ(l[1].rel, "Manga");  // the second root's label, the first walk's place
}

TEST(Scan, ImageFolderReplacesArchiveRecordInPlace) {
    TempDir t;
    const fs::path root = t / "Lib";
    touch(root / "a.zip");
    for (const char* n : {"1.jpg", "2.jpg", "3.jpg"}) touch(root / "Vol.1.zip" / n);
    touch(root / "z.zip");
    EXPECT_EQ(scan_books({root.string()}), 3u);
    EXPECT_EQ(titles(), (std::vector<std::string>{"a", "Vol.1.zip", "z"}));
}

TEST(Scan, InvalidUtf8NamesBecomeReplacementText) {
    TempDir t;
    const fs::path root = t / "Lib";
    touch(root / "bad\xff.zip");
    EXPECT_EQ(scan_books({root.string()}), 1u);
    const auto l = listing();
    EXPECT_EQ(l[0].title, "bad\xEF\xBF\xBD");
    EXPECT_EQ(l[0].path, (root / "bad\xff.zip").string());  // raw name kept for opening
}

TEST(Scan, SymlinkedFolderListedNotEntered) {
    TempDir t;
    touch(t / "other" / "inside.zip");
    fs::create_directories(t / "Lib");
    fs::create_directory_symlink(t / "other", t / "Lib" / "link.cbz");
    fs::create_directory_symlink(t / "other", t / "Lib" / "plain");
    EXPECT_EQ(scan_books({(t / "Lib").string()}), 1u);
    EXPECT_EQ(titles(), (std::vector<std::string>{"link"}));
}

TEST(Scan, ConcurrentScansLeaveOneCoherentIndex) {
    TempDir t;
    for (int i = 0; i < 50; ++i) touch(t / "A" / ("a" + std::to_string(i) + ".zip"));
    for (int i = 0; i < 30; ++i) touch(t / "B" / ("b" + std::to_string(i) + ".zip"));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            auto idx = books();
            for (const auto& e : idx->entries()) ASSERT_FALSE(e.record->path.empty());
        }
    });
    std::vector<std::thread> scans;
    for (int i = 0; i < 4; ++i)
        scans.emplace_back([&, i] { scan_books({(t / (i % 2 ? "A" : "B")).string()}); });
    for (auto& s : scans) s.join();
    const std::size_t last = scan_books({(t / "A").string()});
    stop = true;
    reader.join();
    EXPECT_EQ(last, 50u);
    EXPECT_EQ(books()->size(), 50u);
}

TEST(BookRecord, PagesStoredOnceUnderConcurrentUse) {
    auto rec = std::make_shared<BookRecord>("/x", "x", ".");
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] { rec->set_pages({std::to_string(i)}); });
    for (auto& th : ts) th.join();
    ASSERT_NE(rec->pages(), nullptr);
    EXPECT_EQ(rec->pages()->size(), 1u);
}

}  // namespace
}  // namespace pagora
