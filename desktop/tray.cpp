#include "desktop/tray.h"

#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "core/startup.h"

namespace pagora::desktop {

Tray::Tray(QObject* parent) : QObject(parent) {}

Tray::~Tray() { remove(); }

QImage Tray::make_image() {
    QImage img(QString::fromStdString(TRAY_ICON_PATH.string()));
    if (!img.isNull())
        return img.convertToFormat(QImage::Format_RGBA8888)
            .scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return drawn_image();
}

QImage Tray::drawn_image() {
    QImage s(64, 64, QImage::Format_RGB32);
    if (s.isNull()) return s;
    s.fill(QColor(24, 24, 37));
    QPainter p(&s);
    auto rect = [&](int x0, int y0, int x1, int y1, QColor c) { p.fillRect(x0, y0, x1 - x0 + 1, y1 - y0 + 1, c); };
    rect(16, 10, 50, 54, QColor(137, 180, 250));
    rect(16, 10, 26, 54, QColor(203, 166, 247));
    rect(30, 20, 46, 23, QColor(24, 24, 37));
    p.end();
    return s;
}

bool Tray::facility_usable() {
    // The drawing took when the spine shows its colour.
    const QImage img = drawn_image();
    return QT_CONFIG(systemtrayicon) && img.size() == QSize(64, 64) &&
           img.pixel(20, 30) == QColor(203, 166, 247).rgb();
}

bool Tray::running_now() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void Tray::show() {
    if (icon_) return;
    icon_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(make_image())), this);
    icon_->setToolTip(QStringLiteral("Pagora"));
    auto* menu = new QMenu;
    QAction* show_act = menu->addAction(QStringLiteral("表示"));
    menu->setDefaultAction(show_act);
    QAction* quit_act = menu->addAction(QStringLiteral("終了"));
    // Queued: the receiver may remove this icon, which must not happen inside its own signal.
    connect(show_act, &QAction::triggered, this, &Tray::showRequested, Qt::QueuedConnection);
    connect(quit_act, &QAction::triggered, this, &Tray::quitRequested, Qt::QueuedConnection);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
            QMetaObject::invokeMethod(this, &Tray::showRequested, Qt::QueuedConnection);
    });
    connect(icon_, &QObject::destroyed, menu, &QObject::deleteLater);
    icon_->setContextMenu(menu);
    icon_->show();
}

void Tray::remove() {
    if (!icon_) return;
    icon_->hide();
    icon_->deleteLater();
    icon_ = nullptr;
}

}  // namespace pagora::desktop
