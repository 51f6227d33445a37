// The main window's wiring and its own behaviour: the first state and the values read from the
// configuration, autostart, the help page, and what closing and minimising do.
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QSystemTrayIcon>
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
