// The STUN and TURN servers of a session: the list the settings give, and the URLs the
// WebRTC stack is handed (one STUN server by address, TURN with encoded credentials).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/config.h"
#include "core/settings.h"
#include "fixtures.h"
#include "remote/ice_servers.h"

using namespace pagora;
using namespace pagora::remote;

namespace {

std::optional<std::string> fake_dns(const std::string& host) {
    static const std::map<std::string, std::string> names = {
        {"stun.example.org", "192.0.2.10"}, {"turn.example.org", "192.0.2.20"}, {"v6.example.org", "2001:db8::5"}};
    if (auto it = names.find(host); it != names.end()) return it->second;
    if (host.find_first_not_of("0123456789.:abcdef") == std::string::npos) return host;
    return std::nullopt;
}

}  // namespace

TEST(IceServers, ListFromTheSettings) {
    struct Case {
        Json config;
        std::vector<std::vector<std::string>> urls;
        std::vector<std::pair<std::string, std::string>> creds;
    };
    const std::vector<Case> cases = {
        {Json::object(), {{DEFAULT_STUN_SERVER}}, {{"", ""}}},
        {{{"stun_servers", Json::array()}}, {{}}, {{"", ""}}},
        {{{"stun_servers", {"stun:a:1", "stun:b:2"}}}, {{"stun:a:1", "stun:b:2"}}, {{"", ""}}},
        // An empty TURN url adds nothing, even with a user and a credential.
        {{{"stun_servers", Json::array()}, {"turn", {{"url", ""}, {"username", "u"}, {"credential", "c"}}}},
         {{}},
         {{"", ""}}},
        {{{"stun_servers", Json::array()}, {"turn", {{"url", "turn:t:3478"}}}}, {{}, {"turn:t:3478"}}, {{"", ""}, {"", ""}}},
        {{{"turn", {{"url", "turn:t"}, {"username", "u"}, {"credential", "c"}}}},
         {{DEFAULT_STUN_SERVER}, {"turn:t"}},
         {{"", ""}, {"u", "c"}}},
    };
    for (const auto& c : cases) {
        pagora::testing::ScopedConfig config(c.config);
        const auto list = ice_server_list(setting_ice_servers());
        ASSERT_EQ(list.size(), c.urls.size()) << c.config.dump();
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].urls, c.urls[i]) << c.config.dump();
            EXPECT_EQ(list[i].username, c.creds[i].first);
            EXPECT_EQ(list[i].credential, c.creds[i].second);
        }
    }
}

TEST(IceServers, UrlsForTheStack) {
    struct Case {
        std::vector<IceServer> servers;
        std::string stun;
        std::vector<std::string> turn;
        std::size_t notes;
    };
    const std::vector<Case> cases = {
        {{{{"stun:stun.example.org:19302"}, "", ""}}, "stun://192.0.2.10:19302", {}, 0},
        {{{{"stun:198.51.100.1"}, "", ""}}, "stun://198.51.100.1:3478", {}, 0},
        {{{{"STUN://198.51.100.1:5000"}, "", ""}}, "stun://198.51.100.1:5000", {}, 0},
        {{{{"stun:[2001:db8::1]:3478"}, "", ""}}, "stun://[2001:db8::1]:3478", {}, 0},
        {{{{"stun:v6.example.org"}, "", ""}}, "stun://[2001:db8::5]:3478", {}, 0},
        // Only the first STUN server: the stack takes one.
        {{{{"stun:198.51.100.1", "stun:198.51.100.2"}, "", ""}}, "stun://198.51.100.1:3478", {}, 1},
        // A name that does not resolve is left out, and the next STUN URL is used.
        {{{{"stun:nowhere.invalid", "stun:198.51.100.2"}, "", ""}}, "stun://198.51.100.2:3478", {}, 1},
        {{{{"stuns:198.51.100.1", "nonsense", "http://x"}, "", ""}}, "", {}, 3},
        {{{{}, "", ""}}, "", {}, 0},
        // TURN: time-limited users hold ":", base64 credentials "/+=".
        {{{{}, "", ""}, {{"turn:turn.example.org:3478?transport=udp"}, "1700000000:alice", "ab/c+d=="}},
         "",
         {"turn://1700000000%3Aalice:ab%2Fc%2Bd%3D%3D@192.0.2.20:3478?transport=udp"},
         0},
        {{{{"turns:turn.example.org"}, "u s", "p@ss"}}, "", {"turns://u%20s:p%40ss@192.0.2.20:5349"}, 0},
        {{{{"turn:[2001:db8::9]:3479?transport=tcp"}, "", ""}}, "", {"turn://:@[2001:db8::9]:3479?transport=tcp"}, 0},
        {{{{"turn:198.51.100.9?transport=sctp"}, "u", "p"}}, "", {}, 1},
        {{{{"turn:user:pw@198.51.100.9"}, "u", "p"}}, "", {}, 1},
    };
    for (const auto& c : cases) {
        const auto got = stack_ice_config(c.servers, fake_dns);
        const std::string what = c.servers.back().urls.empty() ? "" : c.servers.back().urls[0];
        EXPECT_EQ(got.stun_server, c.stun) << what;
        EXPECT_EQ(got.turn_servers, c.turn) << what;
        EXPECT_EQ(got.notes.size(), c.notes) << what;
    }
}

TEST(IceServers, TurnTransportKeptAndNotesHoldNoCredential) {
    const auto got = stack_ice_config({{{"turn:198.51.100.9:3478?transport=tcp"}, "user", "s3cret"},
                                       {{"turn:secretuser:s3cret@nowhere"}, "user", "s3cret"},
                                       {{"turn:nowhere.invalid"}, "user", "s3cret"}},
                                      fake_dns);
    EXPECT_EQ(got.turn_servers, std::vector<std::string>{"turn://user:s3cret@198.51.100.9:3478?transport=tcp"});
    ASSERT_EQ(got.notes.size(), 2u);
    for (const auto& n : got.notes) {
        EXPECT_EQ(n.find("s3cret"), std::string::npos) << n;
        EXPECT_EQ(n.find("secretuser"), std::string::npos) << n;
    }
}

TEST(IceServers, ResolverGivesLiteralsBack) {
    EXPECT_EQ(resolve_host("192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(resolve_host("2001:db8::1"), "2001:db8::1");
    EXPECT_EQ(resolve_host("localhost").has_value(), true);
}

TEST(IceServers, CachedResolverBoundsTheWaitAndKeepsTheAnswer) {
    // A resolver that hangs until the test lets it answer.
    struct Slow {
        std::mutex m;
        std::condition_variable cv;
        bool answer = false;
        int calls = 0;
    };
    auto slow = std::make_shared<Slow>();
    CachedResolver cache(
        [slow](const std::string&) -> std::optional<std::string> {
            std::unique_lock l(slow->m);
            ++slow->calls;
            slow->cv.wait(l, [&] { return slow->answer; });
            return "192.0.2.77";
        },
        std::chrono::milliseconds(50), std::chrono::seconds(300));

    EXPECT_EQ(cache("stun.slow.example"), std::nullopt);  // gave up after the bound
    EXPECT_EQ(cache("stun.slow.example"), std::nullopt);  // the same lookup, not a second one
    {
        std::lock_guard l(slow->m);
        slow->answer = true;
    }
    slow->cv.notify_all();
    std::optional<std::string> got;
    for (int i = 0; i < 100 && !got; ++i) got = cache("stun.slow.example");
    EXPECT_EQ(got, "192.0.2.77");
    EXPECT_EQ(cache("stun.slow.example"), "192.0.2.77");
    EXPECT_EQ(cache("192.0.2.1"), "192.0.2.1");  // literals need no lookup
    std::lock_guard l(slow->m);
    EXPECT_EQ(slow->calls, 1);
}

TEST(IceServers, CachedResolverLooksAgainOnceAnAnswerIsOld) {
    std::atomic<int> calls{0};
    CachedResolver cache(
        [&](const std::string&) -> std::optional<std::string> { return "192.0.2." + std::to_string(++calls); },
        std::chrono::seconds(5), std::chrono::seconds(0));
    EXPECT_EQ(cache("turn.example.org"), "192.0.2.1");
    EXPECT_EQ(cache("turn.example.org"), "192.0.2.2");
}
