#include "platform/ChildOutput.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <span>

extern char** environ;

namespace tarnwell::platform {

namespace {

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

// NUL-terminated pointers into `texts`, which must outlive them.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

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

std::optional<ChildExit> runReadingOutput(
    const std::string& program, const std::vector<std::string>& argv,
    const std::optional<std::vector<std::string>>& environment, const OutputChunk& onOutput)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    Fd readEnd(pipeFds[0]);
    Fd writeEnd(pipeFds[1]);

    std::vector<std::string> argvTexts = argv;
    const std::vector<char*> argvPointers = pointers(argvTexts);
    std::vector<std::string> envTexts = environment.value_or(std::vector<std::string>{});
    const std::vector<char*> envPointers = pointers(envTexts);

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        return std::nullopt;
    }
    const bool prepared =
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO) == 0;
    pid_t pid = -1;
    const int spawned =
        prepared ? ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPointers.data(),
                                 environment ? envPointers.data() : environ)
                 : -1;
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return std::nullopt;
    }
    // Only the child may hold the write end, so that the end of its output is seen.
    writeEnd.reset();

    ChildExit exit;
    std::exception_ptr failure;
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
        exit.printed = true;
        if (onOutput && !failure) {
            try {
                onOutput(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    readEnd.reset();
    exit.waitStatus = reap(pid);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return exit;
}

}  // namespace tarnwell::platform
