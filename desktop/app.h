// The main window: header with the server state, main panel, log view and toolbar, and
// the window's services (server start, stop and quit, rescan, tray, help, viewer).
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "desktop/host.h"
#include "desktop/prompts.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QDialog;

namespace pagora::desktop {

// Palette.
inline constexpr const char* BG = "#1e1e2e";
inline constexpr const char* PANEL = "#181825";
inline constexpr const char* FG = "#cdd6f4";
inline constexpr const char* FG_DIM = "#a6adc8";
inline constexpr const char* FG_GREEN = "#a6e3a1";
inline constexpr const char* FG_RED = "#f38ba8";
inline constexpr const char* ACCENT = "#89b4fa";
inline constexpr const char* FG_YELLOW = "#f9e2af";

// Window callbacks end on a failure with a log line; nothing escapes into the toolkit.
void log_callback_failure(const std::exception* e);
template <typename F>
auto guarded(F f) {
    return [f = std::move(f)](auto&&... args) {
        try {
            if constexpr (std::is_invocable_v<F&, decltype(args)...>)
                f(std::forward<decltype(args)>(args)...);
            else
                f();
        } catch (const std::exception& e) {
            log_callback_failure(&e);
        } catch (...) {
            log_callback_failure(nullptr);
        }
    };
}

// Closures from any thread to the window's event loop. Posting after the window has gone
// does nothing; closures already posted are dropped with the window.
class UiChannel {
public:
    explicit UiChannel(QObject* target) : target_(target) {}
    void post(std::function<void()> fn);
    void detach();

private:
    std::mutex mutex_;
    QObject* target_;
};

// Whether autostart was asked for: QUILLON_AUTOSTART exactly "1", or an argument after
// the program's name exactly "--autostart".
void install_font_substitutes();

bool autostart_requested(const char* env_value, const QStringList& args);

// Reads a port typed by the user: white space (full-width included) stripped, an optional
// sign and decimal digits of any script. Nothing when the text is not a whole number.
std::optional<long long> parse_port_text(const QString& text);

class DeviceDialog;

class App : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<ServerHost> host;
        std::shared_ptr<Prompts> prompts;     // message boxes, folder chooser, browser
        QStringList args;                     // the command line, program name first
        std::string autostart_env;            // QUILLON_AUTOSTART ("" when unset)
        int alive_check_delay_ms = 5000;
    };

    explicit App(Options opts);
    ~App() override;

    // Log lines: any thread.
    static void _log(const std::string& text);
    void _poll_log();

    // Main panel actions.
    void _update_dir_list();
    void _add_dir();
    void _remove_dir();
    void _save_settings();
    void _on_min_change(const QString& label);
    void _on_close_change(const QString& label);
    void _manage_devices();

    // Server.
    void _start_server();
    void _start_server_bg();
    void _check_server_alive(const QString& url);
    void _stop_server();
    void _do_scan();
    void _scan_bg();
    void _open_browser();

    // Window behaviour.
    void _on_close_window();
    void _check_minimized();
    void _minimize_action();
    void _hide_to_tray();
    void _show_window();
    static QImage _make_tray_image();
    void _open_help();
    void _quit_app();

    // Hands a closure to the window's event loop (any thread).
    void post(std::function<void()> fn) { ui_->post(std::move(fn)); }
    // The server thread of the latest start, or nothing (any thread).
    static std::shared_ptr<ServerHandle> server_thread();
    static void set_server_thread(std::shared_ptr<ServerHandle> t);

    // Widgets and state, named as the rest of the desktop code refers to them.
    QSystemTrayIcon* _tray = nullptr;
    bool _handling_minimize = false;
    QLabel* _dot = nullptr;
    QLabel* _status_lbl = nullptr;
    QPlainTextEdit* _log_box = nullptr;
    QPushButton* _start_btn = nullptr;
    QPushButton* _stop_btn = nullptr;
    QPushButton* _browser_btn = nullptr;
    QPushButton* _rescan_btn = nullptr;
    QLabel* _help_mark = nullptr;
    QListWidget* _dir_lb = nullptr;
    QLabel* _books_lbl = nullptr;
    QLineEdit* _port_entry = nullptr;
    QCheckBox* _upnp4_var = nullptr;
    QCheckBox* _ipv6_var = nullptr;
    QComboBox* _min_var = nullptr;
    QComboBox* _close_var = nullptr;
    QPointer<DeviceDialog> _devices_dlg;

    // Where the help copy goes; made private to this process at first use.
    QString help_copy_dir;

    // Quit has run: the window is gone and the event loop asked to end.
    bool quit_done() const { return quit_done_; }

signals:
    void quitRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build();
    void _build_header();
    void _build_main();
    void _build_log();
    void _build_toolbar();
    void set_state(const QString& dot_color, const QString& text, const QString& text_color);
    bool save_or_report(const QString& what);
    void start_worker(std::function<void()> body);

    Options opts_;
    std::shared_ptr<UiChannel> ui_;
    bool quit_done_ = false;
    // Counts starts and stops; the alive check of a start that was stopped meanwhile does
    // nothing.
    std::atomic<int> start_generation_{0};
};

}  // namespace pagora::desktop
