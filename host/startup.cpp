#include "host/startup.h"

#include "api/server/server_log.h"
#include "core/startup.h"
#include "library/library.h"

namespace pagora::host {

void startup() {
    startup_core();
    library_init();
    net::install_log_bridge();
}

}  // namespace pagora::host
