// The process's limit on open descriptors. A desktop session usually starts programs with a
// soft limit of 1,024 and a hard limit far above it; the server's connections, discovery,
// the database clients and the files of the library all draw on the one limit.
#pragma once

#include <cstdint>

namespace pagora {

struct OpenFilesLimit {
    std::uint64_t before = 0;  // the soft limit found
    std::uint64_t now = 0;     // the soft limit after the raise
};

// Raises the soft limit on open descriptors to the hard limit (to the kernel's most a
// process may open when the hard limit is unlimited). Never lowers it; a refusal leaves it
// as it was.
OpenFilesLimit raise_open_files_limit();

// The soft limit on open descriptors now (an unlimited one as the kernel's most).
std::uint64_t open_files_limit();

}  // namespace pagora
