// Running a helper program: no shell, standard input and error on /dev/null, no descriptor
// of ours inherited, its output read up to a limit and its run up to a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pagora {

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    bool overflow = false;   // it wrote more than the limit: stopped
    bool timed_out = false;  // it ran past the time limit: stopped
};

// A program that could not be started (no pipe, no process); the text is one line.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs argv[0] (a path) with `argv`, collecting at most `limit` bytes of its standard
// output; a program that writes more or runs longer than `time_limit` is killed.
RunResult run_program(const std::vector<std::string>& argv, std::uint64_t limit, std::chrono::seconds time_limit);

}  // namespace pagora
