// The realtime-database client without a network: which database is used, database URLs
// with their paths percent-encoded, token replacement under readers, and failures that never
// reach a socket (no scheme, a protocol other than HTTPS).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "clients/fb_client.h"
#include "clients/fb_stream.h"
#include "core/config.h"
#include "fixtures.h"

using namespace pagora;
using namespace pagora::clients;

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& what) {
    for (const auto& l : lines)
        if (l.find(what) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(FbClient, EffectiveSettings) {
    const FirebaseSettings built_in{"BUILTINKEY", "https://built.in"};
    struct Case {
        FirebaseSettings configured, defaults;
        std::optional<std::pair<std::string, std::string>> want;
    };
    const std::vector<Case> cases = {
        {{}, built_in, std::pair{"BUILTINKEY", "https://built.in"}},
        {{"", "https://mine.example/"}, built_in, std::pair{"BUILTINKEY", "https://mine.example/"}},
        {{"MYKEY", ""}, built_in, std::pair{"MYKEY", "https://built.in"}},
        {{"MYKEY", "https://mine"}, {}, std::pair{"MYKEY", "https://mine"}},
        {{"", "https://mine"}, {}, std::nullopt},
        {{"MYKEY", ""}, {"", "https://built.in"}, std::pair{"MYKEY", "https://built.in"}},
        {{}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = fb_cfg_from(c.configured, c.defaults);
        // Stops the test on a mismatch, since c.want is dereferenced below whenever a result
        // exists.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.configured.api_key << " " << c.configured.database_url;
        if (got) {
            EXPECT_EQ(got->api_key, c.want->first);
            EXPECT_EQ(got->database_url, c.want->second);
        }
    }
}

TEST(FbClient, NothingConfiguredMeansOff) {
    // Built-in defaults would fill in for the empty configuration, and the first expectation below
    // could not hold.
    if (!DEFAULT_FIREBASE.api_key.empty() || !DEFAULT_FIREBASE.database_url.empty())
        GTEST_SKIP() << "built with a database of its own";
    pagora::testing::ScopedConfig config(Json{{"firebase", Json::object()}});
    EXPECT_FALSE(_fb_cfg());
    // The settings are looked up again on the next call, so a replaced configuration takes effect
    // without a restart.
    replace_config(Json{{"firebase", {{"api_key", "K"}, {"database_url", "https://db.example"}}}});
    ASSERT_TRUE(_fb_cfg());
    EXPECT_EQ(_fb_cfg()->database_url, "https://db.example");
}

// Slashes in the path separate the pieces and stay; inside a piece, reserved characters are
// encoded. Otherwise a?auth=x would start a query of its own and .. could climb out of the room. A
// percent sign is encoded too, so text that looks encoded already, b%2F, becomes b%252F and
// arrives unchanged after one decoding.
TEST(FbClient, DatabaseUrlsEncodeEveryPathPiece) {
    struct Case {
        std::string db_url, path, want;
    };
    const std::vector<Case> cases = {
        {"https://db.example", "rooms/AbC-_09xyz/presence", "https://db.example/rooms/AbC-_09xyz/presence.json"},
        {"https://db.example", "rooms/r/sessions/-NQx_Zz09aBcDeFgHiJk",
         "https://db.example/rooms/r/sessions/-NQx_Zz09aBcDeFgHiJk.json"},
        {"https://db.example/", "rooms/r", "https://db.example//rooms/r.json"},  // joined as given
        {"https://db.example", "rooms/r/sessions/a?auth=x&b=c#f",
         "https://db.example/rooms/r/sessions/a%3Fauth%3Dx%26b%3Dc%23f.json"},
        {"https://db.example", "rooms/r/sessions/..", "https://db.example/rooms/r/sessions/%2E%2E.json"},
        {"https://db.example", "rooms/r/sessions/a b%2F", "https://db.example/rooms/r/sessions/a%20b%252F.json"},
        {"https://db.example", "rooms/r/sessions/\xc3\xa9\n", "https://db.example/rooms/r/sessions/%C3%A9%0A.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(fb_url(c.db_url, c.path), c.want) << c.path;
}

// The cut is at the '?' or '#', so neither a key nor a token in the query survives, while a colon
// in the path does.
TEST(FbClient, UrlsWithoutQuery) {
    EXPECT_EQ(without_query("https://h/p.json?auth=T"), "https://h/p.json");
    EXPECT_EQ(without_query("https://h/v1/accounts:signUp?key=K&auth=T"), "https://h/v1/accounts:signUp");
    EXPECT_EQ(without_query("https://h/p#frag"), "https://h/p");
    EXPECT_EQ(without_query("https://h/p"), "https://h/p");
}

// One writer replaces the token 200 times while four readers copy it. The lengths vary by 0 to 240
// extra letters, so the string's storage has to change under the readers if it is not guarded.
TEST(FbClient, TokenReplacedWhileOthersRead) {
    FbAuth auth("KEY", "token-0");
    std::atomic<bool> done{false};
    std::set<std::string> written;
    for (int i = 0; i <= 200; ++i) written.insert("token-" + std::to_string(i) + std::string(i % 7 * 40, 'x'));
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            // The count bounds a reader's work even if the writer is slow; done ends it earlier.
            for (int n = 0; n < 100000 && !done; ++n)
                if (auth.token().rfind("token-", 0) != 0) ++bad;
        });
    for (int i = 1; i <= 200; ++i) auth.set_token("token-" + std::to_string(i) + std::string(i % 7 * 40, 'x'));
    // Set before the joins, so the readers stop at their next check instead of using up their
    // count.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad, 0);
    // 200 % 7 is 4, so the last token carries 4 * 40 = 160 letters.
    EXPECT_EQ(auth.token(), "token-200" + std::string(200 % 7 * 40, 'x'));
    EXPECT_EQ(auth.api_key(), "KEY");
}

// A missing scheme is a mistake in the settings, not a failed connection: it is thrown to the
// caller, past the retry variant and the stream as well, with no log line and no stream item.
TEST(FbClient, UrlWithoutSchemeReachesTheCaller) {
    pagora::testing::drain_log();
    FbAuth auth("KEY", "SECRETTOKEN");
    EXPECT_THROW(_http_json("db.example/x.json"), FbUrlError);
    EXPECT_THROW(_fb_put("db.example", "rooms/r/presence", Json{{"host", true}}, "SECRETTOKEN"), FbUrlError);
    EXPECT_THROW(_fb_delete_retry("no-scheme", "rooms/r", auth), FbUrlError);
    std::vector<StreamItem> items;
    EXPECT_THROW(_fb_sse_listen("db.example", "rooms/r/sessions", auth,
                                [&](StreamItem it) { items.push_back(std::move(it)); }, [] { return false; }),
                 FbUrlError);
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(pagora::testing::drain_log().empty());
}

// Anything before a colon counts as a scheme here, so db.example:443/x is logged as an error while
// plain db.example throws. An empty scheme, as in ://db.example, throws too.
TEST(FbClient, OtherBadUrlsAreLoggedCommunicationErrors) {
    // A database URL with a scheme that cannot be used: every call logs and gives nothing;
    // the stream says why in its one signal. Nothing reaches a socket.
    const std::vector<std::string> urls = {
        "https://db example",        "https://db.example\x01",  "https://db.example\t",
        " https://db.example",       "https://db.example\n",    "https://db.example\x7f",
        "https://",                  "https://[::1",            "https://db.example:99999",
        "ftp://db.example",          "db.example:443/x",        "https:db.example",
    };
    FbAuth auth("KEY", "SECRETTOKEN");
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        pagora::testing::drain_log();
        // Preset to success, so a call that failed to report would be caught below; the answer
        // starts with a value for the same reason.
        bool put = true, del = true, put_retry = true, del_retry = true;
        std::optional<Json> answer = Json(1);
        ASSERT_NO_THROW({
            put = _fb_put(url, "rooms/r/presence", Json{{"host", true}}, "SECRETTOKEN");
            del = _fb_delete(url, "rooms/r/presence", "SECRETTOKEN");
            put_retry = _fb_put_retry(url, "rooms/r/presence", Json{{"host", true}}, auth);
            del_retry = _fb_delete_retry(url, "rooms/r/presence", auth);
            answer = _http_json(url + "/x.json", "GET", std::nullopt, "SECRETTOKEN");
        });
        EXPECT_FALSE(put || del || put_retry || del_retry);
        EXPECT_FALSE(answer);
        const auto lines = pagora::testing::drain_log();
        // One line for each of the five calls: the retry variants log no further attempt for an
        // address that cannot work.
        ASSERT_EQ(lines.size(), 5u);
        for (const auto& l : lines) {
            EXPECT_EQ(l.rfind("[WebRTC] 通信エラー: ", 0), 0u) << l;
            EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
            // Several addresses carry control characters, which must not reach the log raw. The
            // unsigned type matters: where char is signed, the UTF-8 bytes of the Japanese text
            // would be negative and fail the range.
            for (const unsigned char c : l) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << l;
        }
        std::vector<StreamItem> items;
        ASSERT_NO_THROW(_fb_sse_listen(url, "rooms/r/sessions", auth,
                                       [&](StreamItem it) { items.push_back(std::move(it)); }, [] { return false; }));
        // An assertion that ends the test, because items[0] is read next.
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].kind, StreamItemKind::error);
        EXPECT_EQ(items[0].text.find("SECRET"), std::string::npos);
        EXPECT_EQ(items[0].text.find('\n'), std::string::npos);
    }
    // Without a scheme the caller hears of it.
    for (const std::string url : {"db.example", "://db.example", "/rooms", ""})
        EXPECT_THROW(_fb_put(url, "rooms/r/presence", Json::object(), "T"), FbUrlError) << url;
}

// A null or empty body is a good answer without a value, so both fields stay empty; only a
// non-empty failure means the body was refused.
TEST(FbClient, AnswersAreReadWithinTheirLimits) {
    struct Case {
        std::string body;
        std::optional<Json> value;
        std::string failure;
    };
    // At most 64 bytes and 4 levels. The byte in a message counts from 0: after two spaces the
    // brackets stand at 2 to 6, so the fifth is byte 6. The string of 63 letters is 65 bytes with
    // its quotes, one too many.
    const JsonLimits limits{64, 4};
    const std::vector<Case> cases = {
        {" null \r\n", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"{\"idToken\": \"T\"}", Json{{"idToken", "T"}}, ""},
        {"  [[[[1]]]]", Json::array({Json::array({Json::array({Json::array({1})})})}), ""},
        {"  [[[[[1]]]]]", std::nullopt, "answer is nested deeper than 4 levels (byte 6)"},
        {" {\"k\": tru}", std::nullopt, "answer is not JSON (byte 10)"},
        {"\"" + std::string(63, 'x') + "\"", std::nullopt, "answer larger than 64 bytes"},
        {"\"\xff\"", std::nullopt, "answer is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const FbAnswer a = read_fb_answer(c.body, limits);
        EXPECT_EQ(a.value, c.value) << c.body;
        EXPECT_EQ(a.failure, c.failure) << c.body;
    }
    // Half a million levels at the real limits: refused, nothing built.
    const FbAnswer deep = read_fb_answer(std::string(500000, '[') + std::string(500000, ']'));
    EXPECT_FALSE(deep.value);
    // Brackets 0 to 63 use up the 64 levels, so the one at byte 64 is refused. Its depth is
    // reported, not its size, so the million bytes are within the default size limit.
    EXPECT_EQ(deep.failure, "answer is nested deeper than 64 levels (byte 64)");
}

TEST(FbClient, PlainHttpIsRefusedAndLoggedWithoutSecrets) {
    // Refused by the client before any connection: nothing leaves the machine.
    pagora::testing::ScopedEnv identity(IDENTITY_URL_ENV, "http://127.0.0.1:9");
    pagora::testing::drain_log();
    EXPECT_FALSE(_http_json("http://127.0.0.1:9/rooms/r.json", "PUT", Json::object(), "SECRETTOKEN"));
    FbAuth auth("SECRETKEY", "SECRETTOKEN");
    _fb_put_retry("http://127.0.0.1:9", "rooms/r/presence", Json{{"host", true}}, auth);
    // The identity address set above is plain HTTP as well, so signing in anew fails in the same
    // way.
    EXPECT_FALSE(_firebase_anon_signin("SECRETKEY"));
    const auto lines = pagora::testing::drain_log();
    // Must hold before lines[0] is read.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[WebRTC] 通信エラー: ", 0), 0u) << lines[0];
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    }
    // With sign-in refused, the retry must not claim that it obtained a new token.
    EXPECT_FALSE(contains(lines, "トークンを再認証しました"));

    std::vector<StreamItem> items;
    _fb_sse_listen("http://127.0.0.1:9", "rooms/r/sessions", auth,
                   [&](StreamItem it) { items.push_back(std::move(it)); }, [] { return true; });
    ASSERT_EQ(items.size(), 1u);  // a failure before the body is posted even when stopping
    EXPECT_EQ(items[0].kind, StreamItemKind::error);
    // The error text goes to the stream's consumer rather than the log, so it is checked for the
    // token separately.
    EXPECT_EQ(items[0].text.find("SECRET"), std::string::npos) << items[0].text;
}
