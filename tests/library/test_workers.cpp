/*
 * Tests the background workers that make book covers and warm the page cache, judging them by
 * their log lines, the files they leave in the cache and their running state. Calling
 * _preload_covers_bg directly does the work on the test's own thread, so results can be checked on
 * return; start_preload and start_warm work in the background and must be waited for. The log is
 * shared, so tests drain it before the part they check, and a drain after the work then yields
 * only that run's lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/activity.h"
#include "book_fixtures.h"
#include "library/books.h"
#include "library/cache.h"
#include "library/images.h"
#include "library/workers.h"

namespace pagora {
namespace {

using namespace std::chrono_literals;
using testing::drain_log;
using testing::make_fixture;
using testing::TempDir;
using testing::TempHome;
using testing::wait_until;

// Twelve hex digits and the terminator fill the 13 bytes; 10 gives "00000000000a". No int can
// produce "ffffffffffff", which the tests use as an identifier that is not in the index.
std::string fake_id(int i) {
    char buf[13];
    std::snprintf(buf, sizeof buf, "%012x", i);
    return buf;
}

// An index of books whose page lists are already known to be empty.
std::vector<std::string> publish_empty_books(int n) {
    auto idx = std::make_shared<BookIndex>();
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        auto rec = std::make_shared<BookRecord>("/nowhere/" + std::to_string(i), "t", ".");
        // The path does not exist. Setting the page list, even to an empty one, marks it as known,
        // so the worker has no reason to open the book.
        rec->set_pages({});
        idx->put(fake_id(i), rec);
        ids.push_back(fake_id(i));
    }
    publish_books(idx);
    return ids;
}

const std::string TAG = "[キャッシュ] ";

TEST(CoverWorker, ProgressLinesWithCachedBooks) {
    TempHome home;
    drain_log();
    const auto ids = publish_empty_books(420);
    // Covers for the even positions 0 to 298, which makes 150 cached books mixed in with the
    // others.
    for (int i = 0; i < 150; ++i) _cover_put(ids[i * 2], "c");
    _preload_covers_bg(ids);
    const std::string end = TAG + "完了 (" + CACHE_DIR.string() + ")";
    // Counting starts from the 150 cached books, so there is no line for 100: the first comes
    // after 50 more books, at 200. The total, 420, gets a line although it is no round hundred.
    EXPECT_EQ(drain_log(), (std::vector<std::string>{TAG + "150 冊はキャッシュ済み（スキップ）",
                                                     TAG + "200/420 冊完了", TAG + "300/420 冊完了",
                                                     TAG + "400/420 冊完了", TAG + "420/420 冊完了", end}));
    EXPECT_FALSE(_preloading.load());
}

TEST(CoverWorker, EdgeRuns) {
    TempHome home;
    drain_log();
    const std::string end = TAG + "完了 (" + CACHE_DIR.string() + ")";
    auto ids = publish_empty_books(99);
    _preload_covers_bg(ids);
    // Below a hundred books only the line for the total appears.
    EXPECT_EQ(drain_log(), (std::vector<std::string>{TAG + "99/99 冊完了", end}));
    for (const auto& id : ids) _cover_put(id, "c");
    _preload_covers_bg(ids);
    EXPECT_EQ(drain_log(), (std::vector<std::string>{TAG + "99 冊はキャッシュ済み（スキップ）", end}));
    _preload_covers_bg({});
    EXPECT_EQ(drain_log(), (std::vector<std::string>{end}));
    // The last identifier has left the index: no line for the total.
    fs::remove_all(CACHE_DIR);
    // These are the first three identifiers of the 99 above. Their covers had to be deleted first,
    // or the run would report them as already cached.
    ids = publish_empty_books(3);
    ids.push_back("ffffffffffff");
    _preload_covers_bg(ids);
    EXPECT_EQ(drain_log(), (std::vector<std::string>{end}));
    // No book of an empty page list got a cover.
    EXPECT_FALSE(fs::exists(_cover_path(fake_id(0))));
}

TEST(CoverWorker, MakesCoversAndSkipsBrokenBooks) {
    TempHome home;
    TempDir lib;
    // The members are stored out of order, so the cover must come from the first page as listed,
    // 1.jpg, and not from the first one in the archive.
    make_fixture("zip", lib / "good.cbz",
                 R"({"members": [["2.jpg", {"image": "PNG", "size": [10, 10]}],
                                 ["1.jpg", {"image": "JPEG", "size": [1000, 1500]}]]})");
    testing::write_bytes(lib / "broken.zip", "not a zip");
    // The scan counts broken.zip as a book too; that it cannot be read comes out only when the
    // worker tries.
    ASSERT_EQ(scan_books({lib.path().string()}), 2u);
    drain_log();
    ASSERT_FALSE(_preloading.exchange(true));  // as start_preload does
    _preload_covers_bg(books()->ids());
    const auto good = book_id((lib / "good.cbz").string());
    const auto cover = _cover_get(good);
    ASSERT_TRUE(cover.has_value());
    // Scaled to a height of 280: 1000 * 280 / 1500 = 186.7, rounded to 187.
    EXPECT_EQ(image_size(*cover), (Size{187, 280}));
    EXPECT_FALSE(_cover_get(book_id((lib / "broken.zip").string())).has_value());
    EXPECT_FALSE(_preloading.load());
    EXPECT_NE(find_book(good)->pages(), nullptr);  // the page list was stored in the record
}

TEST(CoverWorker, StartPreloadRunsOnceAtATime) {
    TempHome home;
    publish_empty_books(5);
    drain_log();
    // Setting the flag by hand plays a run in progress, so start_preload must log the skip and
    // start nothing.
    _preloading = true;
    start_preload();
    EXPECT_EQ(drain_log(), (std::vector<std::string>{TAG + "生成は既に実行中です（スキップ）"}));
    _preloading = false;
    start_preload();
    // Draining after this wait relies on the worker logging its closing line before it clears the
    // flag.
    EXPECT_TRUE(wait_until([] { return !_preloading.load(); }, 30s));
    const auto lines = drain_log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), TAG + "完了 (" + CACHE_DIR.string() + ")");
}

// Four scanned books: A, B and C each hold a wide page, a small one and a broken one, and the
// fourth has one page and a 45-letter title. SetUp drains the log last, so lines from the scan do
// not mix with those of the warmer.
class Warmer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string title(45, 'x');
        // Changing letters make a wrong cut of the title visible, which a row of equal ones would
        // hide.
        for (int i = 0; i < 45; ++i) title[i] = static_cast<char>('a' + i % 26);
        long_title_ = title;
        for (const char* name : {"A", "B", "C"})
            make_fixture("zip", lib_ / (std::string(name) + ".zip"),
                         R"({"members": [["1.jpg", {"image": "JPEG", "size": [2000, 1000]}],
                                         ["2.png", {"image": "PNG", "size": [50, 50]}],
                                         ["3.jpg", "broken page"]]})");
        make_fixture("zip", lib_ / (long_title_ + ".zip"), R"({"members": [["1.jpg", {"image": "JPEG"}]]})");
        ASSERT_EQ(scan_books({lib_.path().string()}), 4u);
        a_ = book_id((lib_ / "A.zip").string());
        b_ = book_id((lib_ / "B.zip").string());
        c_ = book_id((lib_ / "C.zip").string());
        long_ = book_id((lib_ / (long_title_ + ".zip")).string());
        drain_log();
    }
    // A failed ASSERT leaves only this helper, not the calling test, which goes on but is marked
    // as failed.
    void wait_idle() { ASSERT_TRUE(wait_until([] { return warming_count() == 0; }, 30s)); }

    TempHome home_;
    TempDir lib_;
    std::string a_, b_, c_, long_, long_title_;
};

TEST_F(Warmer, MakesMissingPagesAndSkipsFailures) {
    start_warm(a_);
    wait_idle();
    const auto p0 = page_cache_get(_page_cache_path(a_, 0));
    ASSERT_TRUE(p0.has_value());
    // The width is brought down to 1800 and the height follows: 1000 * 1800 / 2000 = 900.
    EXPECT_EQ(image_size(*p0), (Size{1800, 900}));
    EXPECT_TRUE(fs::exists(_page_cache_path(a_, 1)));
    EXPECT_FALSE(fs::exists(_page_cache_path(a_, 2)));  // the broken page is skipped
    // "3p" counts all pages of the book, including the broken one that left no file.
    EXPECT_EQ(drain_log(), (std::vector<std::string>{TAG + "本文先読み完了: A (3p)"}));
    start_warm(long_);
    wait_idle();
    EXPECT_EQ(drain_log(), (std::vector<std::string>{TAG + "本文先読み完了: " + long_title_.substr(0, 30) + " (1p)"}));
}

TEST_F(Warmer, AtMostTwoAndNeverOneBookTwiceAndYieldsToReaders) {
    // While someone reads, the warmers stand at the gate before their first page.
    _note_user_activity();
    start_warm(a_);
    // The repeated start must take no second slot: A and B fill the two there are, and C is turned
    // away.
    start_warm(a_);
    start_warm(b_);
    start_warm(c_);
    EXPECT_EQ(warming_count(), 2u);
    EXPECT_TRUE(is_warming(a_));
    EXPECT_TRUE(is_warming(b_));
    EXPECT_FALSE(is_warming(c_));
    // For about 1.5 seconds each round renews the activity before the gate can open, so neither
    // book may have its first page yet. Once the loop stops, the warmers go on.
    for (int i = 0; i < 15; ++i) {
        _note_user_activity();
        EXPECT_FALSE(fs::exists(_page_cache_path(a_, 0)));
        EXPECT_FALSE(fs::exists(_page_cache_path(b_, 0)));
        std::this_thread::sleep_for(100ms);
    }
    wait_idle();
    EXPECT_TRUE(fs::exists(_page_cache_path(a_, 0)));
    EXPECT_TRUE(fs::exists(_page_cache_path(b_, 1)));
    EXPECT_FALSE(fs::exists(_page_cache_path(c_, 0)));  // refused, never started later
    // One line each for A and B. Which ends first is open, so only the number is checked.
    EXPECT_EQ(drain_log().size(), 2u);
}

TEST_F(Warmer, CachedPagesNeedNoWaitAndGoneBooksLeaveNoLine) {
    start_warm(long_);
    wait_idle();
    drain_log();
    // Every page cached: the warm ends while readers keep the gate shut.
    _note_user_activity();
    start_warm(long_);
    const bool finished = wait_until([] {
        // Each poll renews the activity, so a warm that had to wait at the gate would run into the
        // 10 second limit.
        _note_user_activity();
        return warming_count() == 0;
    }, 10s);
    EXPECT_TRUE(finished);
    EXPECT_EQ(drain_log(), (std::vector<std::string>{TAG + "本文先読み完了: " + long_title_.substr(0, 30) + " (1p)"}));
    start_warm("ffffffffffff");
    wait_idle();
    EXPECT_TRUE(drain_log().empty());
    EXPECT_FALSE(is_warming("ffffffffffff"));
}

TEST_F(Warmer, BrokenBookEndsWithoutLine) {
    // Overwritten after the scan, so the index still knows the book while its file can no longer
    // be opened.
    testing::write_bytes(lib_ / "A.zip", "no longer a zip");
    start_warm(a_);
    wait_idle();
    EXPECT_TRUE(drain_log().empty());
}

}  // namespace
}  // namespace pagora
