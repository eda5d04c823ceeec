#include "platform/linux/PkexecLauncher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <optional>
#include <string>
#include <vector>

#include "coordination/testing/StandInWorker.h"

namespace tarnwell::platform {
namespace {

struct Launch {
    const char* name;
    std::optional<int> elevatorRefuses;  // the elevation program's status when it refuses
    std::string workerPrints;
    std::string workerEnds;
    int expected;
};

class PkexecLauncherTest : public testing::TestWithParam<Launch> {
protected:
    void TearDown() override { ::unsetenv("TARNWELL_TEST_ELEVATOR_REFUSE"); }
};

TEST_P(PkexecLauncherTest, ReportsStartAndDeliversOutput)
{
    const Launch& c = GetParam();
    StandInWorker worker(WORKER_STANDIN);
    worker.prints(c.workerPrints);
    worker.ends(c.workerEnds);
    if (c.elevatorRefuses) {
        ::setenv("TARNWELL_TEST_ELEVATOR_REFUSE", std::to_string(*c.elevatorRefuses).c_str(), 1);
    }

    std::string received;
    std::vector<std::size_t> chunks;
    const int status =
        launchWithPkexec(ELEVATOR_STANDIN, worker.path(), {"--disk-worker", "cGxhbg=="},
                         [&](std::span<const std::uint8_t> chunk) {
                             chunks.push_back(chunk.size());
                             received.append(chunk.begin(), chunk.end());
                         });

    EXPECT_EQ(status, c.expected);
    if (c.elevatorRefuses) {
        EXPECT_TRUE(worker.arguments().empty());
        EXPECT_TRUE(received.empty());
        return;
    }
    // The worker sees its own path and exactly the two arguments.
    EXPECT_EQ(worker.arguments(),
              (std::vector<std::string>{worker.path(), "--disk-worker", "cGxhbg=="}));
    EXPECT_EQ(received, c.workerPrints);
    for (std::size_t size : chunks) {
        EXPECT_GE(size, 1u);
        EXPECT_LE(size, 4096u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, PkexecLauncherTest,
    testing::Values(
        Launch{"WorkerSucceeds", std::nullopt, "{\"stage\":\"Checking the selected device\"}\n",
               "exit 0", 0},
        Launch{"WorkerReportsIssue", std::nullopt, "{\"issue\":\"busy\"}\n", "exit 1", 0},
        // A worker that printed is never taken for a refusal, whatever its status.
        Launch{"PrintedThenExit127", std::nullopt, "{\"issue\":\"busy\"}\n", "exit 127", 0},
        Launch{"PrintedThenExit126", std::nullopt, "x", "exit 126", 0},
        Launch{"SilentWorkerExits0", std::nullopt, "", "exit 0", 0},
        Launch{"SilentWorkerKilled", std::nullopt, "", "kill", 0},
        Launch{"LongOutputThenKilled", std::nullopt, std::string(100'000, 'a') + "\n", "kill", 0},
        Launch{"PromptDismissed", 126, "", "exit 0", 126},
        Launch{"NotAuthorised", 127, "", "exit 0", 127}),
    [](const testing::TestParamInfo<Launch>& info) { return std::string(info.param.name); });

// What the elevation program's end says, from its output, wait status and standard error.
TEST(PkexecLauncher, ElevationStatusTellsStartRefusalAndMissingAgentApart)
{
    struct Case {
        const char* name;
        bool printed;
        std::optional<int> waitStatus;
        std::string errors;
        int expected;
    };
    const auto exited = [](int code) { return std::optional<int>(code << 8); };
    const auto killed = [](int signal) { return std::optional<int>(signal); };
    const std::vector<Case> cases{
        {"worker printed, then exited 127", true, exited(127), "", 0},
        {"silent worker exited 0", false, exited(0), "", 0},
        {"silent worker killed outright", false, killed(SIGKILL), "", 0},
        {"Ctrl-C at the prompt", false, killed(SIGINT), "", 126},
        {"terminal hung up at the prompt", false, killed(SIGHUP), "", 126},
        {"prompt dismissed", false, exited(126),
         "Error executing command as another user: Request dismissed\n", 126},
        {"not authorised", false, exited(127),
         "Error executing command as another user: Not authorized\n\nThis incident has been "
         "reported.\n",
         127},
        {"no agent registered", false, exited(127),
         "Error executing command as another user: No authentication agent found.\n",
         kNoAuthenticationAgent},
        {"no terminal for its own agent", false, exited(127),
         "Error creating textual authentication agent: Error opening current controlling "
         "terminal for the process (`/dev/tty'): No such device or address\n",
         kNoAuthenticationAgent},
        // The phrase counts only where the elevation program refused.
        {"worker printed the phrase", true, exited(1), "No authentication agent found", 0},
        {"silent run that failed otherwise", false, exited(1), "", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(elevationStatus(c.printed, c.waitStatus, c.errors), c.expected) << c.name;
    }
}

// Without a terminal to ask on, the elevation program is told not to ask on one: it then says
// that no agent runs, and that is what the launch reports.
TEST(PkexecLauncher, NoAgentIsReportedAndTheTerminalPromptIsOnlyAllowedWhenAsked)
{
    StandInWorker worker(WORKER_STANDIN);
    worker.prints("{}\n");
    const std::string options = worker.path() + ".options";
    ::setenv("TARNWELL_TEST_ELEVATOR_OPTIONS", options.c_str(), 1);
    auto optionsGiven = [&] {
        std::FILE* file = std::fopen(options.c_str(), "r");
        std::string text;
        char buffer[256];
        while (file != nullptr && std::fgets(buffer, sizeof buffer, file) != nullptr) {
            text += buffer;
        }
        if (file != nullptr) {
            std::fclose(file);
        }
        return text;
    };

    ::setenv("TARNWELL_TEST_ELEVATOR_REFUSE", "127", 1);
    ::setenv("TARNWELL_TEST_ELEVATOR_SAY",
             "Error executing command as another user: No authentication agent found.", 1);
    EXPECT_EQ(launchWithPkexec(ELEVATOR_STANDIN, worker.path(), {"--disk-reader", "e30="}, nullptr),
              kNoAuthenticationAgent);
    EXPECT_EQ(optionsGiven(), std::string(kNoTerminalPrompt) + "\n");
    ::unsetenv("TARNWELL_TEST_ELEVATOR_REFUSE");
    ::unsetenv("TARNWELL_TEST_ELEVATOR_SAY");

    allowTerminalPrompt(true);
    EXPECT_EQ(launchWithPkexec(ELEVATOR_STANDIN, worker.path(), {"--disk-reader", "e30="}, nullptr),
              0);
    allowTerminalPrompt(false);
    EXPECT_EQ(optionsGiven(), "");
    // The worker still sees exactly its own arguments.
    EXPECT_EQ(worker.arguments(),
              (std::vector<std::string>{worker.path(), "--disk-reader", "e30="}));
    ::unsetenv("TARNWELL_TEST_ELEVATOR_OPTIONS");
    std::remove(options.c_str());
}

// Ctrl-C at a prompt on the terminal ends the elevation program, and nothing starts. Where it may
// not ask on the terminal (the window), the interrupt stays blocked and the launch goes on.
TEST(PkexecLauncher, CtrlCAtATerminalPromptEndsTheLaunch)
{
    ::setenv("TARNWELL_TEST_ELEVATOR_INTERRUPT", "1", 1);
    StandInWorker interrupted(WORKER_STANDIN);
    interrupted.prints("{}\n");
    allowTerminalPrompt(true);
    EXPECT_EQ(launchWithPkexec(ELEVATOR_STANDIN, interrupted.path(), {"--disk-worker", "e30="},
                               nullptr),
              126);
    allowTerminalPrompt(false);
    EXPECT_TRUE(interrupted.arguments().empty());

    StandInWorker started(WORKER_STANDIN);
    started.prints("{}\n");
    EXPECT_EQ(launchWithPkexec(ELEVATOR_STANDIN, started.path(), {"--disk-worker", "e30="},
                               nullptr),
              0);
    EXPECT_EQ(started.arguments().size(), 3u);
    ::unsetenv("TARNWELL_TEST_ELEVATOR_INTERRUPT");
}

TEST(PkexecLauncher, MissingElevationProgramIsNotAStart)
{
    StandInWorker worker(WORKER_STANDIN);
    worker.prints("{}\n");
    EXPECT_NE(
        launchWithPkexec("/nonexistent/pkexec", worker.path(), {"--disk-worker", "e30="}, nullptr),
        0);
    EXPECT_TRUE(worker.arguments().empty());
}

TEST(PkexecLauncher, OutputWithoutCallbackIsDrained)
{
    StandInWorker worker(WORKER_STANDIN);
    worker.prints(std::string(70'000, 'b'));
    EXPECT_EQ(launchWithPkexec(ELEVATOR_STANDIN, worker.path(), {"--disk-worker", "e30="}, nullptr),
              0);
    EXPECT_EQ(worker.arguments().size(), 3u);
}

// A failing output handler ends the launch with its error, but the worker is neither left as a
// zombie nor cut off from its output halfway.
TEST(PkexecLauncher, FailingOutputHandlerStillReapsTheWorker)
{
    StandInWorker worker(WORKER_STANDIN);
    worker.prints(std::string(100'000, 'c'));
    int calls = 0;
    EXPECT_THROW(launchWithPkexec(ELEVATOR_STANDIN, worker.path(), {"--disk-worker", "e30="},
                                  [&](std::span<const std::uint8_t>) {
                                      ++calls;
                                      throw std::runtime_error("handler failed");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
    // No child of this process is left, finished or not.
    const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
    const int error = errno;
    EXPECT_EQ(left, -1);
    EXPECT_EQ(error, ECHILD);
}

// The worker runs as root: it must not inherit any descriptor of the window, even one opened
// without close-on-exec. The probe lists its own open descriptors through the elevation stand-in,
// which passes its own on as the elevation program would.
TEST(PkexecLauncher, WorkerSeesNoDescriptorBeyondTheStandardThree)
{
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::string output;
    EXPECT_EQ(launchWithPkexec(ELEVATOR_STANDIN, TOOL_PROBE, {"fds"},
                               [&](std::span<const std::uint8_t> chunk) {
                                   output.append(chunk.begin(), chunk.end());
                               }),
              0);
    ::close(leaked);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(output, "0\n1\n2\n");
}

TEST(PkexecLauncher, ElevationProgramSetting)
{
    ::setenv("TARNWELL_ELEVATOR", "/opt/stand-in/elevate", 1);
    EXPECT_EQ(elevatorPath(), "/opt/stand-in/elevate");
    // A relative path would be looked up against whatever directory the window runs in.
    ::setenv("TARNWELL_ELEVATOR", "elevate", 1);
    EXPECT_EQ(elevatorPath(), kDefaultElevator);
    setElevatorPath("/tmp/other");
    EXPECT_EQ(elevatorPath(), "/tmp/other");
    setElevatorPath(std::nullopt);
    ::unsetenv("TARNWELL_ELEVATOR");
    EXPECT_EQ(elevatorPath(), kDefaultElevator);
}

TEST(PkexecLauncher, DirectLaunchRunsTheWorkerAsItsOwnProcess)
{
    StandInWorker worker(WORKER_STANDIN);
    worker.prints("{}\n");
    std::string received;
    EXPECT_EQ(launchDirectly(worker.path(), {"--disk-worker", "e30="},
                             [&](std::span<const std::uint8_t> chunk) {
                                 received.append(chunk.begin(), chunk.end());
                             }),
              0);
    EXPECT_EQ(worker.arguments(),
              (std::vector<std::string>{worker.path(), "--disk-worker", "e30="}));
    EXPECT_EQ(received, "{}\n");
    EXPECT_EQ(launchDirectly("/nonexistent/tarnwell", {"--disk-worker", "e30="}, nullptr),
              kNotStarted);
}

// As root the linux backend starts the worker directly, unless an elevation program was named:
// that one is always used.
TEST(PkexecLauncher, RootRunsDirectlyUnlessAnElevatorIsNamed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not privileged: the direct launch is taken only as root";
    }
    const auto backend = makeLinuxPlatform();
    StandInWorker worker(WORKER_STANDIN);
    worker.prints("{}\n");
    EXPECT_EQ(backend->launchPrivileged(worker.path(), {"--disk-worker", "e30="}, nullptr), 0);
    EXPECT_EQ(worker.arguments().size(), 3u);

    StandInWorker refused(WORKER_STANDIN);
    ::setenv("TARNWELL_ELEVATOR", ELEVATOR_STANDIN, 1);
    ::setenv("TARNWELL_TEST_ELEVATOR_REFUSE", "126", 1);
    EXPECT_EQ(backend->launchPrivileged(refused.path(), {"--disk-worker", "e30="}, nullptr), 126);
    EXPECT_TRUE(refused.arguments().empty());
    ::unsetenv("TARNWELL_TEST_ELEVATOR_REFUSE");
    ::unsetenv("TARNWELL_ELEVATOR");
}

}  // namespace
}  // namespace tarnwell::platform
