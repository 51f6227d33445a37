// A stand-in for the program's steps under the server host: servers that start or fail
// as told, a certificate step that can be held (as a slow first start would be), counts
// of scans and cover runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/services.h"

namespace pagora::testing {

struct FakeServer : host::ServerHandle {
    std::atomic<bool> started{false}, alive{false}, stopped{false};
    std::string err;  // a run that ends at once with this failure when not empty
    void start() override {
        started = true;
        alive = err.empty();
    }
    bool is_alive() const override { return alive; }
    std::string error() const override { return err; }
    void stop() override {
        stopped = true;
        alive = false;
    }
    int bound_port() const override { return 0; }
};

struct FakeServices : host::Services {
    std::mutex m;
    std::condition_variable cv;
    bool hold_cert = false, cert_reached = false;
    std::atomic<std::size_t> books{0};  // two per scanned folder
    std::atomic<int> scans{0}, preloads{0};
    std::atomic<int> monitor_starts{0}, monitor_stops{0};
    std::vector<std::string> last_dirs;
    std::string fail_at;       // "make_server" or "get_local_ip"
    std::string server_error;  // given to every server made
    std::vector<std::shared_ptr<FakeServer>> made;
    std::pair<std::string, int> made_with;
    std::string cert_used;
    bool is_preloading = false;
    std::vector<std::string> order;  // the service steps in the order they were taken
    int remote_starts = 0, remote_quits = 0;
    bool server_stopped_at_remote_quit = false;
    std::atomic<bool> monitor_on{false};  // started and not stopped since
    // Called as a start's later steps begin ("discovery", "remote", "local_ip"), and in the
    // quit's end of remote access once it is recorded ("remote_quit": the slow part, the
    // presence deletion), outside the stand-in's own lock (a test may stop the host from it).
    std::function<void(const std::string&)> during = [](const std::string&) {};

    std::size_t book_count() override { return books; }
    std::size_t scan_books(const std::vector<std::string>& dirs) override {
        std::lock_guard l(m);
        last_dirs = dirs;
        ++scans;
        books = dirs.size() * 2;
        return books;
    }
    std::string ensure_tls_cert() override {
        std::unique_lock l(m);
        cert_reached = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(10), [&] { return !hold_cert; });
        return std::string(64, 'a');
    }
    std::shared_ptr<host::ServerHandle> make_server(const std::string& h, int port, const std::string& cert,
                                                    const std::string&) override {
        if (fail_at == "make_server") throw std::runtime_error("bind refused");
        std::lock_guard l(m);
        made_with = {h, port};
        cert_used = cert;
        auto s = std::make_shared<FakeServer>();
        s->err = server_error;
        made.push_back(s);
        return s;
    }
    void start_discovery_responder() override {
        during("discovery");
        std::lock_guard l(m);
        order.push_back("discovery");
    }
    void start_remote_access() override {
        during("remote");
        std::lock_guard l(m);
        order.push_back("remote");
        ++remote_starts;
    }
    void quit_remote_access() override {
        {
            std::lock_guard l(m);
            order.push_back("remote_quit");
            ++remote_quits;
            server_stopped_at_remote_quit = !made.empty() && made.back()->stopped;
        }
        during("remote_quit");
    }
    void start_ipv6_monitor() override {
        ++monitor_starts;
        monitor_on = true;
    }
    void stop_ipv6_monitor() override {
        ++monitor_stops;
        monitor_on = false;
    }
    std::string get_local_ip() override {
        during("local_ip");
        if (fail_at == "get_local_ip") throw std::runtime_error("no route");
        return "192.0.2.7";
    }
    bool preloading() override { return is_preloading; }
    void start_preload() override { ++preloads; }
    std::string browser_token() override { return "TOKEN_abc-123"; }

    // The latest server made, or nothing.
    std::shared_ptr<FakeServer> server() {
        std::lock_guard l(m);
        return made.empty() ? nullptr : made.back();
    }
    std::size_t servers_made() {
        std::lock_guard l(m);
        return made.size();
    }
    void wait_for_cert() {
        std::unique_lock l(m);
        cv.wait_for(l, std::chrono::seconds(10), [&] { return cert_reached; });
    }
    void release_cert() {
        std::lock_guard l(m);
        hold_cert = false;
        cv.notify_all();
    }
};

}  // namespace pagora::testing
