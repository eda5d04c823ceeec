/*
 * Checks two edges of the worker process: which mode a command line starts, and what bytes reach
 * standard output for reported events. The first test runs a table of argument lists through
 * startMode, with and without elevation. The second swaps descriptor 1 for a pipe, lets emit write
 * to it, restores the descriptor and compares the collected text. No disk is touched and no worker
 * is started.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/Models.h"
#include "worker/DiskWorker.h"
#include "worker/Startup.h"

namespace tarnwell {
namespace {

// One row of the table: argv holds the real entries only, without the closing null, so its size is
// argc.
struct CommandLine {
    std::vector<const char*> argv;
    bool elevated;
    StartMode mode;
};

TEST(Startup, OnlyTheExactWorkerFormStartsTheWorkerAndAnyOtherWorkerFormIsRefused)
{
    using enum StartMode;
    // The role flag is tested before elevation, so a flag with exactly one argument gives worker
    // either way, even when that argument is empty. With "-platform" and "offscreen" after the
    // flag argc is 4, not 3, and the row is refused.
    const std::vector<CommandLine> cases{
        {{"tarnwell", "--disk-worker", "eyJ9"}, false, worker},
        {{"tarnwell", "--disk-worker", ""}, false, worker},
        {{"tarnwell", "--disk-worker", "eyJ9"}, true, worker},
        // The reader and the ejector are the worker too, in a narrower role.
        {{"tarnwell", "--disk-reader", "eyJ9"}, true, worker},
        {{"tarnwell", "--disk-eject", "eyJ9"}, false, worker},
        {{"tarnwell", "--disk-reader"}, false, refused},
        {{"tarnwell", "--disk-eject", "eyJ9", "extra"}, true, refused},
        {{"tarnwell", "--disk-Reader", "eyJ9"}, false, window},
        // The second entry asks for the worker: never the window, whatever else follows.
        {{"tarnwell", "--disk-worker"}, false, refused},
        {{"tarnwell", "--disk-worker", "eyJ9", "extra"}, false, refused},
        {{"tarnwell", "--disk-worker", "eyJ9", "-platform", "offscreen"}, false, refused},
        {{"tarnwell", "--disk-worker", "-platform", "offscreen"}, true, refused},
        // Under the elevation program nothing else starts, not even the help text.
        {{"tarnwell"}, true, refused},
        {{"tarnwell", "--help"}, true, refused},
        {{"tarnwell", "-platform", "offscreen"}, true, refused},
        {{"tarnwell"}, false, window},
        {{"tarnwell", "--Disk-Worker", "eyJ9"}, false, window},
        {{"tarnwell", "--disk-worker=eyJ9", "x"}, false, window},
        {{"tarnwell", "--disk-work", "eyJ9"}, false, window},
        {{"tarnwell", "--disk-worker ", "eyJ9"}, false, window},
        {{"tarnwell", "eyJ9", "--disk-worker"}, false, window},
        {{"tarnwell", "--help"}, false, help},
        {{"tarnwell", "-h"}, false, help},
        {{"tarnwell", "--version"}, false, version},
        {{"tarnwell", "--version", "x"}, false, window},
        {{"tarnwell", "--HELP"}, false, window},
    };
    for (const CommandLine& c : cases) {
        std::vector<const char*> argv = c.argv;
        const int argc = static_cast<int>(argv.size());
        // Added after argc is taken, so that argv[argc] is null as in a real main and the count
        // stays right.
        argv.push_back(nullptr);
        EXPECT_EQ(startMode(argc, argv.data(), c.elevated), c.mode)
            << argc << " entries, second " << (argc > 1 ? argv[1] : "-") << ", elevated "
            << c.elevated;
    }
}

// Captures what emit writes to descriptor 1 while it runs.
std::string emitted(const std::vector<OperationEvent>& events)
{
    // Nothing reads until every event is written, so the lines together must fit in the pipe's
    // buffer or emit would block forever.
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    for (const OperationEvent& event : events) {
        DiskWorker::emit(event);
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[1]);
    std::string bytes;
    char buffer[4096];
    ssize_t n = 0;
    // Ends at end of file, which comes only because both write ends are gone by now: descriptor 1
    // was restored and fds[1] closed.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    return bytes;
}

TEST(Emit, WritesOneCompactLinePerEventAndDropsWhatCannotBeEncoded)
{
    OperationEvent checking;
    checking.stage = DiskStage::checking;
    OperationEvent notANumber;
    notANumber.stage = DiskStage::scanning;
    notANumber.progress = std::nan("");
    OperationEvent endless;
    endless.stage = DiskStage::scanning;
    endless.progress = 0.5;
    // The progress here is finite, so the estimate alone must get the event dropped.
    endless.etaSeconds = std::numeric_limits<double>::infinity();
    OperationEvent busy;
    busy.issue = DiskIssue::busy;

    // Four events give two lines in their order: a dropped event leaves not even a newline, since
    // emit appends it after encoding succeeds.
    EXPECT_EQ(emitted({checking, notANumber, endless, busy}),
              "{\"stage\":\"Checking the selected device\"}\n{\"issue\":\"busy\"}\n");
}

}  // namespace
}  // namespace tarnwell
