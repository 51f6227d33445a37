// The main window: the wiring of the header and toolbar (server control), the main panel,
// the log view and the tray, and the window's own behaviour (close, minimise, help, quit).
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "desktop/device_dialog.h"
#include "desktop/prompts.h"
#include "host/server_host.h"

namespace pagora::desktop {

class LogView;
class MainPanel;
class ServerControl;
class Tray;

// Whether autostart was asked for: QUILLON_AUTOSTART exactly "1", or an argument after
// the program's name exactly "--autostart".
bool autostart_requested(const char* env_value, const QStringList& args);

class App : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<host::ServerHost> host;
        std::shared_ptr<Prompts> prompts;     // message boxes, folder chooser, browser
        QStringList args;                     // the command line, program name first
        std::string autostart_env;            // QUILLON_AUTOSTART ("" when unset)
        std::function<bool()> tray_running;   // whether a tray runs now (default: the desktop's answer)
        int alive_check_delay_ms = 5000;
    };

    explicit App(Options opts);
    ~App() override;

    ServerControl* server_control() const { return control_; }

    void _manage_devices();
    DeviceDialog* devices_dialog() const { return devices_dlg_; }

    // Window behaviour.
    void _on_close_window();
    void _minimize_action();
    void _hide_to_tray();
    void _show_window();
    bool in_tray() const;
    void _open_help();
    void _quit_app();

    // Quit has run: the window is gone and the event loop asked to end.
    bool quit_done() const { return quit_done_; }
    // A minimise is being answered.
    bool handling_minimize() const { return handling_minimize_; }

signals:
    void quitRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void check_minimized();

    Options opts_;
    ServerControl* control_ = nullptr;
    MainPanel* panel_ = nullptr;
    LogView* log_ = nullptr;
    Tray* tray_ = nullptr;
    QPointer<DeviceDialog> devices_dlg_;
    bool handling_minimize_ = false;
    bool quit_done_ = false;
};

}  // namespace pagora::desktop
