#include "process/ProcessRunner.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "model/Text.h"
#include "platform/Spawn.h"
#include "platform/ToolEnvironment.h"

namespace tarnwell::ProcessRunner {

namespace {

[[noreturn]] void throwErrno(int error, const char* what)
{
    throw std::system_error(error, std::generic_category(), what);
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads until end of file, or until the deadline when there is one: a program the tool started
// may leave the tool's process group (setsid) and keep the pipe open long after the tool's limit,
// and the limit must hold all the same. Throws std::system_error on a read error other than an
// interruption.
std::string readAll(int fd, Deadline deadline = std::nullopt, bool* cut = nullptr)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                if (cut != nullptr) {
                    *cut = true;
                }
                return bytes;
            }
            pollfd wait{fd, POLLIN, 0};
            const int ready = ::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(
                                                    left.count() + 1, 60'000)));
            if (ready < 0 && errno != EINTR) {
                throwErrno(errno, "poll");
            }
            if (ready <= 0) {
                continue;
            }
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return bytes;
        } else if (errno != EINTR) {
            throwErrno(errno, "read");
        }
    }
}

int waitFor(pid_t pid)
{
    const std::optional<int> status = platform::reap(pid);
    if (!status) {
        throwErrno(errno, "waitpid");
    }
    return *status;
}

// Kills a tool's process group once its time limit has passed, unless told first that the tool
// ended. The tool must not have been reaped before finish() returns: its process ID, which is its
// group's, stays its own until then, so the kill never reaches another process.
class Watchdog {
public:
    Watchdog(pid_t group, std::chrono::milliseconds limit)
        : thread_([this, group, limit] {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, limit, [this] { return ended_; })) {
                  ::kill(-group, SIGKILL);
                  fired_ = true;
              }
          })
    {
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { finish(); }

    // Whether the limit passed and the group was killed.
    bool finish()
    {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace

Output run(const std::string& tool, const std::vector<std::string>& arguments,
           std::optional<std::chrono::milliseconds> timeLimit)
{
    platform::Pipe out = platform::makePipe();
    platform::Pipe err = platform::makePipe();
    const Deadline deadline =
        timeLimit ? Deadline(std::chrono::steady_clock::now() + *timeLimit) : std::nullopt;

    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(tool);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The worker ignores SIGPIPE; the spawn gives the tool default signal handling and no blocked
    // signals, and only these two environment variables.
    const pid_t pid =
        platform::spawn({tool,
                         std::move(argv),
                         std::vector<std::string>{platform::kToolPath, platform::kToolLocale},
                         out.write.get(),
                         err.write.get(),
                         {},
                         // A group of its own, so that a tool past its limit is killed together
                         // with anything it started that still holds the output pipes.
                         timeLimit ? platform::Grouping::ownGroup : platform::Grouping::inherit});
    std::optional<Watchdog> watchdog;
    if (timeLimit) {
        try {
            watchdog.emplace(pid, *timeLimit);
        } catch (...) {
            ::kill(-pid, SIGKILL);
            waitFor(pid);
            throw;
        }
    }
    // Only the child may hold the write ends now, so end of file means the tool closed them.
    out.write.reset();
    err.write.reset();

    std::string diagnostic;
    bool errorCut = false;
    std::exception_ptr readerFailure;
    std::thread reader;
    try {
        reader = std::thread([&diagnostic, &readerFailure, &errorCut, fd = err.read.get(),
                              deadline] {
            try {
                diagnostic = readAll(fd, deadline, &errorCut);
            } catch (...) {
                readerFailure = std::current_exception();
            }
        });
    } catch (...) {
        // No reader: stop reading so the tool sees a broken pipe instead of blocking, then reap it.
        out.read.reset();
        err.read.reset();
        if (watchdog) {
            platform::awaitExit(pid);
            watchdog->finish();
        }
        waitFor(pid);
        throw;
    }

    std::string data;
    bool outputCut = false;
    std::exception_ptr failure;
    try {
        data = readAll(out.read.get(), deadline, &outputCut);
    } catch (...) {
        failure = std::current_exception();
        out.read.reset();
    }
    bool timedOut = false;
    if (watchdog) {
        // Ended (or killed) but not yet collected, and its error output drained (something it
        // started may still hold that pipe): only now may the watchdog stand down.
        platform::awaitExit(pid);
        reader.join();
        timedOut = watchdog->finish();
        // Output still open at the limit: something the tool started holds it, perhaps from
        // outside the group. The tool is not collected yet, so its group is still its own.
        if (outputCut || errorCut) {
            ::kill(-pid, SIGKILL);
            timedOut = true;
        }
    }
    int status = 0;
    try {
        status = waitFor(pid);
    } catch (...) {
        if (!failure) {
            failure = std::current_exception();
        }
    }
    if (reader.joinable()) {
        reader.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (readerFailure) {
        std::rethrow_exception(readerFailure);
    }
    if (timedOut) {
        throw TimedOut(tool + " did not answer within " + std::to_string(timeLimit->count()) +
                       " ms and was stopped");
    }

    Output output;
    output.data = std::move(data);
    output.diagnostic = decodeUtf8Lossy(diagnostic);
    if (WIFEXITED(status)) {
        output.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        output.status = WTERMSIG(status);
    }
    return output;
}

std::string decodeUtf8Lossy(const std::string& bytes)
{
    return lossyUTF8(bytes);
}

}  // namespace tarnwell::ProcessRunner
