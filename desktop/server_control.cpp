#include "desktop/server_control.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "core/background.h"
#include "core/settings.h"
#include "core/text.h"
#include "desktop/log_view.h"
#include "desktop/theme.h"

namespace pagora::desktop {

using namespace theme;

namespace {

QString q(const std::string& s) { return QString::fromStdString(to_valid_utf8(s)); }

}  // namespace

// A start's reports, handed from the start's thread to the window's.
class ServerControl::Reports : public host::StartListener {
public:
    Reports(ServerControl* control, std::shared_ptr<UiChannel> ui) : control_(control), ui_(std::move(ui)) {}
    void books_counted(std::size_t n) override {
        ui_->post([c = control_, n] { emit c->booksCounted(n); });
    }
    void starting(int start, const std::string& url) override {
        ui_->post([c = control_, url = q(url), start] {
            c->set_state({}, QStringLiteral("起動中...  ") + url, FG_YELLOW);
            QTimer::singleShot(c->opts_.alive_check_delay_ms, c,
                               guarded([c, url, start] { c->check_alive(start, url); }));
        });
    }
    void start_failed(const std::string& message, bool server_started) override {
        ui_->post([c = control_, msg = q(message), server_started] {
            c->set_state(FG_RED, QStringLiteral("起動失敗"), FG_RED);
            c->start_->setEnabled(true);
            // A server that is already up can still be stopped.
            c->stop_->setEnabled(server_started);
            c->opts_.prompts->error(c->opts_.window, QStringLiteral("起動エラー"),
                                    QStringLiteral("サーバーの起動に失敗しました。\n\n%1").arg(msg));
        });
    }

private:
    ServerControl* control_;
    std::shared_ptr<UiChannel> ui_;
};

ServerControl::ServerControl(Options opts, QObject* parent) : QObject(parent), opts_(std::move(opts)) {
    ui_ = std::make_shared<UiChannel>(this);
    build_header();
    build_toolbar();
}

ServerControl::~ServerControl() { ui_->detach(); }

void ServerControl::build_header() {
    header_ = new QFrame;
    header_->setObjectName(QStringLiteral("header"));
    header_->setStyleSheet(named_background("QFrame", header_->objectName(), PANEL));
    auto* g = new QGridLayout(header_);
    g->setContentsMargins(0, 8, 0, 8);
    g->setHorizontalSpacing(0);
    g->setColumnStretch(2, 1);

    auto* name = new QLabel(QStringLiteral("Pagora"));
    name->setFont(ui_font(13, true));
    name->setStyleSheet(text_style(FG, PANEL, QStringLiteral("0 14px")));
    g->addWidget(name, 0, 0);

    dot_ = new QLabel(QStringLiteral("●"));
    dot_->setObjectName(QStringLiteral("status_dot"));
    QFont dotf;
    dotf.setPointSize(16);
    dot_->setFont(dotf);
    dot_->setStyleSheet(dot_style(FG_RED));
    g->addWidget(dot_, 0, 1);

    status_ = new QLabel(QStringLiteral("停止中"));
    status_->setObjectName(QStringLiteral("status_label"));
    status_->setFont(ui_font(10));
    status_->setTextFormat(Qt::PlainText);
    status_->setStyleSheet(text_style(FG_DIM, PANEL));
    g->addWidget(status_, 0, 2, Qt::AlignLeft);

    help_mark_ = new QLabel(QStringLiteral(" ？ "));
    help_mark_->setObjectName(QStringLiteral("help"));
    help_mark_->setFont(ui_font(10, true));
    help_mark_->setStyleSheet(text_style(PANEL, ACCENT));
    help_mark_->setCursor(Qt::PointingHandCursor);
    help_mark_->installEventFilter(this);
    auto* help_box = new QHBoxLayout;
    help_box->setContentsMargins(14, 0, 14, 0);
    help_box->addWidget(help_mark_);
    g->addLayout(help_box, 0, 3, Qt::AlignRight);
}

void ServerControl::build_toolbar() {
    toolbar_ = new QFrame;
    toolbar_->setObjectName(QStringLiteral("toolbar"));
    toolbar_->setStyleSheet(named_background("QFrame", toolbar_->objectName(), BG));
    auto* row = new QHBoxLayout(toolbar_);
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(0);
    row->addStretch(1);

    start_ = flat_button(QStringLiteral("▶  サーバー起動"), FG_GREEN, GO_BG, GO_PRESSED, ui_font(10, true));
    start_->setObjectName(QStringLiteral("start_server"));
    set_char_width(start_, 16);
    stop_ = flat_button(QStringLiteral("■  停止"), FG_RED, STOP_BG, STOP_PRESSED, ui_font(10));
    stop_->setObjectName(QStringLiteral("stop_server"));
    set_char_width(stop_, 10);
    stop_->setEnabled(false);
    rescan_ = flat_button(QStringLiteral("再スキャン"), FG, NEUTRAL_BG, NEUTRAL_BG, ui_font(10));
    rescan_->setObjectName(QStringLiteral("rescan"));
    set_char_width(rescan_, 10);
    browser_ = flat_button(QStringLiteral("🌐 ブラウザで開く"), ACCENT, NEUTRAL_BG, NEUTRAL_BG, ui_font(10));
    browser_->setObjectName(QStringLiteral("open_browser"));
    set_char_width(browser_, 15);
    browser_->setEnabled(false);

    row->addSpacing(8);
    row->addWidget(start_);
    row->addSpacing(8 + 4);
    row->addWidget(stop_);
    row->addSpacing(4 + 8);
    row->addWidget(rescan_);
    row->addSpacing(8 + 4);
    row->addWidget(browser_);
    row->addSpacing(4);
    row->addStretch(1);

    connect(start_, &QPushButton::clicked, this, guarded([this] { start_server(); }));
    connect(stop_, &QPushButton::clicked, this, guarded([this] { stop_server(); }));
    connect(rescan_, &QPushButton::clicked, this, guarded([this] { rescan(); }));
    connect(browser_, &QPushButton::clicked, this, guarded([this] { open_browser(); }));
}

bool ServerControl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == help_mark_ && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        emit helpRequested();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void ServerControl::set_state(const QString& dot_color, const QString& text, const QString& text_color) {
    if (!dot_color.isEmpty()) dot_->setStyleSheet(dot_style(dot_color));
    if (!text.isNull()) {
        status_->setText(text);
        status_->setStyleSheet(QStringLiteral("color:%1;background:%2;").arg(text_color, PANEL));
    }
}

void ServerControl::start_server() {
    if (setting_scan_dirs().empty() &&
        !opts_.prompts->ask_yes_no(opts_.window, QStringLiteral("確認"),
                                   QStringLiteral("本棚フォルダが未設定です。\nこのまま起動しますか？")))
        return;
    if (!opts_.host->port_free()) {
        opts_.prompts->error(opts_.window, QStringLiteral("エラー"),
                             QStringLiteral("ポート %1 は既に使用中です。\n前回のサーバーが完全に停止していないか、\n"
                                            "別のアプリが使用しています。\n\nしばらく待つか、ポート番号を変更してください。")
                                 .arg(opts_.host->port()));
        return;
    }
    start_->setEnabled(false);
    stop_->setEnabled(true);
    set_state(FG_YELLOW, QStringLiteral("準備中..."), FG_YELLOW);
    // The start's number is taken now: a stop pressed while it prepares silences it.
    opts_.host->start_async(std::make_shared<Reports>(this, ui_));
}

void ServerControl::check_alive(int start, const QString& url) {
    const host::AliveCheck c = opts_.host->check_alive(start);
    if (c.outcome == host::AliveCheck::stale) return;  // a stop since then has shown its state
    if (c.outcome == host::AliveCheck::alive) {
        set_state(FG_GREEN, QStringLiteral("稼働中  ") + url, FG_GREEN);
        browser_->setEnabled(true);
        return;
    }
    set_state(FG_RED, QStringLiteral("起動失敗"), FG_RED);
    start_->setEnabled(true);
    stop_->setEnabled(false);
    opts_.prompts->error(opts_.window, QStringLiteral("サーバー起動失敗"),
                         QStringLiteral("サーバーを起動できませんでした。\n\n%1").arg(q(c.error)));
}

void ServerControl::stop_server() {
    opts_.host->stop();
    set_state(FG_RED, QStringLiteral("停止中"), FG_DIM);
    start_->setEnabled(true);
    stop_->setEnabled(false);
    browser_->setEnabled(false);
}

void ServerControl::rescan() {
    if (setting_scan_dirs().empty()) {
        opts_.prompts->warning(opts_.window, QStringLiteral("警告"), QStringLiteral("スキャンするフォルダを追加してください"));
        return;
    }
    scan_now();
}

void ServerControl::scan_now() {
    auto host = opts_.host;
    auto ui = ui_;
    // A failed scan ends its worker quietly, as the window's scans always have.
    start_background("", [this, host, ui] {
        const std::size_t n = host->rescan();
        ui->post([this, n] { emit booksCounted(n); });
    });
}

void ServerControl::open_browser() {
    if (!opts_.host->serving()) {
        opts_.prompts->info(opts_.window, QStringLiteral("ブラウザで開く"), QStringLiteral("先にサーバーを起動してください。"));
        return;
    }
    if (!opts_.prompts->open_url(QUrl(q(opts_.host->viewer_url()), QUrl::StrictMode))) {
        // Neither the log nor the box shows the address: it carries the token.
        LogView::log("[ERROR] ブラウザを開けませんでした");
        opts_.prompts->error(opts_.window, QStringLiteral("ブラウザで開く"), QStringLiteral("既定のブラウザを開けませんでした。"));
        return;
    }
    LogView::log("ブラウザでビューワーを開きました");
}

}  // namespace pagora::desktop
