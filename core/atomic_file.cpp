#include "core/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pagora {

namespace {

[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode,
                       bool sync) {
    std::string tmpl = target.string() + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());  // mode 0600 from the start
    if (fd < 0) throw_errno("cannot create a temporary file beside " + target.string(), errno);
    auto fail = [&](const std::string& what) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw_errno(what + " " + tmpl, err);
    };
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (mode != 0600 && ::fchmod(fd, mode) != 0) fail("cannot set the mode of");
    if (sync && ::fsync(fd) != 0) fail("cannot flush");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        throw_errno("cannot close " + tmpl, err);
    }
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        throw_errno("cannot replace " + target.string(), err);
    }
}

std::string read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open " + path.string(), errno);
    struct stat st {};
    std::string out;
    // Read straight into the string: page files are served from here on every request.
    // A regular file is read to the size it has now (every file we write is replaced by a
    // rename, never grown in place); anything else is read to its end.
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    out.resize(sized ? static_cast<std::size_t>(st.st_size) : 65536);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (sized) break;
            out.resize(out.size() * 2);
        }
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw_errno("cannot read " + path.string(), err);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

}  // namespace pagora
