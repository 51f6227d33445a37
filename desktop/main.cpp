// Pagora's entry point: start-up, the single-instance check, the main window and its
// event loop.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/product.h"
#include "core/startup.h"
#include "desktop/app.h"
#include "desktop/single_instance.h"
#include "desktop/tray.h"
#include "host/program_services.h"
#include "host/server_host.h"
#include "host/startup.h"

namespace {

// A fatal toolkit failure (no display, for example) is a start-up failure: status 1.
void message_handler(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    std::fprintf(stderr, "pagora: %s\n", msg.toLocal8Bit().constData());
    if (type == QtFatalMsg) std::_Exit(pagora::EXIT_STATUS_STARTUP_FAILED);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pagora;
    try {
        host::startup();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pagora: start-up failed: %s\n", e.what());
        std::_Exit(EXIT_STATUS_STARTUP_FAILED);
    } catch (...) {
        std::_Exit(EXIT_STATUS_STARTUP_FAILED);
    }

    // Another instance holds the port: it has been told to show itself.
    if (!desktop::_acquire_single_instance(SINGLE_INSTANCE_PORT)) std::_Exit(EXIT_STATUS_OK);

    try {
        qInstallMessageHandler(message_handler);
        auto* qapp = new QApplication(argc, argv);  // lives until the process ends
        // Whether the program can use a tray at all; whether one runs is asked when the
        // window is to go there.
        TRAY_AVAILABLE = desktop::Tray::facility_usable();
        QApplication::setQuitOnLastWindowClosed(false);

        desktop::App::Options opts;
        opts.host = std::make_shared<host::ServerHost>(host::make_program_services());
        opts.args = QApplication::arguments();
        if (const char* a = std::getenv(AUTOSTART_ENV)) opts.autostart_env = a;
        auto* app = new desktop::App(std::move(opts));
        QObject::connect(app, &desktop::App::quitRequested, qapp, &QCoreApplication::quit,
                         Qt::QueuedConnection);
        app->show();

        desktop::_start_ipc_listener([app] {
            QMetaObject::invokeMethod(app, [app] { app->_show_window(); }, Qt::QueuedConnection);
        });
        qapp->exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pagora: %s\n", e.what());
        std::_Exit(EXIT_STATUS_STARTUP_FAILED);
    } catch (...) {
        std::_Exit(EXIT_STATUS_STARTUP_FAILED);
    }
    // The quit sequence has done its work; background threads end with the process.
    std::_Exit(EXIT_STATUS_OK);
}
