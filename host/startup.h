// The program's start-up below the window: the limit on open descriptors raised to the
// system's, the core's folders and constants, the book library, and the server's log records
// joined to the program's log.
#pragma once

namespace pagora::host {

// Throws StartupError (or another exception) on a failure that must end start-up.
void startup();

}  // namespace pagora::host
