// Helpers for the library tests: a temporary home for the caches, the RAR extractor, and
// test books made by tests/integration/support/books.py.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/atomic_file.h"
#include "core/log_queue.h"
#include "core/startup.h"
#include "library/cache.h"
#include "library/readers.h"
#include "fixtures.h"

extern char** environ;

namespace pagora::testing {

namespace fs = std::filesystem;

inline fs::path fixture_script() {
    return fs::path(__FILE__).parent_path().parent_path() / "integration" / "support" / "books.py";
}

// Runs support/books.py <kind> <out> <json>; fails the test when it does not succeed.
inline void make_fixture(const std::string& kind, const fs::path& out, const std::string& json = "{}") {
    const std::string script = fixture_script().string();
    std::vector<std::string> argv = {"/usr/bin/python3", script, kind, out.string(), json};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fixture " << kind << " " << json;
}

inline std::string fixture_bytes(const std::string& json) {
    TempDir t;
    make_fixture("image", t / "img", json);
    return read_file(t / "img");
}

// Makes the caches live under a fresh temporary home for the test's lifetime.
class TempHome {
public:
    TempHome() {
        init_cache_dirs(dir_.path());
        _page_cache_writes = 0;
    }
    ~TempHome() { init_cache_dirs(dir_.path() / "gone"); }
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

// The RAR extractor as start-up would set it.
inline void use_rar_extractor(bool available) {
    if (available) {
        UNRAR_PATH = RAR_EXTRACTOR_FIXED_PATH;
        UNRAR_AVAILABLE = true;
        set_rar_extractor(UNRAR_PATH);
    } else {
        UNRAR_PATH = "/nonexistent/unar";
        UNRAR_AVAILABLE = false;
    }
}

}  // namespace pagora::testing
