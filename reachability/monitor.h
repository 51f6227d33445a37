// The address monitor: a background run that keeps the home router open for the server and
// publishes the host's addresses (HostAddressRecord at rooms/{room_id}/host) in the realtime
// database. It runs only with the database settings, a room id and a successful anonymous
// sign-in; without them no router is ever contacted. Each cycle opens the IPv6 pinhole for a
// new address (and renews it before its lease ends), renews the IPv4 mapping, and publishes
// the addresses when they differ from the last publication that succeeded; the next cycle
// begins about 60 seconds after the end of the previous cycle's work.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clients/fb_client.h"
#include "core/config.h"
#include "core/product.h"
#include "core/run_gate.h"
#include "core/settings.h"

namespace pagora::reachability {

// Time between the end of one cycle's work and the next cycle.
inline constexpr int MONITOR_CYCLE_MS = 60000;
// The pinhole's lease is 3600 s; it is asked for again once this much time has passed.
inline constexpr std::int64_t PINHOLE_RENEW_SECONDS = 3000;

inline constexpr const char* SIGNIN_FAILED_LINE = "[IPv6] Firebase認証失敗: IPv6監視を無効化";

// The cycle's wait: MONITOR_CYCLE_MS, or the hook's value when it is a whole number from 1
// to MONITOR_CYCLE_MS.
int monitor_cycle_ms();

// Everything a run does outside itself: the settings, the database, the host's addresses,
// the router work and time. The program's own steps, or a stand-in in tests.
class MonitorSteps {
public:
    virtual ~MonitorSteps() = default;
    virtual std::optional<FirebaseSettings> fb_cfg() = 0;
    virtual std::string room_id() = 0;
    virtual int port() = 0;
    virtual bool report_ipv6() = 0;
    // Anonymous sign-in: an id token, or nothing.
    virtual std::optional<std::string> signin(const std::string& api_key) = 0;
    virtual std::string global_ipv6() = 0;
    // Throws when the host has no IPv4 route.
    virtual std::string local_ip() = 0;
    // The router work. `keep_running` says whether the run is still wanted; the work asks it
    // between its requests and ends early once it says no.
    virtual bool open_ipv6(const std::string& ipv6, int port, const std::function<bool()>& keep_running) = 0;
    virtual std::string open_ipv4(const std::string& internal_ip, int port,
                                  const std::function<bool()>& keep_running) = 0;
    // The external port of the IPv4 mapping in place (0 when none).
    virtual int external_ipv4_port() = 0;
    // Writes the record; true when the database took it. May throw.
    virtual bool publish(const std::string& db_url, const std::string& path, const Json& record,
                         clients::FbAuth& auth) = 0;
    // Wall clock, whole seconds since the epoch.
    virtual std::int64_t wall_seconds() = 0;
    // A monotonic clock in seconds.
    virtual std::int64_t steady_seconds() = 0;
    virtual void sleep_ms(int ms) = 0;
};

std::shared_ptr<MonitorSteps> program_monitor_steps();

// The record's value, fields in order.
Json host_address_record(const std::string& ipv6, const std::string& ipv4, int ipv4_port, std::int64_t ts);
// "[接続情報] Firebase更新: IPv6={ipv6} / IPv4={ipv4}:{port}" with "なし" for what is absent.
std::string update_line(const std::string& ipv6, const std::string& ipv4, int ipv4_port);

// One run: the start steps, then cycles while `keep_running` says so. Returns when the run
// ends; a failure its cycle does not catch (no IPv4 route) propagates.
//
// `publications` is held by every run of a monitor while it writes the record, and the run
// asks `keep_running` again under it: a run that was stopped writes nothing once a later run
// may have written, and a write it began before the stop ends before the later run's begins,
// so the newest record is the one that stays.
void run_address_monitor(MonitorSteps& steps, const std::function<bool()>& keep_running, int cycle_ms,
                         std::mutex& publications);

// At most one run at a time. A start while a run is active does nothing; a stop asks the
// active run to end; a run asked to end ends even when a later start began another, and its
// end leaves the later run's flag alone.
class AddressMonitor {
public:
    explicit AddressMonitor(std::function<std::shared_ptr<MonitorSteps>()> make_steps);
    // Starts a run on a background thread unless one is active; returns at once.
    void start();
    // Asks the active run to end (the server stop).
    void stop();
    // From start() until the run ends or stop().
    bool running() const { return gate_.running(); }
    // Runs whose thread has not yet returned (a stopped run may still finish its work).
    int live_runs() const { return live_.load(); }

private:
    void body(unsigned number);
    std::function<std::shared_ptr<MonitorSteps>()> make_steps_;
    RunGate gate_;
    std::mutex publications_;  // the record's writes of all runs, one at a time
    std::atomic<int> live_{0};
};

// The program's monitor (its running flag is _ipv6_monitor_running).
void start_ipv6_monitor();
void stop_ipv6_monitor();
bool _ipv6_monitor_running();

}  // namespace pagora::reachability
