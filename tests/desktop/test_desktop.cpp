// The window's logic on the offscreen platform, with a stand-in for the server side and
// recorded dialogs.
#include <QCheckBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSystemTrayIcon>

#include "core/config.h"
#include "core/log_queue.h"
#include "core/startup.h"
#include "desktop/app.h"
#include "desktop/device_dialog.h"
#include "desktop/log_view.h"
#include "desktop/main_panel.h"
#include "desktop/server_control.h"
#include "desktop/single_instance.h"
#include "desktop/tray.h"
#include "fake_services.h"
#include "host/server_host.h"

using namespace pagora;
using namespace pagora::desktop;
using pagora::host::ServerHandle;
namespace fs = std::filesystem;

#define JCOMPARE(a, b) \
    QVERIFY2(Json(a) == Json(b), qPrintable(QString::fromStdString(Json(a).dump() + " != " + Json(b).dump())))

namespace {

using FakeServer = pagora::testing::FakeServer;
using FakeHost = pagora::testing::FakeServices;

struct Box {
    QString kind, title, text;
};

struct FakePrompts : Prompts {
    std::deque<bool> answers;
    std::vector<Box> boxes;
    std::vector<QUrl> urls;
    QString folder;
    bool ask_yes_no(QWidget*, const QString& t, const QString& x) override {
        boxes.push_back({"question", t, x});
        if (answers.empty()) return false;
        bool a = answers.front();
        answers.pop_front();
        return a;
    }
    void info(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"info", t, x}); }
    void warning(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"warning", t, x}); }
    void error(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"error", t, x}); }
    QString choose_folder(QWidget*, const QString& t) override {
        boxes.push_back({"chooser", t, {}});
        return folder;
    }
    bool open_ok = true;
    bool open_url(const QUrl& u) override {
        urls.push_back(u);
        return open_ok;
    }
};

Json read_config_file() {
    std::ifstream in(CONFIG_PATH);
    return Json::parse(in);
}

void write_config_file(const Json& j) {
    std::ofstream out(CONFIG_PATH);
    out << j.dump(2);
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

class DesktopTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::shared_ptr<FakeHost> host;
    std::shared_ptr<host::ServerHost> server_host;
    std::shared_ptr<FakePrompts> prompts;
    std::unique_ptr<App> app;
    int alive_delay_ms = 50;

    template <typename T>
    T* w(const char* name) {
        T* found = app->findChild<T*>(QString::fromLatin1(name));
        if (!found) qFatal("no widget named %s", name);
        return found;
    }
    QLabel* status() { return w<QLabel>("status_label"); }
    QPushButton* button(const char* name) { return w<QPushButton>(name); }
    ServerControl* control() { return app->server_control(); }

    void make_app(const Json& cfg = Json::object(), QStringList args = {"pagora"}, std::string env = "") {
        write_config_file(cfg);
        host = std::make_shared<FakeHost>();
        server_host = std::make_shared<host::ServerHost>(host);
        prompts = std::make_shared<FakePrompts>();
        App::Options o;
        o.host = server_host;
        o.prompts = prompts;
        o.args = args;
        o.autostart_env = env;
        o.alive_check_delay_ms = alive_delay_ms;
        app = std::make_unique<App>(std::move(o));
    }
    QString log_text() { return w<QPlainTextEdit>("log_view")->toPlainText(); }
    bool log_has(const QString& s) { return log_text().contains(s); }
    Json config() {
        std::lock_guard l(_config_lock);
        return _config;
    }

private slots:
    void init() {
        QVERIFY(dir.isValid());
        CONFIG_PATH = fs::path(dir.path().toStdString()) / "pagora_config.json";
        fs::remove(CONFIG_PATH);
        CERT_PATH = fs::path(dir.path().toStdString()) / "server.crt";
        KEY_PATH = fs::path(dir.path().toStdString()) / "server.key";
        TRAY_ICON_PATH = fs::path(dir.path().toStdString()) / "missing.png";
        UNRAR_AVAILABLE = true;
        TRAY_AVAILABLE = false;
        while (_log_queue.try_take()) {
        }
    }
    void cleanup() {
        QTest::qWait(20);  // let detached workers finish their last step
        app.reset();
    }

    void initial_window_state() {
        UNRAR_AVAILABLE = false;
        UNRAR_PATH = "/usr/bin/unar";
        make_app();
        QCOMPARE(app->windowTitle(), QStringLiteral("Pagora"));
        QCOMPARE(status()->text(), QStringLiteral("停止中"));
        QVERIFY(button("start_server")->isEnabled());
        QVERIFY(!button("stop_server")->isEnabled());
        QVERIFY(!button("open_browser")->isEnabled());
        QCOMPARE(w<QLineEdit>("port")->text(), QStringLiteral("8765"));
        QVERIFY(w<QCheckBox>("upnp_ipv4_open")->isChecked());
        QVERIFY(w<QCheckBox>("report_ipv6")->isChecked());
        QCOMPARE(w<QComboBox>("on_minimize")->currentText(), QStringLiteral("タスクバーに最小化"));
        QCOMPARE(w<QComboBox>("on_close")->currentText(), QStringLiteral("サーバーの終了"));
        QCOMPARE(w<QLabel>("books_label")->text(), QStringLiteral("登録: 0 冊"));
        // The first two lines of a fresh log: the banner and the missing extractor.
        QTRY_VERIFY(log_has(QStringLiteral("[警告]")));
        const QStringList lines = log_text().split('\n');
        QVERIFY(lines[0].startsWith(QStringLiteral("Pagora 起動 | ")));
        QCOMPARE(lines[1], QStringLiteral("[警告] unar が見つかりません（RAR/CBR は使用不可）: /usr/bin/unar"));
    }

    void initial_values_from_config() {
        make_app({{"port", 9000}, {"upnp_ipv4_open", false}, {"report_ipv6", false}, {"on_minimize", "tray"},
                  {"on_close", "weird"}, {"scan_dirs", {"/a", "/b"}}});
        QCOMPARE(w<QLineEdit>("port")->text(), QStringLiteral("9000"));
        QVERIFY(!w<QCheckBox>("upnp_ipv4_open")->isChecked());
        QVERIFY(!w<QCheckBox>("report_ipv6")->isChecked());
        QCOMPARE(w<QComboBox>("on_minimize")->currentText(), QStringLiteral("システムトレイに格納"));
        QCOMPARE(w<QComboBox>("on_close")->currentText(), QStringLiteral("サーバーの終了"));
        JCOMPARE(config()["on_close"], Json("weird"));
        QCOMPARE(w<QListWidget>("dir_list")->count(), 2);
        QCOMPARE(w<QListWidget>("dir_list")->item(1)->text(), QStringLiteral("/b"));
    }

    void log_view_drains_in_queue_order() {
        make_app();
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t)
            ts.emplace_back([t] {
                for (int i = 0; i < 50; ++i) LogView::log("t" + std::to_string(t) + " line " + std::to_string(i));
            });
        for (auto& t : ts) t.join();
        LogView::log("multi\nline");
        LogView::log("");
        LogView::log("after empty");
        QTRY_VERIFY(log_has(QStringLiteral("after empty")));
        const QStringList lines = log_text().split('\n');
        for (int t = 0; t < 4; ++t) {
            int last = -1;
            for (int i = 0; i < 50; ++i) {
                const int at = lines.indexOf(QStringLiteral("t%1 line %2").arg(t).arg(i));
                QVERIFY(at > last);
                last = at;
            }
        }
        const int m = lines.indexOf(QStringLiteral("multi"));
        QCOMPARE(lines[m + 1], QStringLiteral("line"));
        QCOMPARE(lines[m + 2], QString());
        QCOMPARE(lines[m + 3], QStringLiteral("after empty"));
        QVERIFY(w<QPlainTextEdit>("log_view")->isReadOnly());
        auto* sb = w<QPlainTextEdit>("log_view")->verticalScrollBar();
        QCOMPARE(sb->value(), sb->maximum());
    }

    // The view keeps the last lines only, and starts ten lines high.
    void log_view_keeps_the_last_lines() {
        make_app();
        auto* view = w<QPlainTextEdit>("log_view");
        QCOMPARE(view->sizeHint().height() >= QFontMetrics(view->font()).lineSpacing() * 10, true);
        for (int i = 0; i < LogView::MAX_LINES + 50; ++i) LogView::log("line " + std::to_string(i));
        QTRY_VERIFY(log_has(QStringLiteral("line %1").arg(LogView::MAX_LINES + 49)));
        QVERIFY(view->document()->blockCount() <= LogView::MAX_LINES);
        QVERIFY(!log_text().split('\n').contains(QStringLiteral("line 49")));
    }

    void autostart_table() {
        const QStringList plain{"pagora"};
        QVERIFY(autostart_requested("1", plain));
        QVERIFY(!autostart_requested("true", plain));
        QVERIFY(!autostart_requested("0", plain));
        QVERIFY(!autostart_requested(" 1", plain));
        QVERIFY(!autostart_requested(nullptr, plain));
        QVERIFY(autostart_requested(nullptr, {"pagora", "-x", "--autostart"}));
        QVERIFY(!autostart_requested(nullptr, {"pagora", "--autostart=1"}));
        QVERIFY(!autostart_requested(nullptr, {"--autostart"}));  // the program's own name
    }

    void port_validation_and_save() {
        struct Case {
            QString text;
            std::optional<long long> saved;
        };
        const std::vector<Case> cases = {
            {" 8765 ", 8765},          {QStringLiteral("８７６５"), 8765}, {"+80", 80},
            {QStringLiteral("\u30001234\u3000"), 1234}, {"87.5", std::nullopt}, {"abc", std::nullopt},
            {"", std::nullopt},        {"8_765", std::nullopt},            {"70000", std::nullopt},
            {"0", std::nullopt},       {"-5", std::nullopt},
        };
        make_app({{"port", 1111}});
        for (const auto& c : cases) {
            write_config_file({{"port", 1111}});
            {
                std::lock_guard l(_config_lock);
                _config["port"] = 1111;
                _config["upnp_ipv4_open"] = true;
            }
            prompts->boxes.clear();
            w<QLineEdit>("port")->setText(c.text);
            w<QCheckBox>("upnp_ipv4_open")->setChecked(false);
            button("save_settings")->click();
            if (c.saved) {
                QVERIFY2(prompts->boxes.empty(), qPrintable(c.text));
                QCOMPARE(config()["port"].get<long long>(), *c.saved);
                QCOMPARE(read_config_file()["port"].get<long long>(), *c.saved);
                JCOMPARE(read_config_file()["upnp_ipv4_open"], Json(false));
            } else {
                QVERIFY2(prompts->boxes.size() == 1 && prompts->boxes[0].kind == "error", qPrintable(c.text));
                QCOMPARE(prompts->boxes[0].title, QStringLiteral("エラー"));
                JCOMPARE(config()["port"], Json(1111));
                JCOMPARE(config()["upnp_ipv4_open"], Json(true));
            }
        }
        QCOMPARE(parse_port_text("87.5"), std::optional<long long>());
        QTRY_VERIFY(log_has(QStringLiteral("設定を保存しました（IPv4/IPv6の変更は60秒以内に反映）")));
    }

    void edits_without_save_change_nothing() {
        make_app({{"port", 1111}});
        w<QLineEdit>("port")->setText("2222");
        w<QCheckBox>("report_ipv6")->setChecked(false);
        JCOMPARE(config()["port"], Json(1111));
        QVERIFY(!config().contains("report_ipv6") || config()["report_ipv6"] == Json(true));
    }

    void option_menus_store_at_once() {
        make_app();
        // Picking the item already shown still stores it.
        QVERIFY(!read_config_file().contains("on_close") || read_config_file()["on_close"] == "exit");
        emit w<QComboBox>("on_close")->activated(0);
        JCOMPARE(read_config_file()["on_close"], Json("exit"));
        // The shared label goes back through its own menu's map only.
        {
            std::lock_guard l(_config_lock);
            _config["on_minimize"] = "minimize";
        }
        w<QComboBox>("on_close")->setCurrentIndex(1);
        emit w<QComboBox>("on_close")->activated(1);
        JCOMPARE(read_config_file()["on_close"], Json("tray"));
        JCOMPARE(read_config_file()["on_minimize"], Json("minimize"));
        emit w<QComboBox>("on_minimize")->activated(1);
        JCOMPARE(read_config_file()["on_minimize"], Json("tray"));
    }

    void folders_add_remove_and_rescan() {
        make_app({{"scan_dirs", {"/lib/a"}}});
        prompts->folder = "/lib/a";  // the very same text: nothing happens
        button("add_dir")->click();
        QCOMPARE(w<QListWidget>("dir_list")->count(), 1);
        QTest::qWait(50);
        QCOMPARE(host->scans.load(), 0);

        prompts->folder = "/lib/a/";  // another text for the same folder: a new entry
        button("add_dir")->click();
        QCOMPARE(w<QListWidget>("dir_list")->count(), 2);
        JCOMPARE(read_config_file()["scan_dirs"], Json({"/lib/a", "/lib/a/"}));
        QTRY_COMPARE(host->scans.load(), 1);
        QTRY_VERIFY(log_has(QStringLiteral("フォルダ追加: /lib/a/")));
        QTRY_COMPARE(w<QLabel>("books_label")->text(), QStringLiteral("登録: 4 冊"));

        prompts->folder.clear();  // cancelled
        button("add_dir")->click();
        QCOMPARE(w<QListWidget>("dir_list")->count(), 2);

        w<QListWidget>("dir_list")->clearSelection();
        button("remove_dir")->click();  // nothing selected
        QCOMPARE(w<QListWidget>("dir_list")->count(), 2);

        w<QListWidget>("dir_list")->setCurrentRow(0);
        button("remove_dir")->click();
        JCOMPARE(read_config_file()["scan_dirs"], Json({"/lib/a/"}));
        w<QListWidget>("dir_list")->setCurrentRow(0);
        button("remove_dir")->click();  // the last one: saved empty and still rescanned
        JCOMPARE(read_config_file()["scan_dirs"], Json::array());
        QTRY_COMPARE(host->scans.load(), 3);
        QTRY_VERIFY(log_has(QStringLiteral("スキャン完了: 0 冊登録")));
        QTRY_COMPARE(w<QLabel>("books_label")->text(), QStringLiteral("登録: 0 冊"));
        QVERIFY(log_has(QStringLiteral("フォルダ削除: /lib/a")));
    }

    void failed_save_is_reported() {
        make_app();
        CONFIG_PATH = fs::path(dir.path().toStdString()) / "no-such-folder" / "pagora_config.json";
        prompts->folder = "/x";
        button("add_dir")->click();
        QCOMPARE(prompts->boxes.back().kind, QStringLiteral("error"));
        JCOMPARE(config()["scan_dirs"], Json({"/x"}));  // kept in memory
        QTRY_VERIFY(log_has(QStringLiteral("[ERROR] 設定ファイルを保存できませんでした")));
        QTRY_COMPARE(host->scans.load(), 1);
    }

    void rescan_without_folders_warns() {
        make_app();
        control()->rescan();
        QCOMPARE(prompts->boxes.size(), size_t(1));
        QCOMPARE(prompts->boxes[0].title, QStringLiteral("警告"));
        QCOMPARE(prompts->boxes[0].text, QStringLiteral("スキャンするフォルダを追加してください"));
        QTest::qWait(50);
        QCOMPARE(host->scans.load(), 0);
    }

    void device_rows_table() {
        const Json devs = Json::parse(R"({
            "browser-local": {"name": "PC", "status": "approved", "token": "t"},
            "abcdefghijk": {"name": "Pixel", "status": "pending", "requested_at": "2026-01-02T03:04:05"},
            "legacy-device": {"name": "old", "status": "approved", "approved_at": "2025-05-06T00:00:00",
                              "requested_at": "2020-01-01T00:00:00"},
            "noname12345": {},
            "odd": {"name": "<b>x</b>", "status": "revoked"}
        })");
        const auto rows = device_rows(devs);
        QCOMPARE(rows.size(), size_t(4));
        QCOMPARE(QString::fromStdString(rows[0].text),
                 QStringLiteral("🟡  Pixel  (abcdefgh)  2026-01-02  ← 承認待ち"));
        QVERIFY(rows[0].pending);
        QCOMPARE(QString::fromStdString(rows[1].text), QStringLiteral("🟢  old  (legacy-d)  2025-05-06"));
        QCOMPARE(QString::fromStdString(rows[2].text), QStringLiteral("🟡  不明  (noname12)    ← 承認待ち"));
        QCOMPARE(QString::fromStdString(rows[3].text), QStringLiteral("🔴  <b>x</b>  (odd)  "));
        const auto none = device_rows(Json::parse(R"({"browser-local": {}})"));
        QCOMPARE(none.size(), size_t(1));
        QCOMPARE(QString::fromStdString(none[0].text), QStringLiteral("（登録済み端末はありません）"));
        QVERIFY(none[0].id.empty());
    }

    void device_dialog_refresh_approve_revoke() {
        make_app(Json::parse(R"({"devices": {
            "dev-one-0001": {"name": "One", "status": "pending", "reg_token": "r1"},
            "dev-two-0002": {"name": "Two", "status": "approved", "token": "old"}}})"));
        app->_manage_devices();
        DeviceDialog* d = app->devices_dialog();
        QVERIFY(d);
        QCOMPARE(d->windowTitle(), QStringLiteral("接続端末の管理"));
        QCOMPARE(d->list->count(), 2);
        QVERIFY(!d->approve_btn->isEnabled());
        QVERIFY(!d->revoke_btn->isEnabled());
        QCOMPARE(d->list->item(0)->foreground().color(), QColor("#f38ba8"));

        d->list->setCurrentRow(1);
        QVERIFY(!d->approve_btn->isEnabled());
        QVERIFY(d->revoke_btn->isEnabled());
        d->list->setCurrentRow(0);
        QVERIFY(d->approve_btn->isEnabled());

        // A device registering meanwhile appears on the next refresh; the selection stays
        // on its row.
        change_config([](Json& cfg) {
            cfg["devices"]["dev-three-03"] = {{"name", "Three"}, {"status", "pending"}};
            return true;
        });
        d->refresh();
        QCOMPARE(d->list->count(), 3);
        QCOMPARE(d->list->currentRow(), 0);
        QVERIFY(d->approve_btn->isEnabled());

        d->approve();
        const Json one = read_config_file()["devices"]["dev-one-0001"];
        JCOMPARE(one["status"], Json("approved"));
        QCOMPARE(one["token"].get<std::string>().size(), size_t(43));
        JCOMPARE(one["reg_token"], Json("r1"));
        QVERIFY(one.contains("approved_at"));
        QCOMPARE(d->list->currentRow(), 0);
        QVERIFY(!d->approve_btn->isEnabled());  // now approved
        QTRY_VERIFY(log_has(QStringLiteral("[認証] 端末を承認しました: One")));

        // "No" changes nothing.
        d->list->setCurrentRow(2);
        prompts->answers = {false};
        d->revoke();
        QCOMPARE(d->list->count(), 3);
        QCOMPARE(prompts->boxes.back().text,
                 QStringLiteral("「Three」の接続を抹消しますか？\n次回からこの端末は接続できなくなります。"));
        // Revoking the last row: the remembered position is gone, the buttons keep their state.
        prompts->answers = {true};
        d->revoke();
        QCOMPARE(d->list->count(), 2);
        QVERIFY(d->list->selectedItems().isEmpty());
        QVERIFY(d->revoke_btn->isEnabled());
        QVERIFY(!read_config_file()["devices"].contains("dev-three-03"));
        QTRY_VERIFY(log_has(QStringLiteral("[認証] 端末を抹消しました: Three")));
        d->approve();  // nothing selected: nothing happens
        d->close();
        QTRY_VERIFY(!app->devices_dialog());
    }

    void revoking_the_only_device_selects_the_placeholder() {
        make_app(Json::parse(R"({"devices": {"solo-device": {"status": "approved", "token": "t"}}})"));
        app->_manage_devices();
        DeviceDialog* d = app->devices_dialog();
        d->list->setCurrentRow(0);
        prompts->answers = {true};
        d->revoke();
        QVERIFY(prompts->boxes.back().text.startsWith(QStringLiteral("「solo-dev」の接続を抹消")));
        QCOMPARE(d->list->count(), 1);
        QCOMPARE(d->list->currentRow(), 0);
        QVERIFY(!d->approve_btn->isEnabled());
        QVERIFY(!d->revoke_btn->isEnabled());
        d->close();
    }

    void device_change_that_cannot_be_saved_is_shown() {
        make_app(Json::parse(R"({"devices": {"dev-one-0001": {"name": "One", "status": "pending"}}})"));
        app->_manage_devices();
        DeviceDialog* d = app->devices_dialog();
        CONFIG_PATH = fs::path(dir.path().toStdString()) / "no-such-folder" / "pagora_config.json";
        d->list->setCurrentRow(0);
        d->approve();
        QCOMPARE(prompts->boxes.back().kind, QStringLiteral("error"));
        QCOMPARE(prompts->boxes.back().title, QStringLiteral("エラー"));
        JCOMPARE(config()["devices"]["dev-one-0001"]["status"], "approved");  // in force meanwhile
        QTRY_VERIFY(log_has(QStringLiteral("[ERROR] 設定を保存できませんでした")));
        QVERIFY(!log_has(QStringLiteral("端末を承認しました")));
        d->close();
    }

    void start_with_no_folders_and_no() {
        make_app();
        prompts->answers = {false};
        control()->start_server();
        QCOMPARE(prompts->boxes[0].title, QStringLiteral("確認"));
        QCOMPARE(prompts->boxes[0].text, QStringLiteral("本棚フォルダが未設定です。\nこのまま起動しますか？"));
        QVERIFY(button("start_server")->isEnabled());
        QCOMPARE(status()->text(), QStringLiteral("停止中"));
        QVERIFY(!server_host->server());
    }

    void start_runs_and_alive_check_passes() {
        const int port = free_port();
        make_app({{"scan_dirs", {"/lib"}}, {"port", port}, {"host", ""}});
        control()->start_server();
        QVERIFY(!button("start_server")->isEnabled());
        QVERIFY(button("stop_server")->isEnabled());
        QTRY_VERIFY(log_has(QStringLiteral("サーバー起動完了")));
        QCOMPARE(status()->text(), QStringLiteral("稼働中  https://192.0.2.7:%1").arg(port));
        QVERIFY(button("open_browser")->isEnabled());
        QCOMPARE(host->made_with.first, std::string("::"));
        QCOMPARE(host->made_with.second, port);
        QCOMPARE(w<QLabel>("books_label")->text(), QStringLiteral("登録: 2 冊"));
        QTRY_COMPARE(host->preloads.load(), 1);
        const QString expected[] = {
            "スキャン中（初回）...", "スキャン完了: 2 冊", "[DEBUG] TLS証明書確認中...",
            "  cert fingerprint: aaaaaaaaaaaaaaaa…", "[DEBUG] start() 呼び出し...", "[DEBUG] start() 完了",
            "[DEBUG] IPアドレス取得中...", QStringLiteral("サーバー起動中: https://192.0.2.7:%1（HTTPS）").arg(port),
            "  登録冊数: 2 冊", "サーバー起動完了", "バックグラウンドでサムネイルキャッシュを生成します..."};
        const QStringList lines = log_text().split('\n');
        int last = -1;
        for (const auto& e : expected) {
            const int at = lines.indexOf(e);
            QVERIFY2(at > last, qPrintable(e));
            last = at;
        }

        // The viewer opens with the browser device's token; the log never shows it.
        control()->open_browser();
        QCOMPARE(prompts->urls.back().toString(),
                 QStringLiteral("https://127.0.0.1:%1/?token=TOKEN_abc-123").arg(port));
        QTRY_VERIFY(log_has(QStringLiteral("ブラウザでビューワーを開きました")));
        QVERIFY(!log_has(QStringLiteral("TOKEN_abc")));

        // A desktop that cannot open the address says so instead of reporting it opened.
        prompts->open_ok = false;
        const int opened_lines = log_text().count(QStringLiteral("ブラウザでビューワーを開きました"));
        control()->open_browser();
        QCOMPARE(prompts->boxes.back().kind, QString("error"));
        QCOMPARE(prompts->boxes.back().text, QStringLiteral("既定のブラウザを開けませんでした。"));
        QTRY_VERIFY(log_has(QStringLiteral("[ERROR] ブラウザを開けませんでした")));
        QCOMPARE(log_text().count(QStringLiteral("ブラウザでビューワーを開きました")), opened_lines);
        QVERIFY(!log_has(QStringLiteral("TOKEN_abc")));
        prompts->open_ok = true;

        control()->stop_server();
        QVERIFY(host->server()->stopped);
        QVERIFY(!server_host->server());
        QCOMPARE(status()->text(), QStringLiteral("停止中"));
        QVERIFY(button("start_server")->isEnabled());
        QVERIFY(!button("stop_server")->isEnabled());
        QVERIFY(!button("open_browser")->isEnabled());
        QTRY_VERIFY(log_has(QStringLiteral("サーバーを停止しました")));

        control()->open_browser();
        QCOMPARE(prompts->boxes.back().title, QStringLiteral("ブラウザで開く"));
        QCOMPARE(prompts->boxes.back().text, QStringLiteral("先にサーバーを起動してください。"));
    }

    void stop_before_the_alive_check_shows_no_failure() {
        alive_delay_ms = 800;
        make_app({{"scan_dirs", {"/lib"}}, {"port", free_port()}});
        control()->start_server();
        QTRY_VERIFY(log_has(QStringLiteral("  登録冊数: 2 冊")));
        QVERIFY(status()->text().startsWith(QStringLiteral("起動中...  ")));
        control()->stop_server();
        QTest::qWait(1200);  // past the alive check's delay
        alive_delay_ms = 50;
        QCOMPARE(status()->text(), QStringLiteral("停止中"));
        QVERIFY(prompts->boxes.empty());
        QVERIFY(!log_has(QStringLiteral("サーバーが起動できませんでした")));
    }

    void listen_host_table() {
        const std::vector<std::pair<Json, std::string>> cases = {
            {Json(), "::"}, {Json("0.0.0.0"), "::"}, {Json(""), "::"}, {Json("::"), "::"},
            {Json("127.0.0.1"), "127.0.0.1"}};
        for (const auto& [h, want] : cases) {
            Json cfg = {{"scan_dirs", {"/lib"}}, {"port", free_port()}};
            if (!h.is_null()) cfg["host"] = h;
            make_app(cfg);
            host->books = 3;  // no first scan
            control()->start_server();
            QTRY_VERIFY(log_has(QStringLiteral("サーバー起動完了")));
            QCOMPARE(host->made_with.first, want);
            QVERIFY(log_has(QStringLiteral("スキャン済み: 3 冊")));
            control()->stop_server();
            QTest::qWait(10);
            app.reset();
        }
    }

    void alive_check_failures() {
        // A server whose run ended with an error by the time of the check.
        make_app({{"scan_dirs", {"/lib"}}, {"port", free_port()}});
        host->server_error = "address in use";
        control()->start_server();
        QTRY_VERIFY(!prompts->boxes.empty());
        QCOMPARE(status()->text(), QStringLiteral("起動失敗"));
        QCOMPARE(prompts->boxes.back().title, QStringLiteral("サーバー起動失敗"));
        QCOMPARE(prompts->boxes.back().text, QStringLiteral("サーバーを起動できませんでした。\n\naddress in use"));
        QTRY_VERIFY(log_has(QStringLiteral("[ERROR] サーバーが起動できませんでした: address in use")));
        QVERIFY(button("start_server")->isEnabled());
        QVERIFY(!button("stop_server")->isEnabled());
        QVERIFY(!button("open_browser")->isEnabled());
        QCOMPARE(host->preloads.load(), 0);
    }

    void preload_not_started_twice_or_when_empty() {
        struct Case {
            bool preloading;
            std::size_t books;
            int preloads;
        };
        // No books: no folders, and the start confirmed without them.
        for (const Case c : {Case{true, 5, 0}, Case{false, 0, 0}, Case{false, 5, 1}}) {
            make_app({{"scan_dirs", c.books ? Json({"/lib"}) : Json::array()}, {"port", free_port()}});
            prompts->answers = {true};
            host->is_preloading = c.preloading;
            host->books = c.books;
            control()->start_server();
            QTRY_VERIFY(log_has(QStringLiteral("サーバー起動完了")));
            QCOMPARE(host->preloads.load(), c.preloads);
            control()->stop_server();
            app.reset();
        }
    }

    // Stop pressed while the start still prepares (first scan, certificate): no server is
    // made behind the window's back, the window shows the stop, and the next start works.
    void stop_while_preparing() {
        const int port = free_port();
        make_app({{"scan_dirs", {"/lib"}}, {"port", port}});
        host->hold_cert = true;
        control()->start_server();
        QCOMPARE(status()->text(), QStringLiteral("準備中..."));
        QTRY_VERIFY(log_has(QStringLiteral("[DEBUG] TLS証明書確認中...")));
        control()->stop_server();
        host->release_cert();
        QTest::qWait(300);
        QCOMPARE(host->servers_made(), 0);
        QVERIFY(!server_host->server());
        QCOMPARE(status()->text(), QStringLiteral("停止中"));
        QVERIFY(button("start_server")->isEnabled());
        QVERIFY(!button("stop_server")->isEnabled());
        QVERIFY(!log_has(QStringLiteral("サーバー起動中")));
        QVERIFY(prompts->boxes.empty());

        control()->start_server();
        QTRY_VERIFY(log_has(QStringLiteral("サーバー起動完了")));
        QCOMPARE(host->servers_made(), 1);
        QVERIFY(status()->text().startsWith(QStringLiteral("稼働中  ")));
        QVERIFY(button("stop_server")->isEnabled());
        control()->stop_server();
    }

    void worker_failures() {
        for (const std::string where : {"make_server", "get_local_ip"}) {
            make_app({{"scan_dirs", {"/lib"}}, {"port", free_port()}});
            host->fail_at = where;
            control()->start_server();
            QTRY_VERIFY(!prompts->boxes.empty());
            const std::string msg = where == "make_server" ? "bind refused" : "no route";
            QCOMPARE(prompts->boxes.back().title, QStringLiteral("起動エラー"));
            QCOMPARE(prompts->boxes.back().text,
                     QStringLiteral("サーバーの起動に失敗しました。\n\n") + QString::fromStdString(msg));
            QCOMPARE(status()->text(), QStringLiteral("起動失敗"));
            QVERIFY(button("start_server")->isEnabled());
            QTRY_VERIFY(log_has(QStringLiteral("[ERROR] 起動処理でエラー: ") + QString::fromStdString(msg)));
            QVERIFY(log_has(QStringLiteral("[ERROR] std::runtime_error: ") + QString::fromStdString(msg)));
            // A server that was already up can still be stopped.
            QCOMPARE(button("stop_server")->isEnabled(), where == "get_local_ip");
            QTest::qWait(100);
            QVERIFY(!log_has(QStringLiteral("サーバー起動完了")));  // no alive check
            control()->stop_server();
            app.reset();
        }
    }

    void port_in_use() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        QCOMPARE(::listen(fd, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        const int port = ntohs(a.sin_port);
        QVERIFY(!host::port_available(port));
        make_app({{"scan_dirs", {"/lib"}}, {"port", port}});
        control()->start_server();
        QCOMPARE(prompts->boxes.back().title, QStringLiteral("エラー"));
        QVERIFY(prompts->boxes.back().text.startsWith(QStringLiteral("ポート %1 は既に使用中です。\n").arg(port)));
        QVERIFY(button("start_server")->isEnabled());
        QCOMPARE(status()->text(), QStringLiteral("停止中"));
        ::close(fd);
        QVERIFY(host::port_available(port));
    }

    void close_and_minimise_choices() {
        // "exit" and any other value quit; "tray" without a tray minimises after a note.
        for (const char* v : {"exit", "garbage"}) {
            make_app({{"on_close", v}});
            app->show();
            app->_on_close_window();
            QVERIFY(app->quit_done());
            QVERIFY(!app->isVisible());
        }
        make_app({{"on_close", "tray"}});
        app->show();
        QVERIFY(!app->close());  // the close request is answered by the behaviour
        QCOMPARE(prompts->boxes.back().title, QStringLiteral("システムトレイ"));
        QVERIFY(!app->quit_done());
        QVERIFY(app->isMinimized());

        TRAY_AVAILABLE = true;
        make_app({{"on_close", "tray"}});
        app->show();
        app->_on_close_window();
        QVERIFY(!app->isVisible());
        QVERIFY(app->in_tray());
        app->_hide_to_tray();  // already in the tray: no second icon, the line again
        QCOMPARE(app->findChildren<QSystemTrayIcon*>().size(), 1);
        QTRY_COMPARE(log_text().count(QStringLiteral("システムトレイに格納しました（トレイアイコンから復帰）")), 2);
        app->_show_window();
        QVERIFY(!app->in_tray());
        QVERIFY(app->isVisible());

        make_app({{"on_minimize", "tray"}});
        app->show();
        app->showMinimized();
        QTRY_VERIFY(!app->isVisible());
        QVERIFY(app->in_tray());
        QVERIFY(!app->handling_minimize());
        app->_quit_app();
        QVERIFY(!app->in_tray());
        QVERIFY(app->quit_done());

        make_app({{"on_minimize", "minimize"}});
        app->show();
        app->showMinimized();
        QTest::qWait(50);
        QVERIFY(app->isMinimized());
        QVERIFY(!app->in_tray());
        QVERIFY(!app->handling_minimize());
    }

    void tray_image_fallback() {
        const QImage s = Tray::make_image();
        QCOMPARE(s.size(), QSize(64, 64));
        QCOMPARE(QColor(s.pixel(0, 0)), QColor(24, 24, 37));
        QCOMPARE(QColor(s.pixel(50, 54)), QColor(137, 180, 250));
        QCOMPARE(QColor(s.pixel(26, 10)), QColor(203, 166, 247));
        QCOMPARE(QColor(s.pixel(46, 23)), QColor(24, 24, 37));
        QCOMPARE(QColor(s.pixel(51, 54)), QColor(24, 24, 37));
        QImage wide(10, 4, QImage::Format_RGB32);
        wide.fill(Qt::red);
        TRAY_ICON_PATH = fs::path(dir.path().toStdString()) / "tray.png";
        QVERIFY(wide.save(QString::fromStdString(TRAY_ICON_PATH.string())));
        const QImage t = Tray::make_image();
        QCOMPARE(t.size(), QSize(64, 64));
        QCOMPARE(QColor(t.pixel(32, 32)), QColor(Qt::red));
    }

    void help_sources() {
        make_app();
        const QByteArray app_dir = dir.path().toUtf8() + "/appdir";
        qputenv("QUILLON_APP_DIR", app_dir);
        HELP_HTML.clear();
        app->_open_help();  // nothing at all
        QVERIFY(prompts->urls.empty());

        HELP_HTML = "<p>ヘルプ</p>";
        app->_open_help();
        QCOMPARE(prompts->urls.size(), size_t(1));
        const QString copy = prompts->urls[0].toLocalFile();
        QVERIFY(copy.endsWith(QStringLiteral("/quillon_help.html")));
        QVERIFY(!copy.startsWith(QStringLiteral("/tmp/quillon_help.html")));
        struct stat st{};
        QCOMPARE(::stat(QFileInfo(copy).path().toUtf8().constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);
        std::ifstream in(copy.toStdString());
        std::string body((std::istreambuf_iterator<char>(in)), {});
        QCOMPARE(body, HELP_HTML);

        // A temporary-folder cleaner removed the private folder: it is made again.
        fs::remove_all(fs::path(copy.toStdString()).parent_path());
        app->_open_help();
        QCOMPARE(prompts->urls.size(), size_t(2));
        QVERIFY(QFileInfo::exists(prompts->urls[1].toLocalFile()));

        std::ofstream(app_dir.toStdString() + "/help.html") << "own";
        app->_open_help();
        QCOMPARE(prompts->urls.back().toLocalFile(), QString::fromUtf8(app_dir + "/help.html"));
        qunsetenv("QUILLON_APP_DIR");
        HELP_HTML.clear();
    }

    void single_instance_channel() {
        const int port = free_port();
        QVERIFY(_acquire_single_instance(port));
        std::atomic<int> shows{0};
        _start_ipc_listener([&] { ++shows; });
        auto send = [&](const QByteArray& bytes) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            if (!bytes.isEmpty()) ::send(fd, bytes.constData(), bytes.size(), 0);
            char b;
            ::recv(fd, &b, 1, 0);  // the listener closes after its one read
            ::close(fd);
        };
        const std::vector<std::pair<QByteArray, int>> table = {
            {"show\n", 1}, {"show", 1}, {"xxshowyy", 1}, {"SHOW", 0}, {"", 0}, {QByteArray(70, 'a') + "show", 0}};
        int want = 0;
        for (const auto& [bytes, adds] : table) {
            send(bytes);
            want += adds;
            QTRY_COMPARE(shows.load(), want);
        }
        // A later start on the same port hands over and says so.
        QVERIFY(!_acquire_single_instance(port));
        QTRY_COMPARE(shows.load(), want + 1);
        close_ipc_socket();
        QVERIFY(!ipc_socket_held());
        // Right after the first instance let go, a new start becomes the first instance.
        QVERIFY(_acquire_single_instance(port));
        close_ipc_socket();
    }
};

QTEST_MAIN(DesktopTest)
#include "test_desktop.moc"
