#include "desktop/main_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "core/text.h"
#include "desktop/log_view.h"
#include "desktop/theme.h"
#include "desktop/ui_thread.h"

namespace pagora::desktop {

using namespace theme;

namespace {

using Labels = std::vector<std::pair<std::string, QString>>;

const Labels& minimize_labels() {
    static const Labels m = {{ON_MINIMIZE_MINIMIZE, QStringLiteral("タスクバーに最小化")},
                             {ON_MINIMIZE_TRAY, QStringLiteral("システムトレイに格納")}};
    return m;
}

const Labels& close_labels() {
    static const Labels m = {{ON_CLOSE_EXIT, QStringLiteral("サーバーの終了")},
                             {ON_CLOSE_TRAY, QStringLiteral("システムトレイに格納")}};
    return m;
}

QString label_for(const Labels& map, const std::string& value) {
    for (const auto& [v, l] : map)
        if (v == value) return l;
    return map.front().second;
}

QLabel* dim_label(const QString& text, int pt, const QString& margin = {}) {
    auto* l = new QLabel(text);
    l->setFont(ui_font(pt));
    l->setStyleSheet(text_style(FG_DIM, BG, margin));
    return l;
}

QHBoxLayout* padded(QWidget* w, int l, int t, int r, int b, bool stretch = true) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(l, t, r, b);
    row->addWidget(w);
    if (stretch) row->addStretch(1);
    return row;
}

}  // namespace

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

MainPanel::MainPanel(std::shared_ptr<Prompts> prompts, QWidget* parent)
    : QFrame(parent), prompts_(std::move(prompts)) {
    setObjectName(QStringLiteral("mainpanel"));
    setStyleSheet(named_background("QFrame", objectName(), BG) + group_style());
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);
    grid->addWidget(build_folders(), 0, 0);
    grid->addWidget(build_connection(), 0, 1);
    grid->addWidget(build_behaviour(), 1, 0, 1, 2);
    update_dir_list();
}

QWidget* MainPanel::build_folders() {
    auto* box = new QGroupBox(QStringLiteral(" 本棚登録 "));
    box->setFont(ui_font(9));
    auto* g = new QGridLayout(box);
    g->setContentsMargins(0, 4, 0, 4);
    g->setColumnStretch(0, 1);
    g->setRowStretch(0, 1);
    dirs_ = new QListWidget;
    dirs_->setObjectName(QStringLiteral("dir_list"));
    dirs_->setFont(mono_font(9));
    dirs_->setFrameShape(QFrame::NoFrame);
    dirs_->setFocusPolicy(Qt::NoFocus);
    dirs_->setStyleSheet(list_style(false));
    dirs_->setMinimumHeight(QFontMetrics(dirs_->font()).lineSpacing() * 5);
    g->addLayout(padded(dirs_, 6, 2, 6, 2, false), 0, 0, 1, 2);

    auto* add = flat_button(QStringLiteral("＋ 追加"), FG, NEUTRAL_BG, NEUTRAL_BG, ui_font(9));
    auto* rem = flat_button(QStringLiteral("－ 削除"), FG, NEUTRAL_BG, NEUTRAL_BG, ui_font(9));
    add->setObjectName(QStringLiteral("add_dir"));
    rem->setObjectName(QStringLiteral("remove_dir"));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(4);
    row->addWidget(add);
    row->addWidget(rem);
    row->addStretch(1);
    g->addLayout(row, 1, 0, 1, 2);

    books_ = dim_label(QStringLiteral("登録: 0 冊"), 8, QStringLiteral("2px 6px"));
    books_->setObjectName(QStringLiteral("books_label"));
    g->addWidget(books_, 2, 0, 1, 2, Qt::AlignLeft);
    connect(add, &QPushButton::clicked, this, guarded([this] { add_dir(); }));
    connect(rem, &QPushButton::clicked, this, guarded([this] { remove_dir(); }));
    return box;
}

QWidget* MainPanel::build_connection() {
    auto* box = new QGroupBox(QStringLiteral(" 接続設定 "));
    box->setFont(ui_font(9));
    auto* g = new QGridLayout(box);
    g->setContentsMargins(0, 4, 0, 4);
    g->setColumnStretch(1, 1);
    g->addWidget(dim_label(QStringLiteral("ポート番号"), 9, QStringLiteral("5px 8px")), 0, 0, Qt::AlignLeft);
    port_ = new QLineEdit;
    port_->setObjectName(QStringLiteral("port"));
    port_->setFont(mono_font(10));
    port_->setFrame(false);
    port_->setStyleSheet(QStringLiteral("QLineEdit{%1border:none;}").arg(text_style(FG, PANEL, "5px 8px 5px 0")));
    g->addWidget(port_, 0, 1);

    upnp4_ = new QCheckBox(QStringLiteral("外出先からのIPv4自動接続を許可（UPnP）"));
    upnp4_->setObjectName(QStringLiteral("upnp_ipv4_open"));
    ipv6_ = new QCheckBox(QStringLiteral("外出先からのIPv6直結を許可（テスト用にOFF可）"));
    ipv6_->setObjectName(QStringLiteral("report_ipv6"));
    for (auto* c : {upnp4_, ipv6_}) {
        c->setFont(ui_font(8));
        c->setStyleSheet(check_style());
    }
    g->addLayout(padded(upnp4_, 6, 6, 6, 0), 1, 0, 1, 2);
    g->addLayout(padded(ipv6_, 6, 2, 6, 0), 2, 0, 1, 2);

    auto* note = dim_label(
        QStringLiteral("【接続方法】 同じWi-Fi内ならアプリの「LAN内を探す」でサーバーを自動検出。タップすると認証要求が届くので"
                       "「端末管理」から承認してください。一度認証が終われば、外出先では自動で接続方法を切り替えて接続されます。"),
        8);
    note->setWordWrap(true);
    note->setMaximumWidth(340);
    g->addLayout(padded(note, 8, 6, 8, 0), 3, 0, 1, 2);

    auto* devices = flat_button(QStringLiteral("端末管理..."), ACCENT, DEVICES_BG, DEVICES_BG, ui_font(9));
    devices->setObjectName(QStringLiteral("manage_devices"));
    auto* save = flat_button(QStringLiteral("設定を保存"), FG, NEUTRAL_BG, NEUTRAL_BG, ui_font(9));
    save->setObjectName(QStringLiteral("save_settings"));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(8, 8, 8, 6);
    row->setSpacing(4);
    row->addStretch(1);
    row->addWidget(devices);
    row->addWidget(save);
    g->addLayout(row, 4, 0, 1, 2);
    connect(devices, &QPushButton::clicked, this, &MainPanel::manageDevicesRequested);
    connect(save, &QPushButton::clicked, this, guarded([this] { save_settings(); }));

    try {
        port_->setText(QString::number(setting_port()));
    } catch (const std::invalid_argument&) {
        port_->setText(QString::number(DEFAULT_PORT));
    }
    upnp4_->setChecked(setting_upnp_ipv4_open());
    ipv6_->setChecked(setting_report_ipv6());
    return box;
}

QWidget* MainPanel::build_behaviour() {
    auto* box = new QGroupBox(QStringLiteral(" ウィンドウ操作 "));
    box->setFont(ui_font(9));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(0);
    auto make_combo = [](const Labels& map, const char* name) {
        auto* c = new QComboBox;
        c->setObjectName(QLatin1String(name));
        c->setFont(ui_font(9));
        c->setFocusPolicy(Qt::NoFocus);
        c->setStyleSheet(combo_style());
        for (const auto& [v, l] : map) c->addItem(l);
        return c;
    };
    on_minimize_ = make_combo(minimize_labels(), "on_minimize");
    on_close_ = make_combo(close_labels(), "on_close");
    row->addSpacing(12);
    row->addWidget(dim_label(QStringLiteral("最小化ボタン:"), 9));
    row->addSpacing(4);
    row->addWidget(on_minimize_, 1);
    row->addSpacing(24);
    row->addWidget(dim_label(QStringLiteral("閉じるボタン:"), 9));
    row->addSpacing(4);
    row->addWidget(on_close_, 1);
    row->addSpacing(12);

    on_minimize_->setCurrentText(label_for(minimize_labels(), setting_on_minimize()));
    on_close_->setCurrentText(label_for(close_labels(), setting_on_close()));
    // "activated" also fires when the item already shown is picked again.
    connect(on_minimize_, &QComboBox::activated, this,
            guarded([this](int i) { choice_picked(Choice::on_minimize, on_minimize_->itemText(i)); }));
    connect(on_close_, &QComboBox::activated, this,
            guarded([this](int i) { choice_picked(Choice::on_close, on_close_->itemText(i)); }));
    return box;
}

bool MainPanel::report_save_failure(const QString& what, const std::string& error) {
    if (error.empty()) return false;
    LogView::log("[ERROR] 設定ファイルを保存できませんでした（" + what.toStdString() + "）: " + error);
    prompts_->error(this, QStringLiteral("エラー"),
                    QStringLiteral("設定ファイルを保存できませんでした。\n変更はこの実行中だけ有効です。\n\n%1")
                        .arg(QString::fromStdString(to_valid_utf8(error))));
    return true;
}

void MainPanel::update_dir_list() {
    dirs_->clear();
    for (const auto& d : setting_scan_dirs()) dirs_->addItem(QString::fromStdString(to_valid_utf8(d)));
}

void MainPanel::show_book_count(std::size_t n) { books_->setText(QStringLiteral("登録: %1 冊").arg(n)); }

void MainPanel::add_dir() {
    const QString chosen = prompts_->choose_folder(this, QStringLiteral("スキャンするフォルダを選択"));
    if (chosen.isEmpty()) return;
    const std::string path = chosen.toStdString();
    const SettingsWrite w = add_scan_dir(path);
    if (!w.changed) return;
    report_save_failure(QStringLiteral("フォルダ追加"), w.save_error);
    update_dir_list();
    LogView::log("フォルダ追加: " + path);
    emit foldersChanged();
}

void MainPanel::remove_dir() {
    const auto sel = dirs_->selectionModel()->selectedRows();
    if (sel.isEmpty()) return;
    int i = sel.front().row();
    for (const auto& idx : sel) i = std::min(i, idx.row());
    const SettingsWrite w = remove_scan_dir(static_cast<std::size_t>(i));
    if (!w.changed) return;
    report_save_failure(QStringLiteral("フォルダ削除"), w.save_error);
    update_dir_list();
    LogView::log("フォルダ削除: " + w.value);
    emit foldersChanged();
}

void MainPanel::save_settings() {
    const auto port = parse_port_text(port_->text());
    if (!port) {
        prompts_->error(this, QStringLiteral("エラー"), QStringLiteral("ポート番号は整数で入力してください"));
        return;
    }
    if (*port < 1 || *port > 65535) {
        prompts_->error(this, QStringLiteral("エラー"), QStringLiteral("ポート番号は1〜65535の範囲で入力してください"));
        return;
    }
    const SettingsWrite w =
        save_connection_settings(static_cast<int>(*port), upnp4_->isChecked(), ipv6_->isChecked());
    if (report_save_failure(QStringLiteral("設定"), w.save_error)) return;
    LogView::log("設定を保存しました（IPv4/IPv6の変更は60秒以内に反映）");
}

void MainPanel::choice_picked(Choice which, const QString& label) {
    const bool minimize = which == Choice::on_minimize;
    for (const auto& [v, l] : minimize ? minimize_labels() : close_labels())
        if (l == label) {
            const SettingsWrite w = minimize ? save_on_minimize(v) : save_on_close(v);
            report_save_failure(minimize ? QStringLiteral("最小化ボタン") : QStringLiteral("閉じるボタン"),
                                w.save_error);
            return;
        }
}

}  // namespace pagora::desktop
