// Server control: the header with the server's state, the toolbar (start, stop, rescan,
// open in the browser) and what those buttons do, over the server host.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "desktop/prompts.h"
#include "desktop/ui_thread.h"
#include "host/server_host.h"

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace pagora::desktop {

class ServerControl : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<host::ServerHost> host;
        std::shared_ptr<Prompts> prompts;
        QWidget* window = nullptr;  // parent of the message boxes
        int alive_check_delay_ms = 5000;
    };
    explicit ServerControl(Options opts, QObject* parent = nullptr);
    ~ServerControl() override;

    // The header (name, state dot, state text, help mark) and the toolbar; the window
    // places them.
    QFrame* header() const { return header_; }
    QFrame* toolbar() const { return toolbar_; }

    void start_server();
    void stop_server();
    // The rescan button: warns when no folder is registered, else scan_now().
    void rescan();
    // Scans the registered folders again on a worker; booksCounted follows.
    void scan_now();
    void open_browser();
    // The alive check of start number `start`, `url` as the start reported it.
    void check_alive(int start, const QString& url);

signals:
    void helpRequested();
    // The number of books after a scan.
    void booksCounted(std::size_t n);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Reports;
    void build_header();
    void build_toolbar();
    void set_state(const QString& dot_color, const QString& text, const QString& text_color);

    Options opts_;
    std::shared_ptr<UiChannel> ui_;
    QFrame* header_ = nullptr;
    QFrame* toolbar_ = nullptr;
    QLabel* dot_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* help_mark_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* rescan_ = nullptr;
    QPushButton* browser_ = nullptr;
};

}  // namespace pagora::desktop
