#include "desktop/app.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <arpa/inet.h>
#include <cxxabi.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

#include "api/server_thread.h"
#include "core/config.h"
#include "core/log_queue.h"
#include "core/startup.h"
#include "core/text.h"
#include "desktop/device_dialog.h"
#include "desktop/single_instance.h"

namespace pagora::desktop {

namespace {

// The server thread of the latest start, or nothing; written by the start worker and read
// on the window's thread.
std::mutex server_thread_mutex;
std::shared_ptr<ServerHandle> _server_thread;

const QString kBuild = QStringLiteral("C++20 (GCC %1) / Qt %2").arg(__VERSION__).arg(QT_VERSION_STR);

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string describe(const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string type = (status == 0 && name) ? name : typeid(e).name();
    std::free(name);
    return type + ": " + e.what();
}

// JSON truth as the configuration file means it: false, null, 0 and "" are false.
bool json_truth(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

std::string config_text_value(const char* key, const char* fallback) {
    std::lock_guard lock(_config_lock);
    auto it = _config.find(key);
    if (it == _config.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

int config_port() {
    std::lock_guard lock(_config_lock);
    auto it = _config.find("port");
    if (it == _config.end() || !it->is_number_integer()) return 8765;
    return static_cast<int>(it->get<long long>());
}

const std::vector<std::pair<std::string, QString>>& minimize_labels() {
    static const std::vector<std::pair<std::string, QString>> m = {
        {"minimize", QStringLiteral("タスクバーに最小化")},
        {"tray", QStringLiteral("システムトレイに格納")}};
    return m;
}

const std::vector<std::pair<std::string, QString>>& close_labels() {
    static const std::vector<std::pair<std::string, QString>> m = {
        {"exit", QStringLiteral("サーバーの終了")},
        {"tray", QStringLiteral("システムトレイに格納")}};
    return m;
}

QString label_for(const std::vector<std::pair<std::string, QString>>& map, const std::string& value) {
    for (const auto& [v, l] : map)
        if (v == value) return l;
    return map.front().second;
}

QFont ui_font(int pt, bool bold = false) {
    QFont f(QStringLiteral("Yu Gothic UI"), pt);
    f.setBold(bold);
    return f;
}

QFont mono_font(int pt) {
    QFont f(QStringLiteral("Consolas"), pt);
    f.setStyleHint(QFont::Monospace);
    return f;
}

QPushButton* flat_button(const QString& text, const QString& fg, const QString& bg,
                         const QString& pressed, const QFont& font) {
    auto* b = new QPushButton(text);
    b->setFont(font);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral(
                         "QPushButton{color:%1;background:%2;border:none;padding:6px 8px;}"
                         "QPushButton:pressed{background:%3;}"
                         "QPushButton:disabled{color:#585b70;}")
                         .arg(fg, bg, pressed));
    return b;
}

void set_char_width(QPushButton* b, int chars) {
    const QFontMetrics fm(b->font());
    b->setMinimumWidth(fm.horizontalAdvance(QLatin1Char('0')) * chars + 16);
}

}  // namespace

void install_font_substitutes() {
    QFont::insertSubstitutions(QStringLiteral("Yu Gothic UI"),
                               {QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Color Emoji"),
                                QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Consolas"),
                               {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono CJK JP"),
                                QStringLiteral("Noto Sans CJK JP")});
}

void log_callback_failure(const std::exception* e) {
    App::_log("[ERROR] " + (e ? describe(*e) : std::string("不明なエラー")));
}

void UiChannel::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (!target_) return;
    QMetaObject::invokeMethod(
        target_,
        guarded([fn = std::move(fn)] { fn(); }),
        Qt::QueuedConnection);
}

void UiChannel::detach() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
}

bool autostart_requested(const char* env_value, const QStringList& args) {
    if (env_value && std::string(env_value) == "1") return true;
    for (int i = 1; i < args.size(); ++i)
        if (args[i] == QStringLiteral("--autostart")) return true;
    return false;
}

std::optional<long long> parse_port_text(const QString& text) {
    const QString t = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) {
        negative = t[i] == QLatin1Char('-');
        ++i;
    }
    if (i >= t.size()) return std::nullopt;
    long long value = 0;
    for (; i < t.size(); ++i) {
        if (t[i].isSurrogate() || t[i].category() != QChar::Number_DecimalDigit) return std::nullopt;
        value = value * 10 + t[i].digitValue();
        if (value > 1'000'000'000LL) return std::nullopt;  // far outside any port
    }
    return negative ? -value : value;
}

std::shared_ptr<ServerHandle> App::server_thread() {
    std::lock_guard lock(server_thread_mutex);
    return _server_thread;
}

void App::set_server_thread(std::shared_ptr<ServerHandle> t) {
    std::lock_guard lock(server_thread_mutex);
    _server_thread = std::move(t);
}

App::App(Options opts) : opts_(std::move(opts)) {
    ui_ = std::make_shared<UiChannel>(this);
    if (!opts_.prompts) opts_.prompts = std::make_shared<Prompts>();
    install_font_substitutes();

    setWindowTitle(QStringLiteral("Pagora"));
    resize(720, 560);
    setMinimumSize(620, 480);
    setObjectName(QStringLiteral("App"));
    setStyleSheet(QStringLiteral("QWidget#App{background:%1;}").arg(BG));
    setAttribute(Qt::WA_StyledBackground, true);

    // A missing or unreadable icon leaves the default one.
    const QIcon icon(QString::fromStdString(ICON_PATH.string()));
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) setWindowIcon(icon);

    _tray = nullptr;
    _handling_minimize = false;

    {
        Json cfg = load_config();
        std::lock_guard lock(_config_lock);
        _config = std::move(cfg);
    }

    _build();
    _update_dir_list();

    _log(("Pagora 起動 | " + kBuild).toStdString());
    if (!UNRAR_AVAILABLE)
        _log("[警告] WinRAR が見つかりません（RAR/CBR は使用不可）: " + UNRAR_PATH);

    if (autostart_requested(opts_.autostart_env.empty() ? nullptr : opts_.autostart_env.c_str(),
                            opts_.args)) {
        QTimer::singleShot(500, this, guarded([this] { _start_server(); }));
        QTimer::singleShot(1500, this, guarded([this] { _hide_to_tray(); }));
    }
}

App::~App() { ui_->detach(); }

// ---------------------------------------------------------------- layout

void App::_build() {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    _build_header();
    _build_main();
    _build_log();
    _build_toolbar();
    grid->setRowStretch(2, 1);
    QTimer::singleShot(100, this, guarded([this] { _poll_log(); }));
}

void App::_build_header() {
    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("header"));
    header->setStyleSheet(QStringLiteral("QFrame#header{background:%1;}").arg(PANEL));
    auto* g = new QGridLayout(header);
    g->setContentsMargins(0, 8, 0, 8);
    g->setHorizontalSpacing(0);
    g->setColumnStretch(2, 1);

    auto* name = new QLabel(QStringLiteral("Pagora"));
    name->setFont(ui_font(13, true));
    name->setStyleSheet(QStringLiteral("color:%1;background:%2;margin:0 14px;").arg(FG, PANEL));
    g->addWidget(name, 0, 0);

    _dot = new QLabel(QStringLiteral("●"));
    QFont dotf;
    dotf.setPointSize(16);
    _dot->setFont(dotf);
    _dot->setStyleSheet(QStringLiteral("color:%1;background:%2;margin:0 4px 0 0;").arg(FG_RED, PANEL));
    g->addWidget(_dot, 0, 1);

    _status_lbl = new QLabel(QStringLiteral("停止中"));
    _status_lbl->setFont(ui_font(10));
    _status_lbl->setTextFormat(Qt::PlainText);
    _status_lbl->setStyleSheet(QStringLiteral("color:%1;background:%2;").arg(FG_DIM, PANEL));
    g->addWidget(_status_lbl, 0, 2, Qt::AlignLeft);

    _help_mark = new QLabel(QStringLiteral(" ？ "));
    _help_mark->setFont(ui_font(10, true));
    _help_mark->setStyleSheet(QStringLiteral("color:%1;background:%2;").arg(PANEL, ACCENT));
    _help_mark->setCursor(Qt::PointingHandCursor);
    _help_mark->installEventFilter(this);
    auto* help_box = new QHBoxLayout;
    help_box->setContentsMargins(14, 0, 14, 0);
    help_box->addWidget(_help_mark);
    g->addLayout(help_box, 0, 3, Qt::AlignRight);

    static_cast<QGridLayout*>(layout())->addWidget(header, 0, 0);
}

void App::_build_log() {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("logframe"));
    frame->setStyleSheet(QStringLiteral("QFrame#logframe{background:%1;}").arg(BG));
    auto* g = new QGridLayout(frame);
    g->setContentsMargins(10, 6, 10, 6);
    _log_box = new QPlainTextEdit;
    _log_box->setReadOnly(true);
    _log_box->setFont(mono_font(8));
    _log_box->setFrameShape(QFrame::NoFrame);
    _log_box->setFocusPolicy(Qt::ClickFocus);
    _log_box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _log_box->setStyleSheet(QStringLiteral(
        "QPlainTextEdit{background:#0d0d1a;color:#d4d4d4;border:none;}"
        "QScrollBar:vertical{background:%1;width:12px;margin:0;}"
        "QScrollBar::handle:vertical{background:#45475a;min-height:20px;}"
        "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}").arg(PANEL));
    _log_box->setMinimumHeight(QFontMetrics(_log_box->font()).lineSpacing() * 10 / 2);
    g->addWidget(_log_box, 0, 0);
    static_cast<QGridLayout*>(layout())->addWidget(frame, 2, 0);
}

void App::_build_toolbar() {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("toolbar"));
    frame->setStyleSheet(QStringLiteral("QFrame#toolbar{background:%1;}").arg(BG));
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(0);
    row->addStretch(1);

    _start_btn = flat_button(QStringLiteral("▶  サーバー起動"), FG_GREEN, QStringLiteral("#1a472a"),
                             QStringLiteral("#155724"), ui_font(10, true));
    set_char_width(_start_btn, 16);
    _stop_btn = flat_button(QStringLiteral("■  停止"), FG_RED, QStringLiteral("#3a0a0a"),
                            QStringLiteral("#2d0808"), ui_font(10));
    set_char_width(_stop_btn, 10);
    _stop_btn->setEnabled(false);
    _rescan_btn = flat_button(QStringLiteral("再スキャン"), FG, QStringLiteral("#2a2a4a"),
                              QStringLiteral("#2a2a4a"), ui_font(10));
    set_char_width(_rescan_btn, 10);
    _browser_btn = flat_button(QStringLiteral("🌐 ブラウザで開く"), ACCENT, QStringLiteral("#2a2a4a"),
                               QStringLiteral("#2a2a4a"), ui_font(10));
    set_char_width(_browser_btn, 15);
    _browser_btn->setEnabled(false);

    row->addSpacing(8);
    row->addWidget(_start_btn);
    row->addSpacing(8 + 4);
    row->addWidget(_stop_btn);
    row->addSpacing(4 + 8);
    row->addWidget(_rescan_btn);
    row->addSpacing(8 + 4);
    row->addWidget(_browser_btn);
    row->addSpacing(4);
    row->addStretch(1);

    connect(_start_btn, &QPushButton::clicked, this, guarded([this] { _start_server(); }));
    connect(_stop_btn, &QPushButton::clicked, this, guarded([this] { _stop_server(); }));
    connect(_rescan_btn, &QPushButton::clicked, this, guarded([this] { _do_scan(); }));
    connect(_browser_btn, &QPushButton::clicked, this, guarded([this] { _open_browser(); }));
    static_cast<QGridLayout*>(layout())->addWidget(frame, 3, 0);
}

void App::_build_main() {
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("mainpanel"));
    panel->setStyleSheet(QStringLiteral(
        "QFrame#mainpanel{background:%1;}"
        "QGroupBox{color:%2;background:%1;border:1px solid #313244;margin-top:10px;padding-top:4px;}"
        "QGroupBox::title{subcontrol-origin:margin;left:8px;padding:0;}")
                             .arg(BG, FG));
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(10, 10, 10, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);

    // Folders.
    auto* dirs = new QGroupBox(QStringLiteral(" 本棚登録 "));
    dirs->setFont(ui_font(9));
    auto* dg = new QGridLayout(dirs);
    dg->setContentsMargins(0, 4, 0, 4);
    dg->setColumnStretch(0, 1);
    dg->setRowStretch(0, 1);
    _dir_lb = new QListWidget;
    _dir_lb->setFont(mono_font(9));
    _dir_lb->setFrameShape(QFrame::NoFrame);
    _dir_lb->setFocusPolicy(Qt::NoFocus);
    _dir_lb->setStyleSheet(QStringLiteral("QListWidget{color:%1;background:%2;border:none;}"
                                          "QListWidget::item:selected{color:%3;background:%4;}")
                               .arg(FG, PANEL, BG, ACCENT));
    _dir_lb->setMinimumHeight(QFontMetrics(_dir_lb->font()).lineSpacing() * 5);
    auto* lbwrap = new QHBoxLayout;
    lbwrap->setContentsMargins(6, 2, 6, 2);
    lbwrap->addWidget(_dir_lb);
    dg->addLayout(lbwrap, 0, 0, 1, 2);
    auto* add = flat_button(QStringLiteral("＋ 追加"), FG, QStringLiteral("#2a2a4a"),
                            QStringLiteral("#2a2a4a"), ui_font(9));
    auto* rem = flat_button(QStringLiteral("－ 削除"), FG, QStringLiteral("#2a2a4a"),
                            QStringLiteral("#2a2a4a"), ui_font(9));
    add->setObjectName(QStringLiteral("add_dir"));
    rem->setObjectName(QStringLiteral("remove_dir"));
    auto* brow = new QHBoxLayout;
    brow->setContentsMargins(4, 2, 4, 2);
    brow->setSpacing(4);
    brow->addWidget(add);
    brow->addWidget(rem);
    brow->addStretch(1);
    dg->addLayout(brow, 1, 0, 1, 2);
    _books_lbl = new QLabel(QStringLiteral("登録: 0 冊"));
    _books_lbl->setFont(ui_font(8));
    _books_lbl->setStyleSheet(QStringLiteral("color:%1;background:%2;margin:2px 6px;").arg(FG_DIM, BG));
    dg->addWidget(_books_lbl, 2, 0, 1, 2, Qt::AlignLeft);
    grid->addWidget(dirs, 0, 0);
    connect(add, &QPushButton::clicked, this, guarded([this] { _add_dir(); }));
    connect(rem, &QPushButton::clicked, this, guarded([this] { _remove_dir(); }));

    // Connection settings.
    auto* conn = new QGroupBox(QStringLiteral(" 接続設定 "));
    conn->setFont(ui_font(9));
    auto* cg = new QGridLayout(conn);
    cg->setContentsMargins(0, 4, 0, 4);
    cg->setColumnStretch(1, 1);
    auto* port_lbl = new QLabel(QStringLiteral("ポート番号"));
    port_lbl->setFont(ui_font(9));
    port_lbl->setStyleSheet(QStringLiteral("color:%1;background:%2;margin:5px 8px;").arg(FG_DIM, BG));
    cg->addWidget(port_lbl, 0, 0, Qt::AlignLeft);
    _port_entry = new QLineEdit;
    _port_entry->setFont(mono_font(10));
    _port_entry->setFrame(false);
    _port_entry->setStyleSheet(QStringLiteral("QLineEdit{color:%1;background:%2;border:none;margin:5px 8px 5px 0;}")
                                   .arg(FG, PANEL));
    cg->addWidget(_port_entry, 0, 1);
    const QString check_style = QStringLiteral(
                                    "QCheckBox{color:%1;background:%2;}"
                                    "QCheckBox:hover{color:%3;}"
                                    "QCheckBox::indicator{background:%4;border:1px solid %1;width:11px;height:11px;}"
                                    "QCheckBox::indicator:checked{background:%5;}")
                                    .arg(FG_DIM, BG, FG, PANEL, ACCENT);
    _upnp4_var = new QCheckBox(QStringLiteral("外出先からのIPv4自動接続を許可（UPnP）"));
    _upnp4_var->setFont(ui_font(8));
    _upnp4_var->setStyleSheet(check_style);
    _ipv6_var = new QCheckBox(QStringLiteral("外出先からのIPv6直結を許可（テスト用にOFF可）"));
    _ipv6_var->setFont(ui_font(8));
    _ipv6_var->setStyleSheet(check_style);
    auto* c1 = new QHBoxLayout;
    c1->setContentsMargins(6, 6, 6, 0);
    c1->addWidget(_upnp4_var);
    c1->addStretch(1);
    cg->addLayout(c1, 1, 0, 1, 2);
    auto* c2 = new QHBoxLayout;
    c2->setContentsMargins(6, 2, 6, 0);
    c2->addWidget(_ipv6_var);
    c2->addStretch(1);
    cg->addLayout(c2, 2, 0, 1, 2);
    auto* note = new QLabel(QStringLiteral(
        "【接続方法】 同じWi-Fi内ならアプリの「LAN内を探す」でサーバーを自動検出。タップすると認証要求が届くので"
        "「端末管理」から承認してください。一度認証が終われば、外出先では自動で接続方法を切り替えて接続されます。"));
    note->setFont(ui_font(8));
    note->setWordWrap(true);
    note->setMaximumWidth(340);
    note->setStyleSheet(QStringLiteral("color:%1;background:%2;").arg(FG_DIM, BG));
    auto* nw = new QHBoxLayout;
    nw->setContentsMargins(8, 6, 8, 0);
    nw->addWidget(note);
    nw->addStretch(1);
    cg->addLayout(nw, 3, 0, 1, 2);
    auto* devices = flat_button(QStringLiteral("端末管理..."), ACCENT, QStringLiteral("#1a2a3a"),
                                QStringLiteral("#1a2a3a"), ui_font(9));
    devices->setObjectName(QStringLiteral("manage_devices"));
    auto* save = flat_button(QStringLiteral("設定を保存"), FG, QStringLiteral("#2a2a4a"),
                             QStringLiteral("#2a2a4a"), ui_font(9));
    save->setObjectName(QStringLiteral("save_settings"));
    auto* crow = new QHBoxLayout;
    crow->setContentsMargins(8, 8, 8, 6);
    crow->setSpacing(4);
    crow->addStretch(1);
    crow->addWidget(devices);
    crow->addWidget(save);
    cg->addLayout(crow, 4, 0, 1, 2);
    grid->addWidget(conn, 0, 1);
    connect(devices, &QPushButton::clicked, this, guarded([this] { _manage_devices(); }));
    connect(save, &QPushButton::clicked, this, guarded([this] { _save_settings(); }));

    // Window behaviour.
    auto* win = new QGroupBox(QStringLiteral(" ウィンドウ操作 "));
    win->setFont(ui_font(9));
    auto* wrow = new QHBoxLayout(win);
    wrow->setContentsMargins(0, 6, 0, 6);
    wrow->setSpacing(0);
    const QString combo_style = QStringLiteral(
                                    "QComboBox{color:%1;background:%2;border:none;padding:2px 6px;}"
                                    "QComboBox:hover{color:%3;background:%4;}"
                                    "QComboBox QAbstractItemView{color:%1;background:%2;"
                                    "selection-color:%3;selection-background-color:%4;}")
                                    .arg(FG, PANEL, BG, ACCENT);
    auto make_label = [](const QString& text) {
        auto* l = new QLabel(text);
        l->setFont(ui_font(9));
        l->setStyleSheet(QStringLiteral("color:%1;background:%2;").arg(FG_DIM, BG));
        return l;
    };
    auto make_combo = [&](const std::vector<std::pair<std::string, QString>>& map) {
        auto* c = new QComboBox;
        c->setFont(ui_font(9));
        c->setFocusPolicy(Qt::NoFocus);
        c->setStyleSheet(combo_style);
        for (const auto& [v, l] : map) c->addItem(l);
        return c;
    };
    _min_var = make_combo(minimize_labels());
    _close_var = make_combo(close_labels());
    wrow->addSpacing(12);
    wrow->addWidget(make_label(QStringLiteral("最小化ボタン:")));
    wrow->addSpacing(4);
    wrow->addWidget(_min_var, 1);
    wrow->addSpacing(24);
    wrow->addWidget(make_label(QStringLiteral("閉じるボタン:")));
    wrow->addSpacing(4);
    wrow->addWidget(_close_var, 1);
    wrow->addSpacing(12);
    grid->addWidget(win, 1, 0, 1, 2);

    // Initial values.
    {
        std::lock_guard lock(_config_lock);
        auto it = _config.find("port");
        if (it == _config.end())
            _port_entry->setText(QStringLiteral("8765"));
        else if (it->is_string())
            _port_entry->setText(q(it->get<std::string>()));
        else
            _port_entry->setText(q(it->dump()));
        auto truth = [](const char* key) {
            auto i = _config.find(key);
            return i == _config.end() ? true : json_truth(*i);
        };
        _upnp4_var->setChecked(truth("upnp_ipv4_open"));
        _ipv6_var->setChecked(truth("report_ipv6"));
    }
    _min_var->setCurrentText(label_for(minimize_labels(), config_text_value("on_minimize", "minimize")));
    _close_var->setCurrentText(label_for(close_labels(), config_text_value("on_close", "exit")));
    // "activated" also fires when the item already shown is picked again.
    connect(_min_var, &QComboBox::activated, this, guarded([this](int i) { _on_min_change(_min_var->itemText(i)); }));
    connect(_close_var, &QComboBox::activated, this,
            guarded([this](int i) { _on_close_change(_close_var->itemText(i)); }));

    static_cast<QGridLayout*>(layout())->addWidget(panel, 1, 0);
}

bool App::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _help_mark && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        guarded([this] { _open_help(); })();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- log view

void App::_log(const std::string& text) { _log_queue.put(text); }

void App::_poll_log() {
    while (auto line = _log_queue.try_take()) {
        QTextCursor c(_log_box->document());
        c.movePosition(QTextCursor::End);
        c.insertText(QString::fromStdString(*line) + QLatin1Char('\n'));
        _log_box->verticalScrollBar()->setValue(_log_box->verticalScrollBar()->maximum());
    }
    QTimer::singleShot(100, this, guarded([this] { _poll_log(); }));
}

// ---------------------------------------------------------------- main panel actions

bool App::save_or_report(const QString& what) {
    try {
        std::lock_guard lock(_config_lock);
        save_config(_config);
        return true;
    } catch (const std::exception& e) {
        _log("[ERROR] 設定ファイルを保存できませんでした（" + what.toStdString() + "）: " + e.what());
        opts_.prompts->error(this, QStringLiteral("エラー"),
                             QStringLiteral("設定ファイルを保存できませんでした。\n変更はこの実行中だけ有効です。\n\n%1")
                                 .arg(QString::fromStdString(to_valid_utf8(e.what()))));
        return false;
    }
}

void App::_update_dir_list() {
    _dir_lb->clear();
    for (const auto& d : config_scan_dirs()) _dir_lb->addItem(QString::fromStdString(to_valid_utf8(d)));
}

void App::_add_dir() {
    const QString chosen = opts_.prompts->choose_folder(this, QStringLiteral("スキャンするフォルダを選択"));
    if (chosen.isEmpty()) return;
    const std::string path = chosen.toStdString();
    {
        std::lock_guard lock(_config_lock);
        for (const auto& d : config_scan_dirs())
            if (d == path) return;
        if (!_config.contains("scan_dirs") || !_config["scan_dirs"].is_array())
            _config["scan_dirs"] = Json::array();
        _config["scan_dirs"].push_back(path);
    }
    save_or_report(QStringLiteral("フォルダ追加"));
    _update_dir_list();
    _log("フォルダ追加: " + path);
    start_worker([this] { _scan_bg(); });
}

void App::_remove_dir() {
    const auto sel = _dir_lb->selectionModel()->selectedRows();
    if (sel.isEmpty()) return;
    int i = sel.front().row();
    for (const auto& idx : sel) i = std::min(i, idx.row());
    std::string path;
    {
        std::lock_guard lock(_config_lock);
        auto it = _config.find("scan_dirs");
        if (it == _config.end() || !it->is_array() || i >= static_cast<int>(it->size())) return;
        path = (*it)[i].is_string() ? (*it)[i].get<std::string>() : (*it)[i].dump();
        it->erase(it->begin() + i);
    }
    save_or_report(QStringLiteral("フォルダ削除"));
    _update_dir_list();
    _log("フォルダ削除: " + path);
    start_worker([this] { _scan_bg(); });
}

void App::_save_settings() {
    const auto port = parse_port_text(_port_entry->text());
    if (!port) {
        opts_.prompts->error(this, QStringLiteral("エラー"), QStringLiteral("ポート番号は整数で入力してください"));
        return;
    }
    if (*port < 1 || *port > 65535) {
        opts_.prompts->error(this, QStringLiteral("エラー"),
                             QStringLiteral("ポート番号は1〜65535の範囲で入力してください"));
        return;
    }
    {
        std::lock_guard lock(_config_lock);
        _config["port"] = *port;
        _config["upnp_ipv4_open"] = _upnp4_var->isChecked();
        _config["report_ipv6"] = _ipv6_var->isChecked();
    }
    if (!save_or_report(QStringLiteral("設定"))) return;
    _log("設定を保存しました（IPv4/IPv6の変更は60秒以内に反映）");
}

void App::_on_min_change(const QString& label) {
    for (const auto& [v, l] : minimize_labels())
        if (l == label) {
            {
                std::lock_guard lock(_config_lock);
                _config["on_minimize"] = v;
            }
            save_or_report(QStringLiteral("最小化ボタン"));
            return;
        }
}

void App::_on_close_change(const QString& label) {
    for (const auto& [v, l] : close_labels())
        if (l == label) {
            {
                std::lock_guard lock(_config_lock);
                _config["on_close"] = v;
            }
            save_or_report(QStringLiteral("閉じるボタン"));
            return;
        }
}

void App::_manage_devices() {
    auto* dlg = new DeviceDialog(this, opts_.prompts);
    _devices_dlg = dlg;
    dlg->show();
}

// ---------------------------------------------------------------- server

void App::start_worker(std::function<void()> body) {
    std::thread([body = std::move(body)] {
        try {
            body();
        } catch (...) {
            // Worker failures end the worker quietly.
        }
    }).detach();
}

void App::set_state(const QString& dot_color, const QString& text, const QString& text_color) {
    if (!dot_color.isEmpty())
        _dot->setStyleSheet(QStringLiteral("color:%1;background:%2;margin:0 4px 0 0;").arg(dot_color, PANEL));
    if (!text.isNull()) {
        _status_lbl->setText(text);
        _status_lbl->setStyleSheet(QStringLiteral("color:%1;background:%2;").arg(text_color, PANEL));
    }
}

void App::_start_server() {
    if (config_scan_dirs().empty() &&
        !opts_.prompts->ask_yes_no(this, QStringLiteral("確認"),
                                   QStringLiteral("本棚フォルダが未設定です。\nこのまま起動しますか？")))
        return;
    const int port = config_port();
    if (!port_available(port)) {
        opts_.prompts->error(this, QStringLiteral("エラー"),
                             QStringLiteral("ポート %1 は既に使用中です。\n前回のサーバーが完全に停止していないか、\n"
                                            "別のアプリが使用しています。\n\nしばらく待つか、ポート番号を変更してください。")
                                 .arg(port));
        return;
    }
    _start_btn->setEnabled(false);
    _stop_btn->setEnabled(true);
    set_state(FG_YELLOW, QStringLiteral("準備中..."), FG_YELLOW);
    ++start_generation_;
    start_worker([this] { _start_server_bg(); });
}

void App::_start_server_bg() {
    // Runs on the start worker: touches no widget; everything shown goes through post().
    auto host = opts_.host;
    auto ui = ui_;
    const int delay = opts_.alive_check_delay_ms;
    const int generation = start_generation_.load();
    bool server_started = false;
    try {
        std::size_t n = 0;
        if (host->book_count() == 0) {
            _log("スキャン中（初回）...");
            n = host->scan_books(config_scan_dirs());
            _log("スキャン完了: " + std::to_string(n) + " 冊");
            ui->post([this, n] { _books_lbl->setText(QStringLiteral("登録: %1 冊").arg(n)); });
        } else {
            n = host->book_count();
            _log("スキャン済み: " + std::to_string(n) + " 冊");
        }

        _log("[DEBUG] TLS証明書確認中...");
        const std::string fp = host->ensure_tls_cert();
        _log("  cert fingerprint: " + QString::fromStdString(fp).left(16).toStdString() + "…");

        _log("[DEBUG] サーバースレッドを作成中...");
        const std::string cfg_host = config_text_value("host", "0.0.0.0");
        const int port = config_port();
        const std::string listen_host = (cfg_host == "0.0.0.0" || cfg_host.empty()) ? "::" : cfg_host;
        auto server = host->make_server(listen_host, port, CERT_PATH.string(), KEY_PATH.string());
        set_server_thread(server);
        _log("[DEBUG] start() 呼び出し...");
        server->start();
        server_started = true;
        _log("[DEBUG] start() 完了");

        host->start_discovery_responder();
        // Remote access (the signaling thread) is started here, right after discovery.
        // The address monitor is started here, after remote access.

        _log("[DEBUG] IPアドレス取得中...");
        const std::string ip = host->get_local_ip();
        const QString url = QStringLiteral("https://%1:%2").arg(q(ip)).arg(port);
        ui->post([this, url] { set_state({}, QStringLiteral("起動中...  ") + url, FG_YELLOW); });
        _log("サーバー起動中: " + url.toStdString() + "（HTTPS）");
        _log("  登録冊数: " + std::to_string(n) + " 冊");
        ui->post([this, url, delay, generation] {
            QTimer::singleShot(delay, this, guarded([this, url, generation] {
                // A stop since this start has already shown the stopped state.
                if (generation == start_generation_.load()) _check_server_alive(url);
            }));
        });
    } catch (const std::exception& e) {
        const std::string msg = e.what();
        _log("[ERROR] 起動処理でエラー: " + msg);
        _log("[ERROR] " + describe(e));
        ui->post([this, msg, server_started] {
            set_state(FG_RED, QStringLiteral("起動失敗"), FG_RED);
            _start_btn->setEnabled(true);
            // A server that is already up can still be stopped.
            _stop_btn->setEnabled(server_started);
            opts_.prompts->error(this, QStringLiteral("起動エラー"),
                                 QStringLiteral("サーバーの起動に失敗しました。\n\n%1")
                                     .arg(QString::fromStdString(to_valid_utf8(msg))));
        });
    }
}

void App::_check_server_alive(const QString& url) {
    auto t = server_thread();
    if (t && t->is_alive()) {
        set_state(FG_GREEN, QStringLiteral("稼働中  ") + url, FG_GREEN);
        _browser_btn->setEnabled(true);
        _log("サーバー起動完了");
        if (opts_.host->book_count() > 0 && !opts_.host->preloading()) {
            _log("バックグラウンドでサムネイルキャッシュを生成します...");
            opts_.host->start_preload();
        }
        return;
    }
    std::string err = t ? t->error() : std::string();
    if (err.empty()) err = "不明なエラー（ログを確認してください）";
    set_state(FG_RED, QStringLiteral("起動失敗"), FG_RED);
    _start_btn->setEnabled(true);
    _stop_btn->setEnabled(false);
    _log("[ERROR] サーバーが起動できませんでした: " + err);
    opts_.prompts->error(this, QStringLiteral("サーバー起動失敗"),
                         QStringLiteral("サーバーを起動できませんでした。\n\n%1").arg(q(to_valid_utf8(err))));
}

void App::_stop_server() {
    ++start_generation_;
    if (auto t = server_thread()) {
        t->stop();
        set_server_thread(nullptr);
    }
    // The address monitor's running flag is cleared here.
    set_state(FG_RED, QStringLiteral("停止中"), FG_DIM);
    _start_btn->setEnabled(true);
    _stop_btn->setEnabled(false);
    _browser_btn->setEnabled(false);
    _log("サーバーを停止しました");
}

void App::_do_scan() {
    if (config_scan_dirs().empty()) {
        opts_.prompts->warning(this, QStringLiteral("警告"), QStringLiteral("スキャンするフォルダを追加してください"));
        return;
    }
    start_worker([this] { _scan_bg(); });
}

void App::_scan_bg() {
    auto host = opts_.host;
    auto ui = ui_;
    _log("スキャン開始...");
    const std::size_t n = host->scan_books(config_scan_dirs());
    _log("スキャン完了: " + std::to_string(n) + " 冊登録");
    ui->post([this, n] { _books_lbl->setText(QStringLiteral("登録: %1 冊").arg(n)); });
}

void App::_open_browser() {
    auto t = server_thread();
    if (!t || !t->is_alive()) {
        opts_.prompts->info(this, QStringLiteral("ブラウザで開く"), QStringLiteral("先にサーバーを起動してください。"));
        return;
    }
    const QString url = QStringLiteral("https://127.0.0.1:%1/?token=%2")
                            .arg(config_port())
                            .arg(q(opts_.host->browser_token()));
    if (!opts_.prompts->open_url(QUrl(url, QUrl::StrictMode))) {
        // Neither the log nor the box shows the address: it carries the token.
        _log("[ERROR] ブラウザを開けませんでした");
        opts_.prompts->error(this, QStringLiteral("ブラウザで開く"), QStringLiteral("既定のブラウザを開けませんでした。"));
        return;
    }
    _log("ブラウザでビューワーを開きました");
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
    if (config_text_value("on_close", "exit") == "tray")
        _hide_to_tray();
    else
        _quit_app();
}

void App::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && !_handling_minimize) {
        _handling_minimize = true;
        QTimer::singleShot(0, this, guarded([this] { _check_minimized(); }));
    }
}

void App::_check_minimized() {
    try {
        if (isMinimized()) _minimize_action();
    } catch (...) {
    }
    _handling_minimize = false;
}

void App::_minimize_action() {
    // "tray" hides the window to the tray; otherwise it stays minimised on the taskbar.
    if (config_text_value("on_minimize", "minimize") == "tray") _hide_to_tray();
}

QImage App::_make_tray_image() {
    QImage img(QString::fromStdString(TRAY_ICON_PATH.string()));
    if (!img.isNull())
        return img.convertToFormat(QImage::Format_RGBA8888)
            .scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage s(64, 64, QImage::Format_RGB32);
    s.fill(QColor(24, 24, 37));
    QPainter p(&s);
    auto rect = [&](int x0, int y0, int x1, int y1, QColor c) { p.fillRect(x0, y0, x1 - x0 + 1, y1 - y0 + 1, c); };
    rect(16, 10, 50, 54, QColor(137, 180, 250));
    rect(16, 10, 26, 54, QColor(203, 166, 247));
    rect(30, 20, 46, 23, QColor(24, 24, 37));
    p.end();
    return s;
}

void App::_hide_to_tray() {
    if (!TRAY_AVAILABLE) {
        opts_.prompts->info(this, QStringLiteral("システムトレイ"),
                            QStringLiteral("システムトレイに常駐するための機能が見つかりません。\n"
                                           "代わりにウィンドウを最小化します。"));
        showMinimized();
        return;
    }
    hide();
    if (!_tray) {
        _tray = new QSystemTrayIcon(QIcon(QPixmap::fromImage(_make_tray_image())), this);
        _tray->setToolTip(QStringLiteral("Pagora"));
        auto* menu = new QMenu(this);
        QAction* show_act = menu->addAction(QStringLiteral("表示"));
        menu->setDefaultAction(show_act);
        QAction* quit_act = menu->addAction(QStringLiteral("終了"));
        connect(show_act, &QAction::triggered, this, [this] { post([this] { _show_window(); }); });
        connect(quit_act, &QAction::triggered, this, [this] { post([this] { _quit_app(); }); });
        connect(_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
                post([this] { _show_window(); });
        });
        connect(_tray, &QObject::destroyed, menu, &QObject::deleteLater);
        _tray->setContextMenu(menu);
        _tray->show();
    }
    _log("システムトレイに格納しました（トレイアイコンから復帰）");
}

void App::_show_window() {
    if (_tray) {
        _tray->hide();
        _tray->deleteLater();
        _tray = nullptr;
    }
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
    if (help_copy_dir.isEmpty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pagora-help-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        help_copy_dir = QString::fromStdString(tmpl);
    }
    const std::string file = (std::filesystem::path(help_copy_dir.toStdString()) / "quillon_help.html").string();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < HELP_HTML.size()) {
        const ssize_t w = ::write(fd, HELP_HTML.data() + done, HELP_HTML.size() - done);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    if (done != HELP_HTML.size()) return;
    opts_.prompts->open_url(QUrl::fromLocalFile(QString::fromStdString(file)));
}

void App::_quit_app() {
    try {
        close_ipc_socket();
    } catch (...) {
    }
    try {
        if (_tray) {
            _tray->hide();
            delete _tray;
        }
    } catch (...) {
    }
    _tray = nullptr;
    // Remote access is stopped here: the signaling flag cleared and this host's presence
    // record deleted, waiting at most 3 seconds.
    try {
        if (auto t = server_thread()) t->stop();
    } catch (...) {
    }
    set_server_thread(nullptr);
    quit_done_ = true;
    if (_devices_dlg) _devices_dlg->close();
    hide();
    ui_->detach();
    emit quitRequested();
}

}  // namespace pagora::desktop
