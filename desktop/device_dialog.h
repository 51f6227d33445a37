// The dialog that lists the registered devices and approves or revokes them.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "desktop/prompts.h"

class QListWidget;
class QPushButton;
class QTimer;

namespace pagora::desktop {

// One row of the device list as the dialog shows it.
struct DeviceRow {
    std::string id;  // "" for the placeholder row
    std::string text;
    bool pending = false;
};

// The rows for a copy of the configuration's device map.
std::vector<DeviceRow> device_rows(const nlohmann::ordered_json& devices);

class DeviceDialog : public QDialog {
    Q_OBJECT
public:
    DeviceDialog(QWidget* owner, std::shared_ptr<Prompts> prompts);

    void refresh();
    void on_select();
    void approve();
    void revoke();

    QListWidget* list = nullptr;
    QPushButton* approve_btn = nullptr;
    QPushButton* revoke_btn = nullptr;
    std::vector<std::string> dev_ids;

private:
    std::string selected_id(bool* has_row) const;
    void report_failure(const std::exception& e);

    std::shared_ptr<Prompts> prompts_;
    QTimer* timer_ = nullptr;
};

}  // namespace pagora::desktop
