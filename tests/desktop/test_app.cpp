// The main window's wiring and its own behaviour: the first state and the values read from the
// configuration, autostart, the help page, and what closing and minimising do.
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QSystemTrayIcon>
#include <algorithm>
#include <fstream>
#include <sys/stat.h>

#include "desktop_fixture.h"
#include "desktop/app.h"

using namespace pagora;
using namespace pagora::desktop;
using namespace pagora::testing;
namespace fs = std::filesystem;

class AppTests : public DesktopFixture {
    Q_OBJECT

private slots:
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

    // Whether a tray runs is asked each time the window is to go there, never fixed at
    // start-up: a tray that came up after the program takes the window, and one that has gone
    // leaves the note and the minimise. Each way there: close, minimise, the autostart's hide.
    void tray_asked_when_the_window_goes_there_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("running");
        for (const char* way : {"close", "minimise", "autostart"}) {
            QTest::addRow("%s, the tray came up after the start", way) << QString::fromLatin1(way) << true;
            QTest::addRow("%s, the tray has gone since the start", way) << QString::fromLatin1(way) << false;
        }
    }
    void tray_asked_when_the_window_goes_there() {
        QFETCH(QString, way);
        QFETCH(bool, running);
        TRAY_AVAILABLE = true;  // the program can use a tray
        tray_running = !running;
        Json cfg = Json::object();
        if (way == "close") cfg["on_close"] = "tray";
        if (way == "minimise") cfg["on_minimize"] = "tray";
        make_app(cfg, {"pagora"}, way == "autostart" ? "1" : "");
        app->show();
        tray_running = running;
        if (way == "close")
            QVERIFY(!app->close());
        else if (way == "minimise")
            app->showMinimized();
        // The autostart's hide comes 1.5 s after the window was made.
        auto tray_note = [this] {
            return std::count_if(prompts->boxes.begin(), prompts->boxes.end(),
                                 [](const Box& b) { return b.title == QStringLiteral("システムトレイ"); });
        };
        const QString stored = QStringLiteral("システムトレイに格納しました（トレイアイコンから復帰）");
        if (running) {
            QTRY_VERIFY_WITH_TIMEOUT(app->in_tray(), 20000);
            QVERIFY(!app->isVisible());
            QCOMPARE(tray_note(), 0);
            QTRY_VERIFY_WITH_TIMEOUT(log_has(stored), 20000);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(tray_note(), 1, 20000);
            QVERIFY(app->isMinimized());
            QVERIFY(!app->in_tray());
            QVERIFY(!app->quit_done());
            QVERIFY(!log_has(stored));
        }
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
};

std::unique_ptr<QObject> pagora::testing::app_tests() { return std::make_unique<AppTests>(); }

#include "test_app.moc"
