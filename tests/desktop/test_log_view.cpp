// The log view: lines from any thread in queue order, only the last ones kept, and the window's
// loop turning while a flood of lines comes in.
#include <QFontMetrics>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "desktop/log_view.h"

using namespace pagora;
using namespace pagora::desktop;
using namespace pagora::testing;

class LogViewTests : public DesktopFixture {
    Q_OBJECT

private slots:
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

    // Lines come from another thread faster than any view shows them (a client refused
    // thousands of times a second), until the test has seen the window's loop turn 50 times
    // while the view shows them, 20 s at most. The turns are served while the flood goes on,
    // and the queue's note of the lines it dropped is shown meanwhile; the lines shown are in
    // queue order, and a line logged after the flood is shown.
    void log_view_keeps_the_window_turning_under_a_flood() {
        make_app();
        const QString dropped = QStringLiteral("[WARN] ログが多すぎるため古い行を ");
        QTextDocument* doc = w<QPlainTextEdit>("log_view")->document();
        bool dropped_noted = false;
        std::atomic<bool> stop{false}, flooding{true};
        std::thread producer([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (long i = 0; !stop && std::chrono::steady_clock::now() < end; ++i)
                LogView::log("flood " + std::to_string(i));
            flooding = false;
        });
        // A timer of the window's loop: each turn of the loop serves it once. Turns count once
        // the view has begun to show the flood.
        int turns = 0;
        bool showing = false;
        QTimer beat;
        beat.setInterval(0);
        connect(&beat, &QTimer::timeout, this, [&] {
            if (!flooding) return;
            if (!showing) showing = !doc->find(QStringLiteral("flood ")).isNull();
            if (!showing) return;
            ++turns;
            if (!dropped_noted) dropped_noted = !doc->find(dropped).isNull();
        });
        beat.start();
        QTRY_VERIFY_WITH_TIMEOUT(turns >= 50 || !flooding, 30000);
        beat.stop();
        stop = true;
        producer.join();
        QVERIFY2(turns >= 50, qPrintable(QStringLiteral("%1 turns during the flood").arg(turns)));

        LogView::log("after the flood");
        QTRY_VERIFY_WITH_TIMEOUT(log_has(QStringLiteral("after the flood")), 30000);
        QVERIFY(dropped_noted);
        long last = -1;
        for (const QString& line : log_text().split('\n')) {
            if (!line.startsWith(QStringLiteral("flood "))) continue;
            const long n = line.mid(6).toLong();
            QVERIFY2(n > last, qPrintable(line));
            last = n;
        }
        QVERIFY(last >= 0);
    }
};

std::unique_ptr<QObject> pagora::testing::log_view_tests() { return std::make_unique<LogViewTests>(); }

#include "test_log_view.moc"
