// Data-channel requests against a small library made for the test: every request type,
// every refusal, the integer rule for id and n, and the same bytes as the web API.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/library_routes.h"
#include "api/routes.h"
#include "core/addresses.h"
#include "core/atomic_file.h"
#include "core/json_text.h"
#include "library/book_fixtures.h"
#include "library/books.h"
#include "library/cache.h"
#include "library/images.h"
#include "library/readers.h"
#include "remote/dc_framing.h"
#include "remote/dc_requests.h"

namespace pagora::remote {
namespace {

using pagora::testing::drain_log;
using pagora::testing::make_fixture;
using pagora::testing::TempDir;
using pagora::testing::TempHome;
using pagora::testing::write_bytes;

// Passes request messages as JSON text straight to _handle_dc_request and takes the answer frame
// apart with unframe, so no connection is involved. ask fills in the approved token, while ask_raw
// sends text untouched, for messages a Json value cannot express. Handler and tests share
// process-wide state: the device config, the address environment, the book index and the cache
// folder. SetUp puts the first three in place before each fixture test, and publish swaps in an
// index of made-up books where only listings matter. The last tests compare with the web API and
// check the device labels.
const std::string GOOD = "goodtoken_goodtoken_goodtoken_goodtoken_abc";
// Belongs to a device that is in the config but still pending, so it must be refused just like a
// token nobody has.
const std::string PENDING = "pendingtoken_pendingtoken_pendingtoken_abcd";

// An answer frame taken apart. unframe fills it by position, so the order of the fields must stay
// as it is.
struct Frame {
    long long id = -1;
    int status = 0;
    std::string content_type;
    std::string body;
    Json json() const { return Json::parse(body); }
};

// Decodes an answer and checks on the way that the header has exactly three members in this order,
// which works only because Json keeps insertion order. The checks are EXPECT because ASSERT cannot
// be used in a function that returns a value.
Frame unframe(const std::string& frame) {
    EXPECT_GE(frame.size(), 4u);
    std::size_t len = 0;
    for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(frame[i]);
    Json head = Json::parse(frame.substr(4, len));
    std::vector<std::string> keys;
    for (auto& [k, v] : head.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "content_type"}));
    return {head["id"].get<long long>(), head["status"].get<int>(), head["content_type"].get<std::string>(),
            frame.substr(4 + len)};
}

Frame ask_raw(const std::string& message) { return unframe(_handle_dc_request(message)); }

// A request with the approved token unless the caller gave one.
Frame ask(Json request) {
    // Only an absent token is filled in. A token the caller set to a wrong or empty value goes out
    // unchanged, which the refusal tests rely on.
    if (!request.contains("token")) request["token"] = GOOD;
    return ask_raw(request.dump());
}

// Returns the error text and also insists on the shape of the body: an object whose one member is
// a string. The "not found" answers are a bare JSON string, so they are compared directly instead.
std::string error_of(const Frame& f) {
    Json j = f.json();
    EXPECT_TRUE(j.is_object() && j.size() == 1 && j["error"].is_string()) << f.body;
    return j.value("error", "");
}

// Replaces the whole config with one pending and three approved devices. Their odd names and ids
// are there for DeviceLabels.
void set_devices() {
    Json devices = Json::object();
    devices["pend"] = {{"name", "待ち"}, {"status", "pending"}, {"token", PENDING}};
    // The newline in the name and the id of more than eight characters show how a label is escaped
    // and cut: Phone\x0aX and phone-12.
    devices["phone-1234567"] = {{"name", "Phone\nX"}, {"status", "approved"}, {"token", GOOD}};
    devices["browser-local"] = {{"name", "PC ブラウザ（ローカル）"}, {"status", "approved"}, {"token", "browser_tok"}};
    // Has no name member, so its label must fall back to a question mark.
    devices["nameless"] = {{"status", "approved"}, {"token", "nameless_tok"}};
    Json cfg = Json::object();
    cfg["report_ipv6"] = false;
    cfg["devices"] = devices;
    replace_config(std::move(cfg));
}

// The path leads nowhere, so such a record serves only for listings, which need its id, title and
// rel. The empty page list is set up front.
BookRecordPtr rec(const std::string& title, const std::string& rel) {
    auto r = std::make_shared<BookRecord>("/nowhere/" + title, title, rel);
    r->set_pages({});
    return r;
}

// An index of books that exist only as records, with the given ids, titles and rels.
void publish(const std::vector<std::array<std::string, 3>>& books) {
    auto idx = std::make_shared<BookIndex>();
    // Books are put in the order given. That order decides between titles that sort as equal and
    // determines which ids a folder shows.
    for (const auto& [id, title, rel] : books) idx->put(id, rec(title, rel));
    publish_books(idx);
}

// A library on disk, made once: a ZIP with three pages at the top, an image folder in a
// subfolder, a ZIP without pages, a damaged ZIP and a folder whose first page is no image.
class Library {
public:
    // Makes five books, and SetUp expects the scan to find just as many. Adding one here means
    // changing that number and the counts in the rescan test.
    Library() {
        const fs::path r = root();
        fs::create_directories(r);
        // The sizes are chosen for the scaling checks: the tall first page has to shrink for both
        // cover and page, while the 40 x 60 page already fits.
        make_fixture("zip", r / "Alpha.zip",
                     R"({"members": [["p1.jpg", {"image": "JPEG", "size": [900, 2400]}],
                                     ["p2.png", {"image": "PNG", "size": [300, 200]}],
                                     ["p3.jpg", {"image": "JPEG", "size": [40, 60]}]]})");
        make_fixture("folder", r / "Series" / "Vol 2", R"({"names": ["1.jpg", "2.jpg", "3.jpg"]})");
        make_fixture("zip", r / "Empty.zip", R"({"members": [["readme.txt", "no pages"]]})");
        write_bytes(r / "Damaged.zip", "this is no zip archive");
        make_fixture("folder", r / "Bad", R"({"names": ["1.jpg", "2.jpg", "3.jpg"]})");
        // Has to come after make_fixture, since it overwrites the good first page that call has
        // just made.
        write_bytes(r / "Bad" / "1.jpg", "not an image");
    }
    fs::path root() const { return dir_.path() / "lib"; }
    // Ids derive from the full path, which lies in a temporary folder, so tests compute them
    // instead of writing them down.
    std::string id(const std::string& rel_path) const { return book_id((root() / rel_path).string()); }

private:
    TempDir dir_;
};

// The library on disk is built once for the suite and only read by the tests. Config, address
// environment and index are set again for every test, because tests replace them.
class DcRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { library_ = new Library(); }
    static void TearDownTestSuite() {
        delete library_;
        library_ = nullptr;
    }
    void SetUp() override {
        set_devices();
        AddressEnv env;
        env.ipv4_target = "127.0.0.1";
        env.ipv6_target = "::1";
        set_address_env(env);
        // The damaged and the empty archive count as well: the scan indexes them, and the trouble
        // shows only when a request opens them. ASSERT stops the test here, as most of what
        // follows needs these books.
        ASSERT_EQ(scan_books({library_->root().string()}), 5u);
        // Throws away what the setup logged, so that a test can later require an empty log.
        drain_log();
    }
    // Address environment and index outlive the fixture object, so they are put back to their
    // defaults for whatever runs next.
    void TearDown() override {
        set_address_env(AddressEnv{});
        publish_books(std::make_shared<const BookIndex>());
    }
    static std::string id(const std::string& rel_path) { return library_->id(rel_path); }

    // GoogleTest creates a new fixture object for each test, so each one gets its own TempHome,
    // constructed before SetUp runs.
    TempHome home_;
    // A pointer, so that the library is built in SetUpTestSuite rather than during static
    // initialisation.
    static Library* library_;
};

Library* DcRequests::library_ = nullptr;

// ---- reading the request ----------------------------------------------------------------

TEST(DcInteger, Conversion) {
    // Numbers are cut toward zero (-3.9 gives -3), booleans count as 1 and 0, and text may have
    // surrounding whitespace, a sign and leading zeros.
    struct C {
        Json in;
        // Empty when the number is an integer but does not fit a long long. The double
        // -9223372036854775808.0 is exactly the minimum and fits; its positive twin is one above
        // the maximum and does not.
        std::optional<long long> value;
        // The full decimal digits, present even when value is empty, so that an error can still
        // name the number. For 1e30 these are the digits of the double's exact value, hence the
        // tail after the zeros.
        std::string text;
    } cases[] = {
        {5, 5, "5"},
        {-7, -7, "-7"},
        {3.9, 3, "3"},
        {-3.9, -3, "-3"},
        {-0.5, 0, "0"},
        {true, 1, "1"},
        {false, 0, "0"},
        {"12", 12, "12"},
        {" \t+12 \n", 12, "12"},
        {"-0", 0, "0"},
        {"007", 7, "7"},
        {"-42", -42, "-42"},
        {Json(9223372036854775807LL), 9223372036854775807LL, "9223372036854775807"},
        {Json(18446744073709551615ULL), std::nullopt, "18446744073709551615"},
        {"-99999999999999999999", std::nullopt, "-99999999999999999999"},
        {1e30, std::nullopt, "1000000000000000019884624838656"},
        {-9223372036854775808.0, std::numeric_limits<long long>::min(), "-9223372036854775808"},
        {9223372036854775808.0, std::nullopt, "9223372036854775808"},
    };
    for (const auto& c : cases) {
        const DcInteger got = dc_integer(c.in);
        EXPECT_EQ(got.value, c.value) << c.in.dump();
        EXPECT_EQ(got.text, c.text) << c.in.dump();
    }
    // These are no integers at all, so they throw instead of giving an empty value. Text must
    // consist of ASCII decimal digits: a fraction, an underscore, a hex prefix and full-width
    // digits are all refused.
    for (const Json& bad : {Json(nullptr), Json::array(), Json::object(), Json(""), Json(" "), Json("+"),
                            Json("1.5"), Json("abc"), Json("12abc"), Json("1_000"), Json("\xef\xbc\x91\xef\xbc\x92"),
                            Json("0x10")})
        EXPECT_THROW(dc_integer(bad), DcRequestError) << bad.dump();
}

TEST_F(DcRequests, UnreadableRequestsAnswer400WithIdZero) {
    // The request object around it is one more level, so this many brackets inside it go one past
    // the bound.
    std::string deep = std::string(DC_REQUEST_MAX_DEPTH, '[') + std::string(DC_REQUEST_MAX_DEPTH, ']');
    // Several of these carry no usable token and still get 400 rather than 401: the request is
    // read before the token is checked. A valid id such as 5 is not echoed either when another
    // part makes the request unreadable.
    const std::string messages[] = {
        "\xff{\"type\": \"status\"}",                            // binary, not UTF-8
        "{\"type\": \"status\", \"token\": \"\xed\xa0\x80\"}",  // a lone surrogate
        "[1, 2]",
        "\"status\"",
        "not json",
        "",
        R"({"id": [1], "type": "status", "token": ")" + GOOD + "\"}",
        R"({"id": null, "type": "status", "token": ")" + GOOD + "\"}",
        R"({"id": {"a": 1}, "type": "status", "token": ")" + GOOD + "\"}",
        R"({"id": "12abc", "type": "status", "token": ")" + GOOD + "\"}",
        R"({"id": 5, "n": "abc", "type": "status", "token": ")" + GOOD + "\"}",  // n read for every type
        R"({"id": 99999999999999999999, "type": "status", "token": ")" + GOOD + "\"}",
        R"({"id": 5, "type": "status", "x": )" + deep + ", \"token\": \"" + GOOD + "\"}",
        R"({"id": 5, "type": "status", "pad": ")" + std::string(DC_REQUEST_MAX, 'x') + "\", \"token\": \"" + GOOD + "\"}",
    };
    for (const auto& m : messages) {
        const Frame f = ask_raw(m);
        EXPECT_EQ(f.id, 0) << m.substr(0, 80);
        EXPECT_EQ(f.status, 400) << m.substr(0, 80);
        EXPECT_EQ(f.content_type, "application/json");
        EXPECT_FALSE(error_of(f).empty()) << m.substr(0, 80);
    }
    // One level less deep, and a message of exactly the size bound, are read.
    deep = std::string(DC_REQUEST_MAX_DEPTH - 1, '[') + std::string(DC_REQUEST_MAX_DEPTH - 1, ']');
    EXPECT_EQ(ask_raw(R"({"id": 5, "type": "status", "x": )" + deep + ", \"token\": \"" + GOOD + "\"}").status, 200);
    std::string exact = R"({"id": 6, "type": "status", "token": ")" + GOOD + "\", \"pad\": \"\"}";
    // Position size - 2 lies between the two quotes of the empty pad value, just before the
    // closing quote and brace. The number of x is worked out before the insertion, so the result
    // has exactly DC_REQUEST_MAX bytes.
    exact.insert(exact.size() - 2, DC_REQUEST_MAX - exact.size(), 'x');
    ASSERT_EQ(exact.size(), DC_REQUEST_MAX);
    EXPECT_EQ(ask_raw(exact).status, 200);
}

TEST_F(DcRequests, IdsAsTheyAreRead) {
    // The last id is too large for the 4-byte field of a chunk, yet the request is served: the
    // handler only puts the id into the JSON header, and the limit applies when the frame is sent.
    struct C {
        Json id;
        long long expect;
    } cases[] = {{"12", 12}, {3.9, 3}, {true, 1}, {" -4 ", -4}, {Json(4294967296LL), 4294967296LL}};
    for (const auto& c : cases) {
        const Frame f = ask({{"id", c.id}, {"type", "status"}});
        EXPECT_EQ(f.status, 200) << c.id.dump();
        EXPECT_EQ(f.id, c.expect) << c.id.dump();
    }
    EXPECT_EQ(ask({{"type", "status"}}).id, 0);  // no id: 0
    // The last of duplicate members counts; unknown members are ignored.
    EXPECT_EQ(ask_raw(R"({"id": 1, "id": 2, "type": "status", "extra": {"a": [1]}, "token": ")" + GOOD + "\"}").id, 2);
}

// ---- the token ----------------------------------------------------------------------------

TEST_F(DcRequests, WrongTokensAre401WithTheRequestId) {
    // The nullptr entry stands for a request without any token member; it is turned into such a
    // message in the loop. The others cover a pending device, a token with one character too many,
    // non-ASCII text and values that are not text.
    const Json tokens[] = {nullptr, "", "wrong", PENDING, GOOD + "x", "t\xc3\xb6k\xc3\xa9n", 12345, Json::array()};
    for (const Json& t : tokens) {
        Json req = {{"id", 9}, {"type", "status"}};
        if (!t.is_null()) req["token"] = t;
        std::string message = req.dump();
        if (t.is_null()) message = R"({"id": 9, "type": "status"})";  // no token member at all
        const Frame f = ask_raw(message);
        EXPECT_EQ(f.status, 401) << t.dump();
        EXPECT_EQ(f.id, 9);
        // Every case gets the same body, so the answer does not tell a pending device from an
        // unknown token.
        EXPECT_EQ(f.body, R"({"error": "unauthorized"})");
    }
    // A hundred in a row count for nothing: the right token still works, nothing is logged.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(ask({{"id", i}, {"type", "status"}, {"token", "wrong"}}).status, 401);
    EXPECT_EQ(ask({{"id", 1}, {"type", "status"}}).status, 200);
    // Holds only because SetUp drained the log, and it covers the refusals of the first loop too.
    EXPECT_TRUE(drain_log().empty());
}

// ---- the request types --------------------------------------------------------------------

TEST_F(DcRequests, StatusAndUnknownTypes) {
    // The whole frame, byte for byte.
    const std::string status_body = R"({"service": "folivo", "version": "2.0"})";
    // Comparing whole frames also pins the length prefix and the order of the header members,
    // which a comparison of parsed fields would let slip.
    EXPECT_EQ(_handle_dc_request(Json{{"id", 3}, {"type", "status"}, {"token", GOOD}}.dump()),
              _dc_response(3, 200, "application/json", status_body));
    // The type must match exactly, so letter case and a trailing space count. An unknown type is
    // named in the error: text as it is, any other value as its JSON text.
    struct C {
        std::string message_type;  // JSON text of the type member, or "" for none
        std::string error;
    } cases[] = {
        {R"("Status")", "unknown type: Status"},
        {R"("status ")", "unknown type: status "},
        {R"("ページ")", "unknown type: ページ"},
        {"5", "unknown type: 5"},
        {"null", "unknown type: null"},
        {R"(["status"])", R"(unknown type: ["status"])"},
        {"", "unknown type: "},
    };
    for (const auto& c : cases) {
        std::string m = R"({"id": 4, "token": ")" + GOOD + "\"";
        // The type is spliced in as JSON text, which allows a number, null, an array or no member
        // at all in one table.
        if (!c.message_type.empty()) m += ", \"type\": " + c.message_type;
        const Frame f = ask_raw(m + "}");
        EXPECT_EQ(f.status, 400) << c.message_type;
        EXPECT_EQ(f.id, 4);
        // error_of parses the body, which undoes the escapes, so the Japanese type compares as
        // plain UTF-8 here.
        EXPECT_EQ(error_of(f), c.error);
    }
    // Non-ASCII is escaped in the body.
    EXPECT_EQ(ask({{"type", "é"}}).body, R"({"error": "unknown type: \u00e9"})");
}

TEST_F(DcRequests, ConnectionInfo) {
    const Frame f = ask({{"id", 2}, {"type", "connection_info"}});
    ASSERT_EQ(f.status, 200) << f.body;
    const Json info = f.json();
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"service", "name", "room_id", "host", "port", "ipv6", "ipv4_global",
                                              "ipv4_port", "reg_nonce", "cert_fingerprint"}));
    EXPECT_EQ(info["service"], "folivo");
    EXPECT_EQ(info["host"], "127.0.0.1");
    EXPECT_EQ(info["port"], 8765);
    EXPECT_EQ(info["reg_nonce"].get<std::string>().size(), 22u);
    // Writing the parsed answer again must give the same bytes, which pins both the spacing and
    // the ASCII escapes.
    EXPECT_EQ(f.body, json_ascii_spaced(info));
    // No route to the outside: the failure is a 500 with its text.
    AddressEnv env;
    // Replaces the environment from SetUp for the rest of this test only; TearDown resets it.
    env.ipv4_target = "not-an-address";
    set_address_env(env);
    const Frame g = ask({{"id", 2}, {"type", "connection_info"}});
    EXPECT_EQ(g.status, 500);
    EXPECT_FALSE(error_of(g).empty());
}

TEST_F(DcRequests, FolderLevels) {
    // Replaces the scanned library with five records. A rel of "." is the top level. Folder A
    // counts everything below it: b2 directly, b3 in A/B and b4 in A/C/D make 3, although only b2
    // is listed as a book when A is opened.
    publish({{"b1", "Dot", "."}, {"b2", "InA", "A"}, {"b3", "InAB", "A/B"}, {"b4", "InACD", "A/C/D"}, {"b5", "InE", "E"}});
    struct C {
        std::string path;
        std::string body;
    } cases[] = {
        {"",
         R"({"path": "", "folders": [{"name": "A", "path": "A", "count": 3, "ids": ["b2", "b3", "b4"]}, )"
         R"({"name": "E", "path": "E", "count": 1, "ids": ["b5"]}], "books": [{"id": "b1", "title": "Dot"}]})"},
        {"A",
         R"({"path": "A", "folders": [{"name": "B", "path": "A/B", "count": 1, "ids": ["b3"]}, )"
         R"({"name": "C", "path": "A/C", "count": 1, "ids": ["b4"]}], "books": [{"id": "b2", "title": "InA"}]})"},
        {"A/C", R"({"path": "A/C", "folders": [{"name": "D", "path": "A/C/D", "count": 1, "ids": ["b4"]}], "books": []})"},
        {"a", R"({"path": "a", "folders": [], "books": []})"},  // letter case counts
        {"A/", R"({"path": "A/", "folders": [], "books": []})"},
    };
    // The path is compared as it stands and echoed in the answer. One that matches no folder gives
    // an empty level with status 200, not a 404.
    for (const auto& c : cases) {
        const Frame f = ask({{"id", 8}, {"type", "folders"}, {"path", c.path}});
        EXPECT_EQ(f.status, 200);
        EXPECT_EQ(f.id, 8);
        EXPECT_EQ(f.body, c.body) << c.path;
    }
    // No path member: the top level.
    EXPECT_EQ(ask({{"type", "folders"}}).body, cases[0].body);
}

TEST_F(DcRequests, FolderCountsOrderAndNonTextPaths) {
    // The order is deliberately unsorted: AB comes before A and Vol 10 before Vol 2, so the
    // answers show real sorting rather than index order.
    publish({{"x1", "v", "AB"}, {"x2", "v", "A"}, {"s1", "t", "S/1"}, {"s2", "t", "S/2"}, {"s3", "t", "S"},
             {"s4", "t", "S/3/x"}, {"s5", "t", "S/1"}, {"s6", "t", "S/4"}, {"v10", "Vol 10", "."},
             {"v2", "Vol 2", "."}, {"ca", "abc", "."}, {"cb", "ABC", "."}});
    Json top = ask({{"type", "folders"}}).json();
    ASSERT_EQ(top["folders"].size(), 3u);
    EXPECT_EQ(top["folders"][0]["name"], "A");
    EXPECT_EQ(top["folders"][1]["name"], "AB");
    // All six books below S are counted, but only the first four ids are given, in index order; s5
    // and s6 appear in the count alone.
    EXPECT_EQ(top["folders"][2], Json({{"name", "S"}, {"path", "S"}, {"count", 6}, {"ids", {"s1", "s2", "s3", "s4"}}}));
    // Natural order of titles; equal keys keep the index order.
    std::vector<std::string> ids;
    for (auto& b : top["books"]) ids.push_back(b["id"]);
    // Digits compare as numbers, so 2 comes before 10. "abc" and "ABC" are equal for the sort and
    // keep the order in which they were published.
    EXPECT_EQ(ids, (std::vector<std::string>{"ca", "cb", "v2", "v10"}));
    // "AB" is not below "A".
    EXPECT_EQ(ask({{"type", "folders"}, {"path", "A"}}).body, R"({"path": "A", "folders": [], "books": [{"id": "x2", "title": "v"}]})");
    // A path that is not text: a failure while the index holds books, an empty level otherwise.
    for (const Json& p : {Json(5), Json(nullptr), Json::array()}) {
        const Frame f = ask({{"id", 1}, {"type", "folders"}, {"path", p}});
        EXPECT_EQ(f.status, 500) << p.dump();
        EXPECT_FALSE(error_of(f).empty());
    }
    publish({});
    EXPECT_EQ(ask({{"type", "folders"}, {"path", 5}}).body, R"({"path": 5, "folders": [], "books": []})");
}

TEST_F(DcRequests, BooksByTitle) {
    // Here ABC is published before abc, the reverse of the folder test, so it must also come first
    // in the answer. The folder plays no part in the order and is only passed on as rel.
    publish({{"v10", "Vol 10", "S"}, {"v2", "Vol 2", "S"}, {"cb", "ABC", "."}, {"ca", "abc", "T/U"}, {"z", "é", "."}});
    EXPECT_EQ(ask({{"id", 1}, {"type", "books"}}).body,
              R"([{"id": "cb", "title": "ABC", "rel": "."}, {"id": "ca", "title": "abc", "rel": "T/U"}, )"
              R"({"id": "v2", "title": "Vol 2", "rel": "S"}, {"id": "v10", "title": "Vol 10", "rel": "S"}, )"
              R"({"id": "z", "title": "\u00e9", "rel": "."}])");
    publish({});
    EXPECT_EQ(ask({{"type", "books"}}).body, "[]");
}

TEST_F(DcRequests, BookInfo) {
    const std::string alpha = id("Alpha.zip");
    Frame f = ask({{"id", 5}, {"type", "book_info"}, {"bid", alpha}});
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, R"({"id": ")" + alpha + R"(", "title": "Alpha", "count": 3})");
    EXPECT_TRUE(find_book(alpha)->pages());  // the page list stays with the record
    // An archive without pages is a valid book with count 0, not a failure.
    EXPECT_EQ(ask({{"type", "book_info"}, {"bid", id("Empty.zip")}}).json()["count"], 0);
    // The not-found answer for request 7, byte for byte: header 60 bytes, body 11.
    const std::string nf = _handle_dc_request(Json{{"id", 7}, {"type", "book_info"}, {"bid", "000000000000"}, {"token", GOOD}}.dump());
    // The body is a JSON string, quotes included, and not an object with an error member as in
    // other failures.
    EXPECT_EQ(nf, std::string("\x00\x00\x00\x3C", 4) + R"({"id": 7, "status": 404, "content_type": "application/json"})" +
                      R"("not found")");
    EXPECT_EQ(nf.size(), 75u);
    // A bid that is a number, a boolean or null simply matches no book, and neither does a real id
    // with a character added.
    for (const Json& bid : {Json(12), Json(true), Json(nullptr), Json(1.5), Json(""), Json(alpha + "0")}) {
        const Frame g = ask({{"type", "book_info"}, {"bid", bid}});
        EXPECT_EQ(g.status, 404) << bid.dump();
        EXPECT_EQ(g.body, "\"not found\"");
    }
    // An array or object cannot serve as an id at all, even with the right id inside: that is a
    // failure, 500. The request id is still echoed because the request itself was read.
    for (const Json& bid : {Json::array({alpha}), Json({{"bid", alpha}})}) {
        const Frame g = ask({{"id", 6}, {"type", "book_info"}, {"bid", bid}});
        EXPECT_EQ(g.status, 500) << bid.dump();
        EXPECT_EQ(g.id, 6);
    }
    const Frame damaged = ask({{"type", "book_info"}, {"bid", id("Damaged.zip")}});
    EXPECT_EQ(damaged.status, 500);
    EXPECT_FALSE(error_of(damaged).empty());
}

TEST_F(DcRequests, Covers) {
    const std::string alpha = id("Alpha.zip");
    Frame f = ask({{"id", 11}, {"type", "cover"}, {"bid", alpha}});
    ASSERT_EQ(f.status, 200) << f.body;
    EXPECT_EQ(f.content_type, "image/jpeg");
    // Height is the tighter limit: 900 * 280 / 2400 = 105, well below the allowed width of 200.
    EXPECT_EQ(image_size(f.body), (Size{105, 280}));  // 900 x 2400 fitted into 200 x 280
    // The cache must hold the very bytes that were sent, since later requests are answered from
    // it.
    EXPECT_EQ(_cover_get(alpha), f.body);            // stored
    // A cached cover answers without the index, even for a book that has left it.
    write_bytes(_cover_path("0123456789ab"), "cached cover");
    EXPECT_EQ(ask({{"type", "cover"}, {"bid", "0123456789ab"}}).body, "cached cover");
    // Anything but 12 lowercase hexadecimal digits never reaches the cache: not found.
    write_bytes(CACHE_DIR / "0123456789AB.jpg", "x");
    write_bytes(CACHE_DIR / "12.jpg", "x");
    for (const Json& bid : {Json("0123456789AB"), Json(12), Json("12"), Json("../cache/0123456789ab"), Json(nullptr)}) {
        const Frame g = ask({{"type", "cover"}, {"bid", bid}});
        EXPECT_EQ(g.status, 404) << bid.dump();
        EXPECT_EQ(g.body, "\"not found\"");
    }
    // A book without pages: the placeholder every time, never stored.
    const std::string empty = id("Empty.zip");
    // Asked twice because a placeholder stored by the first request would only matter to the
    // second.
    for (int i = 0; i < 2; ++i) {
        const Frame g = ask({{"type", "cover"}, {"bid", empty}});
        EXPECT_EQ(g.status, 200);
        EXPECT_EQ(g.body, _placeholder_jpeg());
    }
    EXPECT_FALSE(fs::exists(_cover_path(empty)));
    // A cover that cannot be made, or cannot be stored: 500, no placeholder.
    for (const std::string book : {"Damaged.zip", "Bad"}) {
        const Frame g = ask({{"id", 12}, {"type", "cover"}, {"bid", id(book)}});
        EXPECT_EQ(g.status, 500) << book;
        EXPECT_EQ(g.id, 12);
        EXPECT_FALSE(error_of(g).empty());
    }
    fs::remove_all(CACHE_DIR);
    // With a plain file in place of the folder, nothing can be stored. This book's pages are good,
    // so the 500 comes from storing the cover and not from making it.
    write_bytes(CACHE_DIR, "a file where the cache folder belongs");
    const Frame g = ask({{"type", "cover"}, {"bid", id("Series/Vol 2")}});
    EXPECT_EQ(g.status, 500);
}

TEST_F(DcRequests, Pages) {
    const std::string alpha = id("Alpha.zip");
    // The page number arrives as text and goes through the same integer rule as the id.
    Frame f = ask({{"id", 21}, {"type", "page"}, {"bid", alpha}, {"n", "0"}});
    ASSERT_EQ(f.status, 200) << f.body;
    EXPECT_EQ(f.content_type, "image/jpeg");
    // The height is brought down to 1800, a factor of 0.75, and 900 * 0.75 = 675.
    EXPECT_EQ(image_size(f.body), (Size{675, 1800}));
    // Resizing the raw image again must give identical bytes, so the handler neither adds to nor
    // alters what resize_jpeg returns.
    EXPECT_EQ(f.body, resize_jpeg(read_raw_image(library_->root() / "Alpha.zip", "p1.jpg")));
    const fs::path cached = _page_cache_path(alpha, 0);
    EXPECT_EQ(read_file(cached), f.body);
    // A cache hit is served as it is.
    write_bytes(cached, "cached page");
    EXPECT_EQ(ask({{"type", "page"}, {"bid", alpha}, {"n", 0}}).body, "cached page");
    // 2.7 is cut to 2, the third page. At 40 x 60 it is smaller than the limits and is not
    // enlarged.
    EXPECT_EQ(image_size(ask({{"type", "page"}, {"bid", alpha}, {"n", 2.7}}).body), (Size{40, 60}));
    // Outside the page list.
    struct C {
        Json n;
        std::string error;
    } cases[] = {{3, "page 3 out of range"},
                 {-1, "page -1 out of range"},
                 {"99999999999999999999", "page 99999999999999999999 out of range"},
                 {1e20, "page 100000000000000000000 out of range"}};
    // Three pages mean 0 to 2 are valid, and -1 does not count from the end. The last two do not
    // fit a long long, so the message takes their digits from DcInteger's text.
    for (const auto& c : cases) {
        const Frame g = ask({{"id", 22}, {"type", "page"}, {"bid", alpha}, {"n", c.n}});
        EXPECT_EQ(g.status, 404) << c.n.dump();
        EXPECT_EQ(g.id, 22);
        EXPECT_EQ(error_of(g), c.error);
    }
    EXPECT_EQ(ask({{"type", "page"}, {"bid", id("Empty.zip")}, {"n", 0}}).body, R"({"error": "page 0 out of range"})");
    // An unknown book has its own answer, distinct from the out-of-range error of a known one.
    EXPECT_EQ(ask({{"type", "page"}, {"bid", "000000000000"}}).body, "\"not found\"");
    // A page that cannot be read or decoded: 500.
    EXPECT_EQ(ask({{"type", "page"}, {"bid", id("Bad")}, {"n", 0}}).status, 500);
    EXPECT_EQ(ask({{"type", "page"}, {"bid", id("Damaged.zip")}, {"n", 0}}).status, 500);
}

TEST_F(DcRequests, PagesWhenTheCacheFails) {
    const std::string vol = id("Series/Vol 2");
    // A cache file that cannot be read is made anew (here it is a folder, so it is not kept either).
    fs::create_directories(_page_cache_path(vol, 1));
    Frame f = ask({{"type", "page"}, {"bid", vol}, {"n", 1}});
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(image_size(f.body), (Size{64, 96}));
    // No page cache folder can be made: the page is answered all the same.
    fs::remove_all(CACHE_DIR);
    // The same obstacle gives a 500 for a cover in the test above; for a page a failed store is
    // tolerated, and the image is sent anyway.
    write_bytes(CACHE_DIR, "a file where the cache folder belongs");
    f = ask({{"type", "page"}, {"bid", vol}, {"n", 2}});
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(image_size(f.body), (Size{64, 96}));
}

TEST_F(DcRequests, ListingsWhileARescanRefillsTheIndex) {
    // Each answer shows some prefix of the index: never a failure, never a book twice.
    std::atomic<bool> done{false};
    std::thread scanner([&] {
        for (int i = 0; i < 20; ++i) scan_books({library_->root().string()});
        done = true;
    });
    const std::string vol = id("Series/Vol 2");
    auto read_while_scanning = [&] {  // a failed assertion leaves only this lambda
        for (int i = 0; i < 2000 && !done; ++i) {
            const Frame b = ask({{"id", i}, {"type", "books"}});
            ASSERT_EQ(b.status, 200) << b.body;
            std::set<std::string> seen;
            // insert reports false for an id already seen, so a book listed twice fails at once.
            for (const auto& e : b.json()) ASSERT_TRUE(seen.insert(e["id"].get<std::string>()).second);
            ASSERT_LE(seen.size(), 5u);
            ASSERT_EQ(ask({{"type", "folders"}}).status, 200);
            // i % 3 stays within the three pages of this book. The one refusal allowed is "not
            // found", for a moment when the refilled index does not hold the book yet.
            const Frame p = ask({{"type", "page"}, {"bid", vol}, {"n", i % 3}});
            ASSERT_TRUE(p.status == 200 || p.body == "\"not found\"") << p.body;
        }
    };
    read_while_scanning();
    // Must be reached even after a failed assertion: destroying a thread that is still joinable
    // ends the whole process.
    scanner.join();
    EXPECT_EQ(ask({{"type", "books"}}).json().size(), 5u);
}

// ---- the same answers as the web API -------------------------------------------------------

http::Response web(const std::string& target) {
    http::Request req = http::Request::make("GET", target);
    req.headers.emplace_back("Authorization", "Bearer " + GOOD);
    req.client_host = "127.0.0.1";
    return api().dispatch(req);
}

TEST_F(DcRequests, SameBytesAsTheWebApi) {
    const std::string alpha = id("Alpha.zip");
    // Folder listings: the same values (the web API writes its compact form).
    for (const std::string path : {"", "Series"}) {
        const http::Response w = web("/api/folders?path=" + path);
        ASSERT_EQ(w.status, 200);
        EXPECT_EQ(Json::parse(w.body), ask({{"type", "folders"}, {"path", path}}).json()) << path;
    }
    // Covers and pages, each made once by either side from an empty cache.
    const std::string targets[][2] = {{"/api/books/" + alpha + "/cover", "cover"},
                                      {"/api/books/" + alpha + "/pages/1", "page"},
                                      {"/api/books/" + id("Series/Vol 2") + "/pages/0", "page"}};
    for (const auto& [target, type] : targets) {
        fs::remove_all(CACHE_DIR);
        const http::Response w = web(target);
        ASSERT_EQ(w.status, 200) << target;
        EXPECT_EQ(w.content_type, "image/jpeg");
        fs::remove_all(CACHE_DIR);
        // "/api/books/" has 11 characters and an id has 12, so this cuts the id out of the target.
        const std::string bid = target.substr(11, 12);
        // The page number is the last path segment. A cover target ends in a word that stoll would
        // throw on, so it gets 0 instead.
        const long long n = type == "page" ? std::stoll(target.substr(target.rfind('/') + 1)) : 0;
        const Frame f = ask({{"type", type}, {"bid", bid}, {"n", n}});
        EXPECT_EQ(f.status, 200);
        EXPECT_EQ(f.body, w.body) << target;
    }
    // The empty book's cover is the same placeholder.
    EXPECT_EQ(web("/api/books/" + id("Empty.zip") + "/cover").body,
              ask({{"type", "cover"}, {"bid", id("Empty.zip")}}).body);
    // Connection info: the same members and values, the nonce aside.
    Json w = Json::parse(web("/api/connection-info").body);
    Json d = ask({{"type", "connection_info"}}).json();
    w.erase("reg_nonce");
    d.erase("reg_nonce");
    EXPECT_EQ(w, d);
}

// ---- the device label ---------------------------------------------------------------------

TEST_F(DcRequests, DeviceLabels) {
    // Three outcomes: a message that cannot be parsed as an object, a token that belongs to no
    // approved device (absent or pending included), and a device shown by its name and the first
    // eight characters of its id.
    struct C {
        std::string message;
        std::string label;
    } cases[] = {
        {"not json", "解析失敗"},
        {"\xff\xfe", "解析失敗"},
        {"[1]", "解析失敗"},
        {R"({"token": "wrong"})", "不明なトークンで認証失敗"},
        {R"({"type": "status"})", "不明なトークンで認証失敗"},
        {R"({"token": ")" + PENDING + "\"}", "不明なトークンで認証失敗"},
        {"{\"token\": \"t\xc3\xb6k\"}", "不明なトークンで認証失敗"},
        // The token's device even when the request itself cannot be served.
        {R"({"n": "abc", "token": ")" + GOOD + "\"}", "端末「Phone\\x0aX」(phone-12) として認証成功"},
        {R"({"token": "browser_tok"})", "端末「PC ブラウザ（ローカル）」(browser-) として認証成功"},
        {R"({"token": "nameless_tok"})", "端末「?」(nameless) として認証成功"},
    };
    for (const auto& c : cases) EXPECT_EQ(_device_label_for_message(c.message), c.label) << c.message;
    // The message labelled as authenticated above is still refused as a request. Skipping the
    // 4-byte length, the header starts with id 0, the mark of an unreadable request, so label and
    // answer are decided separately.
    EXPECT_EQ(_handle_dc_request(R"({"n": "abc", "token": ")" + GOOD + "\"}").substr(4, 10), R"({"id": 0, )");
}

}  // namespace
}  // namespace pagora::remote
