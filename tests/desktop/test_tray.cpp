// The tray icon's image: the icon file scaled, or the drawn book when the file cannot be read.
#include <QColor>
#include <QImage>

#include "desktop_fixture.h"
#include "desktop/tray.h"

using namespace pagora;
using namespace pagora::desktop;
using namespace pagora::testing;

class TrayTests : public DesktopFixture {
    Q_OBJECT

private slots:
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
        TRAY_ICON_PATH = in_dir("tray.png");
        QVERIFY(wide.save(QString::fromStdString(TRAY_ICON_PATH.string())));
        const QImage t = Tray::make_image();
        QCOMPARE(t.size(), QSize(64, 64));
        QCOMPARE(QColor(t.pixel(32, 32)), QColor(Qt::red));
    }

    // The program can use a tray where none runs (the offscreen platform has none): whether
    // one runs is a separate question, asked when the window is to go there.
    void facility_without_a_running_tray() {
        QVERIFY(!Tray::running_now());
        QVERIFY(Tray::facility_usable());
    }
};

std::unique_ptr<QObject> pagora::testing::tray_tests() { return std::make_unique<TrayTests>(); }

#include "test_tray.moc"
