// Pagora's entry point: start-up, then the main block.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/startup.h"

int main() {
    try {
        pagora::startup_core();
    } catch (...) {
        // Start-up failures end the process quietly: the log has no reader yet.
        std::_Exit(pagora::EXIT_STATUS_STARTUP_FAILED);
    }
    // The window and its event loop are not part of this build yet.
    std::fputs("pagora: start-up complete; the desktop window is not built yet\n", stdout);
    std::fflush(stdout);
    std::_Exit(pagora::EXIT_STATUS_OK);
}
