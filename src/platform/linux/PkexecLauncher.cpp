#include "platform/linux/PkexecLauncher.h"

#include <sys/wait.h>
#include <unistd.h>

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

int launchWithPkexec(const std::string& elevator, const std::string& executable,
                     const std::vector<std::string>& arguments, const OutputChunk& onOutput,
                     int standardInput)
{
    // The elevation program's own path, then the program it is to run and its arguments: the
    // started program sees its path and exactly `arguments`. The elevation program clears the
    // environment itself, so it is handed this process's own.
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(elevator);
    argv.push_back(executable);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The elevation program stays in the caller's session: its own prompt may need the caller's
    // terminal. The worker leaves the session itself as it starts (DiskWorker::main). The
    // elevation program executes the worker in its own place, so its standard input is the
    // worker's.
    const std::optional<ChildExit> ended =
        runReadingOutput(elevator, argv, std::nullopt, onOutput, Grouping::inherit, standardInput);
    if (!ended) {
        return kNotStarted;
    }
    const bool printed = ended->printed;
    const std::optional<int>& status = ended->waitStatus;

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
