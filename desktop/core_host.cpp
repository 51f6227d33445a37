#include "desktop/core_host.h"

#include "api/addresses.h"
#include "api/auth.h"
#include "api/discovery.h"
#include "api/routes.h"
#include "api/server_thread.h"
#include "core/tls_cert.h"
#include "library/books.h"
#include "library/workers.h"

namespace pagora::desktop {

namespace {

class ProgramServer final : public ServerHandle {
public:
    explicit ProgramServer(std::shared_ptr<ServerThread> t) : t_(std::move(t)) {}
    void start() override { t_->start(); }
    bool is_alive() const override { return t_->is_alive(); }
    std::string error() const override { return t_->error(); }
    void stop() override { t_->stop(); }

private:
    std::shared_ptr<ServerThread> t_;
};

class ProgramHost final : public ServerHost {
public:
    std::size_t book_count() override { return books()->size(); }
    std::size_t scan_books(const std::vector<std::string>& dirs) override {
        return pagora::scan_books(dirs);
    }
    std::string ensure_tls_cert() override { return pagora::ensure_tls_cert(); }
    std::shared_ptr<ServerHandle> make_server(const std::string& host, int port, const std::string& cert,
                                              const std::string& key) override {
        return std::make_shared<ProgramServer>(std::make_shared<ServerThread>(host, port, cert, key, api()));
    }
    void start_discovery_responder() override { pagora::start_discovery_responder(); }
    std::string get_local_ip() override { return pagora::get_local_ip(); }
    bool preloading() override { return _preloading.load(); }
    void start_preload() override { pagora::start_preload(); }
    std::string browser_token() override { return _browser_token(); }
};

}  // namespace

std::shared_ptr<ServerHost> make_program_host() { return std::make_shared<ProgramHost>(); }

}  // namespace pagora::desktop
