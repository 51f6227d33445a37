#include "desktop/core_host.h"

#include <stdexcept>

#include "core/config.h"
#include "core/tls_cert.h"
#include "library/books.h"
#include "library/workers.h"

namespace pagora::desktop {

namespace {

// The web API joins this build later; until then a start reports that the server is not
// part of this build.
class ProgramHost final : public ServerHost {
public:
    std::size_t book_count() override { return books()->size(); }
    std::size_t scan_books(const std::vector<std::string>& dirs) override {
        return pagora::scan_books(dirs);
    }
    std::string ensure_tls_cert() override { return pagora::ensure_tls_cert(); }
    std::shared_ptr<ServerHandle> make_server(const std::string&, int, const std::string&,
                                              const std::string&) override {
        throw std::runtime_error("この版には HTTPS サーバーが含まれていません");
    }
    void start_discovery_responder() override {}
    std::string get_local_ip() override { return "127.0.0.1"; }
    bool preloading() override { return _preloading.load(); }
    void start_preload() override { pagora::start_preload(); }
    std::string browser_token() override {
        std::lock_guard lock(_config_lock);
        auto devs = _config.find("devices");
        if (devs == _config.end() || !devs->is_object()) return "";
        auto rec = devs->find(BROWSER_DEVICE_ID);
        if (rec == devs->end() || !rec->is_object()) return "";
        auto tok = rec->find("token");
        return (tok != rec->end() && tok->is_string()) ? tok->get<std::string>() : "";
    }
};

}  // namespace

std::shared_ptr<ServerHost> make_program_host() { return std::make_shared<ProgramHost>(); }

}  // namespace pagora::desktop
