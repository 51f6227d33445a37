#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <thread>

#include "book_fixtures.h"
#include "library/cache.h"
#include "library/images.h"

namespace pagora {
namespace {

using testing::TempHome;

std::size_t count_files(const fs::path& dir, const std::string& ext) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ext) ++n;
    return n;
}

void set_age(const fs::path& p, int seconds_ago) {
    const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago);
    fs::last_write_time(p, t);
}

TEST(CachePaths, NamesUnderHome) {
    TempHome home;
    EXPECT_EQ(CACHE_DIR, home.path() / ".pagora" / "cache");
    EXPECT_EQ(PAGE_CACHE_DIR, home.path() / ".pagora" / "cache" / "pages");
    EXPECT_EQ(_page_cache_path("0a1b2c3d4e5f", 12), PAGE_CACHE_DIR / "0a1b2c3d4e5f_12_1800.jpg");
    EXPECT_EQ(_cover_path("0a1b2c3d4e5f"), CACHE_DIR / "0a1b2c3d4e5f.jpg");
    const std::string tmp = page_cache_tmp_path(_page_cache_path("0a1b2c3d4e5f", 12)).filename();
    EXPECT_TRUE(std::regex_match(tmp, std::regex(R"(0a1b2c3d4e5f_12_1800\.\d+\.\d+\.tmp)"))) << tmp;
    EXPECT_FALSE(fs::exists(CACHE_DIR));  // nothing is created until a write
}

TEST(CachePaths, HomeFromEnvironment) {
    const char* old = std::getenv("HOME");
    const std::string saved = old ? old : "";
    ::setenv("HOME", "/tmp/some-home", 1);
    init_cache_dirs();
    EXPECT_EQ(CACHE_DIR, fs::path("/tmp/some-home/.pagora/cache"));
    ::setenv("HOME", "", 1);
    init_cache_dirs();  // falls back to the password database
    EXPECT_FALSE(CACHE_DIR.empty());
    ::setenv("HOME", saved.c_str(), 1);
}

TEST(Covers, GetPutAndIdentifierCheck) {
    TempHome home;
    EXPECT_EQ(_cover_get("0a1b2c3d4e5f"), std::nullopt);
    _cover_put("0a1b2c3d4e5f", "cover-bytes");
    EXPECT_EQ(_cover_get("0a1b2c3d4e5f"), std::optional<std::string>("cover-bytes"));
    struct stat st {};
    ASSERT_EQ(::stat(CACHE_DIR.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    _cover_put("0a1b2c3d4e5f", "");
    EXPECT_EQ(_cover_get("0a1b2c3d4e5f"), std::optional<std::string>(""));
    // Values that are not identifiers never reach the disk: an unreadable folder would
    // make any access fail.
    testing::write_bytes(CACHE_DIR / "ABCDEF012345.jpg", "x");
    ::chmod(CACHE_DIR.c_str(), 0);
    for (const char* bad : {"../etc/passw", "ABCDEF012345", "0a1b2c3d4e5", "0a1b2c3d4e5f0",
                            "0a1b/3d4e5f", "C:0a1b2c3d4e", ""})
        EXPECT_EQ(_cover_get(bad), std::nullopt) << bad;
    if (::geteuid() != 0) {
        EXPECT_THROW(_cover_get("0a1b2c3d4e5f"), std::system_error);
    }
    ::chmod(CACHE_DIR.c_str(), 0700);
    // No temporary file stays beside the covers.
    EXPECT_EQ(count_files(CACHE_DIR, ".jpg"), 2u);
    std::size_t all = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(CACHE_DIR)) ++all;
    EXPECT_EQ(all, 2u);
}

TEST(PageCache, WriteCountsAndRecreatesFolders) {
    TempHome home;
    const fs::path p = _page_cache_path("0a1b2c3d4e5f", 0);
    _page_cache_put(p, "one");
    EXPECT_EQ(page_cache_get(p), std::optional<std::string>("one"));
    _page_cache_put(p, "two");  // replaces and counts
    EXPECT_EQ(page_cache_get(p), std::optional<std::string>("two"));
    EXPECT_EQ(_page_cache_writes.load(), 2u);
    fs::remove_all(CACHE_DIR);
    _page_cache_put(p, "three");
    EXPECT_EQ(page_cache_get(p), std::optional<std::string>("three"));
    EXPECT_EQ(_page_cache_writes.load(), 3u);
    EXPECT_EQ(page_cache_get(_page_cache_path("0a1b2c3d4e5f", 9)), std::nullopt);
}

TEST(PageCache, FailedWriteIsNotCounted) {
    TempHome home;
    _page_cache_put(_page_cache_path("0a1b2c3d4e5f", 0), "x");
    // A folder in the place of the target makes the replacement fail.
    fs::create_directories(_page_cache_path("0a1b2c3d4e5f", 1) / "blocker");
    _page_cache_put(_page_cache_path("0a1b2c3d4e5f", 1), "y");
    EXPECT_EQ(_page_cache_writes.load(), 1u);
    EXPECT_EQ(count_files(PAGE_CACHE_DIR, ".tmp"), 0u);
    // A file in the place of the folder: the folder cannot be made, and that is raised.
    fs::remove_all(CACHE_DIR);
    testing::write_bytes(CACHE_DIR, "file");
    EXPECT_THROW(_page_cache_put(_page_cache_path("0a1b2c3d4e5f", 0), "z"), std::system_error);
}

TEST(PageCache, TrimEvery200WritesKeepsNewest4000) {
    TempHome home;
    fs::create_directories(PAGE_CACHE_DIR);
    // 4150 old page files, oldest first by number; plus a temporary file and a cover.
    for (int i = 0; i < 4150; ++i) {
        const fs::path p = PAGE_CACHE_DIR / ("aaaaaaaaaaaa_" + std::to_string(i) + "_1800.jpg");
        testing::write_bytes(p, "p");
        set_age(p, 100000 - i);
    }
    testing::write_bytes(PAGE_CACHE_DIR / "aaaaaaaaaaaa_0_1800.1.2.tmp", "t");
    set_age(PAGE_CACHE_DIR / "aaaaaaaaaaaa_0_1800.1.2.tmp", 200000);
    testing::write_bytes(CACHE_DIR / "aaaaaaaaaaaa.jpg", "c");
    set_age(CACHE_DIR / "aaaaaaaaaaaa.jpg", 200000);
    // Writes 1-199 never trim.
    for (int i = 0; i < 199; ++i) _page_cache_put(_page_cache_path("bbbbbbbbbbbb", i), "n");
    EXPECT_EQ(count_files(PAGE_CACHE_DIR, ".jpg"), 4150u + 199u);
    // The 200th trims to 4000: the 350 oldest go.
    _page_cache_put(_page_cache_path("bbbbbbbbbbbb", 199), "n");
    EXPECT_EQ(count_files(PAGE_CACHE_DIR, ".jpg"), 4000u);
    EXPECT_FALSE(fs::exists(PAGE_CACHE_DIR / "aaaaaaaaaaaa_349_1800.jpg"));
    EXPECT_TRUE(fs::exists(PAGE_CACHE_DIR / "aaaaaaaaaaaa_350_1800.jpg"));
    EXPECT_TRUE(fs::exists(_page_cache_path("bbbbbbbbbbbb", 0)));
    EXPECT_TRUE(fs::exists(PAGE_CACHE_DIR / "aaaaaaaaaaaa_0_1800.1.2.tmp"));
    EXPECT_TRUE(fs::exists(CACHE_DIR / "aaaaaaaaaaaa.jpg"));
}

TEST(PageCache, TrimOfAtMost4000DeletesNothing) {
    TempHome home;
    fs::create_directories(PAGE_CACHE_DIR);
    for (int i = 0; i < 4000; ++i)
        testing::write_bytes(PAGE_CACHE_DIR / ("cccccccccccc_" + std::to_string(i) + "_1800.jpg"), "p");
    _trim_page_cache();
    EXPECT_EQ(count_files(PAGE_CACHE_DIR, ".jpg"), 4000u);
}

TEST(PageCache, ConcurrentWritersOfOnePage) {
    TempHome home;
    images_init();
    const fs::path p = _page_cache_path("0a1b2c3d4e5f", 3);
    std::vector<std::string> payloads;
    for (int i = 0; i < 16; ++i) payloads.push_back(std::string(200000 + i * 1000, static_cast<char>('a' + i)));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            if (auto got = page_cache_get(p)) {
                bool whole = false;
                for (const auto& pl : payloads) whole = whole || *got == pl;
                if (!whole) ++torn;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < 16; ++i)
        writers.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k) _page_cache_put(p, payloads[i]);
        });
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(_page_cache_writes.load(), 160u);
    EXPECT_EQ(count_files(PAGE_CACHE_DIR, ".tmp"), 0u);
    EXPECT_EQ(count_files(PAGE_CACHE_DIR, ".jpg"), 1u);
}

}  // namespace
}  // namespace pagora
