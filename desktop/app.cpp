#include "desktop/app.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QIcon>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <system_error>

#include "core/atomic_file.h"
#include "core/settings.h"
#include "core/startup.h"
#include "desktop/device_dialog.h"
#include "desktop/log_view.h"
#include "desktop/main_panel.h"
#include "desktop/server_control.h"
#include "desktop/single_instance.h"
#include "desktop/theme.h"
#include "desktop/tray.h"
#include "desktop/ui_thread.h"

namespace pagora::desktop {

namespace {

const QString kBuild = QStringLiteral("C++20 (GCC %1) / Qt %2").arg(__VERSION__).arg(QT_VERSION_STR);

}  // namespace

bool autostart_requested(const char* env_value, const QStringList& args) {
    if (env_value && std::string(env_value) == "1") return true;
    for (int i = 1; i < args.size(); ++i)
        if (args[i] == QStringLiteral("--autostart")) return true;
    return false;
}

App::App(Options opts) : opts_(std::move(opts)) {
    if (!opts_.prompts) opts_.prompts = std::make_shared<Prompts>();
    if (!opts_.tray_running) opts_.tray_running = &Tray::running_now;
    theme::install_font_substitutes();

    setWindowTitle(QStringLiteral("Pagora"));
    resize(720, 560);
    setMinimumSize(620, 480);
    setObjectName(QStringLiteral("App"));
    setStyleSheet(theme::named_background("QWidget", objectName(), theme::BG));
    setAttribute(Qt::WA_StyledBackground, true);

    // A missing or unreadable icon leaves the default one.
    const QIcon icon(QString::fromStdString(ICON_PATH.string()));
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) setWindowIcon(icon);

    load_settings();

    control_ = new ServerControl({opts_.host, opts_.prompts, this, opts_.alive_check_delay_ms}, this);
    panel_ = new MainPanel(opts_.prompts);
    log_ = new LogView;
    tray_ = new Tray(this);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->addWidget(control_->header(), 0, 0);
    grid->addWidget(panel_, 1, 0);
    auto* log_frame = new QFrame;
    log_frame->setObjectName(QStringLiteral("logframe"));
    log_frame->setStyleSheet(theme::named_background("QFrame", log_frame->objectName(), theme::BG));
    auto* lg = new QGridLayout(log_frame);
    lg->setContentsMargins(10, 6, 10, 6);
    lg->addWidget(log_, 0, 0);
    grid->addWidget(log_frame, 2, 0);
    grid->addWidget(control_->toolbar(), 3, 0);
    grid->setRowStretch(2, 1);

    connect(control_, &ServerControl::booksCounted, panel_, [this](std::size_t n) { panel_->show_book_count(n); });
    connect(control_, &ServerControl::helpRequested, this, guarded([this] { _open_help(); }));
    connect(panel_, &MainPanel::foldersChanged, this, guarded([this] { control_->scan_now(); }));
    connect(panel_, &MainPanel::manageDevicesRequested, this, guarded([this] { _manage_devices(); }));
    connect(tray_, &Tray::showRequested, this, guarded([this] { _show_window(); }));
    connect(tray_, &Tray::quitRequested, this, guarded([this] { _quit_app(); }));

    LogView::log(("Pagora 起動 | " + kBuild).toStdString());
    if (!UNRAR_AVAILABLE) LogView::log("[警告] unar が見つかりません（RAR/CBR は使用不可）: " + UNRAR_PATH);

    if (autostart_requested(opts_.autostart_env.empty() ? nullptr : opts_.autostart_env.c_str(), opts_.args)) {
        QTimer::singleShot(500, this, guarded([this] { control_->start_server(); }));
        QTimer::singleShot(1500, this, guarded([this] { _hide_to_tray(); }));
    }
}

App::~App() = default;

void App::_manage_devices() {
    auto* dlg = new DeviceDialog(this, opts_.prompts);
    devices_dlg_ = dlg;
    dlg->show();
}

// ---------------------------------------------------------------- window behaviour

void App::closeEvent(QCloseEvent* event) {
    if (quit_done_) {
        event->accept();
        return;
    }
    event->ignore();
    guarded([this] { _on_close_window(); })();
}

void App::_on_close_window() {
    if (setting_on_close() == ON_CLOSE_TRAY)
        _hide_to_tray();
    else
        _quit_app();
}

void App::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && !handling_minimize_) {
        handling_minimize_ = true;
        QTimer::singleShot(0, this, guarded([this] { check_minimized(); }));
    }
}

void App::check_minimized() {
    try {
        if (isMinimized()) _minimize_action();
    } catch (...) {
    }
    handling_minimize_ = false;
}

void App::_minimize_action() {
    // "tray" hides the window to the tray; otherwise it stays minimised on the taskbar.
    if (setting_on_minimize() == ON_MINIMIZE_TRAY) _hide_to_tray();
}

void App::_hide_to_tray() {
    // Whether a tray runs is asked now, not at start-up: the desktop's panel may have come
    // up after the program.
    if (!TRAY_AVAILABLE || !opts_.tray_running()) {
        opts_.prompts->info(this, QStringLiteral("システムトレイ"),
                            QStringLiteral("システムトレイに常駐するための機能が見つかりません。\n"
                                           "代わりにウィンドウを最小化します。"));
        showMinimized();
        return;
    }
    hide();
    tray_->show();
    LogView::log("システムトレイに格納しました（トレイアイコンから復帰）");
}

bool App::in_tray() const { return tray_->shown(); }

void App::_show_window() {
    tray_->remove();
    showNormal();
    raise();
    activateWindow();
}

void App::_open_help() {
    std::error_code ec;
    const std::filesystem::path app_help = _app_dir() / "help.html";
    if (std::filesystem::exists(app_help, ec)) {
        opts_.prompts->open_url(QUrl::fromLocalFile(QString::fromStdString(app_help.string())));
        return;
    }
    if (HELP_HTML.empty()) return;
    // The copy lives in a folder of its own, made private to this user, never at a fixed
    // name in the shared temporary folder.
    // Made again when a temporary-folder cleaner has removed it.
    static std::filesystem::path copy_dir;
    std::error_code gone;
    if (copy_dir.empty() || !std::filesystem::is_directory(copy_dir, gone)) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pagora-help-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        copy_dir = tmpl;
    }
    const std::filesystem::path file = copy_dir / "quillon_help.html";
    try {
        write_file_atomic(file, HELP_HTML, 0600, false);
    } catch (const std::system_error&) {
        return;
    }
    opts_.prompts->open_url(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

void App::_quit_app() {
    try {
        close_ipc_socket();
    } catch (...) {
    }
    try {
        tray_->remove();
    } catch (...) {
    }
    opts_.host->quit();
    quit_done_ = true;
    if (devices_dlg_) devices_dlg_->close();
    hide();
    emit quitRequested();
}

}  // namespace pagora::desktop
