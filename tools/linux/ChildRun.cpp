#include "linux/ChildRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/ToolEnvironment.h"

namespace tarnwell::linuxtool {

// Runs a program by absolute path with a fixed environment; standard output and error go to an
// anonymous file, so that a program that leaves a daemon behind (the FUSE drivers) cannot hold
// our own output open.
ChildResult runProgram(const std::vector<std::string>& argv)
{
    const int capture = ::memfd_create("tool-output", MFD_CLOEXEC);
    if (capture < 0) {
        throw ToolError("could not capture the output of " + argv.front());
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, capture, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, capture, STDERR_FILENO);
    // Nothing else of ours goes along: a FUSE driver the program leaves running would hold it
    // (a lock file, a device) for as long as the mount lasts.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::string path = platform::kToolPath;
    std::string locale = platform::kToolLocale;
    char* environment[] = {path.data(), locale.data(), nullptr};
    pid_t pid = 0;
    const int started =
        ::posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        ::close(capture);
        throw ToolError("could not start " + argv.front() + ": " + std::strerror(started));
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    ChildResult result;
    if (WIFEXITED(raw)) {
        result.status = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        result.signal = WTERMSIG(raw);
        result.status = 128 + result.signal;
    }
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(capture, buffer, sizeof buffer, offset);
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    ::close(capture);
    return result;
}

// A failed program becomes our answer: interrupted programs give 2 or 15 as the caller expects,
// every other failure 1, with the program's own words.
ToolAnswer programFailure(const std::string& what, const ChildResult& child)
{
    const int status = child.signal == SIGINT ? 2 : child.signal == SIGTERM ? 15 : 1;
    return {status, "", what + "\n" + child.output};
}

}  // namespace tarnwell::linuxtool
