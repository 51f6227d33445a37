// The address monitor over stand-ins for the database, the router work and time: the start
// conditions, the cycle's pinhole, renewal and publication decisions, and one run at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixtures.h"
#include "reachability/monitor.h"

using namespace pagora;
using namespace pagora::reachability;
using pagora::testing::drain_log;
using pagora::testing::wait_until;

namespace {

struct FakeSteps : MonitorSteps {
    std::optional<FirebaseSettings> fb = FirebaseSettings{"key", "https://db.example/"};
    std::string room = "r1";
    bool report = true;
    std::optional<std::string> token = std::string("tok");
    std::string ipv6 = "2001:db8::5";
    std::string v4;
    int v4_port = 0;
    bool no_route = false;
    std::function<bool(int)> pinhole_ok = [](int) { return true; };
    std::function<bool(int)> publish_ok = [](int) { return true; };
    std::function<void(int)> publish_throws = [](int) {};
    // Runs at the start of each cycle (1, 2, ...), to change what the host and router say.
    std::function<void(int)> before_cycle = [](int) {};
    int cycles_wanted = 1;

    int cycle = 0;
    std::vector<std::string> events;
    std::vector<Json> records;
    std::int64_t ms = 0;  // time slept
    std::vector<int> sleeps;

    std::optional<FirebaseSettings> fb_cfg() override { return fb; }
    std::string room_id() override { return room; }
    int port() override { return 8765; }
    bool report_ipv6() override { return report; }
    std::optional<std::string> signin(const std::string& key) override {
        events.push_back("signin " + key);
        return token;
    }
    std::string global_ipv6() override {
        ++cycle;
        before_cycle(cycle);
        return report ? ipv6 : "";
    }
    std::string local_ip() override {
        if (no_route) throw std::system_error(std::make_error_code(std::errc::network_unreachable), "connect");
        return "192.168.77.2";
    }
    bool open_ipv6(const std::string& a, int port, const std::function<bool()>&) override {
        events.push_back("pinhole " + a + " " + std::to_string(port));
        return pinhole_ok(cycle);
    }
    std::string open_ipv4(const std::string& ip, int port, const std::function<bool()>&) override {
        events.push_back("ipv4 " + ip + " " + std::to_string(port));
        return v4;
    }
    int external_ipv4_port() override { return v4_port; }
    bool publish(const std::string& db_url, const std::string& path, const Json& record,
                 clients::FbAuth& auth) override {
        events.push_back("publish " + db_url + " " + path + " " + auth.token());
        records.push_back(record);
        publish_throws(cycle);
        return publish_ok(cycle);
    }
    std::int64_t wall_seconds() override { return 1700000000 + ms / 1000; }
    std::int64_t steady_seconds() override { return 500 + ms / 1000; }
    void sleep_ms(int m) override {
        sleeps.push_back(m);
        ms += m;
        if (cycle >= cycles_wanted) stopped = true;  // stopped during the last cycle's wait
    }
    bool stopped = false;

    void run() {
        stopped = false;
        std::mutex publications;
        run_address_monitor(*this, [this] { return !stopped; }, MONITOR_CYCLE_MS, publications);
    }
    std::vector<std::string> take() { return std::exchange(events, {}); }
};

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override { drain_log(); }
    FakeSteps s;
};

const std::string PINHOLE = "pinhole 2001:db8::5 8765";
const std::string IPV4 = "ipv4 192.168.77.2 8765";
const std::string PUBLISH = "publish https://db.example rooms/r1/host tok";

}  // namespace

TEST_F(MonitorTest, NothingConfiguredContactsNoRouter) {
    s.fb.reset();
    s.run();
    s.fb = FirebaseSettings{"key", "https://db.example"};
    s.room = "";
    s.run();
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(drain_log().empty());
}

TEST_F(MonitorTest, FailedSignInEndsTheRun) {
    s.token.reset();
    s.run();
    EXPECT_EQ(s.take(), std::vector<std::string>{"signin key"});
    EXPECT_EQ(drain_log(), std::vector<std::string>{"[IPv6] Firebase認証失敗: IPv6監視を無効化"});
}

TEST_F(MonitorTest, FirstCyclePublishesThenOnlyRenews) {
    s.cycles_wanted = 3;
    s.run();
    EXPECT_EQ(s.take(), (std::vector<std::string>{"signin key", PINHOLE, IPV4, PUBLISH, IPV4, IPV4}));
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0].dump(), R"({"ipv6":"2001:db8::5","ipv4":"","ipv4_port":0,"ts":1700000000})");
    EXPECT_EQ(drain_log(), std::vector<std::string>{"[接続情報] Firebase更新: IPv6=2001:db8::5 / IPv4=なし"});
    // Each wait is 60 s in steps of at most one second.
    EXPECT_EQ(s.ms, 2 * 60000 + 1000);  // the last wait ends within a second of the stop
    for (int m : s.sleeps) EXPECT_LE(m, 1000);
}

TEST_F(MonitorTest, ReportingSwitchedOffAndOn) {
    s.cycles_wanted = 3;
    s.before_cycle = [this](int c) { s.report = c != 2; };
    s.run();
    EXPECT_EQ(s.take(), (std::vector<std::string>{"signin key", PINHOLE, IPV4, PUBLISH, IPV4, PUBLISH, PINHOLE, IPV4,
                                                  PUBLISH}));
    ASSERT_EQ(s.records.size(), 3u);
    EXPECT_EQ(s.records[1]["ipv6"], "");
    EXPECT_EQ(s.records[2]["ipv6"], "2001:db8::5");
    EXPECT_EQ(drain_log()[1], "[接続情報] Firebase更新: IPv6=なし / IPv4=なし");
}

TEST_F(MonitorTest, AddressesChangingAndDisappearing) {
    s.cycles_wanted = 6;
    s.before_cycle = [this](int c) {
        if (c == 2) s.ipv6 = "";  // disappears: the record keeps the old one
        if (c == 3) s.v4 = "11.77.0.2", s.v4_port = 50321;
        if (c == 4) s.v4_port = 50322;
        if (c == 5) s.v4 = "", s.v4_port = 0;  // the mapping lost
    };
    s.run();
    ASSERT_EQ(s.records.size(), 4u);
    EXPECT_EQ(s.records[1].dump(), R"({"ipv6":"2001:db8::5","ipv4":"11.77.0.2","ipv4_port":50321,"ts":1700000120})");
    EXPECT_EQ(s.records[2]["ipv4_port"], 50322);
    EXPECT_EQ(s.records[3].dump(), R"({"ipv6":"2001:db8::5","ipv4":"","ipv4_port":0,"ts":1700000240})");
    const auto log = drain_log();
    EXPECT_EQ(log[1], "[接続情報] Firebase更新: IPv6=2001:db8::5 / IPv4=11.77.0.2:50321");
}

TEST_F(MonitorTest, FailedPublicationIsRetriedNextCycle) {
    s.cycles_wanted = 4;
    s.publish_ok = [](int c) { return c != 1; };
    s.publish_throws = [](int c) {
        if (c == 2) throw std::runtime_error("bad URL\nx");
    };
    s.run();
    EXPECT_EQ(s.take(), (std::vector<std::string>{"signin key", PINHOLE, IPV4, PUBLISH, IPV4, PUBLISH, IPV4, PUBLISH,
                                                  IPV4}));
    EXPECT_EQ(drain_log(), (std::vector<std::string>{"[接続情報] Firebase更新エラー: bad URL\\x0ax",
                                                     "[接続情報] Firebase更新: IPv6=2001:db8::5 / IPv4=なし"}));
}

TEST_F(MonitorTest, PinholeRenewedBeforeItsLeaseEnds) {
    // 60 s per cycle: the pinhole is asked for again once 3000 s have passed, before the
    // router's 3600 s lease runs out.
    s.cycles_wanted = 60;
    s.run();
    std::vector<int> at;
    int c = 0;
    for (const auto& e : s.events) {
        if (e == IPV4) ++c;
        if (e == PINHOLE) at.push_back(c + 1);
    }
    EXPECT_EQ(at, (std::vector<int>{1, 51}));
    EXPECT_EQ(s.records.size(), 1u);  // a renewal publishes nothing
}

TEST_F(MonitorTest, RefusedPinholeRetriedNextCycle) {
    s.cycles_wanted = 3;
    s.pinhole_ok = [](int c) { return c != 1; };
    s.run();
    EXPECT_EQ(s.take(), (std::vector<std::string>{"signin key", PINHOLE, IPV4, PUBLISH, PINHOLE, IPV4, IPV4}));
}

TEST_F(MonitorTest, StopDuringRouterWorkPublishesNothing) {
    struct StoppedInRouterWork : FakeSteps {
        std::string open_ipv4(const std::string& ip, int port, const std::function<bool()>& keep_running) override {
            stopped = true;
            return FakeSteps::open_ipv4(ip, port, keep_running);
        }
    } s;
    s.run();
    EXPECT_EQ(s.take(), (std::vector<std::string>{"signin key", PINHOLE, IPV4}));
    EXPECT_TRUE(s.sleeps.empty());
}

TEST_F(MonitorTest, StopDuringThePinholeSkipsTheIpv4Work) {
    struct StoppedInPinhole : FakeSteps {
        bool open_ipv6(const std::string& a, int port, const std::function<bool()>& keep_running) override {
            stopped = true;
            return FakeSteps::open_ipv6(a, port, keep_running);
        }
    } s;
    s.run();
    EXPECT_EQ(s.take(), (std::vector<std::string>{"signin key", PINHOLE}));
}

TEST_F(MonitorTest, NoIpv4RouteEndsTheRun) {
    s.no_route = true;
    s.cycles_wanted = 5;
    EXPECT_THROW(s.run(), std::system_error);
    EXPECT_EQ(s.take(), (std::vector<std::string>{"signin key", PINHOLE}));
}

namespace {

// Steps whose router work waits until released, counting how many runs are inside it.
struct BlockingSteps : FakeSteps {
    std::mutex* m;
    std::condition_variable* cv;
    bool* release;
    std::atomic<int>* in_router;
    std::atomic<int>* made;
    std::string open_ipv4(const std::string&, int, const std::function<bool()>&) override {
        ++*in_router;
        std::unique_lock l(*m);
        cv->wait_for(l, std::chrono::seconds(10), [&] { return *release; });
        --*in_router;
        return "";
    }
    void sleep_ms(int) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

}  // namespace

TEST(AddressMonitorRuns, StopAndQuickStartLeaveOneRun) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> in_router{0}, made{0};
    AddressMonitor monitor([&] {
        ++made;
        auto s = std::make_shared<BlockingSteps>();
        s->m = &m;
        s->cv = &cv;
        s->release = &release;
        s->in_router = &in_router;
        s->made = &made;
        return s;
    });
    monitor.start();
    ASSERT_TRUE(wait_until([&] { return in_router.load() == 1; }));
    monitor.start();  // already running: nothing
    EXPECT_EQ(made.load(), 1);

    monitor.stop();
    EXPECT_FALSE(monitor.running());
    monitor.start();  // before the first run has looked at the flag again
    EXPECT_TRUE(monitor.running());
    ASSERT_TRUE(wait_until([&] { return in_router.load() == 2; }));
    {
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
    // The first run ends without clearing the second's flag.
    ASSERT_TRUE(wait_until([&] { return monitor.live_runs() == 1; }));
    EXPECT_TRUE(monitor.running());

    monitor.stop();
    ASSERT_TRUE(wait_until([&] { return monitor.live_runs() == 0; }));
    EXPECT_FALSE(monitor.running());
    EXPECT_EQ(made.load(), 2);
}

namespace {

// Two runs of one monitor publishing: the first is held (in building its record, or in a slow
// write) until the test lets it go; the writes are listed in the order they were done.
struct Publications {
    std::mutex m;
    std::condition_variable cv;
    std::string hold;  // "record" or "write": where the first run is held
    bool held = false, release = false, second_building = false;
    std::vector<std::string> written;
    int made = 0;
    void wait_release() {
        std::unique_lock l(m);
        held = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(10), [&] { return release; });
    }
};

struct PublishingSteps : FakeSteps {
    Publications* p;
    int run;
    std::int64_t wall_seconds() override {
        if (run == 1 && p->hold == "record") p->wait_release();
        if (run == 2) {
            std::lock_guard l(p->m);
            p->second_building = true;
        }
        return FakeSteps::wall_seconds();
    }
    bool publish(const std::string&, const std::string&, const Json&, clients::FbAuth&) override {
        if (run == 1 && p->hold == "write") p->wait_release();
        std::lock_guard l(p->m);
        p->written.push_back("run " + std::to_string(run));
        return true;
    }
    void sleep_ms(int) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

}  // namespace

// A stopped run's record never lands after a newer run's: the writes of all runs are one at a
// time, and a run that is no longer current writes nothing once it has the turn.
TEST(AddressMonitorRuns, AStoppedRunNeverWritesOverANewerRecord) {
    struct Case {
        const char* hold;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        // Stopped while building its record: by its turn the next run has written; it writes nothing.
        {"record", {"run 2"}},
        // Stopped during its write: the next run's write waits for it, so the newer one stays.
        {"write", {"run 1", "run 2"}},
    };
    for (const auto& c : cases) {
        Publications p;
        p.hold = c.hold;
        AddressMonitor monitor([&p] {
            auto s = std::make_shared<PublishingSteps>();
            s->p = &p;
            std::lock_guard l(p.m);
            s->run = ++p.made;
            return s;
        });
        monitor.start();
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard l(p.m);
            return p.held;
        })) << c.hold;
        monitor.stop();
        monitor.start();
        if (p.hold == "record") {
            ASSERT_TRUE(wait_until([&] {
                std::lock_guard l(p.m);
                return !p.written.empty();
            })) << c.hold;
        } else {
            ASSERT_TRUE(wait_until([&] {
                std::lock_guard l(p.m);
                return p.second_building;
            })) << c.hold;
            // The second run is at its write now; a moment for it to get there.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        {
            std::lock_guard l(p.m);
            p.release = true;
        }
        p.cv.notify_all();
        ASSERT_TRUE(wait_until([&] { return monitor.live_runs() == 1; })) << c.hold;
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard l(p.m);
            return p.written.size() >= c.written.size();
        })) << c.hold;
        monitor.stop();
        ASSERT_TRUE(wait_until([&] { return monitor.live_runs() == 0; })) << c.hold;
        std::lock_guard l(p.m);
        EXPECT_EQ(p.written, c.written) << c.hold;
    }
    drain_log();
}

TEST(AddressMonitorRuns, ARunThatEndsByItselfClearsTheFlag) {
    for (bool no_route : {false, true}) {
        AddressMonitor monitor([no_route] {
            auto s = std::make_shared<FakeSteps>();
            if (!no_route) s->room = "";
            s->no_route = no_route;
            return s;
        });
        monitor.start();
        ASSERT_TRUE(wait_until([&] { return monitor.live_runs() == 0; }));
        EXPECT_FALSE(monitor.running());
    }
    drain_log();
}

TEST(AddressMonitorRuns, UpdateLineAndRecord) {
    EXPECT_EQ(update_line("", "", 0), "[接続情報] Firebase更新: IPv6=なし / IPv4=なし");
    EXPECT_EQ(update_line("2001:db8::5", "11.77.0.2", 8765),
              "[接続情報] Firebase更新: IPv6=2001:db8::5 / IPv4=11.77.0.2:8765");
    EXPECT_EQ(host_address_record("a", "b", 1, 2).dump(), R"({"ipv6":"a","ipv4":"b","ipv4_port":1,"ts":2})");
}
