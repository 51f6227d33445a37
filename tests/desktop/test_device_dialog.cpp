// The device dialog: its rows, approving and revoking, and a change that cannot be saved.
#include <QColor>
#include <QListWidget>

#include "desktop_fixture.h"
#include "desktop/device_dialog.h"

using namespace pagora;
using namespace pagora::desktop;
using namespace pagora::testing;

// Checks the device dialog on two levels: device_rows as a plain function from JSON to row texts,
// then the dialog itself, opened through the app on a configuration given to make_app. The dialog
// tests pick rows, call approve or revoke, and compare the widgets, the stored configuration and
// the log. Questions take their reply from prompts->answers, which must be filled before the call
// that asks, and the boxes shown are read back from prompts->boxes. Log checks wait, because lines
// reach the view through a queue.
class DeviceDialogTests : public DesktopFixture {
    Q_OBJECT

private slots:
    void device_rows_table() {
        // Five entries give four rows: browser-local gets none.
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
        // The id is cut to eight characters and the time to its date: "abcdefghijk" shows as
        // abcdefgh, "2026-01-02T03:04:05" as 2026-01-02.
        QCOMPARE(QString::fromStdString(rows[0].text),
                 QStringLiteral("🟡  Pixel  (abcdefgh)  2026-01-02  ← 承認待ち"));
        QVERIFY(rows[0].pending);
        // approved_at wins over requested_at, so the row shows 2025-05-06 and not 2020-01-01.
        QCOMPARE(QString::fromStdString(rows[1].text), QStringLiteral("🟢  old  (legacy-d)  2025-05-06"));
        // An entry without a status counts as pending. The missing date leaves the separators on
        // both its sides, hence four spaces before the arrow.
        QCOMPARE(QString::fromStdString(rows[2].text), QStringLiteral("🟡  不明  (noname12)    ← 承認待ち"));
        // Markup in a name stays literal, and an id shorter than eight characters is shown whole.
        QCOMPARE(QString::fromStdString(rows[3].text), QStringLiteral("🔴  <b>x</b>  (odd)  "));
        const auto none = device_rows(Json::parse(R"({"browser-local": {}})"));
        QCOMPARE(none.size(), size_t(1));
        QCOMPARE(QString::fromStdString(none[0].text), QStringLiteral("（登録済み端末はありません）"));
        // The empty id tells the placeholder from a real device.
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
            // New entries go to the end: this one becomes row 2, although "dev-three-03" sorts
            // before "dev-two-0002". The revoke steps below rely on that.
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
        // The entry had no token before, so approving must have made one; reg_token stays beside
        // it.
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
        // This device has no name, so the question falls back to the first eight characters of its
        // id.
        QVERIFY(prompts->boxes.back().text.startsWith(QStringLiteral("「solo-dev」の接続を抹消")));
        QCOMPARE(d->list->count(), 1);
        // Position 0 still exists after the removal, now held by the placeholder, so it gets
        // selected. Both buttons must go off, as no device stands behind that row.
        QCOMPARE(d->list->currentRow(), 0);
        QVERIFY(!d->approve_btn->isEnabled());
        QVERIFY(!d->revoke_btn->isEnabled());
        d->close();
    }

    void device_change_that_cannot_be_saved_is_shown() {
        make_app(Json::parse(R"({"devices": {"dev-one-0001": {"name": "One", "status": "pending"}}})"));
        app->_manage_devices();
        DeviceDialog* d = app->devices_dialog();
        // The path is moved once the app is up, so loading worked and only the save in approve()
        // fails.
        CONFIG_PATH = in_dir("no-such-folder") / "pagora_config.json";
        d->list->setCurrentRow(0);
        d->approve();
        QCOMPARE(prompts->boxes.back().kind, QStringLiteral("error"));
        QCOMPARE(prompts->boxes.back().title, QStringLiteral("エラー"));
        JCOMPARE(config()["devices"]["dev-one-0001"]["status"], "approved");  // in force meanwhile
        QTRY_VERIFY(log_has(QStringLiteral("[ERROR] 設定を保存できませんでした")));
        // Checked after the error line has arrived, so an empty log cannot make this pass.
        QVERIFY(!log_has(QStringLiteral("端末を承認しました")));
        d->close();
    }
};

std::unique_ptr<QObject> pagora::testing::device_dialog_tests() { return std::make_unique<DeviceDialogTests>(); }

#include "test_device_dialog.moc"
