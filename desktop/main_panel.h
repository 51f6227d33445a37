// The main panel: the registered library folders, the connection settings and the window's
// two behaviour choices, each stored through the typed settings.
#pragma once

#include <QFrame>
#include <memory>
#include <optional>

#include "desktop/prompts.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;

namespace pagora::desktop {

// Reads a port typed by the user: white space (full-width included) stripped, an optional
// sign and decimal digits of any script. Nothing when the text is not a whole number.
std::optional<long long> parse_port_text(const QString& text);

class MainPanel : public QFrame {
    Q_OBJECT
public:
    MainPanel(std::shared_ptr<Prompts> prompts, QWidget* parent = nullptr);

    void update_dir_list();
    void add_dir();
    void remove_dir();
    void save_settings();
    // A choice picked in one of the two behaviour menus, by its shown label.
    enum class Choice { on_minimize, on_close };
    void choice_picked(Choice which, const QString& label);
    void show_book_count(std::size_t n);

    // Shows a failed save of `what` (logged, and a box); false when `error` is empty.
    bool report_save_failure(const QString& what, const std::string& error);

signals:
    // A folder was added or removed: the library is scanned again.
    void foldersChanged();
    void manageDevicesRequested();

private:
    QWidget* build_folders();
    QWidget* build_connection();
    QWidget* build_behaviour();

    std::shared_ptr<Prompts> prompts_;
    QListWidget* dirs_ = nullptr;
    QLabel* books_ = nullptr;
    QLineEdit* port_ = nullptr;
    QCheckBox* upnp4_ = nullptr;
    QCheckBox* ipv6_ = nullptr;
    QComboBox* on_minimize_ = nullptr;
    QComboBox* on_close_ = nullptr;
};

}  // namespace pagora::desktop
