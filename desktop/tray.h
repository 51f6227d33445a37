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

    // The icon's image: the tray icon file scaled to 64 × 64, or a drawn book when the
    // file cannot be read.
    static QImage make_image();

signals:
    void showRequested();
    void quitRequested();

private:
    QSystemTrayIcon* icon_ = nullptr;
};

}  // namespace pagora::desktop
