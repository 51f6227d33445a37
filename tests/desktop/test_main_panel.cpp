// The main panel: the connection settings (the port checked before a save), the behaviour menus
// stored at once, and the library folders added, removed and rescanned.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>

#include "desktop_fixture.h"
#include "desktop/main_panel.h"

using namespace pagora;
using namespace pagora::desktop;
using namespace pagora::testing;

// Drives the main panel through its widgets, looked up by name, and reads the outcome from the
// configuration in memory, the file, the log and the host's scan counter. The connection fields
// count only once save_settings is clicked, while menu choices and folder changes are stored at
// once. A changed folder list also starts a rescan that finishes after the click returns, so scan
// counts and the books label are waited for. Message boxes and the chosen folder go through
// prompts.
class MainPanelTests : public DesktopFixture {
    Q_OBJECT

private slots:
    void port_validation_and_save() {
        struct Case {
            QString text;
            // No value means the text must be refused with an error box.
            std::optional<long long> saved;
        };
        // Accepted are surrounding blanks (the ideographic space U+3000 too), full-width digits
        // and a leading plus. Refused are fractions, underscores, words, empty text and numbers
        // outside the port range, such as 0 and 70000.
        const std::vector<Case> cases = {
            {" 8765 ", 8765},          {QStringLiteral("８７６５"), 8765}, {"+80", 80},
            {QStringLiteral("\u30001234\u3000"), 1234}, {"87.5", std::nullopt}, {"abc", std::nullopt},
            {"", std::nullopt},        {"8_765", std::nullopt},            {"70000", std::nullopt},
            {"0", std::nullopt},       {"-5", std::nullopt},
        };
        make_app({{"port", 1111}});
        for (const auto& c : cases) {
            // Every round starts from port 1111 again; otherwise "87.5", which must leave 1111,
            // would find the 1234 saved by the round before.
            write_config_file({{"port", 1111}});
            edit_config([](Json& cfg) {
                cfg["port"] = 1111;
                cfg["upnp_ipv4_open"] = true;
            });
            prompts->boxes.clear();
            w<QLineEdit>("port")->setText(c.text);
            // Changed together with the port to show that a save is all or nothing: a refused port
            // must leave this setting true as well.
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
        // A key that was never written is as good as one still true.
        QVERIFY(!config().contains("report_ipv6") || config()["report_ipv6"] == Json(true));
    }

    void option_menus_store_at_once() {
        make_app();
        // Picking the item already shown still stores it.
        QVERIFY(!read_config_file().contains("on_close") || read_config_file()["on_close"] == "exit");
        // Qt emits activated when the user picks an item, even the current one. The test emits it
        // by hand to play that pick.
        emit w<QComboBox>("on_close")->activated(0);
        JCOMPARE(read_config_file()["on_close"], Json("exit"));
        // The shared label goes back through its own menu's map only.
        edit_config([](Json& cfg) { cfg["on_minimize"] = "minimize"; });
        // setCurrentIndex does not emit activated, so a pick of another item takes both calls.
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
        // A scan would start outside the click, so a wrong one gets 50 ms to show up before the
        // count is read.
        QTest::qWait(50);
        QCOMPARE(host->scans.load(), 0);

        prompts->folder = "/lib/a/";  // another text for the same folder: a new entry
        button("add_dir")->click();
        QCOMPARE(w<QListWidget>("dir_list")->count(), 2);
        JCOMPARE(read_config_file()["scan_dirs"], Json({"/lib/a", "/lib/a/"}));
        QTRY_COMPARE(host->scans.load(), 1);
        QTRY_VERIFY(log_has(QStringLiteral("フォルダ追加: /lib/a/")));
        // The host finds two books per folder: two folders give 4 here, and none give 0 at the
        // end.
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
        // The remaining entry has moved up to row 0 and is selected again explicitly.
        w<QListWidget>("dir_list")->setCurrentRow(0);
        button("remove_dir")->click();  // the last one: saved empty and still rescanned
        JCOMPARE(read_config_file()["scan_dirs"], Json::array());
        // One scan for the added folder and one for each of the two removals; the repeated folder,
        // the cancelled choice and the click without a selection add none.
        QTRY_COMPARE(host->scans.load(), 3);
        QTRY_VERIFY(log_has(QStringLiteral("スキャン完了: 0 冊登録")));
        QTRY_COMPARE(w<QLabel>("books_label")->text(), QStringLiteral("登録: 0 冊"));
        QVERIFY(log_has(QStringLiteral("フォルダ削除: /lib/a")));
    }

    void failed_save_is_reported() {
        make_app();
        // Moved after the app was made, so that only the save fails.
        CONFIG_PATH = in_dir("no-such-folder") / "pagora_config.json";
        prompts->folder = "/x";
        button("add_dir")->click();
        QCOMPARE(prompts->boxes.back().kind, QStringLiteral("error"));
        JCOMPARE(config()["scan_dirs"], Json({"/x"}));  // kept in memory
        QTRY_VERIFY(log_has(QStringLiteral("[ERROR] 設定ファイルを保存できませんでした")));
        // The failed save does not hold back the rescan.
        QTRY_COMPARE(host->scans.load(), 1);
    }
};

std::unique_ptr<QObject> pagora::testing::main_panel_tests() { return std::make_unique<MainPanelTests>(); }

#include "test_main_panel.moc"
