#include "process/ProcessRunner.h"

#include <sys/wait.h>
#include <unistd.h>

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

#include "platform/Spawn.h"
#include "platform/ToolEnvironment.h"

namespace tarnwell::ProcessRunner {

namespace {

[[noreturn]] void throwErrno(int error, const char* what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Reads until end of file. Throws std::system_error on a read error other than an interruption.
std::string readAll(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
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
    std::exception_ptr readerFailure;
    std::thread reader;
    try {
        reader = std::thread([&diagnostic, &readerFailure, fd = err.read.get()] {
            try {
                diagnostic = readAll(fd);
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
    std::exception_ptr failure;
    try {
        data = readAll(out.read.get());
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
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte; the narrow ranges
        // exclude overlong forms, surrogates and values above U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        }
        if (length == 0) {
            text.append(kReplacement);
            ++i;
            continue;
        }
        // Consume the longest valid prefix; an incomplete one becomes one U+FFFD and decoding
        // resumes at the byte that broke it.
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 1; k < length; ++k, ++j) {
            if (j >= size) {
                complete = false;
                break;
            }
            const auto next = static_cast<unsigned char>(bytes[j]);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) {
                complete = false;
                break;
            }
        }
        if (complete) {
            text.append(bytes, i, length);
        } else {
            text.append(kReplacement);
        }
        i = j;
    }
    return text;
}

}  // namespace tarnwell::ProcessRunner
