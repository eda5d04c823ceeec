#include "platform/linux/PkexecLauncher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace tarnwell::platform {

namespace {

std::mutex elevatorMutex;
std::optional<std::string> elevatorOverride;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// Reaps the child; its status as waitpid reports it, or absent when it could not be collected.
std::optional<int> reap(pid_t pid)
{
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, 0);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        return std::nullopt;
    }
}

}  // namespace

std::string elevatorPath()
{
    {
        std::lock_guard lock(elevatorMutex);
        if (elevatorOverride) {
            return *elevatorOverride;
        }
    }
    // Read in the window process only; the worker never launches anything privileged.
    const char* configured = std::getenv("TARNWELL_ELEVATOR");
    if (configured != nullptr && configured[0] == '/') {
        return configured;
    }
    return std::string(kDefaultElevator);
}

void setElevatorPath(std::optional<std::string> path)
{
    std::lock_guard lock(elevatorMutex);
    elevatorOverride = std::move(path);
}

int launchWithPkexec(const std::string& elevator, const std::string& executable,
                     const std::vector<std::string>& arguments, const OutputChunk& onOutput)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return kNotStarted;
    }
    Fd readEnd(pipeFds[0]);
    Fd writeEnd(pipeFds[1]);

    // The elevation program's own path, then the program it is to run and its arguments: the
    // started program sees its path and exactly `arguments`.
    std::vector<std::string> argvTexts;
    argvTexts.reserve(arguments.size() + 2);
    argvTexts.push_back(elevator);
    argvTexts.push_back(executable);
    argvTexts.insert(argvTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(argvTexts.size() + 1);
    for (std::string& text : argvTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        return kNotStarted;
    }
    bool prepared =
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO) == 0;
    pid_t pid = -1;
    const int spawned =
        prepared ? ::posix_spawn(&pid, elevator.c_str(), &actions, nullptr, argv.data(), environ)
                 : -1;
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return kNotStarted;
    }
    // Only the child may hold the write end, so that the end of its output is seen.
    writeEnd.reset();

    bool printed = false;
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (n == 0) {
            break;
        }
        printed = true;
        if (onOutput) {
            onOutput(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        }
    }
    readEnd.reset();

    const std::optional<int> status = reap(pid);
    // Telling a refusal from a run: the elevation program writes nothing to standard output and
    // ends with 126 (prompt dismissed) or 127 (not authorised, or the program could not be run).
    // The worker always prints before it exits and exits with 0 or 1, so a run that printed
    // anything is a start whatever the exit status, and a silent run is a refusal only when it
    // ended with one of those two statuses. A silent worker that was killed counts as started.
    if (printed || !status) {
        return 0;
    }
    if (WIFEXITED(*status)) {
        const int code = WEXITSTATUS(*status);
        if (code == 126 || code == 127) {
            return code;
        }
    }
    return 0;
}

}  // namespace tarnwell::platform
