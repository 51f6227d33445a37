// Test harness: serves the web API from a test-made application folder and takes
// commands on standard input (the operations of the desktop window).
//
//   pagora_api_harness --app-dir DIR [--host ::] [--port 0] [--no-tls]
//                      [--discovery-port N] [--read-timeout-ms N] [--handshake-timeout-ms N]
//                      [--write-timeout-ms N] [--workers N] [--io-threads N]
//                      [--cert FILE --key FILE] [--kernel-addresses] [--session-places N]
//
// --kernel-addresses keeps the host's own routing lookups and IPv6 address table (router
// tests run the harness inside a network namespace of their own); without it the lookups
// aim at loopback. --session-places serves N remote sessions at once instead of the
// program's number (for tests that fill every place).
//
// Prints "READY port=P fingerprint=F discovery=D", then "LOG <line>" for every log line
// (line feeds inside a line written as "\n"). Commands, each answered "OK ..." or "ERR ...":
//   approve ID | revoke ID | devices | browser_token | scan | books | stop | start | alive |
//   monitor (the address monitor's running flag, 1 or 0) | external (the external IPv4
//   address pair, "IP PORT") | pipelines (WebRTC pipelines started in all, running now, and
//   webrtcbin elements not yet finalized: "STARTED LIVE HELD") | hostquit | quit
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "api/auth.h"
#include "api/devices.h"
#include "api/discovery.h"
#include "core/addresses.h"
#include "core/config.h"
#include "core/log_queue.h"
#include "core/settings.h"
#include "core/tls_cert.h"
#include "fixtures.h"
#include "host/program_services.h"
#include "host/server_host.h"
#include "host/startup.h"
#include "library/books.h"
#include "reachability/monitor.h"
#include "remote/signaling.h"
#include "remote/webrtc_stack.h"

using namespace pagora;

namespace {
std::mutex out_lock;

// The start's reports; the harness waits for the start to end before it says READY.
struct Reports : host::StartListener {
    std::string failure;
    void books_counted(std::size_t) override {}
    void starting(int, const std::string&) override {}
    void start_failed(const std::string& message, bool) override { failure = message; }
};

void say(const std::string& line) {
    std::lock_guard lk(out_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}


std::string one_line(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else out.push_back(c);
    }
    return out;
}

// What the commands act on: the host and the server of its latest start (kept after a stop).
struct Harness {
    std::shared_ptr<host::ServerHost> host;
    std::shared_ptr<host::ServerHandle> server;

    // Runs a start of the host and waits, a bounded while, for its server to listen or end.
    void start() {
        Reports reports;
        host->run_start(host->begin_start(), reports);
        if (!reports.failure.empty()) throw std::runtime_error(reports.failure);
        server = host->server();
        pagora::testing::wait_until([this] { return server->bound_port() != 0 || !server->is_alive(); },
                                    std::chrono::seconds(5));
    }
};

// A command's answer after "OK "; a failure is an exception (answered "ERR <what>").
using Command = std::function<std::string(Harness&, const std::string& arg)>;

const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table = {
        {"approve", [](Harness&, const std::string& id) { return approve_device(id); }},
        {"revoke", [](Harness&, const std::string& id) { return std::string(revoke_device(id) ? "1" : "0"); }},
        {"devices", [](Harness&, const std::string&) { return list_devices().dump(); }},
        {"browser_token", [](Harness&, const std::string&) { return _browser_token(); }},
        {"scan", [](Harness& h, const std::string&) { return std::to_string(h.host->rescan()); }},
        {"books",
         [](Harness&, const std::string&) {
             Json ids = Json::array();
             for (auto& e : books()->entries())
                 ids.push_back(Json{{"id", e.id}, {"title", e.record->title}, {"path", e.record->path.string()}});
             return ids.dump(-1, ' ', false, Json::error_handler_t::replace);
         }},
        {"alive",
         [](Harness& h, const std::string&) {
             return std::string(h.server->is_alive() ? "1" : "0") + " " + h.server->error();
         }},
        {"stop",
         [](Harness& h, const std::string&) {
             h.host->stop();
             pagora::testing::wait_until([&h] { return !h.server->is_alive(); });
             return std::string(h.server->is_alive() ? "alive" : "stopped");
         }},
        // The host's quit steps (remote access ended, presence deleted, server stopped), the
        // process kept for the test to look at.
        {"hostquit",
         [](Harness& h, const std::string&) {
             h.host->quit();
             return std::string("quit");
         }},
        {"start",
         [](Harness& h, const std::string&) {
             h.start();
             return std::to_string(h.server->bound_port());
         }},
        {"monitor",
         [](Harness&, const std::string&) { return std::string(reachability::_ipv6_monitor_running() ? "1" : "0"); }},
        {"external",
         [](Harness&, const std::string&) {
             const ExternalIpv4 e = _external_ipv4();
             return e.ip + " " + std::to_string(e.port);
         }},
        {"pipelines",
         [](Harness&, const std::string&) {
             return std::to_string(remote::started_pipelines()) + " " + std::to_string(remote::live_pipelines()) +
                    " " + std::to_string(remote::live_elements());
         }},
        {"quit",
         [](Harness&, const std::string&) -> std::string {
             say("OK bye");
             std::_Exit(0);
         }},
    };
    return table;
}
}  // namespace

int main(int argc, char** argv) {
    std::string app_dir, listen_host = "::";
    int port = 0, discovery_port = -1, read_timeout_ms = 30000, workers = 16, io_threads = 0;
    int handshake_timeout_ms = 10000, write_timeout_ms = 60000;
    bool tls = true;
    std::string cert_override, key_override;
    bool kernel_addresses = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--app-dir") app_dir = next();
        else if (a == "--host") listen_host = next();
        else if (a == "--port") port = std::stoi(next());
        else if (a == "--no-tls") tls = false;
        else if (a == "--discovery-port") discovery_port = std::stoi(next());
        else if (a == "--read-timeout-ms") read_timeout_ms = std::stoi(next());
        else if (a == "--handshake-timeout-ms") handshake_timeout_ms = std::stoi(next());
        else if (a == "--write-timeout-ms") write_timeout_ms = std::stoi(next());
        else if (a == "--workers") workers = std::stoi(next());
        else if (a == "--io-threads") io_threads = std::stoi(next());
        else if (a == "--cert") cert_override = next();
        else if (a == "--key") key_override = next();
        else if (a == "--kernel-addresses") kernel_addresses = true;
        else if (a == "--session-places") {
            remote::SignalingTestHooks hooks;
            hooks.places = static_cast<std::size_t>(std::stoul(next()));
            remote::set_signaling_test_hooks(std::move(hooks));
        }
    }
    Harness harness;
    try {
        if (!app_dir.empty()) ::setenv("QUILLON_APP_DIR", app_dir.c_str(), 1);
        host::startup();
        load_settings();
        // Routing lookups aim at loopback, so that answers do not depend on this machine.
        if (!kernel_addresses) {
            AddressEnv env;
            env.ipv4_target = "127.0.0.1";
            env.ipv6_target = "::1";
            env.address_table = [] { return std::optional<std::string>(""); };
            set_address_env(env);
        }
        std::string fp = ensure_tls_cert();

        std::thread([] {
            while (true) {
                while (auto line = _log_queue.try_take()) say("LOG " + one_line(*line));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }).detach();

        host::ProgramServiceOptions services;
        services.server.read_timeout = std::chrono::milliseconds(read_timeout_ms);
        services.server.handshake_timeout = std::chrono::milliseconds(handshake_timeout_ms);
        services.server.write_timeout = std::chrono::milliseconds(write_timeout_ms);
        services.server.workers = workers;
        if (io_threads > 0) services.server.io_threads = io_threads;
        services.discovery = discovery_port >= 0;
        services.discovery_port = discovery_port;
        host::ServeOptions serve;
        serve.listen_host = listen_host;
        serve.port = port;
        serve.tls = tls;
        serve.cert_file = cert_override;
        serve.key_file = key_override;
        harness.host = std::make_shared<host::ServerHost>(host::make_program_services(services), serve);
        harness.start();
        if (discovery_port >= 0)
            pagora::testing::wait_until([] { return discovery_bound_port() != 0; }, std::chrono::seconds(3));
        say("READY port=" + std::to_string(harness.server->bound_port()) + " fingerprint=" + fp +
            " discovery=" + std::to_string(discovery_bound_port()));
    } catch (const std::exception& e) {
        say(std::string("FAILED ") + e.what());
        std::_Exit(1);
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        std::string cmd = line.substr(0, line.find(' '));
        std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        try {
            const auto found = commands().find(cmd);
            if (found == commands().end())
                say("ERR unknown command");
            else
                say("OK " + found->second(harness, arg));
        } catch (const std::exception& e) {
            say(std::string("ERR ") + one_line(e.what()));
        }
    }
    std::_Exit(0);
}
