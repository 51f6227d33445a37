/*
 * Builds small books of many kinds in a temporary directory (folder, zip, RAR, PDF, EPUB) and
 * checks what the readers make of them. Tests usually list a book with get_page_list and pass
 * names in that form to read_raw_image, so listing and reading must agree on the spelling of a
 * page name. Books that cannot be read, and pages that do not exist, must end in BookError, while
 * a readable archive without images is just an empty list. The RAR tests depend on an external
 * extractor whose path is a setting shared by the whole process, so their fixture puts it back
 * around each test.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "book_fixtures.h"
#include "library/images.h"
#include "library/readers.h"

namespace pagora {
namespace {

using testing::make_fixture;
using testing::TempDir;
using testing::touch;
using testing::write_bytes;

using Pages = std::vector<std::string>;

// JSON text, not image bytes: it is pasted unquoted into a member list as the member's data, and
// the fixture builder turns it into a real 40x60 picture.
const char* JPEG = R"({"image": "JPEG", "size": [40, 60]})";

// Names go into the JSON without escaping, so they must hold no quote or backslash. {"1.jpg",
// "2.jpg"} gives two [name, image] pairs joined by a comma; an empty vector gives an empty member
// list.
std::string zip_members(const std::vector<std::string>& names) {
    std::string j = R"({"members": [)";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) j += ",";
        j += "[\"" + names[i] + "\", " + JPEG + "]";
    }
    return j + "]}";
}

TEST(ImageFolder, NaturalOrderDirectFilesOnly) {
    TempDir t;
    make_fixture("folder", t / "book", R"({"names": ["10.jpg", "2.jpg", "1.jpg", "01.png", "._01.jpg"]})");
    touch(t / "book" / "notes.txt");
    // 0.jpg would sort first if subfolders were searched, so its absence from the six pages shows
    // that only direct files count.
    make_fixture("folder", t / "book" / "extra", R"({"names": ["0.jpg"]})");
    // The link is the sixth page. It shows that links to files count, that the extension's case
    // does not matter, and that 3 sorts by value between 2 and 10.
    fs::create_symlink(t / "book" / "2.jpg", t / "book" / "3.JPG");
    const Pages pages = get_page_list(t / "book");
    // "._01.jpg" keys as text "._" which sorts after the empty text of "01.png" etc.
    ASSERT_EQ(pages.size(), 6u);
    EXPECT_EQ(Pages(pages.begin() + 2, pages.end()), (Pages{"2.jpg", "3.JPG", "10.jpg", "._01.jpg"}));
    // "1" and "01" are the same number to the natural order, so the test leaves the order of these
    // two open and pins only the pages after them.
    EXPECT_TRUE((pages[0] == "01.png" && pages[1] == "1.jpg") || (pages[0] == "1.jpg" && pages[1] == "01.png"));
    EXPECT_EQ(read_raw_image(t / "book", "2.jpg"), read_file(t / "book" / "2.jpg"));
    EXPECT_THROW(read_raw_image(t / "book", "gone.jpg"), BookError);
}

TEST(ImageFolder, InvalidUtf8NamesStillRead) {
    TempDir t;
    // The bytes FE and FF occur nowhere in valid UTF-8. The page is made under a plain name and
    // then renamed, since the JSON text could not carry such a byte.
    make_fixture("folder", t / "book\xfe", R"({"names": ["1.jpg"]})");
    fs::rename(t / "book\xfe" / "1.jpg", t / "book\xfe" / "p\xff.jpg");
    const Pages pages = get_page_list(t / "book\xfe");
    ASSERT_EQ(pages, Pages{"p\xff.jpg"});
    // The name is handed back exactly as listed, so any replacement of the odd byte while listing
    // would make this read fail.
    EXPECT_EQ(sniff_image_format(read_raw_image(t / "book\xfe", pages[0])), "jpeg");
}

TEST(Zip, CodePointOrderAndPagesAnywhere) {
    TempDir t;
    // The data "x" is no picture, so these pages can only be recognised by their names. The
    // directory entry ends in a slash and is left out although it looks like a .jpg.
    make_fixture("zip", t / "b.cbz",
                 R"({"members": [["page2.jpg", "x"], ["page10.jpg", "x"], ["page1.jpg", "x"],
                    ["B.jpg", "x"], ["a.jpg", "x"], ["ch1/01.jpg", "x"], ["ch1-extra/01.jpg", "x"],
                    ["__MACOSX/._a.jpg", "x"], ["ComicInfo.xml", "x"], {"name": "dir.jpg/", "dir": true},
                    {"raw_name": "win\\sub\\p.png", "data": "y"}]})");
    // Plain character order, unlike the natural order of folders: "B" comes before "_" and "a",
    // "ch1-extra" before "ch1/" because "-" (2D) is below "/" (2F), and page10 before page2
    // because "1" is below "2". Backslashes in a stored name come out as slashes.
    EXPECT_EQ(get_page_list(t / "b.cbz"),
              (Pages{"B.jpg", "__MACOSX/._a.jpg", "a.jpg", "ch1-extra/01.jpg", "ch1/01.jpg",
                     "page1.jpg", "page10.jpg", "page2.jpg", "win/sub/p.png"}));
    EXPECT_EQ(read_raw_image(t / "b.cbz", "win/sub/p.png"), "y");
    auto ar = open_archive(t / "b.cbz");
    // The archive itself names all 11 entries, with ComicInfo.xml and the directory among them;
    // leaving those two out gives the nine pages above.
    EXPECT_EQ(ar->names().size(), 11u);
    EXPECT_THROW(ar->read("missing.jpg"), BookError);
}

TEST(Zip, MemberNameEncodings) {
    TempDir t;
    // 表紙 in UTF-8 stored without the flag and without a Unicode Path field: code page 437.
    // With a matching Unicode Path field: that name. With a wrong CRC: code page 437 again.
    make_fixture("zip", t / "n.zip", R"({"members": [
        {"raw_name": "表紙.jpg", "data": "cp437"},
        {"raw_name": "x1.jpg", "unicode_path": "第1話.jpg", "data": "field"},
        {"raw_name": "x2.jpg", "unicode_path": "第2話.jpg", "unicode_crc": 1, "data": "badcrc"},
        {"raw_name": "本文.jpg", "utf8_flag": true, "data": "flag"}]})");
    // "表紙.jpg" as UTF-8 bytes E8 A1 A8 E7 B4 99, read as code page 437.
    const std::string cp437 = "\xCE\xA6\xC3\xAD\xC2\xBF\xCF\x84\xE2\x94\xA4\xC3\x96.jpg";  // Φí¿τ┤Ö.jpg
    const Pages pages = get_page_list(t / "n.zip");
    // The order follows the decoded names: "x" (U+0078), then Φ (U+03A6), 本 (U+672C) and 第
    // (U+7B2C). Each member's data says which rule named it, so the reads below also prove that no
    // two names were swapped.
    EXPECT_EQ(pages, (Pages{"x2.jpg", cp437, "本文.jpg", "第1話.jpg"}));
    EXPECT_EQ(read_raw_image(t / "n.zip", cp437), "cp437");
    EXPECT_EQ(read_raw_image(t / "n.zip", "第1話.jpg"), "field");
    EXPECT_EQ(read_raw_image(t / "n.zip", "x2.jpg"), "badcrc");
    EXPECT_EQ(read_raw_image(t / "n.zip", "本文.jpg"), "flag");
}

TEST(Zip, FlaggedNameThatIsNotUtf8RefusesTheArchive) {
    TempDir t;
    const std::vector<std::pair<const char*, const char*>> names = {
        {"not UTF-8 in form", R"(\u00ff.jpg)"},
        {"overlong form", R"(\u00c1\u00b6.jpg)"},
        {"surrogate", R"(\u00ed\u00a0\u0080.jpg)"},
    };
    for (const auto& [what, latin1] : names) {
        SCOPED_TRACE(what);
        // The valid ok.jpg beside the bad name must not rescue the archive: one bad flagged name
        // refuses all of it, for listing and opening alike.
        make_fixture("zip", t / "bad.zip",
                     std::string(R"({"members": [["ok.jpg", "x"], {"raw_latin1": ")") + latin1 +
                         R"(", "utf8_flag": true, "data": "y"}]})");
        EXPECT_THROW(get_page_list(t / "bad.zip"), BookError);
        EXPECT_THROW(open_archive(t / "bad.zip"), BookError);
    }
}

TEST(Zip, EmptyCorruptTruncatedMissing) {
    TempDir t;
    // Holding no images is not an error, so callers must be ready for an empty list.
    make_fixture("zip", t / "empty.zip", R"({"members": [["ComicInfo.xml", "x"]]})");
    EXPECT_TRUE(get_page_list(t / "empty.zip").empty());
    write_bytes(t / "garbage.zip", "this is not a zip file at all");
    EXPECT_THROW(get_page_list(t / "garbage.zip"), BookError);
    EXPECT_THROW(get_page_list(t / "missing.zip"), BookError);
    make_fixture("zip", t / "full.zip", zip_members({"1.jpg", "2.jpg"}));
    const std::string bytes = read_file(t / "full.zip");
    // A zip keeps its central directory at the end, so the first half has lost it and already the
    // listing fails.
    write_bytes(t / "cut.zip", bytes.substr(0, bytes.size() / 2));
    EXPECT_THROW(get_page_list(t / "cut.zip"), BookError);
    // A member whose data is damaged fails its CRC check when read.
    std::string damaged = bytes;
    // The first member's compressed data starts after its 30-byte local header and name.
    for (std::size_t i = 30 + 5 + 10; i < 30 + 5 + 60; ++i) damaged[i] ^= 0x55;
    // The flips cover bytes 45 to 94, inside the data of "1.jpg", whose name is the 5 in the sum.
    // The directory at the end is untouched, so both pages are still listed and the damage shows
    // only on reading.
    write_bytes(t / "damaged.zip", damaged);
    ASSERT_EQ(get_page_list(t / "damaged.zip").size(), 2u);
    EXPECT_THROW(read_raw_image(t / "damaged.zip", "1.jpg"), BookError);
}

// Tests of this fixture may point the extractor at a fake or at nothing. TearDown runs even after
// a failed ASSERT, so such a setting cannot leak into tests that run later.
class Rar : public ::testing::Test {
protected:
    void SetUp() override { testing::use_rar_extractor(true); }
    void TearDown() override { testing::use_rar_extractor(true); }
};

TEST_F(Rar, Rar4AndRar5ListAndRead) {
    TempDir t;
    make_fixture("rar4", t / "four.cbr",
                 R"({"members": [["ch2/10.jpg", "ten"], ["ch2/9.jpg", "nine"], ["ch1/1.jpg", "one"],
                    ["info.txt", "x"]]})");
    // On a command line "-rf.jpg" looks like an option and "[x]*.png" like a wildcard pattern.
    // Both must still fetch exactly the member of that name.
    make_fixture("rar5", t / "five.rar",
                 R"({"members": [["第2巻/b.jpg", "b"], ["第1巻/a.jpg", "a"], ["-rf.jpg", "dash"],
                    ["[x]*.png", "pattern"]]})");
    EXPECT_EQ(get_page_list(t / "four.cbr"), (Pages{"ch1/1.jpg", "ch2/10.jpg", "ch2/9.jpg"}));
    EXPECT_EQ(read_raw_image(t / "four.cbr", "ch2/9.jpg"), "nine");
    EXPECT_EQ(get_page_list(t / "five.rar"), (Pages{"-rf.jpg", "[x]*.png", "第1巻/a.jpg", "第2巻/b.jpg"}));
    EXPECT_EQ(read_raw_image(t / "five.rar", "[x]*.png"), "pattern");
    EXPECT_EQ(read_raw_image(t / "five.rar", "-rf.jpg"), "dash");
    EXPECT_EQ(read_raw_image(t / "five.rar", "第2巻/b.jpg"), "b");
    EXPECT_THROW(read_raw_image(t / "five.rar", "nope.jpg"), BookError);
}

TEST_F(Rar, CorruptTruncatedAndNotRar) {
    TempDir t;
    write_bytes(t / "garbage.rar", "Rar!\x1a\x07\x01\x00 garbage garbage garbage");
    EXPECT_THROW(get_page_list(t / "garbage.rar"), BookError);
    // The reader is chosen by extension, not by content: a sound zip named .cbr goes to the RAR
    // reader and is refused.
    make_fixture("zip", t / "zip.cbr", zip_members({"1.jpg"}));
    EXPECT_THROW(get_page_list(t / "zip.cbr"), BookError);
    EXPECT_THROW(get_page_list(t / "missing.rar"), BookError);
    make_fixture("rar5", t / "whole.rar", R"({"members": [["a.jpg", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"], ["b.jpg", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"]]})");
    const std::string bytes = read_file(t / "whole.rar");
    write_bytes(t / "cut.rar", bytes.substr(0, bytes.size() - 40));
    // With the last 40 bytes gone, the error may come from the listing or only from reading a
    // page; both are accepted. A listing that quietly came back empty would leave this false and
    // fail the test.
    bool failed = false;
    try {
        const Pages pages = get_page_list(t / "cut.rar");
        for (const auto& p : pages) read_raw_image(t / "cut.rar", p);
    } catch (const BookError&) {
        failed = true;
    }
    EXPECT_TRUE(failed);
}

TEST_F(Rar, MissingExtractorGivesTwoLineMessage) {
    TempDir t;
    make_fixture("rar5", t / "five.rar", R"({"members": [["a.jpg", "a"]]})");
    testing::use_rar_extractor(false);
    const std::string expected =
        "RAR ファイルの読み込みには unar が必要です。\nインストールされていないか、場所が異なります: "
        "/nonexistent/unar";
    // Listing, reading and opening must each report the missing tool with the same two-line text,
    // path included, so the message does not depend on which call comes first.
    for (int step = 0; step < 3; ++step) {
        try {
            if (step == 0) get_page_list(t / "five.rar");
            if (step == 1) read_raw_image(t / "five.rar", "a.jpg");
            if (step == 2) open_archive(t / "five.rar");
            // Reached only if the call of this step returned without throwing.
            ADD_FAILURE() << "no failure at step " << step;
        } catch (const BookError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
}

TEST(Documents, PdfPagesRenderAtZoomTwo) {
    TempDir t;
    make_fixture("pdf", t / "d.pdf", R"({"pages": [[300, 400], [200, 100], [50, 50]]})");
    // Pages of a document are named by their index from zero, so with three pages "3" is already
    // past the end, and "x" is no index at all.
    EXPECT_EQ(get_page_list(t / "d.pdf"), (Pages{"0", "1", "2"}));
    const std::string jpg = read_raw_image(t / "d.pdf", "1");
    EXPECT_EQ(sniff_image_format(jpg), "jpeg");
    // Zoom two doubles the page size: 200x100 becomes 400x200, and 300x400 becomes 600x800.
    EXPECT_EQ(image_size(jpg), (Size{400, 200}));
    EXPECT_EQ(image_size(read_raw_image(t / "d.pdf", "0")), (Size{600, 800}));
    EXPECT_THROW(read_raw_image(t / "d.pdf", "3"), BookError);
    EXPECT_THROW(read_raw_image(t / "d.pdf", "x"), BookError);
}

TEST(Documents, HugePageRefusedSmallBlankPageRendered) {
    TempDir t;
    // At zoom two this would be 28800x28800, over 829 million pixels. The page is still listed, as
    // its size matters only when it is rendered; the small blank page below shows that blankness
    // is not what gets it refused.
    make_fixture("blank_pdf", t / "huge.pdf", R"({"width": 14400, "height": 14400})");
    EXPECT_EQ(get_page_list(t / "huge.pdf"), Pages{"0"});
    EXPECT_THROW(read_raw_image(t / "huge.pdf", "0"), BookError);
    make_fixture("blank_pdf", t / "small.pdf", R"({"width": 90, "height": 60})");
    EXPECT_EQ(image_size(read_raw_image(t / "small.pdf", "0")), (Size{180, 120}));
}

TEST(Documents, EpubLaidOutAt400x600) {
    TempDir t;
    make_fixture("epub", t / "b.epub");
    const Pages pages = get_page_list(t / "b.epub");
    // Only a lower bound, because the page count of an EPUB depends on how its text is laid out.
    // It also makes pages.back() valid.
    ASSERT_GE(pages.size(), 3u);
    // The 400x600 layout goes through the same zoom of two.
    EXPECT_EQ(image_size(read_raw_image(t / "b.epub", pages.back())), (Size{800, 1200}));
}

TEST(Documents, PasswordCorruptAndTruncatedFail) {
    TempDir t;
    make_fixture("password_pdf", t / "locked.pdf");
    EXPECT_THROW(get_page_list(t / "locked.pdf"), BookError);
    // Reading without listing first must hit the same refusal.
    EXPECT_THROW(read_raw_image(t / "locked.pdf", "0"), BookError);
    write_bytes(t / "junk.pdf", "definitely not a PDF");
    EXPECT_THROW(get_page_list(t / "junk.pdf"), BookError);
    write_bytes(t / "junk.epub", "definitely not an EPUB");
    EXPECT_THROW(get_page_list(t / "junk.epub"), BookError);
    EXPECT_THROW(get_page_list(t / "missing.pdf"), BookError);
    // Unlike a zip without images, a PDF of zero bytes is an error and not a book without pages.
    write_bytes(t / "empty.pdf", "");
    EXPECT_THROW(get_page_list(t / "empty.pdf"), BookError);
}

TEST(Documents, ConcurrentRenderingOfOneDocument) {
    TempDir t;
    make_fixture("pdf", t / "d.pdf", R"({"pages": [[100, 100], [120, 80]]})");
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    // Sixteen threads alternate between pages 0 and 1 of one file. An exception leaving a thread
    // would end the whole test program, so a failure here may look like a crash rather than a
    // failed check.
    for (int i = 0; i < 16; ++i)
        ts.emplace_back([&, i] {
            if (image_size(read_raw_image(t / "d.pdf", std::to_string(i % 2))).w > 0) ++ok;
        });
    for (auto& th : ts) th.join();
    EXPECT_EQ(ok, 16);
}

// The extractor runs with no descriptor of ours beyond its standard three: a client
// connection held open by the server must not live on in it.
TEST_F(Rar, ExtractorInheritsNoDescriptors) {
    TempDir t;
    const fs::path tools = t / "tools";
    // Stands in for the lister and reports one member, fds.txt. Only the path of unar is
    // configured below; lsar is found beside it in the same directory.
    write_bytes(tools / "lsar",
                "#!/bin/sh\nprintf '{\"lsarFormatName\": \"RAR 5\", \"lsarContents\": "
                "[{\"XADFileName\": \"fds.txt\", \"XADIndex\": 0}]}'\n");
    // Within the script $$ is its own process id, so it looks into its own descriptor table. What
    // it prints is taken as the member's data, which is how the answer gets back to the test.
    write_bytes(tools / "unar", "#!/bin/sh\nif [ -e /proc/$$/fd/200 ]; then echo inherited; else echo clean; fi\n");
    fs::permissions(tools / "lsar", fs::perms::owner_all);
    fs::permissions(tools / "unar", fs::perms::owner_all);
    // The archive needs no real content, since both tools that would look at it are scripts here.
    touch(t / "book.rar");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec, as an accepted socket has
    // A fixed, high number gives the script something definite to look for, and a descriptor made
    // by dup2 starts without close-on-exec.
    ASSERT_EQ(::dup2(fds[0], 200), 200);
    set_rar_extractor((tools / "unar").string());
    const std::string out = read_raw_image(t / "book.rar", "fds.txt");
    ::close(200);
    ::close(fds[0]);
    ::close(fds[1]);
    // Checked after the closes, and with the pipe still open during the read above; closing it
    // earlier would make the test pass without proving anything.
    EXPECT_EQ(out, "clean\n");
}

// The lister's listing is outside input too: nested past the reader's depth limit it is
// refused as unreadable, however harmless the rest of it.
TEST_F(Rar, ListingNestedTooDeeplyIsRefused) {
    TempDir t;
    const fs::path tools = t / "tools";
    // 64 nested arrays inside the outer object make 65 levels, one more than the limit.
    const std::string deep = std::string(64, '[') + std::string(64, ']');
    write_bytes(tools / "lsar", "#!/bin/sh\nprintf '{\"lsarFormatName\": \"RAR 5\", \"x\": " + deep +
                                    ", \"lsarContents\": [{\"XADFileName\": \"a.txt\", \"XADIndex\": 0}]}'\n");
    write_bytes(tools / "unar", "#!/bin/sh\necho a\n");
    fs::permissions(tools / "lsar", fs::perms::owner_all);
    fs::permissions(tools / "unar", fs::perms::owner_all);
    touch(t / "book.rar");
    set_rar_extractor((tools / "unar").string());
    try {
        open_archive(t / "book.rar");
        ADD_FAILURE() << "a listing 65 levels deep was read";
    } catch (const BookError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read the RAR listing: it is nested deeper than 64 levels"),
                  std::string::npos)
            << e.what();
    }
}

// A file of an image folder gets the same size limit as an archive member.
TEST(FolderBook, HugeFileIsRefusedUnread) {
    TempDir t;
    touch(t / "book" / "1.jpg");
    // One byte over the limit is the smallest size that must be refused.
    fs::resize_file(t / "book" / "1.jpg", MAX_MEMBER_BYTES + 1);  // sparse: nothing is written
    EXPECT_THROW(read_raw_image(t / "book", "1.jpg"), BookError);
}

TEST(BookKind, Decision) {
    TempDir t;
    // A directory is an image folder whatever its name says, so that check comes before the
    // extension.
    fs::create_directories(t / "folder.pdf");
    EXPECT_EQ(book_kind(t / "folder.pdf"), BookKind::image_folder);
    // None of these files exist: the kind comes from the name alone, whatever its case. A name
    // without an extension counts as a zip.
    EXPECT_EQ(book_kind(t / "x.EPUB"), BookKind::document);
    EXPECT_EQ(book_kind(t / "x.CBR"), BookKind::rar_archive);
    EXPECT_EQ(book_kind(t / "x.cbz"), BookKind::zip_archive);
    EXPECT_EQ(book_kind(t / "x"), BookKind::zip_archive);
}

TEST(OpenBook, ReadsManyPagesFromOneOpening) {
    TempDir t;
    make_fixture("zip", t / "b.zip", zip_members({"1.jpg", "2.jpg"}));
    // Both reads go through this one object, so the first must leave it fit for the second.
    OpenBook book(t / "b.zip");
    EXPECT_EQ(sniff_image_format(book.read("1.jpg")), "jpeg");
    EXPECT_EQ(sniff_image_format(book.read("2.jpg")), "jpeg");
}

}  // namespace
}  // namespace pagora
