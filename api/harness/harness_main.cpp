// Test harness: serves the web API from a test-made application folder and takes
// commands on standard input (the operations of the desktop window).
//
//   pagora_api_harness --app-dir DIR [--host ::] [--port 0] [--no-tls]
//                      [--discovery-port N] [--read-timeout-ms N] [--handshake-timeout-ms N]
//                      [--write-timeout-ms N] [--workers N] [--io-threads N]
//                      [--cert FILE --key FILE]
//
// Prints "READY port=P fingerprint=F discovery=D", then "LOG <line>" for every log line
// (line feeds inside a line written as "\n"). Commands, each answered "OK ..." or "ERR ...":
//   approve ID | revoke ID | devices | browser_token | scan | books | stop | alive | quit
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "api/addresses.h"
#include "api/auth.h"
#include "api/devices.h"
#include "api/discovery.h"
#include "api/routes.h"
#include "api/server_log.h"
#include "api/server_thread.h"
#include "core/config.h"
#include "core/log_queue.h"
#include "core/startup.h"
#include "core/tls_cert.h"
#include "library/books.h"
#include "library/library.h"

using namespace pagora;

namespace {
// The main thread and the log thread both print; the lock keeps their lines whole.
std::mutex out_lock;
std::shared_ptr<ServerThread> _server_thread;

// Flushes after every line, because output to a pipe is otherwise buffered and the reading test
// would wait for it.
void say(const std::string& line) {
    std::lock_guard lk(out_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}


std::size_t scan_configured() { return scan_books(config_scan_dirs()); }

// Keeps one message on one output line: a line feed becomes a backslash and an n. Existing
// backslashes are not doubled, so the change cannot be undone with certainty.
std::string one_line(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else out.push_back(c);
    }
    return out;
}
}  // namespace

int main(int argc, char** argv) {
    std::string app_dir, host = "::";
    // A discovery_port of -1 means no responder, while 0 asks for any free port. An io_threads of
    // 0 keeps the default of ServerOptions.
    int port = 0, discovery_port = -1, read_timeout_ms = 30000, workers = 16, io_threads = 0;
    int handshake_timeout_ms = 10000, write_timeout_ms = 60000;
    bool tls = true;
    std::string cert_override, key_override;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the value, so that the loop does not read it as an option; after the last
        // argument it gives an empty string.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--app-dir") app_dir = next();
        else if (a == "--host") host = next();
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
    }
    try {
        // Set before the startup calls and before this function starts a thread, since setenv must
        // not run alongside getenv in another thread.
        if (!app_dir.empty()) ::setenv("QUILLON_APP_DIR", app_dir.c_str(), 1);
        startup_core();
        library_init();
        install_log_bridge();
        {
            // Loaded before the lock is taken, so that the lock covers just the assignment.
            Json cfg = load_config();
            std::lock_guard lk(_config_lock);
            _config = cfg;
        }
        // Routing lookups aim at loopback, so that answers do not depend on this machine.
        AddressEnv env;
        env.ipv4_target = "127.0.0.1";
        env.ipv6_target = "::1";
        env.address_table = [] { return std::optional<std::string>(""); };
        set_address_env(env);
        std::string fp = ensure_tls_cert();
        // Scanning before the server starts means the test folder's books have been scanned by the
        // time READY is printed.
        scan_configured();

        // Polls the log queue every 20 ms until the process ends. It starts ahead of the server,
        // so LOG lines can come out before the READY line.
        std::thread([] {
            while (true) {
                while (auto line = _log_queue.try_take()) say("LOG " + one_line(*line));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }).detach();

        ServerOptions opt;
        opt.read_timeout = std::chrono::milliseconds(read_timeout_ms);
        opt.handshake_timeout = std::chrono::milliseconds(handshake_timeout_ms);
        opt.write_timeout = std::chrono::milliseconds(write_timeout_ms);
        opt.workers = workers;
        if (io_threads > 0) opt.io_threads = io_threads;
        std::string cert = cert_override.empty() ? CERT_PATH.string() : cert_override;
        std::string key = key_override.empty() ? KEY_PATH.string() : key_override;
        // With --no-tls both paths are passed empty, even if --cert and --key were given.
        _server_thread = std::make_shared<ServerThread>(host, port, tls ? cert : "", tls ? key : "", api(), opt);
        _server_thread->start();
        if (discovery_port >= 0) start_discovery_responder(discovery_port);
        // Waits at most 500 times 10 ms, five seconds, for the port, and stops early if the server
        // thread has ended. READY follows in either case, with the port known by then.
        for (int i = 0; i < 500 && _server_thread->bound_port() == 0 && _server_thread->is_alive(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // At most three seconds more for the responder. After a failed bind the port stays 0, so
        // the whole wait passes and READY says discovery=0.
        for (int i = 0; i < 300 && discovery_port >= 0 && discovery_bound_port() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        say("READY port=" + std::to_string(_server_thread->bound_port()) + " fingerprint=" + fp +
            " discovery=" + std::to_string(discovery_bound_port()));
    } catch (const std::exception& e) {
        say(std::string("FAILED ") + e.what());
        // _Exit runs no static destructors, which the detached log thread could otherwise trip
        // over; say has already flushed the message.
        std::_Exit(1);
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        // Splits at the first space only: "approve a b" gives the command approve and the argument
        // "a b". Without a space, find returns npos and substr takes the whole line.
        std::string cmd = line.substr(0, line.find(' '));
        std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        // A failing command, such as an approval that throws DeviceError, is answered with ERR and
        // the loop goes on to the next line.
        try {
            if (cmd == "approve") say("OK " + approve_device(arg));
            else if (cmd == "revoke") say(std::string("OK ") + (revoke_device(arg) ? "1" : "0"));
            else if (cmd == "devices") say("OK " + list_devices().dump());
            else if (cmd == "scan") say("OK " + std::to_string(scan_configured()));
            else if (cmd == "books") {
                Json ids = Json::array();
                for (auto& e : books()->entries()) ids.push_back(Json{{"id", e.id}, {"title", e.record->title}, {"path", e.record->path.string()}});
                // Titles and paths may hold bytes that are not UTF-8, on which a plain dump would
                // throw; the replace handler substitutes them.
                say("OK " + ids.dump(-1, ' ', false, Json::error_handler_t::replace));
            }
            else if (cmd == "browser_token") say("OK " + _browser_token());
            else if (cmd == "alive") say(std::string("OK ") + (_server_thread->is_alive() ? "1" : "0") + " " + _server_thread->error());
            else if (cmd == "stop") {
                _server_thread->stop();
                // Gives the server thread up to ten seconds to end, then reports the state
                // actually found, so "OK alive" means that it did not stop in time.
                for (int i = 0; i < 1000 && _server_thread->is_alive(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                say(std::string("OK ") + (_server_thread->is_alive() ? "alive" : "stopped"));
            } else if (cmd == "quit") {
                say("OK bye");
                std::_Exit(0);
            } else say("ERR unknown command");
        } catch (const std::exception& e) {
            say(std::string("ERR ") + one_line(e.what()));
        }
    }
    // The end of standard input ends the harness too, so it does not outlive a test that closed
    // the pipe.
    std::_Exit(0);
}
