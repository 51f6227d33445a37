#include "reachability/monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "core/addresses.h"
#include "core/background.h"
#include "core/log_queue.h"
#include "core/text.h"
#include "reachability/ipv4_strategy.h"
#include "reachability/pinhole.h"
#include "reachability/run_check.h"

namespace pagora::reachability {

namespace {

// The router work of the program's runs, one call at a time: a run asked to end may still be
// inside it when the next run begins. That run's work asks its run check between requests and
// cuts its waits short (RunCheck, run_check.h), so the next run waits here about a second at
// most (or for the two or three requests of a mapping of ours being replaced: its delete and
// re-add are never cut short).
std::mutex& router_work() {
    static std::mutex* m = new std::mutex();
    return *m;
}

class ProgramMonitorSteps final : public MonitorSteps {
public:
    std::optional<FirebaseSettings> fb_cfg() override { return clients::_fb_cfg(); }
    std::string room_id() override { return setting_room_id(); }
    int port() override { return setting_port(); }
    bool report_ipv6() override { return setting_report_ipv6(); }
    std::optional<std::string> signin(const std::string& api_key) override {
        return clients::_firebase_anon_signin(api_key);
    }
    std::string global_ipv6() override { return get_global_ipv6(); }
    std::string local_ip() override { return get_local_ip(); }
    bool open_ipv6(const std::string& ipv6, int port, const std::function<bool()>& keep_running) override {
        std::lock_guard lk(router_work());
        RunCheck check(keep_running);
        return _upnp_open_ipv6(ipv6, port);
    }
    std::string open_ipv4(const std::string& internal_ip, int port,
                          const std::function<bool()>& keep_running) override {
        std::lock_guard lk(router_work());
        RunCheck check(keep_running);
        std::string ext = _upnp_open_ipv4(internal_ip, port, keep_running);
        ipv4_port_ = _external_ipv4().port;
        return ext;
    }
    int external_ipv4_port() override { return ipv4_port_; }
    bool publish(const std::string& db_url, const std::string& path, const Json& record,
                 clients::FbAuth& auth) override {
        // The client's write with one renewal of a refused token: true when the database took
        // the record; a refused or failed write is logged by the client.
        return clients::_fb_put_retry(db_url, path, record, auth);
    }
    std::int64_t wall_seconds() override {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t steady_seconds() override {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleep_ms(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    int ipv4_port_ = 0;
};

}  // namespace

int monitor_cycle_ms() {
    static const int value = [] {
        if (const char* v = std::getenv(MONITOR_CYCLE_ENV))
            if (auto n = parse_whole_number(v); n && *n >= 1 && *n <= MONITOR_CYCLE_MS) return *n;
        return MONITOR_CYCLE_MS;
    }();
    return value;
}

std::shared_ptr<MonitorSteps> program_monitor_steps() { return std::make_shared<ProgramMonitorSteps>(); }

Json host_address_record(const std::string& ipv6, const std::string& ipv4, int ipv4_port, std::int64_t ts) {
    Json r = Json::object();
    r["ipv6"] = ipv6;
    r["ipv4"] = ipv4;
    r["ipv4_port"] = ipv4_port;
    r["ts"] = ts;
    return r;
}

std::string update_line(const std::string& ipv6, const std::string& ipv4, int ipv4_port) {
    const std::string v6 = ipv6.empty() ? "なし" : escape_for_log(ipv6);
    const std::string v4 = ipv4.empty() ? "なし" : escape_for_log(ipv4) + ":" + std::to_string(ipv4_port);
    return "[接続情報] Firebase更新: IPv6=" + v6 + " / IPv4=" + v4;
}

void run_address_monitor(MonitorSteps& steps, const std::function<bool()>& keep_running, int cycle_ms,
                         std::mutex& publications) {
    const auto fb = steps.fb_cfg();
    if (!fb) return;
    const std::string room_id = steps.room_id();
    if (room_id.empty()) return;
    const int port = steps.port();
    const auto token = steps.signin(fb->api_key);
    if (!token) {
        log_line(SIGNIN_FAILED_LINE);
        return;
    }
    clients::FbAuth auth(fb->api_key, *token);
    const std::string db_url = clients::database_base(fb->database_url);
    const std::string path = clients::RoomPaths{room_id}.host();

    // The addresses as this run last saw them, and as last published with success.
    std::string last_ipv6, last_ipv4;
    int last_ipv4_port = 0;
    std::string pub_ipv6, pub_ipv4;
    int pub_ipv4_port = 0;
    // The address the pinhole was last opened for (none after a failure), and when.
    std::string pinhole_for;
    std::int64_t pinhole_at = 0;

    while (keep_running()) {
        const std::string ipv6 = steps.global_ipv6();
        if (!steps.report_ipv6()) {
            last_ipv6.clear();
            pinhole_for.clear();
        } else if (!ipv6.empty()) {
            const bool due = ipv6 != last_ipv6 || pinhole_for != ipv6 ||
                             steps.steady_seconds() - pinhole_at >= PINHOLE_RENEW_SECONDS;
            if (due) {
                if (steps.open_ipv6(ipv6, port, keep_running)) {
                    pinhole_for = ipv6;
                    pinhole_at = steps.steady_seconds();
                } else {
                    pinhole_for.clear();
                }
            }
            last_ipv6 = ipv6;
        }

        if (!keep_running()) break;
        last_ipv4 = steps.open_ipv4(steps.local_ip(), port, keep_running);
        last_ipv4_port = steps.external_ipv4_port();
        // Asked to end during the router work: the run that follows publishes.
        if (!keep_running()) break;

        if (last_ipv6 != pub_ipv6 || last_ipv4 != pub_ipv4 || last_ipv4_port != pub_ipv4_port) {
            try {
                const Json record = host_address_record(last_ipv6, last_ipv4, last_ipv4_port, steps.wall_seconds());
                std::unique_lock written(publications);
                if (!keep_running()) break;
                if (steps.publish(db_url, path, record, auth)) {
                    pub_ipv6 = last_ipv6;
                    pub_ipv4 = last_ipv4;
                    pub_ipv4_port = last_ipv4_port;
                    log_line(update_line(last_ipv6, last_ipv4, last_ipv4_port));
                }
            } catch (const std::exception& e) {
                log_line("[接続情報] Firebase更新エラー: " + escape_for_log(e.what()));
            }
        }

        for (int waited = 0; waited < cycle_ms;) {
            if (!keep_running()) break;
            const int step = std::min(1000, cycle_ms - waited);
            steps.sleep_ms(step);
            waited += step;
        }
    }
}

AddressMonitor::AddressMonitor(std::function<std::shared_ptr<MonitorSteps>()> make_steps)
    : make_steps_(std::move(make_steps)) {}

void AddressMonitor::start() {
    const auto number = gate_.start_if_idle();
    if (!number) return;
    ++live_;
    try {
        start_background("", [this, number = *number] { body(number); });
    } catch (...) {
        gate_.end(*number);
        --live_;
        throw;
    }
}

void AddressMonitor::stop() { gate_.stop(); }

void AddressMonitor::body(unsigned number) {
    {
        // Ended once, however the run ends; a later run's flag stays.
        RunGate::Run run(gate_, number);
        try {
            auto steps = make_steps_();
            run_address_monitor(*steps, [&run] { return run.current(); }, monitor_cycle_ms(), publications_);
        } catch (...) {
            // The run ends; the program goes on, and the next server start starts a new run.
        }
    }
    --live_;
}

namespace {

AddressMonitor& program_monitor() {
    static AddressMonitor* m = new AddressMonitor(program_monitor_steps);
    return *m;
}

}  // namespace

void start_ipv6_monitor() { program_monitor().start(); }
void stop_ipv6_monitor() { program_monitor().stop(); }
bool _ipv6_monitor_running() { return program_monitor().running(); }

}  // namespace pagora::reachability
