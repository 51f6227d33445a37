// The log view: lines from any thread in queue order, and only the last ones kept.
#include <QFontMetrics>
#include <QScrollBar>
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
};

std::unique_ptr<QObject> pagora::testing::log_view_tests() { return std::make_unique<LogViewTests>(); }

#include "test_log_view.moc"
