#include <gtest/gtest.h>

#include "api/auth.h"
#include "core/log_queue.h"

using namespace pagora;
using namespace pagora::http;

namespace {

struct FakeClock {
    double t = 1'000'000.0;
};

void set_devices(const Json& devices) { replace_config(Json{{"devices", devices}}); }

Json approved(const std::string& token) {
    return Json{{"name", "n"}, {"status", "approved"}, {"token", token}};
}

const std::string GOOD = "goodtoken_goodtoken_goodtoken_goodtoken_abc";

Request req_with(const std::string& auth, const std::string& query, const std::string& cookie) {
    Request r = Request::make("GET", "/api/status" + (query.empty() ? "" : "?" + query));
    if (!auth.empty()) r.headers.emplace_back("Authorization", auth);
    if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    r.client_host = "::ffff:10.0.0.5";
    return r;
}

int check(const Request& r, AuthTables& t, std::string* retry = nullptr) {
    try {
        _check_auth(r, t);
        return 200;
    } catch (const HttpError& e) {
        for (auto& [k, v] : e.headers)
            if (k == "Retry-After" && retry) *retry = v;
        return e.status;
    }
}

}  // namespace

TEST(ExtractToken, Table) {
    struct C {
        std::optional<std::string> header;
        std::string token;
    } cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"Bearer tok", "tok"},
        {"bearer tok", "tok"},
        {"BEARER  tok  ", "tok"},
        {"Bearer", ""},
        {"Bearer\ttok", ""},
        {"Basic dXNlcjp0b2s=", "tok"},        // user:tok
        {"basic OnRvaw==", "tok"},            // :tok
        {"Basic dTphOmI=", "a:b"},            // u:a:b
        {"Basic dXNlcg==", ""},               // no colon
        {"Basic dTp0b2s", ""},                // missing padding
        {"Basic dTp0b2s=dTp0", "tok"},        // data after a padded quantum is ignored
        {"Basic dTp0@b2s=", "tok"},           // characters outside the alphabet skipped
        {"Basic Og==", ""},
        {"Basic d\xc3\xa9Tp0b2s=", ""},       // non-ASCII
        {"Digest abc", ""},
    };
    for (auto& c : cases) EXPECT_EQ(_extract_token(c.header), c.token) << c.header.value_or("<none>");
}

TEST(FindDevice, OnlyApprovedWithTokenFirstMatch) {
    set_devices(Json{{"p", {{"status", "pending"}, {"token", "T1"}}},
                     {"e", approved("")},
                     {"a", approved("T1")},
                     {"b", approved("T1")},
                     {"c", {{"status", "revoked"}, {"token", "T2"}}}});
    auto hit = _find_device_by_token("T1");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->first, "a");
    EXPECT_FALSE(_find_device_by_token("T2"));
    EXPECT_FALSE(_find_device_by_token(""));
    EXPECT_FALSE(_find_device_by_token("T1\xc3\xa9"));
    EXPECT_FALSE(_find_device_by_token("T"));
}

TEST(BrowserToken, MissingGivesEmpty) {
    set_devices(Json::object());
    EXPECT_EQ(_browser_token(), "");
    set_devices(Json{{"browser-local", {{"name", "x"}, {"token", "BT"}, {"status", "pending"}}}});
    EXPECT_EQ(_browser_token(), "BT");
}

TEST(CheckAuth, SourcesFirstNonEmptyOnly) {
    set_devices(Json{{"d", approved(GOOD)}});
    FakeClock clk;
    AuthTables t([&] { return clk.t; });
    struct C {
        std::string auth, query, cookie;
        int status;
    } cases[] = {
        {"Bearer " + GOOD, "", "", 200},
        {"", "token=" + GOOD, "", 200},
        {"", "", "pg_token=" + GOOD, 200},
        {"Basic dXNlcg==", "", "pg_token=" + GOOD, 200},  // undecodable header → cookie tried
        {"Bearer wrong", "", "pg_token=" + GOOD, 401},     // only the header's token is tried
        {"", "token=wrong", "pg_token=" + GOOD, 401},
        {"", "", "", 401},
    };
    for (auto& c : cases) {
        t.clear("::ffff:10.0.0.5");
        EXPECT_EQ(check(req_with(c.auth, c.query, c.cookie), t), c.status) << c.auth << "|" << c.query << "|" << c.cookie;
    }
}

TEST(CheckAuth, BlockingTimeline) {
    set_devices(Json{{"d", approved(GOOD)}});
    FakeClock clk;
    AuthTables t([&] { return clk.t; });
    auto wrong = req_with("Bearer wrong", "", "");
    auto none = req_with("", "", "");
    auto good = req_with("Bearer " + GOOD, "", "");

    // Nine failures, then a correct token clears them.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(check(wrong, t), 401);
    EXPECT_EQ(check(good, t), 200);
    EXPECT_EQ(t.tracked(), 0u);

    // Ten failures: the tenth is still 401, then 429 counting down from 600.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(check(wrong, t), 401);
    std::string retry;
    clk.t += 0.01;  // a moment after the block began
    EXPECT_EQ(check(none, t, &retry), 429);
    EXPECT_EQ(retry, "600");
    clk.t += 100.5;
    EXPECT_EQ(check(wrong, t, &retry), 429);
    EXPECT_EQ(retry, "500");
    // A correct token passes from a blocked address and lifts the block.
    EXPECT_EQ(check(good, t), 200);
    EXPECT_EQ(check(none, t), 401);

    // Block ends after 600 s; ten new failures are needed.
    for (int i = 0; i < 10; ++i) check(wrong, t);
    clk.t += 600;
    EXPECT_EQ(check(none, t), 401);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(check(wrong, t), 401);
    EXPECT_EQ(check(none, t), 401);

    // Token-less requests never block.
    t.clear("::ffff:10.0.0.5");
    for (int i = 0; i < 50; ++i) EXPECT_EQ(check(none, t), 401);
}

TEST(CheckAuth, WindowIsStrict) {
    FakeClock clk;
    AuthTables t([&] { return clk.t; });
    // Failures 300 s apart never add up; slower than ten per window never blocks.
    for (int i = 0; i < 30; ++i) {
        t.record_failure("ip");
        clk.t += 33.4;
    }
    EXPECT_EQ(t.is_blocked("ip"), 0);
    // Nine within the window, the first one exactly 300 s before the tenth: no block.
    t.clear("ip");
    t.record_failure("ip");
    clk.t += 1;
    for (int i = 0; i < 8; ++i) t.record_failure("ip");
    clk.t += 299;
    t.record_failure("ip");
    EXPECT_EQ(t.is_blocked("ip"), 0);
    t.record_failure("ip");
    EXPECT_EQ(t.is_blocked("ip"), 601);  // at the very instant of the block: int(600) + 1
    clk.t += 0.5;
    EXPECT_EQ(t.is_blocked("ip"), 600);
}

TEST(CheckAuth, BlockLogLine) {
    while (_log_queue.try_take()) {
    }
    FakeClock clk;
    AuthTables t([&] { return clk.t; });
    for (int i = 0; i < 10; ++i) t.record_failure("::1");
    auto line = _log_queue.try_take();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "[認証] ::1 を10分間ブロックしました（5分以内に認証失敗10回）");
}

TEST(CheckAuth, TablesDoNotGrowWithoutBound) {
    FakeClock clk;
    AuthTables t([&] { return clk.t; });
    for (int i = 0; i < 1000; ++i) t.record_failure("2001:db8::" + std::to_string(i));
    EXPECT_GE(t.tracked(), 900u);
    clk.t += AUTH_FAIL_WINDOW + 1;
    for (int i = 0; i < 64; ++i) t.record_failure("2001:db8:1::" + std::to_string(i));
    EXPECT_LE(t.tracked(), 64u);
}
