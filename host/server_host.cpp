#include "host/server_host.h"

#include <utility>

#include "core/background.h"
#include "core/log_queue.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/text.h"

namespace pagora::host {

namespace {

}  // namespace

ServerHost::ServerHost(std::shared_ptr<Services> services, ServeOptions serve)
    : services_(std::move(services)), serve_(std::move(serve)) {}

int ServerHost::port() const { return serve_.port ? *serve_.port : setting_port(); }

bool ServerHost::port_free() const {
    const int p = port();
    return p == 0 || port_available(p);
}

int ServerHost::begin_start() { return static_cast<int>(starts_.start()); }

bool ServerHost::is_current(int start) const { return starts_.current(static_cast<unsigned>(start)); }

bool ServerHost::start_if_current(int start, const std::function<void()>& step) {
    return starts_.while_current(static_cast<unsigned>(start), step);
}

bool ServerHost::start_step_if_current(int start, const std::function<void()>& step) {
    std::lock_guard lk(steps_lock_);
    if (!is_current(start)) return false;
    step();
    return true;
}

bool ServerHost::publish(int start, std::shared_ptr<ServerHandle> server) {
    return starts_.while_current(static_cast<unsigned>(start), [&] {
        std::lock_guard lk(lock_);
        server_ = std::move(server);
    });
}

std::shared_ptr<ServerHandle> ServerHost::take_server() {
    // No start is current from here on: none can publish a server after this one is taken.
    starts_.stop();
    std::lock_guard lk(lock_);
    return std::exchange(server_, nullptr);
}

std::shared_ptr<ServerHandle> ServerHost::server() const {
    std::lock_guard lk(lock_);
    return server_;
}

bool ServerHost::serving() const {
    auto s = server();
    return s && s->is_alive();
}

void ServerHost::run_start(int start, StartListener& listener) {
    bool server_started = false;
    try {
        std::size_t n = 0;
        if (services_->book_count() == 0) {
            log_line("スキャン中（初回）...");
            n = services_->scan_books(setting_scan_dirs());
            log_line("スキャン完了: " + std::to_string(n) + " 冊");
            if (is_current(start)) listener.books_counted(n);
        } else {
            n = services_->book_count();
            log_line("スキャン済み: " + std::to_string(n) + " 冊");
        }

        log_line("[DEBUG] TLS証明書確認中...");
        const std::string fp = services_->ensure_tls_cert();
        log_line("  cert fingerprint: " + utf8_prefix(fp, 16) + "…");

        // A stop asked for while the library or the certificate was being prepared ends
        // this start here: no server the front end no longer knows of.
        if (!is_current(start)) return;
        log_line("[DEBUG] サーバースレッドを作成中...");
        const int listen_port = port();
        const std::string listen_host = serve_.listen_host ? *serve_.listen_host : setting_listen_host();
        const std::string cert = !serve_.tls ? "" : serve_.cert_file.empty() ? CERT_PATH.string() : serve_.cert_file;
        const std::string key = !serve_.tls ? "" : serve_.key_file.empty() ? KEY_PATH.string() : serve_.key_file;
        auto server = services_->make_server(listen_host, listen_port, cert, key);
        if (!publish(start, server)) {
            // Stopped while the server was being made: it never starts.
            server->stop();
            return;
        }
        log_line("[DEBUG] start() 呼び出し...");
        server->start();
        server_started = true;
        log_line("[DEBUG] start() 完了");

        // The later steps run only while this start is current: a stop (or a newer start)
        // during them ends it, and nothing is started for a start that was stopped.
        // Discovery and remote access keep running after a stop anyway, so a stop that comes
        // just after their check leaves them as it would have left them running (quit too
        // leaves discovery to the end of the process). Quit ends remote access, so against
        // quit remote access's check and start are one step.
        if (!is_current(start)) return;
        services_->start_discovery_responder();
        if (!start_step_if_current(start, [this] { services_->start_remote_access(); })) return;
        // The address monitor starts here, after remote access. The check and the start are
        // made under the lock that a stop takes to end this start, so the stop's
        // stop_ipv6_monitor always comes after this start_ipv6_monitor.
        if (!start_if_current(start, [this] { services_->start_ipv6_monitor(); })) return;

        if (!is_current(start)) return;
        log_line("[DEBUG] IPアドレス取得中...");
        const std::string ip = services_->get_local_ip();
        const std::string url = "https://" + ip + ":" + std::to_string(listen_port);
        if (!is_current(start)) return;
        listener.starting(start, url);
        log_line("サーバー起動中: " + url + "（HTTPS）");
        log_line("  登録冊数: " + std::to_string(n) + " 冊");
    } catch (const std::exception& e) {
        log_line("[ERROR] 起動処理でエラー: " + to_valid_utf8(e.what()));
        log_line("[ERROR] " + describe(e));
        if (is_current(start)) listener.start_failed(to_valid_utf8(e.what()), server_started);
    }
}

int ServerHost::start_async(std::shared_ptr<StartListener> listener) {
    const int start = begin_start();
    start_background("起動処理", [self = shared_from_this(), start, listener = std::move(listener)] {
        self->run_start(start, *listener);
    });
    return start;
}

AliveCheck ServerHost::check_alive(int start) {
    if (!is_current(start)) return {};
    std::shared_ptr<ServerHandle> s = server();
    if (s && s->is_alive()) {
        log_line("サーバー起動完了");
        if (services_->book_count() > 0 && !services_->preloading()) {
            log_line("バックグラウンドでサムネイルキャッシュを生成します...");
            services_->start_preload();
        }
        return {AliveCheck::alive, {}};
    }
    std::string err = s ? s->error() : std::string();
    if (err.empty()) err = "不明なエラー（ログを確認してください）";
    err = to_valid_utf8(err);
    log_line("[ERROR] サーバーが起動できませんでした: " + err);
    return {AliveCheck::failed, err};
}

void ServerHost::stop() {
    // Ends the current start (take_server moves the start number on) before the monitor is
    // stopped: a start still in its last steps either started the monitor before that, or
    // starts nothing more (start_if_current).
    if (auto s = take_server()) s->stop();
    // The address monitor's running flag is cleared here; remote access keeps running.
    services_->stop_ipv6_monitor();
    log_line("サーバーを停止しました");
}

void ServerHost::quit() {
    // The start in progress is ended first: once the starts are stopped under the steps' lock,
    // no start is starting remote access or begins to, and none starts the address monitor
    // (start_if_current). Only then are the monitor and remote access ended, so that neither
    // runs on after quit, and no signaling run started by a late start writes its presence
    // after the deletion. The server itself is stopped last, as before.
    std::shared_ptr<ServerHandle> server;
    {
        std::lock_guard lk(steps_lock_);
        server = take_server();
    }
    try {
        services_->stop_ipv6_monitor();
    } catch (...) {
    }
    try {
        services_->quit_remote_access();
    } catch (...) {
    }
    try {
        if (server) server->stop();
    } catch (...) {
    }
}

std::size_t ServerHost::rescan() {
    log_line("スキャン開始...");
    const std::size_t n = services_->scan_books(setting_scan_dirs());
    log_line("スキャン完了: " + std::to_string(n) + " 冊登録");
    return n;
}

std::size_t ServerHost::book_count() { return services_->book_count(); }

std::string ServerHost::viewer_url() const {
    return "https://127.0.0.1:" + std::to_string(port()) + "/?token=" + services_->browser_token();
}

}  // namespace pagora::host
