// The worker as a black box: the built executable run with "--disk-worker" and a plan argument,
// its standard output and exit status compared exactly.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/Models.h"
#include "platform/sim/SimWorld.h"
#include "testing/ChildEnd.h"
#include "worker/DiskWorker.h"
#include "worker/Startup.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

const std::string kExecutable = TARNWELL_EXECUTABLE;
const std::string kLockName = "com.brisvale.tarnwell.disk.lock";

struct Account {
    uid_t uid;
    gid_t gid;
};

struct Launch {
    std::string argument;
    std::optional<fs::path> world;   // TARNWELL_SIM; the linux backend when absent
    std::optional<Account> account;  // run as this user instead of the test's own
    bool readerGone = false;         // standard output is a pipe nobody reads
    // Call the worker entry in a forked copy of this process instead of executing the program.
    // Linux refuses to execute with a single argument of 128 KiB or more (E2BIG), so arguments
    // near the worker's own limit of 262,144 bytes can reach the entry only this way.
    bool inProcess = false;
    // The whole command line after the program's path, instead of "--disk-worker" and `argument`.
    std::optional<std::vector<std::string>> commandLine;
    std::vector<std::string> extraEnvironment;
    std::optional<std::string> program;  // another program than the built `tarnwell`
    bool withErrors = false;             // standard error into `output` too
};

struct Finished {
    std::string output;
    bool exited = false;
    int status = -1;  // exit status, or the signal number when a signal ended it
    bool timedOut = false;
};

// Runs the executable with exactly "--disk-worker" and the argument, a minimal environment, and
// kills it after a deadline so that a worker that blocks fails the test instead of hanging it.
Finished runWorker(const Launch& launch);

Finished runEntry(std::string argument, const fs::path& world)
{
    Launch launch;
    launch.argument = std::move(argument);
    launch.world = world;
    launch.inProcess = true;
    return runWorker(launch);
}

Finished runWorker(std::string argument, std::optional<fs::path> world = std::nullopt,
                   std::optional<Account> account = std::nullopt, bool readerGone = false)
{
    Launch launch;
    launch.argument = std::move(argument);
    launch.world = std::move(world);
    launch.account = account;
    launch.readerGone = readerGone;
    return runWorker(launch);
}

Finished runWorker(const Launch& launch)
{
    std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"};
    if (launch.world) {
        environment.push_back("TARNWELL_SIM=" + launch.world->string());
    }
    environment.insert(environment.end(), launch.extraEnvironment.begin(),
                       launch.extraEnvironment.end());
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string argument = launch.argument;
    std::string program = launch.program.value_or(kExecutable);
    std::vector<std::string> texts{program};
    if (launch.commandLine) {
        texts.insert(texts.end(), launch.commandLine->begin(), launch.commandLine->end());
    } else {
        texts.insert(texts.end(), {std::string(kWorkerFlag), argument});
    }
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return {};
    }
    if (launch.readerGone) {
        ::close(out[0]);
    }
    // A forked copy that exits flushes whatever this process still buffers: nothing may be left.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::umask(0);  // the lock file's mode is then exactly what the worker asks for
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(launch.withErrors ? out[1] : null, STDERR_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        if (launch.account && (::setgroups(0, nullptr) != 0 || ::setgid(launch.account->gid) != 0 ||
                               ::setuid(launch.account->uid) != 0)) {
            ::_exit(126);
        }
        if (launch.inProcess) {
            ::clearenv();
            for (char* entry : envp) {
                if (entry != nullptr) {
                    ::putenv(entry);
                }
            }
            DiskWorker::main(argument, WorkerRole::writer);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Finished finished;
    std::vector<int> pipes;
    if (!launch.readerGone) {
        pipes.push_back(out[0]);
    }
    const test_support::ChildEnd ended = test_support::collectAndWait(
        pid, pipes,
        [&](std::size_t, std::string_view chunk) {
            finished.output.append(chunk);
            return true;
        },
        std::chrono::seconds(60));
    finished.timedOut = ended.timedOut;
    finished.exited = ended.exited;
    finished.status = ended.status;
    return finished;
}

std::string issueLine(std::string_view issue)
{
    return "{\"issue\":\"" + std::string(issue) + "\"}\n";
}

DiskPlan scanPlan()
{
    DiskPlan plan;
    plan.action = DiskAction::scan;
    plan.disk = DiskIdentity{"disk4", 4000, 16'000'000'000, 512};
    plan.fileSystem = FileSystem::fat32;
    plan.scheme = PartitionScheme::mbr;
    return plan;
}

std::string planArgument(const std::string& json)
{
    return wire::base64Encode(json);
}

// The same plan, its JSON padded with white space after the opening brace so that the Base64
// text is exactly `length` characters long (a multiple of 4 that encodes a multiple of 3 bytes).
std::string paddedPlanArgument(std::size_t length)
{
    const std::string json = wire::encode(scanPlan());
    const std::size_t bytes = length / 4 * 3;
    std::string padded = "{" + std::string(bytes - json.size(), ' ') + json.substr(1);
    std::string text = wire::base64Encode(padded);
    EXPECT_EQ(text.size(), length);
    return text;
}

std::size_t fileLines(const fs::path& path)
{
    std::ifstream in(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
    }
    return lines;
}

void requireRoot()
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not privileged: the worker's checks past the privilege check need root";
    }
}

// ---- Linux backend: every case here is refused before the lock, so no real lock is touched ----

struct Refusal {
    const char* name;
    std::string argument;
    std::string issue;
};

class RefusedBeforeTheLock : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedBeforeTheLock, WritesOnlyTheIssueAndExitsWithOne)
{
    requireRoot();
    const Finished run = runWorker(GetParam().argument);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.output, issueLine(GetParam().issue));
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
}

std::string withCharacterAt(std::string text, std::size_t at, const std::string& inserted)
{
    return text.insert(at, inserted);
}

INSTANTIATE_TEST_SUITE_P(
    Worker, RefusedBeforeTheLock,
    ::testing::Values(
        // The empty text decodes to no bytes, which are no plan.
        Refusal{"EmptyArgument", "", "unexpected"},
        Refusal{"NotJson", planArgument("not json"), "unexpected"},
        Refusal{"LowerCaseAction",
                planArgument(R"({"action":"read scan","disk":{"bsd":"disk4","registryID":1,)"
                             R"("bytes":1,"sectorBytes":512},"fileSystem":"FAT32","scheme":"MBR",)"
                             R"("label":"","confirmation":"","affectedDevices":[]})"),
                "unexpected"},
        Refusal{"LineBreakInBase64",
                withCharacterAt(planArgument(wire::encode(scanPlan())), 76, "\n"), "invalidDevice"},
        Refusal{"TrailingLineBreak", planArgument(wire::encode(scanPlan())) + "\n",
                "invalidDevice"},
        Refusal{"SpaceInBase64", withCharacterAt(planArgument(wire::encode(scanPlan())), 8, " "),
                "invalidDevice"},
        Refusal{"UrlSafeAlphabet", "eyJ-_w==", "invalidDevice"},
        Refusal{"MissingPadding", "eyJ9fQ", "invalidDevice"}),
    [](const auto& info) { return std::string(info.param.name); });

// No display and no Qt platform in the environment: a command line that reached the window would
// abort in Qt's platform set-up instead of answering.
struct CommandLineCase {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int status;
    std::string output;  // exact, or a prefix when it ends in "..."
};

TEST(Executable, AnswersWorkerFormsHelpAndVersionWithoutEverStartingTheWindow)
{
    const std::string unexpected = issueLine("unexpected");
    const std::string plan = planArgument(wire::encode(scanPlan()));
    const std::vector<CommandLineCase> cases{
        {{"--disk-worker"}, {}, 1, unexpected},
        {{"--disk-worker", plan, "extra"}, {}, 1, unexpected},
        {{"--disk-worker", plan, "-platform", "offscreen"}, {}, 1, unexpected},
        {{"--disk-worker", "-platform", "offscreen"}, {"QT_QPA_PLATFORM=offscreen"}, 1, unexpected},
        {{}, {"PKEXEC_UID=1000", "QT_QPA_PLATFORM=offscreen"}, 1, unexpected},
        {{"-platform", "offscreen"}, {"PKEXEC_UID=0"}, 1, unexpected},
        {{"--help"}, {"PKEXEC_UID=1000"}, 1, unexpected},
        {{"--version"}, {}, 0, "tarnwell " TARNWELL_VERSION "\n"},
        {{"--help"}, {}, 0, "Usage: tarnwell [--help | --version]\n..."},
        {{"-h"}, {}, 0, "Usage: tarnwell [--help | --version]\n..."},
    };
    for (const CommandLineCase& c : cases) {
        Launch launch;
        launch.commandLine = c.arguments;
        launch.extraEnvironment = c.environment;
        const Finished run = runWorker(launch);
        std::string shown;
        for (const std::string& a : c.arguments) {
            shown += " " + a.substr(0, 20);
        }
        SCOPED_TRACE("tarnwell" + shown);
        ASSERT_FALSE(run.timedOut);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, c.status);
        if (c.output.ends_with("...")) {
            EXPECT_TRUE(run.output.starts_with(c.output.substr(0, c.output.size() - 3)))
                << run.output;
        } else {
            EXPECT_EQ(run.output, c.output);
        }
    }
}

// The worker starts without the window's libraries; the window is a program of its own that
// `tarnwell` executes, and that refuses to be anything else. A platform plugin that does not
// exist makes Qt itself answer: the window program got as far as Qt.
TEST(Executable, TheWorkerLoadsNoQtAndTheWindowIsAProgramOfItsOwn)
{
    Launch libraries;
    libraries.commandLine = std::vector<std::string>{};
    libraries.extraEnvironment = {"LD_TRACE_LOADED_OBJECTS=1"};
    const Finished loaded = runWorker(libraries);
    EXPECT_NE(loaded.output.find("libc.so"), std::string::npos) << loaded.output;
    EXPECT_EQ(loaded.output.find("libQt"), std::string::npos) << loaded.output;

    struct Case {
        const char* name;
        std::optional<std::string> program;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        bool reachesQt;
    };
    const std::string plan = planArgument(wire::encode(scanPlan()));
    const std::vector<Case> cases{
        {"tarnwell starts the window", std::nullopt, {}, {}, true},
        {"the window alone", TARNWELL_WINDOW, {}, {}, true},
        {"the window as a worker", TARNWELL_WINDOW, {"--disk-worker", plan}, {}, false},
        {"the window under pkexec", TARNWELL_WINDOW, {}, {"PKEXEC_UID=1000"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch;
        launch.program = c.program;
        launch.commandLine = c.arguments;
        launch.extraEnvironment = c.environment;
        launch.extraEnvironment.push_back("QT_QPA_PLATFORM=no-such-platform");
        launch.withErrors = true;
        const Finished run = runWorker(launch);
        ASSERT_FALSE(run.timedOut);
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(run.output.find("no-such-platform") != std::string::npos, c.reachesQt)
            << run.output;
    }
}

TEST(Worker, AnUnprivilegedUserGetsAuthorizationWhateverTheArgument)
{
    requireRoot();
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no user \"nobody\" to run the worker as";
    }
    const Account account{nobody->pw_uid, nobody->pw_gid};
    for (const std::string& argument : {std::string(), planArgument(wire::encode(scanPlan())),
                                        std::string("%%%"), std::string(100'000, 'A')}) {
        SCOPED_TRACE(argument.substr(0, 16));
        const Finished run = runWorker(argument, std::nullopt, account);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.output, issueLine("authorization"));
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, 1);
    }
}

// Without SIGPIPE ignored the worker would be killed by its first write; it must end normally.
TEST(Worker, AReaderThatWentAwayDoesNotKillTheWorker)
{
    requireRoot();
    const Finished run = runWorker("", std::nullopt, std::nullopt, /*readerGone=*/true);
    EXPECT_TRUE(run.exited) << "ended by signal " << run.status;
    EXPECT_EQ(run.status, 1);
}

// ---- Sim backend: the lock lives inside a throw-away world ----

class SimWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(::testing::TempDir()) /
               ("worker-entry-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        sim::createWorld(dir_,
                         nlohmann::json{{"privileged", true}, {"disks", nlohmann::json::array()}});
        lock_ = dir_ / "var/run" / kLockName;
    }
    void TearDown() override { fs::remove_all(dir_); }

    Finished run(const std::string& argument) { return runWorker(argument, dir_); }

    fs::path dir_;
    fs::path lock_;
};

std::string firstLine(const std::string& output)
{
    return output.substr(0, output.find('\n') + 1);
}

std::string lastLine(const std::string& output)
{
    const std::size_t end = output.empty() ? 0 : output.rfind('\n', output.size() - 2);
    return end == std::string::npos ? output : output.substr(end + 1);
}

// Whether another descriptor could take the lock right now.
bool lockIsFree(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

const std::string kChecking = "{\"stage\":\"Checking the selected device\"}\n";

TEST_F(SimWorker, ASecondWorkerWhileTheLockIsHeldGetsBusyAndLeavesTheFirstAlone)
{
    const int held = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::write(held, "first", 5), 5);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    struct stat before {};
    ::fstat(held, &before);

    const Finished second = run(planArgument(wire::encode(scanPlan())));

    ASSERT_FALSE(second.timedOut) << "the second worker waited for the lock";
    EXPECT_EQ(second.output, issueLine("busy"));
    EXPECT_EQ(second.status, 1);
    struct stat after {};
    ASSERT_EQ(::stat(lock_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, 5);
    EXPECT_FALSE(lockIsFree(lock_)) << "the first holder lost its lock";
    ::close(held);
}

TEST_F(SimWorker, ALockFileLeftByAnEarlierRunDoesNotBlock)
{
    std::ofstream(lock_) << "left over";
    fs::permissions(lock_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);

    const Finished run = this->run(planArgument(wire::encode(scanPlan())));

    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(firstLine(run.output), kChecking);
    EXPECT_NE(lastLine(run.output), issueLine("busy"));
    EXPECT_TRUE(fs::exists(lock_)) << "the lock file is never removed";
    EXPECT_TRUE(lockIsFree(lock_)) << "the lock outlived the worker";
}

TEST_F(SimWorker, CreatesAMissingLockFileOwnerOnly)
{
    ASSERT_FALSE(fs::exists(lock_));
    const Finished run = this->run(planArgument(wire::encode(scanPlan())));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(firstLine(run.output), kChecking);
    struct stat info {};
    ASSERT_EQ(::lstat(lock_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(lockIsFree(lock_));
}

// 262,140 is the longest Base64 text below the limit (lengths come in fours): it is decoded, so a
// plan of that length runs and NUL bytes of that length are no plan. 262,143 characters cannot be
// Base64; 262,144 are refused before decoding even when they would decode to a plan.
TEST_F(SimWorker, ArgumentsFromTheLimitOnAreRefusedBeforeDecoding)
{
    struct Case {
        const char* name;
        std::string argument;
        std::string first;  // the first line written
        bool only;          // and the only one
    };
    const std::vector<Case> cases{
        {"longest plan", paddedPlanArgument(262'140), kChecking, false},
        {"longest non-plan", std::string(262'140, 'A'), issueLine("unexpected"), true},
        {"one below the limit", std::string(262'143, 'A'), issueLine("invalidDevice"), true},
        {"at the limit", std::string(262'144, 'A'), issueLine("invalidDevice"), true},
        {"plan at the limit", paddedPlanArgument(262'144), issueLine("invalidDevice"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished run = runEntry(c.argument, dir_);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(firstLine(run.output), c.first);
        if (c.only) {
            EXPECT_EQ(run.output, c.first);
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(lockIsFree(lock_) || !fs::exists(lock_));
    }
}

TEST_F(SimWorker, ALockFileThatCannotBeOpenedGivesBusy)
{
    const fs::path elsewhere = dir_ / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases{
        // Not followed: a link planted at the lock path must not create or lock its target.
        {"symbolic link", [&] { fs::create_symlink(elsewhere, lock_); }},
        {"missing directory", [&] { fs::remove_all(dir_ / "var/run"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const Finished run = this->run(planArgument(wire::encode(scanPlan())));
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.output, issueLine("busy"));
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(fs::exists(elsewhere));
    }
}

TEST(SimWorld, AWorldWithoutPrivilegeGivesAuthorization)
{
    const fs::path dir = fs::path(::testing::TempDir()) /
                         ("worker-entry-unprivileged-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    sim::createWorld(dir,
                     nlohmann::json{{"privileged", false}, {"disks", nlohmann::json::array()}});
    const Finished run = runWorker(planArgument(wire::encode(scanPlan())), dir);
    EXPECT_EQ(run.output, issueLine("authorization"));
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(dir / "var/run" / kLockName));
    fs::remove_all(dir);
}

// As root, a world whose launcher anyone in its group may rewrite is never run: the worker
// answers unexpected before it looks at a drive.
TEST(SimWorld, RootRefusesAWorldWithAGroupWritableLauncher)
{
    requireRoot();
    const fs::path dir =
        fs::path(::testing::TempDir()) / ("worker-entry-untrusted-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    sim::createWorld(dir, nlohmann::json::parse(R"({"disks": [{"bsd": "disk4",
        "registryID": 4000, "bytes": 67108864, "scheme": "MBR", "partitions": []}]})"));
    DiskPlan plan = scanPlan();
    plan.disk.bytes = 64 << 20;
    const std::string argument = planArgument(wire::encode(plan));
    ASSERT_NE(runWorker(argument, dir).output.find("\"result\""), std::string::npos);

    fs::permissions(dir / "usr/sbin/diskutil", fs::perms::group_write, fs::perm_options::add);
    const std::size_t runsBefore = fileLines(dir / "tools.log");
    const Finished refused = runWorker(argument, dir);
    EXPECT_EQ(refused.output, issueLine("unexpected"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(fileLines(dir / "tools.log"), runsBefore) << "a stand-in ran";
    fs::remove_all(dir);
}

// Every message of a whole scan fails to be written; the scan still runs to its result.
TEST(SimWorld, AWorkerWhoseReaderWentAwayRunsToItsEnd)
{
    const fs::path dir =
        fs::path(::testing::TempDir()) / ("worker-entry-reader-gone-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    DiskPlan plan = scanPlan();
    plan.disk.bytes = 64 << 20;
    sim::createWorld(dir, nlohmann::json::parse(R"({"privileged": true, "disks": [{
        "bsd": "disk4", "registryID": 4000, "bytes": 67108864, "sectorBytes": 512,
        "model": "Kestrel Flash", "bus": "USB", "scheme": "MBR", "partitions": []}]})"));
    const std::string argument = planArgument(wire::encode(plan));

    const Finished attached = runWorker(argument, dir);
    ASSERT_NE(attached.output.find("\"result\""), std::string::npos) << attached.output;
    const Finished gone = runWorker(argument, dir, std::nullopt, /*readerGone=*/true);
    EXPECT_TRUE(gone.exited) << "ended by signal " << gone.status;
    EXPECT_EQ(gone.status, 0);
    fs::remove_all(dir);
}

// The worker started for reading or ejecting (the rights granted without a password) performs
// only its own kind of plan: a plan that writes is refused before the lock, before the drive is
// looked at and before any tool runs; its own kind runs to its result.
TEST(SimWorld, AWorkerStartedForReadingOrEjectingRefusesEveryOtherPlan)
{
    const fs::path dir =
        fs::path(::testing::TempDir()) / ("worker-entry-roles-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    sim::createWorld(dir, nlohmann::json::parse(R"({"privileged": true, "disks": [{
        "bsd": "disk4", "registryID": 4000, "bytes": 67108864, "sectorBytes": 512,
        "model": "Kestrel Flash", "bus": "USB", "scheme": "MBR",
        "smart": {"status": "Verified", "PENDING_SECTORS": 3},
        "partitions": [{"fileSystem": "FAT32", "name": "KESTREL"}]}]})"));
    DiskPlan scan = scanPlan();
    scan.disk.bytes = 64 << 20;
    DiskPlan smart = scan;
    smart.action = DiskAction::smart;
    DiskPlan reset = scan;
    reset.action = DiskAction::reset;
    reset.confirmation = "ERASE disk4";
    DiskPlan eject = scan;
    eject.action = DiskAction::eject;

    struct Case {
        std::string flag;
        DiskPlan plan;
        bool performed;
    };
    const std::vector<Case> cases{
        {"--disk-reader", reset, false},
        {"--disk-reader", eject, false},
        {"--disk-eject", reset, false},
        {"--disk-eject", scan, false},
        {"--disk-reader", smart, true},
        {"--disk-reader", scan, true},
        {"--disk-eject", eject, true},  // last: the drive is powered off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag + " " + std::string(rawValue(c.plan.action)));
        const std::size_t runsBefore = fileLines(dir / "tools.log");
        Launch launch;
        launch.world = dir;
        launch.commandLine = std::vector<std::string>{c.flag, planArgument(wire::encode(c.plan))};
        const Finished run = runWorker(launch);
        ASSERT_FALSE(run.timedOut);
        if (!c.performed) {
            EXPECT_EQ(run.output, issueLine("authorization"));
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(fileLines(dir / "tools.log"), runsBefore) << "a stand-in ran";
        } else {
            EXPECT_EQ(firstLine(run.output), kChecking);
            EXPECT_NE(lastLine(run.output).find("\"result\""), std::string::npos) << run.output;
            EXPECT_EQ(run.status, 0);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "writes.log") && fs::file_size(dir / "writes.log") > 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwell
