// The window's link to the rest of the program.
#pragma once

#include <memory>

#include "desktop/host.h"

namespace pagora::desktop {

std::shared_ptr<ServerHost> make_program_host();

}  // namespace pagora::desktop
