// The device registry: registration (program devices, the pending bounds, the log lines)
// and token checks beside a stalled save.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "api/auth.h"
#include "api/devices.h"
#include "api/discovery.h"
#include "core/atomic_file.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/turns.h"
#include "fixtures.h"

using namespace pagora;
using pagora::testing::TempDir;

namespace {

const std::string BROWSER_TOKEN = "browser_token_browser_token_browser_token_x";
const std::string PHONE_TOKEN = "phone_token_phone_token_phone_token_phone_x";

class Devices : public ::testing::Test {
protected:
    void SetUp() override { pagora::testing::drain_log(); }
    void TearDown() override { set_config_save_hook(nullptr); }

    struct Answer {
        int status = 0;
        std::string detail;       // of a refusal
        std::string retry_after;  // of a refusal, when it has one
        std::string reg_token;    // of an acceptance
    };
    // Registers with the fields given and, unless they hold one, a fresh nonce, from `address`.
    static Answer register_as(const Json& fields, const std::string& address = "::ffff:10.0.0.9") {
        Json body = fields;
        if (!body.contains("reg_nonce")) body["reg_nonce"] = _nonce_tables.nonce_for("");
        http::Request r = http::Request::make("POST", "/api/devices/register");
        r.body = body.dump();
        r.client_host = address;
        try {
            const Json answer = Json::parse(register_device(r).body);
            return {200, "", "", answer["reg_token"]};
        } catch (const http::HttpError& e) {
            Answer a{e.status, e.detail.get<std::string>(), "", ""};
            for (const auto& [name, value] : e.headers)
                if (name == "Retry-After") a.retry_after = value;
            return a;
        }
    }
    static int check_token(const std::string& token) {
        http::Request r = http::Request::make("GET", "/api/status");
        r.headers.emplace_back("Authorization", "Bearer " + token);
        r.client_host = "::ffff:10.0.0.7";
        AuthTables tables;
        try {
            _check_auth(r, tables);
            return 200;
        } catch (const http::HttpError& e) {
            return e.status;
        }
    }
    static std::vector<std::string> pending_ids() {
        std::vector<std::string> ids;
        const Json devices = list_devices();
        for (const auto& [id, rec] : devices.items())
            if (rec["status"] == "pending") ids.push_back(id);
        return ids;
    }

    TempDir tmp;
    pagora::testing::ScopedConfig config_scope{
        Json{{"port", 8765},
             {"devices",
              {{BROWSER_DEVICE_ID, {{"name", BROWSER_DEVICE_NAME}, {"token", BROWSER_TOKEN}, {"status", "approved"}}},
               {LEGACY_DEVICE_ID, {{"name", LEGACY_DEVICE_NAME}, {"token", "legacy"}, {"status", "approved"}}},
               {"phone", {{"name", "電話"}, {"status", "approved"}, {"token", PHONE_TOKEN}}}}}},
        tmp / "pagora_config.json"};
};

TEST_F(Devices, ProgramDeviceIdsAreRefusedAsAMissingIdIs) {
    const Json before = list_devices();
    const struct {
        std::string id;
        int status;
        std::string detail;
    } cases[] = {
        {"", 400, "device_id required"},
        {BROWSER_DEVICE_ID, 400, "device_id required"},
        {LEGACY_DEVICE_ID, 400, "device_id required"},
        {"browser-local-2", 200, ""},
        {"Legacy-Device", 200, ""},
    };
    for (const auto& c : cases) {
        const std::string nonce = _nonce_tables.nonce_for("");
        const Answer a = register_as({{"reg_nonce", nonce}, {"device_id", c.id}});
        EXPECT_EQ(a.status, c.status) << c.id;
        EXPECT_EQ(a.detail, c.detail) << c.id;
        // A refused id leaves the nonce unused, as a missing id does.
        if (c.status == 400) {
            EXPECT_EQ(register_as({{"reg_nonce", nonce}, {"device_id", "after-" + c.id}}).status, 200);
        }
    }
    const Json after = list_devices();
    EXPECT_EQ(after[BROWSER_DEVICE_ID], before[BROWSER_DEVICE_ID]);
    EXPECT_EQ(after[LEGACY_DEVICE_ID], before[LEGACY_DEVICE_ID]);
    EXPECT_EQ(_browser_token(), BROWSER_TOKEN);
    EXPECT_EQ(check_token(BROWSER_TOKEN), 200);
}

TEST_F(Devices, BodiesTooDeepOrTooLargeAreUnreadable) {
    const std::string nonce = _nonce_tables.nonce_for("");
    const std::string head = R"({"reg_nonce": ")" + nonce + R"(", "device_id": "deep-phone", "x": )";
    for (const std::string& body : {head + std::string(64, '[') + std::string(64, ']') + "}",
                                    head + std::string(500000, '[') + std::string(500000, ']') + "}",
                                    head + "\"" + std::string(64 * 1024, 'x') + "\"}"}) {
        http::Request r = http::Request::make("POST", "/api/devices/register");
        r.body = body;
        r.client_host = "::ffff:10.0.0.9";
        try {
            register_device(r);
            ADD_FAILURE() << "read " << body.size() << " bytes";
        } catch (const http::HttpError& e) {
            EXPECT_EQ(e.status, 400);
            EXPECT_EQ(e.detail.get<std::string>(), "Invalid JSON");
        }
    }
    // Nothing was registered and the nonce is still unused; one level less is read.
    EXPECT_FALSE(list_devices().contains("deep-phone"));
    const Json deep = Json::parse(std::string(63, '[') + std::string(63, ']'));
    EXPECT_EQ(register_as({{"reg_nonce", nonce}, {"device_id", "deep-phone"}, {"x", deep}}).status, 200);
}

// Bodies larger than a phone's are read one at a time. While one is read, at most
// REGISTRATION_WAITING others wait for their turn, each for at most REGISTRATION_WAIT: one more
// is answered 503 with Retry-After at once, and a waiting one whose wait runs out is answered
// so too (on the event loop, one that would find no place is refused before a worker is asked),
// so that waiting bodies hold at most a few of the server's workers. A phone's body is
// read at once all the while, and its poll answered; once the turn is free a large body is read
// again.
TEST_F(Devices, LargeBodiesWaitForTheirTurnWithinBounds) {
    auto large = [](const std::string& id) { return Json{{"device_id", id}, {"pad", std::string(9000, 'x')}}; };
    ASSERT_GT(large("x").dump().size(), REGISTRATION_QUICK_BYTES);
    // Stands for a large body being read.
    std::optional<Turns::Turn> reading;
    reading.emplace(registration_turns());
    auto in_background = [](const Json& fields) {
        return std::async(std::launch::async, [fields] { return register_as(fields); });
    };
    // Answered within a generous bound, or (the turn released so that it can end) a failure.
    auto answer_of = [&](std::future<Answer>& f) {
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "not answered while a body was read";
            reading.reset();
        }
        return f.get();
    };
    // On the event loop, before a worker is asked: a large body finds no place, a phone's goes on.
    auto at_once = [](const Json& fields) {
        http::Request r = http::Request::make("POST", "/api/devices/register");
        r.body = fields.dump();
        try {
            return register_device_at_once(r) ? -1 : 0;
        } catch (const http::HttpError& e) {
            return e.status;
        }
    };
    // The waiting places fill (again, should a waiter's wait run out before the last one came
    // on a slow machine).
    std::vector<std::future<Answer>> waiting;
    std::vector<std::string> refused = {"beyond"};
    bool full = false;
    for (int attempt = 0; attempt < 10 && !full; ++attempt) {
        for (std::size_t i = registration_turns().waiting(); i < REGISTRATION_WAITING; ++i) {
            refused.push_back("waiting-" + std::to_string(waiting.size()));
            waiting.push_back(in_background(large(refused.back())));
        }
        full = pagora::testing::wait_until([] { return registration_turns().full(); }, std::chrono::seconds(5)) &&
               at_once(large("beyond")) == 503;
    }
    ASSERT_TRUE(full);
    EXPECT_EQ(at_once({{"device_id", "new-phone"}}), 0);
    auto beyond = in_background(large("beyond"));
    const Answer over = answer_of(beyond);
    EXPECT_EQ(over.status, 503);
    EXPECT_EQ(over.detail, "Service Unavailable");
    EXPECT_EQ(over.retry_after, "1");

    const Answer phone = register_as({{"device_id", "new-phone"}, {"device_name", "Pixel"}});
    EXPECT_EQ(phone.status, 200);
    http::Request poll = http::Request::make("GET", "/api/devices/status?reg_token=" + phone.reg_token);
    EXPECT_EQ(Json::parse(device_status(poll).body)["status"], "pending");

    for (auto& f : waiting) {
        const Answer a = answer_of(f);
        EXPECT_EQ(a.status, 503);
        EXPECT_EQ(a.retry_after, "1");
    }
    EXPECT_EQ(registration_turns().waiting(), 0u);
    reading.reset();
    EXPECT_EQ(at_once(large("read-again")), 0);
    EXPECT_EQ(register_as(large("read-again")).status, 200);
    const Json devices = list_devices();
    EXPECT_TRUE(devices.contains("new-phone") && devices.contains("read-again"));
    for (const std::string& id : refused) EXPECT_FALSE(devices.contains(id)) << id;
}

// Another host on the LAN, by a letter: 'a' is ::ffff:10.0.1.1, 'b' ::ffff:10.0.1.2, ...
std::string lan_host(char letter) { return "::ffff:10.0.1." + std::to_string(letter - 'a' + 1); }

// So many requests from each address, in turn: {{'b', 1}, {'a', 2}} is b0, a0, a1.
using Asked = std::vector<std::pair<char, std::size_t>>;

// Ten addresses with their own bound each: the total.
Asked ten_full() {
    Asked asked;
    for (char c = 'a'; c < 'a' + 10; ++c) asked.emplace_back(c, PENDING_PER_ADDRESS);
    return asked;
}

// The requests waiting for approval are bounded per address, where one past its own bound loses
// its own oldest, never another address's, and in all, where one more is refused with its
// nonce left unused. Requests from the file (no known address) count towards the total and
// are never pushed out; devices that do not wait keep their records and their order.
TEST_F(Devices, PendingRequestsAreBoundedPerAddressAndInAll) {
    static_assert(MAX_PENDING_DEVICES == 10 * PENDING_PER_ADDRESS);
    const Asked nine_and_a_half = [] {
        Asked asked = ten_full();
        asked.back().second -= 1;
        asked.emplace_back('k', 1);
        return asked;
    }();
    const struct {
        const char* what;
        std::size_t from_file;  // requests from the file first: f0, f1, ...
        Asked asked;
        char from;       // the new request's address
        std::string id;  // and device id
        int status;
        std::vector<std::string> dropped;
    } cases[] = {
        {"below both bounds", 0, {{'a', PENDING_PER_ADDRESS - 1}}, 'a', "new", 200, {}},
        {"an address past its own bound loses its own oldest", 0, {{'b', 1}, {'a', PENDING_PER_ADDRESS}}, 'a', "new",
         200, {"a0"}},
        {"the same device again replaces its request in place", 0, {{'a', PENDING_PER_ADDRESS}}, 'a', "a2", 200, {}},
        {"at the total a new address is refused", 0, ten_full(), 'k', "new", 503, {}},
        {"at the total an address at its own bound still loses its own oldest", 0, ten_full(), 'a', "new", 200, {"a0"}},
        {"at the total an address below its own bound is refused", 0, nine_and_a_half, 'k', "new", 503, {}},
        {"at the total a waiting device registering again is taken in place", 0, ten_full(), 'k', "b3", 200, {}},
        {"at the total an approved device registering again is refused", 0, ten_full(), 'k', "phone", 503, {}},
        {"the file's requests are never pushed out", 2, {{'a', PENDING_PER_ADDRESS}}, 'a', "new", 200, {"a0"}},
        {"the file's requests count towards the total", MAX_PENDING_DEVICES, {}, 'a', "new", 503, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(change_config([&](Json& cfg) {
            for (auto it = cfg["devices"].begin(); it != cfg["devices"].end();)
                it = it.value()["status"] == "pending" ? cfg["devices"].erase(it) : std::next(it);
            for (std::size_t i = 0; i < c.from_file; ++i)
                cfg["devices"]["f" + std::to_string(i)] = Json{{"name", "f"}, {"status", "pending"},
                                                               {"reg_token", "rf" + std::to_string(i)},
                                                               {"requested_at", "2000-01-01T00:00:00"}};
            return true;
        }));
        std::map<char, std::size_t> made;
        for (const auto& [from, n] : c.asked)
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(register_as({{"device_id", from + std::to_string(made[from]++)}}, lan_host(from)).status, 200);
        const Json before = list_devices();

        const std::string nonce = _nonce_tables.nonce_for("");
        const Answer a = register_as({{"reg_nonce", nonce}, {"device_id", c.id}}, lan_host(c.from));
        EXPECT_EQ(a.status, c.status);

        const Json after = list_devices();
        std::vector<std::string> waiting;
        for (const auto& [id, rec] : before.items())
            if ((rec["status"] == "pending" && std::find(c.dropped.begin(), c.dropped.end(), id) == c.dropped.end()) ||
                (id == c.id && a.status == 200))
                waiting.push_back(id);
        if (a.status == 200 && !before.contains(c.id)) waiting.push_back(c.id);
        EXPECT_EQ(pending_ids(), waiting);
        for (const auto& [id, rec] : after.items()) {
            if (id != c.id && rec["status"] != "pending") {
                EXPECT_EQ(rec, before[id]) << id;
            }
        }
        EXPECT_EQ(Json::parse(read_file(CONFIG_PATH))["devices"], after);
        if (a.status == 503) {
            EXPECT_EQ(a.detail, "Too many pending registrations");
            EXPECT_EQ(after, before);
            EXPECT_TRUE(_nonce_tables.consume(nonce));  // left unused
        } else {
            EXPECT_EQ(after[c.id]["reg_token"], a.reg_token);
        }
    }
    EXPECT_EQ(check_token(PHONE_TOKEN), 200);
}

// Refusals at the total are summed in the log: the first at once, the rest told once a
// request is taken again; after that, the next refusal is told at once again.
TEST_F(Devices, RefusalsAtTheTotalAreSummedInTheLog) {
    for (const auto& [from, n] : ten_full())
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(register_as({{"device_id", from + std::to_string(i)}}, lan_host(from)).status, 200);
    pagora::testing::drain_log();
    const std::string line = "[認証] 承認待ちの端末が50台に達したため接続要求を断りました";
    const std::string hint = " — GUIの「端末管理」ボタンで不要な要求を抹消してください";
    std::string nonce;
    for (int i = 0; i < 20; ++i) {
        nonce = _nonce_tables.nonce_for("");
        const Answer a = register_as({{"reg_nonce", nonce}, {"device_id", "new"}}, lan_host('k'));
        ASSERT_EQ(a.status, 503);
        EXPECT_EQ(a.detail, "Too many pending registrations");
        EXPECT_EQ(a.retry_after, "");
    }
    EXPECT_EQ(pagora::testing::drain_log(), std::vector<std::string>{line + hint});

    ASSERT_TRUE(revoke_device("c2"));
    ASSERT_EQ(register_as({{"reg_nonce", nonce}, {"device_id", "new"}}, lan_host('k')).status, 200);
    ASSERT_EQ(register_as({{"device_id", "newer"}}, lan_host('l')).status, 503);
    const auto lines = pagora::testing::drain_log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], line + "（19件）" + hint);
    EXPECT_EQ(lines[1].rfind("[認証] 新端末が接続要求中: Android (new) — ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], line + hint);
}

TEST_F(Devices, RegistrationLogLineEscapesNameAndId) {
    const struct {
        std::string name, id, line;
    } cases[] = {
        {"Pixel 8", "abcdef0123456789", "[認証] 新端末が接続要求中: Pixel 8 (abcdef01) — GUIの「端末管理」ボタンで承認してください"},
        {"x\u2028[認証] 端末を承認しました: evil", "id\u2029\u202e\u0085\x1b" "z",
         "[認証] 新端末が接続要求中: x\\u2028[認証] 端末を承認しました: evil (id\\u2029\\u202e\\x85\\x1bz) — "
         "GUIの「端末管理」ボタンで承認してください"},
        {"a\r\nb\u2066c", "\u061c\u200e12345678", "[認証] 新端末が接続要求中: a\\x0d\\x0ab\\u2066c (\\u061c\\u200e123456) — "
                                                 "GUIの「端末管理」ボタンで承認してください"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(register_as({{"device_id", c.id}, {"device_name", c.name}}).status, 200) << c.line;
        const auto lines = pagora::testing::drain_log();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
        // The record keeps what the device sent.
        EXPECT_EQ(list_devices()[c.id]["name"], c.name);
    }
}

TEST_F(Devices, TokenChecksDoNotWaitForAStalledSave) {
    const std::string reg_token = register_as({{"device_id", "tablet"}}).reg_token;
    ASSERT_FALSE(reg_token.empty());

    // The approval's save stalls until the checks below are done; if they could not finish
    // while it stalls, the bound releases it and the test fails.
    std::mutex m;
    std::condition_variable cv;
    bool in_save = false, checks_done = false, released_by_checks = false;
    set_config_save_hook([&] {
        std::unique_lock lk(m);
        in_save = true;
        cv.notify_all();
        released_by_checks = cv.wait_for(lk, std::chrono::seconds(30), [&] { return checks_done; });
    });
    std::string new_token;
    std::thread approver([&] { new_token = approve_device("tablet"); });
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return in_save; }));
    }
    const int phone = check_token(PHONE_TOKEN);
    const int wrong = check_token("wrong");
    const std::string browser = _browser_token();
    http::Request poll = http::Request::make("GET", "/api/devices/status?reg_token=" + reg_token);
    const Json status = Json::parse(device_status(poll).body);
    const std::size_t listed = list_devices().size();
    const int port = setting_port();
    {
        std::lock_guard lk(m);
        checks_done = true;
    }
    cv.notify_all();
    approver.join();

    EXPECT_TRUE(released_by_checks);
    EXPECT_EQ(phone, 200);
    EXPECT_EQ(wrong, 401);
    EXPECT_EQ(browser, BROWSER_TOKEN);
    // The approval is in force before its save ends.
    EXPECT_EQ(status["status"], "approved");
    EXPECT_EQ(status["token"], new_token);
    EXPECT_EQ(listed, 4u);
    EXPECT_EQ(port, 8765);
    EXPECT_EQ(check_token(new_token), 200);
    EXPECT_EQ(Json::parse(read_file(CONFIG_PATH))["devices"]["tablet"]["token"], new_token);
}

TEST_F(Devices, FailedSaveIsLoggedAndTheChangeStaysInForce) {
    CONFIG_PATH = tmp / "missing" / "pagora_config.json";
    EXPECT_THROW(approve_device("phone"), DeviceError);
    EXPECT_THROW(revoke_device("phone"), DeviceError);
    EXPECT_FALSE(list_devices().contains("phone"));
    EXPECT_EQ(check_token(PHONE_TOKEN), 401);
    EXPECT_THROW(register_as({{"device_id", "tablet"}}), DeviceError);  // the router answers 500
    const auto lines = pagora::testing::drain_log();
    ASSERT_EQ(lines.size(), 3u);
    const char* what[] = {"端末承認", "端末抹消", "端末登録"};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i].rfind(std::string("[ERROR] 設定を保存できませんでした（") + what[i] + "）: ", 0), 0u) << lines[i];
    EXPECT_FALSE(revoke_device("no-such-device"));
    EXPECT_THROW(approve_device("no-such-device"), DeviceError);
}

}  // namespace
