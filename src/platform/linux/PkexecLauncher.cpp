#include "platform/linux/PkexecLauncher.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/ChildOutput.h"
#include "platform/ToolEnvironment.h"

namespace tarnwell::platform {

namespace {

std::mutex elevatorMutex;
std::optional<std::string> elevatorOverride;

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

bool elevatorConfigured()
{
    return elevatorPath() != kDefaultElevator;
}

void setElevatorPath(std::optional<std::string> path)
{
    std::lock_guard lock(elevatorMutex);
    elevatorOverride = std::move(path);
}

int launchDirectly(const std::string& executable, const std::vector<std::string>& arguments,
                   const OutputChunk& onOutput, int standardInput)
{
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The worker learns whom it acts for from PKEXEC_UID, which pkexec sets; started without
    // pkexec, the launcher records its own user the same way (a worker that has none mounts
    // nothing).
    const std::vector<std::string> environment{kToolPath,
                                               "PKEXEC_UID=" + std::to_string(::getuid())};
    // A session of its own: no signal for the caller's process group (a terminal's Ctrl-C, a
    // timeout or a job control that ends the caller's group) reaches the worker or the tools it
    // starts, so a write is never cut short from outside. Its output pipe still ends with it.
    return runReadingOutput(executable, argv, environment, onOutput, Grouping::ownSession,
                            standardInput)
               ? 0
               : kNotStarted;
}

namespace {

// What pkexec writes on standard error when the right needs a password and nobody can ask for it:
// no agent is registered for the session and it may not, or cannot, ask on a terminal itself.
constexpr std::string_view kNoAgentPhrases[] = {
    "No authentication agent found",
    "Error creating textual authentication agent",
    "Error registering local authentication agent",
};

// The elevation program's standard error, kept aside until it has ended: what it says when it
// refuses decides the status, and is shown only when it is not already told by that status.
class ErrorCapture {
public:
    ErrorCapture() : fd_(::memfd_create("tarnwell-elevator-errors", MFD_CLOEXEC)) {}
    ~ErrorCapture()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    int fd() const { return fd_; }

    // The first `limit` bytes written.
    std::string head(std::size_t limit = 65'536) const
    {
        std::string text;
        if (fd_ < 0) {
            return text;
        }
        text.resize(limit);
        const ssize_t n = ::pread(fd_, text.data(), limit, 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return text;
    }

    // Passes everything written on to this process's standard error.
    void forward() const
    {
        if (fd_ < 0) {
            return;
        }
        char buffer[4096];
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
            if (n <= 0) {
                return;
            }
            at += n;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(STDERR_FILENO, buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                if (w <= 0) {
                    return;
                }
                done += w;
            }
        }
    }

private:
    int fd_;
};

}  // namespace

int elevationStatus(bool printed, const std::optional<int>& waitStatus, std::string_view errors)
{
    // The worker always prints before it exits, so a run that printed anything is a start,
    // whatever its exit status.
    if (printed || !waitStatus) {
        return 0;
    }
    if (WIFSIGNALED(*waitStatus)) {
        // Ctrl-C at the elevation program's prompt, or its terminal gone: nothing ran (a worker
        // blocks these signals before anything else), so it counts as a dismissed prompt. A
        // silent worker killed outright counts as started.
        const int signal = WTERMSIG(*waitStatus);
        return signal == SIGINT || signal == SIGTERM || signal == SIGHUP ? 126 : 0;
    }
    if (WIFEXITED(*waitStatus)) {
        // 126: prompt dismissed; 127: not authorised, no agent to ask, or nothing to run.
        const int code = WEXITSTATUS(*waitStatus);
        if (code == 127) {
            for (std::string_view phrase : kNoAgentPhrases) {
                if (errors.find(phrase) != std::string_view::npos) {
                    return kNoAuthenticationAgent;
                }
            }
        }
        if (code == 126 || code == 127) {
            return code;
        }
    }
    return 0;
}

bool readerGrantedOutright()
{
    // pkcheck answers for this very process (the subject pkexec would ask about: its caller)
    // without letting anybody be asked: exit status 0 only when the right is granted outright.
    const std::vector<std::string> argv{std::string(kPkcheck), "--action-id",
                                        std::string(kReaderAction), "--process",
                                        std::to_string(::getpid())};
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::optional<ChildExit> ended = runReadingOutput(
        std::string(kPkcheck), argv, std::vector<std::string>{kToolPath}, nullptr,
        Grouping::ownGroup, -1, quiet);
    if (quiet >= 0) {
        ::close(quiet);
    }
    return ended && ended->waitStatus && WIFEXITED(*ended->waitStatus) &&
           WEXITSTATUS(*ended->waitStatus) == 0;
}

int launchWithPkexec(const std::string& elevator, const std::string& executable,
                     const std::vector<std::string>& arguments, const OutputChunk& onOutput,
                     int standardInput)
{
    // The elevation program's own path, its options, then the program it is to run and its
    // arguments: the started program sees its path and exactly `arguments`. The elevation
    // program clears the environment itself, so it is handed this process's own.
    const bool terminal = terminalPromptAllowed();
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 3);
    argv.push_back(elevator);
    if (!terminal) {
        // Without an agent it would otherwise ask on whatever terminal this process was started
        // from, where nobody may be looking; so it says there is no agent instead.
        argv.emplace_back(kNoTerminalPrompt);
    }
    argv.push_back(executable);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The elevation program stays in the caller's session: its own prompt may need the caller's
    // terminal, where Ctrl-C must end it. The worker leaves the session and blocks the
    // interrupts itself as it starts (DiskWorker::main). The elevation program executes the
    // worker in its own place, so its standard input and error are the worker's.
    const ErrorCapture errors;
    const std::optional<ChildExit> ended =
        runReadingOutput(elevator, argv, std::nullopt, onOutput, Grouping::inherit, standardInput,
                         errors.fd(), terminal);
    if (!ended) {
        return kNotStarted;
    }
    const int status = elevationStatus(ended->printed, ended->waitStatus, errors.head());
    // A refusal is told by the status; anything else said there (a worker's own complaint, a
    // program that could not be run) goes on to this process's standard error.
    if (status == 0 || status == kNotStarted) {
        errors.forward();
    }
    return status;
}

}  // namespace tarnwell::platform
