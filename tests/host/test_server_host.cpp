// The server host's start, stop and alive check over a stand-in for the program's steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/config.h"
#include "core/settings.h"
#include "core/startup.h"
#include "fake_services.h"
#include "fixtures.h"
#include "host/server_host.h"

using namespace pagora;
using namespace pagora::host;
using pagora::testing::drain_log;
using pagora::testing::edit_config;
using pagora::testing::wait_until;

namespace {

using pagora::testing::FakeServer;
using pagora::testing::FakeServices;

struct Reports : StartListener {
    std::mutex m;
    std::vector<std::string> seen;
    void books_counted(std::size_t n) override { add("books " + std::to_string(n)); }
    void starting(int, const std::string& url) override { add("starting " + url); }
    void start_failed(const std::string& msg, bool up) override { add("failed " + msg + (up ? " up" : "")); }
    void add(std::string s) {
        std::lock_guard lk(m);
        seen.push_back(std::move(s));
    }
};

class ServerHostTest : public ::testing::Test {
protected:
    void SetUp() override { drain_log(); }
    pagora::testing::ScopedConfig config_scope{Json{{"scan_dirs", {"/a", "/b"}}, {"port", 8800}}};
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    std::shared_ptr<ServerHost> host = std::make_shared<ServerHost>(services);
};

}  // namespace

TEST_F(ServerHostTest, StartReportsInOrderAndAliveCheckStartsCovers) {
    Reports r;
    const int start = host->begin_start();
    host->run_start(start, r);
    EXPECT_EQ(r.seen, (std::vector<std::string>{"books 4", "starting https://192.0.2.7:8800"}));
    ASSERT_EQ(services->made.size(), 1u);
    EXPECT_TRUE(host->serving());
    EXPECT_EQ(services->monitor_starts.load(), 1);
    EXPECT_EQ(services->monitor_stops.load(), 0);
    const auto log = drain_log();
    const std::vector<std::string> want = {
        "スキャン中（初回）...", "スキャン完了: 4 冊", "[DEBUG] TLS証明書確認中...",
        "  cert fingerprint: aaaaaaaaaaaaaaaa…", "[DEBUG] サーバースレッドを作成中...",
        "[DEBUG] start() 呼び出し...", "[DEBUG] start() 完了", "[DEBUG] IPアドレス取得中...",
        "サーバー起動中: https://192.0.2.7:8800（HTTPS）", "  登録冊数: 4 冊"};
    EXPECT_EQ(log, want);

    const AliveCheck c = host->check_alive(start);
    EXPECT_EQ(c.outcome, AliveCheck::alive);
    EXPECT_EQ(services->preloads.load(), 1);
    EXPECT_EQ(host->viewer_url(), "https://127.0.0.1:8800/?token=TOKEN_abc-123");

    host->stop();
    EXPECT_TRUE(services->made[0]->stopped);
    EXPECT_EQ(services->monitor_stops.load(), 1);
    EXPECT_FALSE(host->server());
    EXPECT_EQ(host->check_alive(start).outcome, AliveCheck::stale);
}

TEST_F(ServerHostTest, AliveCheckFailures) {
    struct Case {
        std::string server_error;  // "" with no server made at all
        bool make_server;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"address in use", true, "address in use"},
        {"", false, "不明なエラー（ログを確認してください）"},
    };
    for (const auto& c : cases) {
        services->server_error = c.server_error;
        Reports r;
        const int start = host->begin_start();
        if (c.make_server) host->run_start(start, r);
        drain_log();
        const AliveCheck check = host->check_alive(start);
        EXPECT_EQ(check.outcome, AliveCheck::failed);
        EXPECT_EQ(check.error, c.shown);
        EXPECT_EQ(drain_log(), std::vector<std::string>{"[ERROR] サーバーが起動できませんでした: " + c.shown});
        EXPECT_EQ(services->preloads.load(), 0);
        host->stop();
    }
}

// A stop pressed while the start still prepares (first scan, certificate): the start ends
// without making a server and reports nothing more; the next start works.
TEST_F(ServerHostTest, StopWhilePreparingEndsThatStart) {
    services->hold_cert = true;
    auto reports = std::make_shared<Reports>();
    const int start = host->start_async(reports);
    services->wait_for_cert();
    host->stop();
    services->release_cert();
    wait_until([] { return drain_log().empty(); }, std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(services->made.empty());
    EXPECT_FALSE(host->server());
    EXPECT_EQ(host->check_alive(start).outcome, AliveCheck::stale);
    {
        std::lock_guard lk(reports->m);
        EXPECT_EQ(reports->seen, std::vector<std::string>{"books 4"});
    }

    Reports again;
    const int next = host->begin_start();
    host->run_start(next, again);
    EXPECT_EQ(again.seen, std::vector<std::string>{"starting https://192.0.2.7:8800"});
    EXPECT_EQ(host->check_alive(next).outcome, AliveCheck::alive);
    host->stop();
}

// A newer start (or a stop) between making the server and publishing it: that server never
// starts and is stopped, and the older start reports nothing.
TEST_F(ServerHostTest, ServerMadeForAStaleStartIsStopped) {
    struct StopOnMake : FakeServices {
        ServerHost* host = nullptr;
        std::shared_ptr<ServerHandle> make_server(const std::string& h, int p, const std::string& c,
                                                  const std::string& k) override {
            auto s = FakeServices::make_server(h, p, c, k);
            host->stop();
            return s;
        }
    };
    auto svc = std::make_shared<StopOnMake>();
    auto h = std::make_shared<ServerHost>(svc);
    svc->host = h.get();
    Reports r;
    h->run_start(h->begin_start(), r);
    ASSERT_EQ(svc->made.size(), 1u);
    EXPECT_FALSE(svc->made[0]->started);
    EXPECT_TRUE(svc->made[0]->stopped);
    EXPECT_FALSE(h->server());
    EXPECT_EQ(r.seen, std::vector<std::string>{"books 4"});
}

// A stop during the start's last steps ends that start: nothing after the stop starts the
// address monitor (or, when the stop came first, remote access), and the start reports
// nothing more.
TEST_F(ServerHostTest, StopDuringTheLastStepsLeavesNothingStarted) {
    struct Case {
        const char* step;  // the step during which the stop comes
        std::vector<std::string> order;
    };
    const std::vector<Case> cases = {
        {"discovery", {"discovery"}},
        {"remote", {"discovery", "remote"}},
        {"local_ip", {"discovery", "remote"}},
    };
    for (const auto& c : cases) {
        auto svc = std::make_shared<FakeServices>();
        auto h = std::make_shared<ServerHost>(svc);
        svc->during = [&](const std::string& step) {
            if (step == c.step) h->stop();
        };
        Reports r;
        h->run_start(h->begin_start(), r);
        EXPECT_FALSE(svc->monitor_on) << c.step;
        {
            std::lock_guard l(svc->m);
            EXPECT_EQ(svc->order, c.order) << c.step;
        }
        EXPECT_EQ(r.seen, std::vector<std::string>{"books 4"}) << c.step;
        EXPECT_FALSE(h->server()) << c.step;
        ASSERT_EQ(svc->made.size(), 1u);
        EXPECT_TRUE(svc->made[0]->stopped) << c.step;

        // The next start starts everything again.
        svc->during = [](const std::string&) {};
        Reports again;
        const int next = h->begin_start();
        h->run_start(next, again);
        EXPECT_TRUE(svc->monitor_on) << c.step;
        EXPECT_EQ(again.seen, std::vector<std::string>{"starting https://192.0.2.7:8800"}) << c.step;
        h->stop();
        EXPECT_FALSE(svc->monitor_on) << c.step;
    }
    drain_log();
}

TEST_F(ServerHostTest, FailureAfterTheServerIsUpSaysSo) {
    auto svc = std::make_shared<FakeServices>();
    svc->fail_at = "get_local_ip";
    auto h = std::make_shared<ServerHost>(svc);
    Reports r;
    h->run_start(h->begin_start(), r);
    EXPECT_EQ(r.seen.back(), "failed no route up");
    const auto log = drain_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "[ERROR] 起動処理でエラー: no route"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "[ERROR] std::runtime_error: no route"), log.end());
    h->quit();
    EXPECT_TRUE(svc->made[0]->stopped);
}

TEST_F(ServerHostTest, ServeOptionsOverrideTheSettings) {
    struct Case {
        Json config_host;
        ServeOptions serve;
        std::string host;
        int port;
        std::string cert;
    };
    ServeOptions fixed;
    fixed.listen_host = "127.0.0.1";
    fixed.port = 0;
    fixed.tls = false;
    const std::vector<Case> cases = {
        {Json(), {}, "::", 8800, CERT_PATH.string()},
        {Json("0.0.0.0"), {}, "::", 8800, CERT_PATH.string()},
        {Json(""), {}, "::", 8800, CERT_PATH.string()},
        {Json("127.0.0.1"), {}, "127.0.0.1", 8800, CERT_PATH.string()},
        {Json("::"), fixed, "127.0.0.1", 0, ""},
    };
    for (const auto& c : cases) {
        edit_config([&](Json& cfg) {
            if (c.config_host.is_null())
                cfg.erase("host");
            else
                cfg["host"] = c.config_host;
        });
        auto svc = std::make_shared<FakeServices>();
        auto h = std::make_shared<ServerHost>(svc, c.serve);
        Reports r;
        h->run_start(h->begin_start(), r);
        EXPECT_EQ(svc->made_with, std::make_pair(c.host, c.port));
        EXPECT_EQ(svc->cert_used, c.cert);
        h->stop();
    }
}

TEST(PortAvailable, ListenerTakesItClosedFreesIt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    EXPECT_FALSE(port_available(port));
    ::close(fd);
    EXPECT_TRUE(port_available(port));
}


TEST_F(ServerHostTest, EveryStartStartsRemoteAccessAfterDiscoveryAndStopLeavesIt) {
    for (int i = 0; i < 2; ++i) {
        Reports r;
        host->run_start(host->begin_start(), r);
        host->stop();
    }
    std::lock_guard l(services->m);
    EXPECT_EQ(services->order, (std::vector<std::string>{"discovery", "remote", "discovery", "remote"}));
    EXPECT_EQ(services->remote_quits, 0);
}

TEST_F(ServerHostTest, QuitEndsRemoteAccessBeforeTheServer) {
    Reports r;
    host->run_start(host->begin_start(), r);
    host->quit();
    std::lock_guard l(services->m);
    EXPECT_EQ(services->remote_quits, 1);
    EXPECT_FALSE(services->server_stopped_at_remote_quit);
    EXPECT_TRUE(services->made.back()->stopped);
}

TEST_F(ServerHostTest, QuitWithoutAStartStillEndsRemoteAccess) {
    host->quit();
    EXPECT_EQ(services->remote_quits, 1);
}

// Quit while a start is in its last steps, with a slow end of remote access (the presence
// deletion waiting on the database until the start has run its course): quit ends the start
// before it ends remote access, so neither remote access nor the address monitor is started
// after remote access was ended, and nothing the start began is left running.
TEST_F(ServerHostTest, QuitDuringTheLastStepsLeavesNothingRunning) {
    struct Case {
        const char* quit_at;  // the step during which quit is asked for, on another thread
        const char* wait_at;  // the step that waits until quit has begun to end remote access
    };
    // Quit waits for remote access's own start to return, so that step cannot wait for it.
    const std::vector<Case> cases = {
        {"discovery", "discovery"},
        {"remote", "local_ip"},
        {"local_ip", "local_ip"},
    };
    for (const auto& c : cases) {
        auto svc = std::make_shared<FakeServices>();
        auto h = std::make_shared<ServerHost>(svc);
        std::atomic<bool> start_done{false};
        std::thread quitter;
        svc->during = [&](const std::string& step) {
            if (step == c.quit_at) quitter = std::thread([&] { h->quit(); });
            if (step == c.wait_at)
                wait_until([&] {
                    std::lock_guard l(svc->m);
                    return svc->remote_quits > 0;
                });
            // The slow part of ending remote access lasts until the start has run its course.
            if (step == "remote_quit") wait_until([&] { return start_done.load(); });
        };
        Reports r;
        h->run_start(h->begin_start(), r);
        start_done = true;
        ASSERT_TRUE(quitter.joinable()) << c.quit_at;
        quitter.join();

        {
            std::lock_guard l(svc->m);
            const auto quit_at = std::find(svc->order.begin(), svc->order.end(), "remote_quit");
            ASSERT_NE(quit_at, svc->order.end()) << c.quit_at;
            EXPECT_EQ(std::count(quit_at, svc->order.end(), "remote"), 0) << c.quit_at;
            EXPECT_EQ(svc->remote_quits, 1) << c.quit_at;
        }
        EXPECT_FALSE(svc->monitor_on) << c.quit_at;
        EXPECT_EQ(r.seen, std::vector<std::string>{"books 4"}) << c.quit_at;
        EXPECT_FALSE(h->server()) << c.quit_at;
        ASSERT_EQ(svc->servers_made(), 1u) << c.quit_at;
        EXPECT_TRUE(svc->server()->stopped) << c.quit_at;
    }
    drain_log();
}
