// The device registry: token checks beside a stalled save, failed saves.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/auth.h"
#include "api/devices.h"
#include "api/discovery.h"
#include "core/atomic_file.h"
#include "core/settings.h"
#include "core/startup.h"
#include "fixtures.h"

using namespace pagora;
using pagora::testing::TempDir;

namespace {

const std::string BROWSER_TOKEN = "browser_token_browser_token_browser_token_x";
const std::string PHONE_TOKEN = "phone_token_phone_token_phone_token_phone_x";

class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        saved_path = CONFIG_PATH;
        CONFIG_PATH = tmp / "pagora_config.json";
        replace_config(Json{{"port", 8765},
                            {"devices",
                             {{BROWSER_DEVICE_ID, {{"name", BROWSER_DEVICE_NAME}, {"token", BROWSER_TOKEN}, {"status", "approved"}}},
                              {LEGACY_DEVICE_ID, {{"name", LEGACY_DEVICE_NAME}, {"token", "legacy"}, {"status", "approved"}}},
                              {"phone", {{"name", "電話"}, {"status", "approved"}, {"token", PHONE_TOKEN}}}}}});
        pagora::testing::drain_log();
    }
    void TearDown() override {
        set_config_save_hook(nullptr);
        CONFIG_PATH = saved_path;
    }

    struct Answer {
        int status = 0;
        std::string detail;     // of a refusal
        std::string reg_token;  // of an acceptance
    };
    // Registers with the fields given and, unless they hold one, a fresh nonce.
    static Answer register_as(const Json& fields) {
        Json body = fields;
        if (!body.contains("reg_nonce")) body["reg_nonce"] = _nonce_tables.nonce_for("");
        http::Request r = http::Request::make("POST", "/api/devices/register");
        r.body = body.dump();
        r.client_host = "::ffff:10.0.0.9";
        try {
            const Json answer = Json::parse(register_device(r).body);
            return {200, "", answer["reg_token"]};
        } catch (const http::HttpError& e) {
            return {e.status, e.detail.get<std::string>(), ""};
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

    TempDir tmp;
    std::filesystem::path saved_path;
};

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
