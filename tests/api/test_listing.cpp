/*
 * Checks folder_listing, which turns a flat list of books with folder paths into one level of a
 * folder tree, and the labels and log lines for client connections. The ordering and the address
 * to compare with are passed in as callables, so the cases need neither the library's order nor a
 * real network. The log test reads the global _log_queue and has to empty it first.
 */
#include <gtest/gtest.h>

#include "api/listing.h"
#include "core/log_queue.h"

using namespace pagora;

namespace {
// Digits compared as numbers is enough for these cases; the routes use the library's order.
bool simple_less(const std::string& a, const std::string& b) {
    // Joins all the digits of a string into one number, so "第10巻" gives 10 and a name without
    // digits gives -1 and sorts first. Too many digits for an int would make std::stoi throw.
    auto num = [](const std::string& s) {
        std::string d;
        for (char c : s)
            if (c >= '0' && c <= '9') d += c;
        return d.empty() ? -1 : std::stoi(d);
    };
    if (num(a) != num(b)) return num(a) < num(b);
    return a < b;
}
}  // namespace

TEST(FolderListing, Levels) {
    // The folder "." means the top level itself, so r1 is listed as a book there and not under a
    // folder.
    std::vector<ListedBook> books = {
        {"r1", "Root", "."},
        {"a1", "A", "作品A"},
        {"g1", "GA", "ジャンル1/作品A"},
        {"g2", "GB", "ジャンル1/作品B/上"},
    };
    auto bytes_less = [](const std::string& a, const std::string& b) { return a < b; };
    Json top = folder_listing(books, "", bytes_less);
    EXPECT_EQ(top.dump(),
              R"({"path":"","folders":[{"name":"ジャンル1","path":"ジャンル1","count":2,"ids":["g1","g2"]},)"
              R"({"name":"作品A","path":"作品A","count":1,"ids":["a1"]}],"books":[{"id":"r1","title":"Root"}]})");
    Json g = folder_listing(books, "ジャンル1", simple_less);
    EXPECT_EQ(g["folders"].size(), 2u);
    EXPECT_EQ(g["folders"][0]["path"], "ジャンル1/作品A");
    // g2 lies one level deeper, in 作品B/上, but only the next folder below the requested path is
    // shown.
    EXPECT_EQ(g["folders"][1]["name"], "作品B");
    EXPECT_TRUE(g["books"].empty());
    Json leaf = folder_listing(books, "ジャンル1/作品A", simple_less);
    EXPECT_TRUE(leaf["folders"].empty());
    EXPECT_EQ(leaf["books"].size(), 1u);
    // An unknown path, or one with a trailing slash, gives an empty listing that echoes the path
    // as asked.
    for (auto p : {"nothing", "ジャンル1/"}) {
        Json none = folder_listing(books, p, simple_less);
        EXPECT_EQ(none["path"], p);
        EXPECT_TRUE(none["folders"].empty() && none["books"].empty());
    }
}

TEST(FolderListing, CountsIdsAndOrder) {
    std::vector<ListedBook> books;
    for (int i = 0; i < 7; ++i) books.push_back({"b" + std::to_string(i), "t", "S/x" + std::to_string(i)});
    books.push_back({"v10", "第10巻", "第10巻"});
    books.push_back({"v2", "第2巻", "第2巻"});
    Json top = folder_listing(books, "", simple_less);
    EXPECT_EQ(top["folders"][0]["name"], "S");
    EXPECT_EQ(top["folders"][0]["count"], 7);
    // The count covers all seven books in the subfolders of S, while the ids stop after the first
    // four.
    EXPECT_EQ(top["folders"][0]["ids"], Json({"b0", "b1", "b2", "b3"}));
    EXPECT_EQ(top["folders"][1]["name"], "第2巻");
    EXPECT_EQ(top["folders"][2]["name"], "第10巻");
}

TEST(ConnType, Labels) {
    // Clients that share the first four groups, 2001:db8:1:2, count as LAN(IPv6). With no address
    // to compare, the same prefix is labelled as a direct connection.
    auto own = [] { return std::string("2001:db8:1:2::10"); };
    auto none = [] { return std::string(); };
    EXPECT_EQ(_conn_type("127.0.0.1", own), "ローカル");
    EXPECT_EQ(_conn_type("::1", own), "ローカル");
    EXPECT_EQ(_conn_type("unknown", own), "ローカル");
    EXPECT_EQ(_conn_type("::ffff:127.0.0.1", own), "LAN");
    EXPECT_EQ(_conn_type("::ffff:192.168.1.5", own), "LAN");
    EXPECT_EQ(_conn_type("::ffff:8.8.8.8", own), "IPv4外部");
    EXPECT_EQ(_conn_type("2001:db8:1:2:aaaa::1", own), "LAN(IPv6)");
    EXPECT_EQ(_conn_type("2001:db8:9:9::1", own), "IPv6直結");
    EXPECT_EQ(_conn_type("2001:db8:1:2::1", none), "IPv6直結");
}

TEST(ConnType, LoggedOncePerLabel) {
    // The queue is shared by the whole process, so lines left by earlier tests would be taken for
    // this one's.
    while (_log_queue.try_take()) {
    }
    note_connection("::ffff:10.0.0.1", "LAN");
    note_connection("::ffff:10.0.0.1", "LAN");
    EXPECT_EQ(_log_queue.try_take(), "[HTTP] 接続: ::ffff:10.0.0.1 (LAN)");
    EXPECT_FALSE(_log_queue.try_take());
    // The same address under a new label is logged again.
    note_connection("::ffff:10.0.0.1", "IPv4外部");
    EXPECT_TRUE(_log_queue.try_take());
}
