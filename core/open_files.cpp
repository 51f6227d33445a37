#include "core/open_files.h"

#include <sys/resource.h>

#include <fstream>

namespace pagora {

namespace {

// What the kernel lets one process open at most (fs.nr_open), the stand-in for "unlimited".
std::uint64_t kernel_most() {
    std::uint64_t most = 0;
    std::ifstream in("/proc/sys/fs/nr_open");
    if (in >> most && most > 0) return most;
    return 1u << 20;
}

std::uint64_t value(rlim_t v) { return v == RLIM_INFINITY ? kernel_most() : static_cast<std::uint64_t>(v); }

}  // namespace

OpenFilesLimit raise_open_files_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
    OpenFilesLimit out{value(lim.rlim_cur), value(lim.rlim_cur)};
    const std::uint64_t target = value(lim.rlim_max);
    if (out.before >= target) return out;
    rlimit raised = lim;
    raised.rlim_cur = static_cast<rlim_t>(target);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.now = target;
    return out;
}

std::uint64_t open_files_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    return value(lim.rlim_cur);
}

}  // namespace pagora
