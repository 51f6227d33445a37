// Fixtures every unit test may use: temporary folders and files, environment variables and
// the configuration record set for a scope, the log lines written meanwhile, ports on
// loopback, and a bounded wait for a condition.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "core/log_queue.h"
#include "core/startup.h"

namespace pagora::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the
// end of the scope (also when a test took its write permission away).
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "pagora-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& s) const { return path_ / s; }

private:
    fs::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Writes a file, making its folders.
inline void write_bytes(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

inline void touch(const fs::path& p) { write_bytes(p, "x"); }

// Takes every line from the program's log queue.
inline std::vector<std::string> drain_log() {
    std::vector<std::string> out;
    while (auto l = _log_queue.try_take()) out.push_back(*l);
    return out;
}

// Waits until `done` gives true, asking every `step`; false when it still does not after
// `limit` (asked once more at the end).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

// Binds an IPv4 socket (stream or datagram) to 127.0.0.1 on a port the system picks; that
// port, or 0 when the bind failed.
inline int bind_loopback(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A TCP port that nothing uses at the moment, on loopback and on every other address: the
// system's pick for a dual-stack socket bound to the wildcard address, released again. A
// listener may take it on "::", 0.0.0.0 or 127.0.0.1 alike.
inline int free_port() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("no free port");
    return ntohs(a.sin6_port);
}

// A copy of the program's configuration record.
inline Json config_now() {
    std::lock_guard lk(_config_lock);
    return _config;
}

// Changes the program's configuration record in memory (the file stays as it is).
inline void edit_config(const std::function<void(Json&)>& edit) {
    std::lock_guard lk(_config_lock);
    Json cfg = _config;
    edit(cfg);
    replace_config(std::move(cfg));
}

// Makes `cfg` the program's configuration record for the scope, without saving it, and
// optionally `file` its file (CONFIG_PATH); the record and the path in force before come back
// at the end. Within the scope, replace_config and edit_config change the record freely.
class ScopedConfig {
public:
    explicit ScopedConfig(Json cfg = Json::object(), std::optional<fs::path> file = std::nullopt)
        : old_(config_now()), old_path_(CONFIG_PATH) {
        if (file) CONFIG_PATH = *file;
        replace_config(std::move(cfg));
    }
    ~ScopedConfig() {
        replace_config(std::move(old_));
        CONFIG_PATH = old_path_;
    }
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;

private:
    Json old_;
    fs::path old_path_;
};

}  // namespace pagora::testing
