// The tray icon with its menu ("表示", "終了"); it exists only while the window is in the tray.
#pragma once

#include <QImage>
#include <QObject>

class QSystemTrayIcon;

namespace pagora::desktop {

class Tray : public QObject {
    Q_OBJECT
public:
    explicit Tray(QObject* parent = nullptr);
    ~Tray() override;

    // Shows the icon (made at the first call after a removal).
    void show();
    // Removes the icon and its menu.
    void remove();
    bool shown() const { return icon_ != nullptr; }

    // The icon's image: the tray icon file scaled to 64 × 64, or the drawn book when the
    // file cannot be read.
    static QImage make_image();
    // The drawn book, 64 × 64.
    static QImage drawn_image();

    // Whether this program can put an icon in a tray: the toolkit's tray support and the
    // drawing of the icon's image. Fixed for the process; a tray need not run yet.
    static bool facility_usable();
    // Whether a tray runs on the desktop now. Asked each time the window is to go there:
    // the desktop's panel may come up after the program (autostart at login).
    static bool running_now();

signals:
    void showRequested();
    void quitRequested();

private:
    QSystemTrayIcon* icon_ = nullptr;
};

}  // namespace pagora::desktop
