// The program's own steps: the book library, the certificate, the web API's server thread,
// LAN discovery and the cover worker.
#pragma once

#include <memory>

#include "api/server/server_thread.h"
#include "host/services.h"

namespace pagora::host {

struct ProgramServiceOptions {
    net::ServerOptions server;  // time-outs, limits, threads of the HTTPS server
    int discovery_port = -1;    // -1: the program's discovery port; 0: any free one
    bool discovery = true;      // false: no discovery responder at all
};

std::shared_ptr<Services> make_program_services(ProgramServiceOptions options = {});

}  // namespace pagora::host
