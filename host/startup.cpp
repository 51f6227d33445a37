#include "host/startup.h"

#include "api/server/server_log.h"
#include "core/open_files.h"
#include "core/startup.h"
#include "library/library.h"

namespace pagora::host {

void startup() {
    // Connections, discovery, the database clients and the library's files share one limit
    // on descriptors: take all the system allows, before anything is opened.
    raise_open_files_limit();
    startup_core();
    library_init();
    net::install_log_bridge();
}

}  // namespace pagora::host
