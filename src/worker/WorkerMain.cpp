#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>

#include "model/Models.h"
#include "platform/Platform.h"
#include "platform/StatusRecord.h"
#include "worker/DiskWorker.h"
#include "worker/Startup.h"

namespace tarnwell {

StartMode startMode(int argc, const char* const* argv, bool elevated)
{
    const std::string_view first = argc > 1 && argv[1] != nullptr ? argv[1] : std::string_view();
    if (argc > 1 && roleOfFlag(first)) {
        return argc == 3 && argv[2] != nullptr ? StartMode::worker : StartMode::refused;
    }
    if (elevated) {
        return StartMode::refused;
    }
    if (argc == 2 && (first == "--help" || first == "-h")) {
        return StartMode::help;
    }
    if (argc == 2 && first == "--version") {
        return StartMode::version;
    }
    return StartMode::window;
}

namespace DiskWorker {

namespace {

// The plan argument must be shorter than this many bytes; it is refused before decoding.
constexpr std::size_t kArgumentLimit = 262'144;

// Takes the system-wide worker lock and returns the descriptor that holds it until exit. The file
// stays in place between runs; only the lock on it matters, so a file left behind by an earlier
// run (even one that was killed) never blocks.
int takeLock(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        raise(DiskIssue::busy);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        raise(DiskIssue::busy);
    }
    return fd;
}

void releaseLock(int lock)
{
    if (lock >= 0) {
        ::close(lock);
    }
}

// Keeps the status record of this run while the lock is held, so that a caller refused as busy
// can say which operation runs. Rewritten when the stage or the whole percentage changes, not at
// every progress event. The record is a courtesy to others: failing to keep it never fails the
// run.
class StatusKeeper {
public:
    StatusKeeper(std::string directory, const DiskPlan& plan) : directory_(std::move(directory))
    {
        record_.pid = ::getpid();
        record_.device = plan.volume ? plan.volume->bsd : plan.disk.bsd;
        record_.action = plan.action;
        record_.started = static_cast<std::int64_t>(std::time(nullptr));
        save();
    }

    void note(const OperationEvent& event)
    {
        if (!event.stage) {
            return;
        }
        auto percent = [](const std::optional<double>& p) {
            return p && std::isfinite(*p) ? std::optional(std::lround(*p * 100)) : std::nullopt;
        };
        if (event.stage == record_.stage && percent(event.progress) == percent(record_.progress)) {
            return;
        }
        record_.stage = event.stage;
        record_.progress = event.progress && std::isfinite(*event.progress)
                               ? std::optional(std::clamp(*event.progress, 0.0, 1.0))
                               : std::nullopt;
        save();
    }

    // Removes the record; called while the lock is still held, so that it never removes the
    // record of the next worker.
    void end() noexcept
    {
        if (kept_) {
            status::remove(directory_);
            kept_ = false;
        }
    }

private:
    void save() noexcept
    {
        try {
            status::write(directory_, record_);
            kept_ = true;
        } catch (...) {
        }
    }

    std::string directory_;
    status::Record record_;
    bool kept_ = false;
};

}  // namespace

namespace {

// What this process was started for; set once, first thing in main. A worker built into a test
// that never calls main acts as the writer.
WorkerRole processRole = WorkerRole::writer;

}  // namespace

void restrictTo(WorkerRole role)
{
    processRole = role;
}

void requireRoleAllows(std::string_view tool, const std::vector<std::string>& arguments)
{
    switch (processRole) {
        case WorkerRole::writer:
            return;
        case WorkerRole::ejector:
            // Unmounting and powering off, through the disk utility alone.
            if (tool == platform::kDiskutil && !arguments.empty() &&
                (arguments[0] == "unmountDisk" || arguments[0] == "eject")) {
                return;
            }
            break;
        case WorkerRole::reader:
            // A reader runs no tool that acts on a drive: its catalog queries and SMART reading
            // do not come through here.
            break;
    }
    raise(DiskIssue::authorization);
}

void requireWriter()
{
    if (processRole != WorkerRole::writer) {
        raise(DiskIssue::authorization);
    }
}

void emit(const OperationEvent& event)
{
    try {
        // Throws for a message that cannot be encoded (a progress that is not finite, text that is
        // not UTF-8); it is dropped below.
        std::string line = wire::encode(event);
        line.push_back('\n');
        // One write per message, no user-space buffer. A blocking pipe takes the whole line in
        // that write; the loop only finishes a write cut short by a signal or a full disk.
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;  // the reader went away: drop the message, the run goes on
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    } catch (...) {
        // Reporting never fails the run.
    }
}

void refuse()
{
    OperationEvent refusal;
    refusal.issue = DiskIssue::unexpected;
    emit(refusal);
    std::exit(1);
}

void main(const std::string& argument, WorkerRole role)
{
    // First of all: the keyboard's interrupt and a plain termination. The elevation program
    // leaves them open while it may prompt on a terminal (so that Ctrl-C there ends it), and it
    // hands its own signal state to this process; from here on nothing but a kill ends a run.
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &interrupts, nullptr);
    restrictTo(role);
    // A reader that goes away must not kill the worker half-way through a sequence of tool runs:
    // with SIGPIPE ignored a write to a closed pipe fails with EPIPE and the message is dropped.
    // (SIG_IGN is no handler; the tools the worker starts get the default disposition back.)
    std::signal(SIGPIPE, SIG_IGN);
    // Out of the caller's session, so that no signal for its process group reaches this run or
    // the tools it starts: a write is never cut short from outside. The launcher already does
    // this for a direct start; the elevation program keeps the caller's session for its prompt,
    // so a worker started through it leaves here. (Fails harmlessly when this process already
    // leads a session.) The output pipe is unaffected.
    ::setsid();

    int lock = -1;
    std::optional<StatusKeeper> status;
    OperationEvent outcome;
    try {
        const platform::Platform& system = platform::current();
        if (!system.isPrivileged()) {
            raise(DiskIssue::authorization);
        }
        if (argument.size() >= kArgumentLimit) {
            raise(DiskIssue::invalidDevice);
        }
        const std::optional<std::string> json = wire::base64Decode(argument);
        if (!json) {
            raise(DiskIssue::invalidDevice);
        }
        // A text that is not a plan is a decoding error, not an issue: reported as unexpected.
        const DiskPlan plan = wire::decodePlan(*json);
        // The right this worker was started with covers its own kind of plan only: a reader
        // started without a password never erases.
        if (!permits(role, plan.action)) {
            raise(DiskIssue::authorization);
        }
        lock = takeLock(system.lockPath());
        // Beside the verified-IDs records: the folder only the worker's user can write.
        status.emplace(system.verifiedIDsDirectory(), plan);
        outcome.result = perform(plan, [&status](const OperationEvent& event) {
            status->note(event);
            emit(event);
        });
    } catch (...) {
        OperationEvent failure;
        failure.issue = currentIssue();
        if (status) {
            status->end();
        }
        releaseLock(lock);
        emit(failure);
        std::exit(1);
    }
    status->end();
    emit(outcome);
    releaseLock(lock);
    std::exit(0);
}

}  // namespace DiskWorker
}  // namespace tarnwell
