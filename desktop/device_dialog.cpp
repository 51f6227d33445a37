#include "desktop/device_dialog.h"

#include <QBrush>
#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/config.h"
#include "core/text.h"
#include "desktop/log_view.h"
#include "desktop/theme.h"
#include "desktop/ui_thread.h"
#include "host/devices.h"

namespace pagora::desktop {

using namespace theme;

namespace {

std::string first_chars(const std::string& s, std::size_t n) { return utf8_prefix(to_valid_utf8(s), n); }

std::string text_field(const Json& rec, const char* key) {
    if (!rec.is_object()) return {};
    auto it = rec.find(key);
    if (it == rec.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

bool has_field(const Json& rec, const char* key) {
    return rec.is_object() && rec.contains(key) && !rec[key].is_null();
}

std::string status_of(const Json& rec) {
    return has_field(rec, "status") ? text_field(rec, "status") : "pending";
}

// The name used in the question and the log lines: the record's name, else the id's
// first 8 characters.
std::string log_name(const Json* rec, const std::string& id) {
    if (rec && has_field(*rec, "name")) return to_valid_utf8(text_field(*rec, "name"));
    return first_chars(id, 8);
}

}  // namespace

std::vector<DeviceRow> device_rows(const Json& devices) {
    std::vector<DeviceRow> rows;
    if (devices.is_object()) {
        for (const auto& [id, rec] : devices.items()) {
            if (id == BROWSER_DEVICE_ID) continue;
            const std::string status = status_of(rec);
            const std::string name = has_field(rec, "name") ? to_valid_utf8(text_field(rec, "name")) : "不明";
            std::string date = text_field(rec, "approved_at");
            if (date.empty()) date = text_field(rec, "requested_at");
            date = first_chars(date, 10);
            const char* mark = status == "pending" ? "🟡" : status == "approved" ? "🟢" : "🔴";
            std::string text = std::string(mark) + "  " + name + "  (" + first_chars(id, 8) + ")  " + date;
            const bool pending = status == "pending";
            if (pending) text += "  ← 承認待ち";
            rows.push_back({id, text, pending});
        }
    }
    if (rows.empty()) rows.push_back({"", "（登録済み端末はありません）", false});
    return rows;
}

DeviceDialog::DeviceDialog(QWidget* owner, std::shared_ptr<Prompts> prompts)
    : QDialog(owner), prompts_(std::move(prompts)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("接続端末の管理"));
    setWindowModality(Qt::ApplicationModal);
    setObjectName(QStringLiteral("devices"));
    setStyleSheet(named_background("QDialog", objectName(), BG));
    resize(540, 310);
    setMinimumWidth(300);
    setFixedHeight(310);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* heading = new QLabel(QStringLiteral("接続端末の管理"));
    heading->setFont(ui_font(11, true));
    heading->setAlignment(Qt::AlignCenter);
    heading->setStyleSheet(text_style(FG, BG, QStringLiteral("10px 0 2px 0")));
    v->addWidget(heading);
    auto* hint = new QLabel(QStringLiteral("承認待ち端末を選択して「承認」を押してください"));
    hint->setFont(ui_font(8));
    hint->setAlignment(Qt::AlignCenter);
    hint->setStyleSheet(text_style(FG_DIM, BG));
    v->addWidget(hint);

    auto* content = new QVBoxLayout;
    content->setContentsMargins(10, 4, 10, 4);
    content->setSpacing(0);
    list = new QListWidget;
    list->setObjectName(QStringLiteral("device_list"));
    list->setFont(ui_font(9));
    list->setFrameShape(QFrame::NoFrame);
    list->setFocusPolicy(Qt::NoFocus);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list->setStyleSheet(list_style(true));
    content->addWidget(list, 1);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(8);
    approve_btn = flat_button(QStringLiteral("✓ 承認"), FG_GREEN, GO_BG, GO_BG, ui_font(9), "3px 8px");
    approve_btn->setObjectName(QStringLiteral("approve"));
    revoke_btn = flat_button(QStringLiteral("✕ 抹消"), FG_RED, STOP_BG, STOP_BG, ui_font(9), "3px 8px");
    revoke_btn->setObjectName(QStringLiteral("revoke"));
    for (auto* b : {approve_btn, revoke_btn}) b->setEnabled(false);
    row->addSpacing(4);
    row->addWidget(approve_btn);
    row->addWidget(revoke_btn);
    row->addStretch(1);
    content->addLayout(row);
    v->addLayout(content, 1);

    connect(list, &QListWidget::itemSelectionChanged, this, guarded([this] { on_select(); }));
    connect(approve_btn, &QPushButton::clicked, this, guarded([this] { approve(); }));
    connect(revoke_btn, &QPushButton::clicked, this, guarded([this] { revoke(); }));

    refresh();
    // The list follows the configuration every 2 s while the dialog is open; the timer
    // goes with the dialog.
    timer_ = new QTimer(this);
    timer_->setInterval(2000);
    connect(timer_, &QTimer::timeout, this, guarded([this] { refresh(); }));
    timer_->start();
}

void DeviceDialog::refresh() {
    const auto selected = list->selectionModel()->selectedRows();
    const int remembered = selected.isEmpty() ? -1 : selected.front().row();
    const std::vector<DeviceRow> rows = device_rows(host::list_devices());
    {
        // Rebuilding the list must not touch the buttons by itself.
        QSignalBlocker block(list);
        list->clear();
        dev_ids.clear();
        for (const auto& r : rows) {
            auto* item = new QListWidgetItem(QString::fromStdString(r.text));
            if (r.pending) item->setForeground(QBrush(QColor(QLatin1String(FG_RED))));
            list->addItem(item);
            dev_ids.push_back(r.id);
        }
        if (remembered >= 0 && remembered < list->count())
            list->setCurrentRow(remembered, QItemSelectionModel::ClearAndSelect);
    }
    if (remembered >= 0 && remembered < list->count()) on_select();
}

std::string DeviceDialog::selected_id(bool* has_row) const {
    const auto sel = list->selectionModel()->selectedRows();
    *has_row = !sel.isEmpty();
    if (sel.isEmpty()) return {};
    const int i = sel.front().row();
    return i < static_cast<int>(dev_ids.size()) ? dev_ids[i] : std::string();
}

void DeviceDialog::on_select() {
    bool has_row = false;
    const std::string id = selected_id(&has_row);
    if (!has_row || id.empty()) {
        approve_btn->setEnabled(false);
        revoke_btn->setEnabled(false);
        return;
    }
    const Json devs = host::list_devices();
    const std::string status = status_of(devs.contains(id) ? devs[id] : Json::object());
    approve_btn->setEnabled(status == "pending");
    revoke_btn->setEnabled(status != "revoked");
}

void DeviceDialog::report_failure(const std::exception& e) {
    // The registry has logged the failed save; the change is in force until the program ends.
    prompts_->error(this, QStringLiteral("エラー"),
                    QStringLiteral("設定ファイルを保存できませんでした。\n変更はこの実行中だけ有効です。\n\n%1")
                        .arg(QString::fromStdString(to_valid_utf8(e.what()))));
}

void DeviceDialog::approve() {
    bool has_row = false;
    const std::string id = selected_id(&has_row);
    if (!has_row || id.empty()) return;
    const Json devs = host::list_devices();
    if (!devs.contains(id) || !devs[id].is_object() || devs[id].empty()) return;
    const std::string name = log_name(&devs[id], id);
    try {
        host::approve_device(id);
        LogView::log("[認証] 端末を承認しました: " + escape_for_log(name));
    } catch (const host::DeviceChangeError& e) {
        report_failure(e);
    }
    refresh();
}

void DeviceDialog::revoke() {
    bool has_row = false;
    const std::string id = selected_id(&has_row);
    if (!has_row || id.empty()) return;
    const Json devs = host::list_devices();
    const std::string name = log_name(devs.contains(id) ? &devs[id] : nullptr, id);
    // The question is asked without holding the configuration lock.
    if (!prompts_->ask_yes_no(this, QStringLiteral("端末を抹消"),
                              QStringLiteral("「%1」の接続を抹消しますか？\n次回からこの端末は接続できなくなります。")
                                  .arg(QString::fromStdString(name))))
        return;
    try {
        host::revoke_device(id);  // a device already gone is no error
        LogView::log("[認証] 端末を抹消しました: " + escape_for_log(name));
    } catch (const host::DeviceChangeError& e) {
        report_failure(e);
    }
    refresh();
}

}  // namespace pagora::desktop
