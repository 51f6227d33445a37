// What the window's tests share: the offscreen window made over a stand-in for the server side
// (the host's fake services) with recorded dialogs, the configuration file in a folder of the
// test's own, and the test classes that main.cpp runs one after another (one class per widget).
#pragma once

#include <QLabel>
#include <QObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/log_queue.h"
#include "core/startup.h"
#include "desktop/app.h"
#include "desktop/prompts.h"
#include "desktop/server_control.h"
#include "fake_services.h"
#include "fixtures.h"
#include "host/server_host.h"

// QCOMPARE for JSON values, showing both when they differ.
#define JCOMPARE(a, b)                                                   \
    QVERIFY2(pagora::Json(a) == pagora::Json(b),                         \
             qPrintable(QString::fromStdString(pagora::Json(a).dump() + " != " + pagora::Json(b).dump())))

namespace pagora::testing {

// A dialog the window showed (or the folder chooser it opened).
struct Box {
    QString kind, title, text;
};

// Dialogs answered from a script and recorded; opened addresses recorded.
struct FakePrompts : desktop::Prompts {
    std::deque<bool> answers;
    std::vector<Box> boxes;
    std::vector<QUrl> urls;
    QString folder;
    bool open_ok = true;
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
    bool open_url(const QUrl& u) override {
        urls.push_back(u);
        return open_ok;
    }
};

inline Json read_config_file() {
    std::ifstream in(CONFIG_PATH);
    return Json::parse(in);
}

inline void write_config_file(const Json& j) {
    std::ofstream out(CONFIG_PATH);
    out << j.dump(2);
}

// The base of every test class: a fresh folder for the configuration file, certificate and
// tray icon before each test, the window made on demand and dropped after each test.
class DesktopFixture : public QObject {
    Q_OBJECT

protected:
    QTemporaryDir dir;
    std::shared_ptr<FakeServices> host;
    std::shared_ptr<host::ServerHost> server_host;
    std::shared_ptr<FakePrompts> prompts;
    std::unique_ptr<desktop::App> app;
    int alive_delay_ms = 50;
    bool tray_running = true;  // what the window learns when it asks whether a tray runs

    std::filesystem::path in_dir(const char* name) const {
        return std::filesystem::path(dir.path().toStdString()) / name;
    }

    // The window's child widget of that object name (the test ends when there is none).
    template <typename T>
    T* w(const char* name) {
        T* found = app->findChild<T*>(QString::fromLatin1(name));
        if (!found) qFatal("no widget named %s", name);
        return found;
    }
    QLabel* status() { return w<QLabel>("status_label"); }
    QPushButton* button(const char* name) { return w<QPushButton>(name); }
    desktop::ServerControl* control() { return app->server_control(); }

    // Writes `cfg` as the configuration file and makes the window over a fresh stand-in.
    void make_app(const Json& cfg = Json::object(), QStringList args = {"pagora"}, std::string env = "") {
        write_config_file(cfg);
        host = std::make_shared<FakeServices>();
        server_host = std::make_shared<host::ServerHost>(host);
        prompts = std::make_shared<FakePrompts>();
        desktop::App::Options o;
        o.host = server_host;
        o.prompts = prompts;
        o.args = args;
        o.autostart_env = env;
        o.alive_check_delay_ms = alive_delay_ms;
        o.tray_running = [this] { return tray_running; };
        app = std::make_unique<desktop::App>(std::move(o));
    }
    QString log_text() { return w<QPlainTextEdit>("log_view")->toPlainText(); }
    bool log_has(const QString& s) { return log_text().contains(s); }
    Json config() { return config_now(); }

private slots:
    void init() {
        QVERIFY(dir.isValid());
        CONFIG_PATH = in_dir("pagora_config.json");
        std::filesystem::remove(CONFIG_PATH);
        CERT_PATH = in_dir("server.crt");
        KEY_PATH = in_dir("server.key");
        TRAY_ICON_PATH = in_dir("missing.png");
        UNRAR_AVAILABLE = true;
        TRAY_AVAILABLE = false;
        tray_running = true;
        drain_log();
    }
    void cleanup() {
        QTest::qWait(20);  // let detached workers finish their last step
        app.reset();
    }
};

// The test classes, one per widget (each defined in its test_<widget>.cpp).
std::unique_ptr<QObject> app_tests();
std::unique_ptr<QObject> main_panel_tests();
std::unique_ptr<QObject> log_view_tests();
std::unique_ptr<QObject> server_control_tests();
std::unique_ptr<QObject> device_dialog_tests();
std::unique_ptr<QObject> tray_tests();
std::unique_ptr<QObject> single_instance_tests();

}  // namespace pagora::testing
