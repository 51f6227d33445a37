/*
 * Starts a child with posix_spawn and gathers its output through one pipe until end of file, a
 * read error, the size limit or the deadline. All these ways out of the loop meet in the same
 * tail, which closes the pipe and reaps the child, so no zombie stays behind.
 */
#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"

extern char** environ;

namespace pagora {

RunResult run_program(const std::vector<std::string>& argv, std::uint64_t limit, std::chrono::seconds time_limit) {
    if (argv.empty()) throw RunError("no program to run");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw RunError(std::string("pipe: ") + std::strerror(errno));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate does not inherit close-on-exec, so descriptor 1 survives into the program.
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The program gets no other descriptor of ours (client connections among them).
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, and does not search PATH.
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While this copy of the write end stayed open, read would never report end of file.
    write_end.reset();
    if (rc != 0) throw RunError("cannot run " + argv[0] + ": " + std::strerror(rc));
    RunResult r;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    for (;;) {
        // Recomputed in each round, so interrupted polls and slow output do not extend the
        // deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{read_end.get(), POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {  // a hung program is stopped
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        // The chunk that would cross the limit is dropped whole: with a limit of 100000, a second
        // chunk of 65536 bytes leaves 65536 in `out`.
        if (r.out.size() + static_cast<std::size_t>(n) > limit) {
            r.overflow = true;
            ::kill(pid, SIGKILL);
            break;
        }
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    // Closed before the wait, so a child still writing fails instead of blocking on a full pipe.
    read_end.reset();
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

}  // namespace pagora
