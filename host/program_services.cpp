#include "host/program_services.h"

#include "api/auth.h"
#include "api/discovery.h"
#include "api/routes.h"
#include "core/addresses.h"
#include "core/tls_cert.h"
#include "library/books.h"
#include "library/workers.h"
#include "remote/signaling.h"
#include "reachability/monitor.h"

namespace pagora::host {

namespace {

class ProgramServer final : public ServerHandle {
public:
    explicit ProgramServer(std::shared_ptr<net::ServerThread> t) : t_(std::move(t)) {}
    void start() override { t_->start(); }
    bool is_alive() const override { return t_->is_alive(); }
    std::string error() const override { return t_->error(); }
    void stop() override { t_->stop(); }
    int bound_port() const override { return t_->bound_port(); }

private:
    std::shared_ptr<net::ServerThread> t_;
};

class ProgramServices final : public Services {
public:
    explicit ProgramServices(ProgramServiceOptions o) : opt_(o) {}

    std::size_t book_count() override { return books()->size(); }
    std::size_t scan_books(const std::vector<std::string>& dirs) override { return pagora::scan_books(dirs); }
    std::string ensure_tls_cert() override { return pagora::ensure_tls_cert(); }
    std::shared_ptr<ServerHandle> make_server(const std::string& host, int port, const std::string& cert,
                                              const std::string& key) override {
        return std::make_shared<ProgramServer>(std::make_shared<net::ServerThread>(host, port, cert, key, api(), opt_.server));
    }
    void start_discovery_responder() override {
        if (!opt_.discovery) return;
        if (opt_.discovery_port < 0)
            pagora::start_discovery_responder();
        else
            pagora::start_discovery_responder(opt_.discovery_port);
    }
    void start_remote_access() override { remote::start_webrtc_signaling(); }
    void quit_remote_access() override { remote::quit_remote_access(); }
    void start_ipv6_monitor() override { reachability::start_ipv6_monitor(); }
    void stop_ipv6_monitor() override { reachability::stop_ipv6_monitor(); }
    std::string get_local_ip() override { return pagora::get_local_ip(); }
    bool preloading() override { return _preloading.load(); }
    void start_preload() override { pagora::start_preload(); }
    std::string browser_token() override { return _browser_token(); }

private:
    ProgramServiceOptions opt_;
};

}  // namespace

std::shared_ptr<Services> make_program_services(ProgramServiceOptions options) {
    return std::make_shared<ProgramServices>(options);
}

}  // namespace pagora::host
