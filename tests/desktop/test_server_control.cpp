// Server control: start, stop, the alive check and rescan over the server host, with the
// header's state, the toolbar's buttons and the dialogs they show.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "desktop_fixture.h"

using namespace pagora;
using namespace pagora::desktop;
using namespace pagora::testing;

// Runs server control against the fixture's host, which counts its calls and can be told to stall
// or fail. start_server does its checks and switches the buttons before it returns; the first
// scan, the certificate, the server and the address follow in the background, and a delayed alive
// check then turns the status to running or failed. Host settings must be put between make_app and
// start_server. The tests with several rounds stop the server and drop the app before the next
// make_app.
class ServerControlTests : public DesktopFixture {
    Q_OBJECT

private slots:
    void rescan_without_folders_warns() {
        make_app();
        control()->rescan();
        QCOMPARE(prompts->boxes.size(), size_t(1));
        QCOMPARE(prompts->boxes[0].title, QStringLiteral("警告"));
        QCOMPARE(prompts->boxes[0].text, QStringLiteral("スキャンするフォルダを追加してください"));
        // Time for a wrongly started scan to be counted.
        QTest::qWait(50);
        QCOMPARE(host->scans.load(), 0);
    }

    void start_with_no_folders_and_no() {
        make_app();
        // Missing folders are a question at start, not a plain warning as in rescan. Answering no
        // must leave the stopped state untouched.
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
        // Checked without waiting: the buttons switch inside start_server, so a second start
        // cannot be pressed while the first is still preparing.
        QVERIFY(!button("start_server")->isEnabled());
        QVERIFY(button("stop_server")->isEnabled());
        QTRY_VERIFY(log_has(QStringLiteral("サーバー起動完了")));
        QCOMPARE(status()->text(), QStringLiteral("稼働中  https://192.0.2.7:%1").arg(port));
        QVERIFY(button("open_browser")->isEnabled());
        // The empty host setting becomes "::".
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
        // Whole lines must appear in this order, though others may lie between them. Each index
        // has to exceed the last one, and a missing line gives -1, which fails even for the first
        // entry.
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
        // The line is in the log from the first opening, so only its count can show that the
        // failed one added none.
        const int opened_lines = log_text().count(QStringLiteral("ブラウザでビューワーを開きました"));
        control()->open_browser();
        QCOMPARE(prompts->boxes.back().kind, QString("error"));
        QCOMPARE(prompts->boxes.back().text, QStringLiteral("既定のブラウザを開けませんでした。"));
        QTRY_VERIFY(log_has(QStringLiteral("[ERROR] ブラウザを開けませんでした")));
        QCOMPARE(log_text().count(QStringLiteral("ブラウザでビューワーを開きました")), opened_lines);
        QVERIFY(!log_has(QStringLiteral("TOKEN_abc")));
        prompts->open_ok = true;

        control()->stop_server();
        // The host still holds the stopped server, so its flag can be read, while server_host has
        // already let go of it.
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
        // 800 ms leaves room to stop between the server's start and its alive check. The 1200 ms
        // wait below then passes the moment the check would have run.
        alive_delay_ms = 800;
        make_app({{"scan_dirs", {"/lib"}}, {"port", free_port()}});
        control()->start_server();
        QTRY_VERIFY(log_has(QStringLiteral("  登録冊数: 2 冊")));
        // The server is up but not yet confirmed, so the status still says starting.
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
            // With books already known the start skips its scan and logs the count it found, 3
            // here.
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
        // This server starts without throwing, and its error is seen only by the alive check. The
        // box title therefore differs from the one in worker_failures.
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
        // Preloading waits for a passed alive check, so a failed one leaves the count at 0.
        QCOMPARE(host->preloads.load(), 0);
    }

    void preload_not_started_twice_or_when_empty() {
        // Preloading starts only when there are books and none is running yet: 5 books with one
        // running give 0, no books give 0, 5 books with none running give 1.
        struct Case {
            bool preloading;
            std::size_t books;
            int preloads;
        };
        // No books: no folders, and the start confirmed without them.
        for (const Case c : {Case{true, 5, 0}, Case{false, 0, 0}, Case{false, 5, 1}}) {
            // The round without books has no folder either, because a first scan of "/lib" would
            // find some.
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
        // Holds the background work at the certificate step until release_cert(), so that the stop
        // falls between the first scan and the making of the server.
        host->hold_cert = true;
        control()->start_server();
        QCOMPARE(status()->text(), QStringLiteral("準備中..."));
        QTRY_VERIFY(log_has(QStringLiteral("[DEBUG] TLS証明書確認中...")));
        control()->stop_server();
        host->release_cert();
        // The released work gets 300 ms to go on; if it ignored the stop, a server would be
        // counted here.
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
        // Exactly one: the earlier stop does not cancel this start, and the abandoned run has not
        // made a server late.
        QCOMPARE(host->servers_made(), 1);
        QVERIFY(status()->text().startsWith(QStringLiteral("稼働中  ")));
        QVERIFY(button("stop_server")->isEnabled());
        control()->stop_server();
    }

    void worker_failures() {
        // The two places lie on either side of the server coming up: make_server fails before
        // there is one, get_local_ip when it already runs.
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
            // Needed for the get_local_ip round, whose server is still up when the app is dropped.
            control()->stop_server();
            app.reset();
        }
    }

    void port_in_use() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and bind lets the system pick a free one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        QCOMPARE(::listen(fd, 1), 0);
        // getsockname needs the buffer's size going in. It then fills in the port really chosen,
        // in network byte order, hence ntohs.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        const int port = ntohs(a.sin_port);
        QVERIFY(!host::port_available(port));
        make_app({{"scan_dirs", {"/lib"}}, {"port", port}});
        control()->start_server();
        // Read without waiting, as the port is tested before any background work. The status
        // therefore stays at stopped and never shows a failed start.
        QCOMPARE(prompts->boxes.back().title, QStringLiteral("エラー"));
        QVERIFY(prompts->boxes.back().text.startsWith(QStringLiteral("ポート %1 は既に使用中です。\n").arg(port)));
        QVERIFY(button("start_server")->isEnabled());
        QCOMPARE(status()->text(), QStringLiteral("停止中"));
        ::close(fd);
        // No connection was ever made to the listener, so closing it frees the port at once.
        QVERIFY(host::port_available(port));
    }
};

std::unique_ptr<QObject> pagora::testing::server_control_tests() { return std::make_unique<ServerControlTests>(); }

#include "test_server_control.moc"
