#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestProcess.h"
#include "model/Records.h"
#include "platform/sim/SimWorld.h"
#include "testing/TempDir.h"

// The built tarnwell-cli, run as a child process on simulated worlds; it starts the built program
// beside it as its worker.
namespace tarnwell {
namespace {

using nlohmann::json;
using simtool::test::Finished;

std::string title(DiskStage stage)
{
    return std::string(rawValue(stage));
}

// A stick to write to, a small drive with unreadable areas, a locked SD card and an installer.
json cliWorld(const std::string& authorization = "granted")
{
    json world = json::parse(R"({
      "disks": [
        { "bsd": "disk4", "model": "Test Stick", "bus": "USB", "bytes": 4000000000,
          "scheme": "MBR", "partitions": [ { "fileSystem": "FAT32", "name": "STICK" } ] },
        { "bsd": "disk5", "model": "Worn Drive", "bus": "USB", "bytes": 64000000,
          "scheme": "MBR", "partitions": [ { "fileSystem": "exFAT", "name": "WORN" } ],
          "unreadable": [ { "offset": 1048576, "length": 65536 },
                          { "offset": 33554432, "length": 65536 } ] },
        { "bsd": "disk6", "model": "Locked Card", "bus": "Secure Digital", "bytes": 64000000,
          "writableMedia": false, "writable": false,
          "scheme": "MBR", "partitions": [ { "fileSystem": "FAT32", "name": "LOCKED" } ] },
        { "bsd": "disk7", "model": "Installer", "bus": "USB", "bytes": 4000000000,
          "scheme": "GPT", "partitions": [ { "fileSystem": "HFS+", "name": "Install",
            "files": [ "/System/Library/CoreServices/boot.efi" ] } ] }
      ]
    })");
    world["authorization"] = authorization;
    return world;
}

using test_support::TempDir;

class CliTest : public ::testing::Test {
protected:
    void makeWorld(const json& description, const std::string& name = "world")
    {
        world_ = std::make_unique<sim::World>(sim::createWorld(dir_.path() / name, description));
    }
    void SetUp() override { makeWorld(cliWorld()); }

    Finished cli(const std::vector<std::string>& args)
    {
        return simtool::test::runProgram(TARNWELL_CLI, args, {},
                                         {"TARNWELL_SIM=" + world_->dir().string()});
    }
    std::string writes() const
    {
        std::ifstream log(world_->dir() / "writes.log");
        std::stringstream text;
        text << log.rdbuf();
        return text.str();
    }

    TempDir dir_;
    std::unique_ptr<sim::World> world_;
};

std::vector<json> jsonLines(const std::string& text)
{
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));  // throws on a line that is not JSON
    }
    return lines;
}

std::uint64_t registryIDOf(const sim::World& world, const std::string& bsd)
{
    for (const auto& disk : world.load().disks) {
        if (disk.bsd == bsd) {
            return disk.registryID;
        }
    }
    return 0;
}

TEST_F(CliTest, ListAndInspectText)
{
    const Finished list = cli({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(list.out,
              "NAME   MODEL        SIZE   CONNECTION      SCHEME  STATE\n"
              "disk4  Test Stick   4 GB   USB             MBR\n"
              "  disk4s1  STICK    MS-DOS (FAT32) · 4 GB · 4 KiB cluster · Mounted\n"
              "disk5  Worn Drive   64 MB  USB             MBR\n"
              "  disk5s1  WORN     ExFAT · 63 MB · 4 KiB cluster · Mounted\n"
              "disk6  Locked Card  64 MB  Secure Digital  MBR     write-protected\n"
              "  disk6s1  LOCKED   MS-DOS (FAT32) · 63 MB · 4 KiB cluster · Mounted\n"
              "disk7  Installer    4 GB   USB             GPT     protected\n"
              "  disk7s1  Install  Mac OS Extended (Journaled) · 4 GB · 4 KiB cluster · "
              "Mounted\n");

    const Finished inspect = cli({"inspect", "disk6"});
    EXPECT_EQ(inspect.status, 0) << inspect.err;
    EXPECT_EQ(inspect.out,
              "Locked Card  (disk6)\n"
              "64 MB  ·  Secure Digital  ·  MBR\n"
              "S.M.A.R.T. Unavailable\n"
              "Write-protected media\n"
              "Sector size 512 bytes · Registry ID " +
                  std::to_string(registryIDOf(*world_, "disk6")) +
                  "\n"
                  "\n"
                  "Volumes\n"
                  "  disk6s1  LOCKED  MS-DOS (FAT32) · 63 MB · 4 KiB cluster · "
                  "Mounted\n");
}

TEST_F(CliTest, ListAndInspectJsonCarryIdentities)
{
    const Finished list = cli({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    const json drives = json::parse(list.out).at("drives");
    ASSERT_EQ(drives.size(), 4u);
    for (const json& drive : drives) {
        const std::string bsd = drive.at("bsd");
        EXPECT_EQ(drive.at("registryID").get<std::uint64_t>(), registryIDOf(*world_, bsd)) << bsd;
        EXPECT_EQ(drive.at("sectorBytes"), 512);
        EXPECT_EQ(drive.at("confirmation"), "ERASE " + bsd);
        ASSERT_EQ(drive.at("volumes").size(), 1u);
        const json& volume = drive.at("volumes")[0];
        EXPECT_EQ(volume.at("id"), bsd + "s1");
        EXPECT_TRUE(volume.at("registryID").is_number_unsigned());
        EXPECT_GT(volume.at("bytes").get<std::int64_t>(), 0);
    }
    EXPECT_EQ(drives[0].at("bytes"), 4'000'000'000);
    EXPECT_EQ(drives[0].at("smart"), nullptr);
    EXPECT_EQ(drives[2].at("writable"), false);
    EXPECT_EQ(drives[3].at("protected"), true);
    EXPECT_EQ(drives[0].at("volumes")[0].at("dataPartition"), true);
    EXPECT_EQ(drives[3].at("volumes")[0].at("dataPartition"), false);

    // inspect --json is the same object as the drive's entry in the list.
    const Finished inspect = cli({"inspect", "disk5", "--json"});
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    EXPECT_EQ(json::parse(inspect.out), drives[1]);
}

// Every row is refused or rejected before anything runs: the world's write log stays empty.
TEST_F(CliTest, RefusedAndMistypedCommandsWriteNothing)
{
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string err;  // a line the error output holds
        std::string out = {};
    };
    const std::string erase = "Review every affected volume and type the full erase confirmation.";
    const std::vector<Row> rows = {
        // Refused by the plan rules or for a missing confirmation: status 1, the message.
        {{"inspect", "disk9"}, 1, "tarnwell-cli: disk9 is not an external drive."},
        {{"format", "disk4s9", "--fs", "fat32", "--label", "X", "--yes"},
         1,
         "disk4s9 is not a volume of an external drive"},
        {{"format", "disk7s1", "--fs", "exfat", "--label", "NEW", "--yes"},
         1,
         "tarnwell-cli: This operation requires a supported data partition."},
        {{"reset", "disk7", "--scheme", "gpt", "--fs", "exfat", "--label", "NEW", "--confirm",
          "ERASE disk7"},
         1,
         "tarnwell-cli: This drive contains system, boot, or recovery storage and is protected."},
        {{"format", "disk6s1", "--fs", "fat32", "--label", "NEW", "--yes"},
         1,
         "tarnwell-cli: The device reports write protection. Check its lock switch or enclosure."},
        {{"format", "disk4s1", "--fs", "fat32", "--label", "TWELVE_CHARS", "--yes"},
         1,
         "tarnwell-cli: Use 1–11 characters."},
        {{"format", "disk4s1", "--fs", "fat32", "--label", "NEW", "--cluster", "65536", "--yes"},
         1,
         "tarnwell-cli: This allocation unit size is outside the supported range"},
        {{"reset", "disk5", "--scheme", "gpt", "--fs", "fat32", "--label", "NEW", "--confirm",
          "ERASE disk5"},
         1,
         "allocation unit size is outside"},  // 64 MB less the GPT reserve is nothing
        {{"repair", "disk5s1", "--yes"}, 1, "This operation requires a supported data partition."},
        {{"format", "disk4s1", "--fs", "fat32", "--label", "NEW"}, 1, "To confirm, add: --yes"},
        {{"repair", "disk4s1"}, 1, erase},
        {{"reset", "disk4", "--scheme", "mbr", "--fs", "fat32", "--label", "NEW"},
         1,
         "To confirm, add: --confirm \"ERASE disk4\""},
        {{"reset", "disk4", "--scheme", "mbr", "--fs", "fat32", "--label", "NEW", "--confirm",
          "erase disk4"},
         1,
         erase},
        {{"reset", "disk4", "--scheme", "mbr", "--fs", "fat32", "--label", "NEW", "--confirm",
          "ERASE disk4 "},
         1,
         erase},
        {{"reset", "disk4", "--scheme", "mbr", "--fs", "fat32", "--label", "NEW", "--confirm",
          "ERASE  disk4"},
         1,
         erase},
        {{"reset", "disk4", "--scheme", "mbr", "--fs", "fat32", "--label", "NEW", "--confirm",
          "ERASE disk5"},
         1,
         erase},
        {{"reset", "disk4", "--scheme", "mbr", "--fs", "fat32", "--label", "NEW", "--json"},
         1,
         erase,
         "{\"issue\":\"confirmation\"}\n"},
        // Usage errors: status 2, nothing looked up.
        {{}, 2, "A subcommand is required"},
        {{"erase", "disk4"}, 2, "Run 'tarnwell-cli --help'"},
        {{"list", "--verbose"}, 2, "--verbose"},
        {{"inspect"}, 2, "device is required"},
        {{"inspect", "disk4s1"}, 2, "expected a whole-disk name such as disk4"},
        {{"scan", "sdb"}, 2, "expected a whole-disk name"},
        {{"format", "disk4", "--fs", "fat32", "--label", "X", "--yes"},
         2,
         "expected a volume name such as disk4s1"},
        {{"format", "disk4s1", "--label", "X", "--yes"}, 2, "--fs is required"},
        {{"format", "disk4s1", "--fs", "ntfs", "--label", "X", "--yes"}, 2, "ntfs"},
        {{"format", "disk4s1", "--fs", "fat32", "--label", "X", "--cluster", "-4096", "--yes"},
         2,
         "--cluster"},
        {{"format", "disk4s1", "--fs", "fat32", "--label", "X", "--cluster", "4k", "--yes"},
         2,
         "--cluster"},
        {{"format", "disk4s1", "--fs", "fat32", "--label", "X", "--cluster", "0", "--yes"},
         2,
         "--cluster: expected a number of bytes"},
        {{"format", "disk4s1", "--fs", "fat32", "--label", "X", "--cluster", "99999999999999999999",
          "--yes"},
         2,
         "--cluster: expected a number of bytes"},
        {{"reset", "disk4", "--scheme", "apm", "--fs", "fat32", "--label", "X"}, 2, "apm"},
        {{"reset", "disk4", "--fs", "fat32", "--label", "X", "--confirm", "ERASE disk4"},
         2,
         "--scheme is required"},
    };
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& a : row.args) {
            line += a + " ";
        }
        const Finished run = cli(row.args);
        EXPECT_EQ(run.status, row.status) << line << "\n" << run.err;
        EXPECT_NE(run.err.find(row.err), std::string::npos) << line << "\n" << run.err;
        EXPECT_EQ(run.out, row.out) << line;
        EXPECT_EQ(writes(), "") << line;
    }
}

TEST_F(CliTest, HelpForEveryCommandAndVersion)
{
    for (const std::string command : {"list", "inspect", "scan", "format", "reset", "repair"}) {
        const Finished help = cli({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find("tarnwell-cli " + command), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }
    const Finished reset = cli({"reset", "--help"});
    for (const char* option :
         {"--scheme", "--fs", "--label", "--cluster", "--confirm", "--json", "--report"}) {
        EXPECT_NE(reset.out.find(option), std::string::npos) << option;
    }
    const Finished top = cli({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("Exit status"), std::string::npos);

    const Finished version = cli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tarnwell-cli " TARNWELL_VERSION "\n");
}

TEST_F(CliTest, ScanWithUnreadableAreasWritesItsReport)
{
    const std::filesystem::path report = dir_.path() / "scan report.txt";
    const Finished scan = cli({"scan", "disk5", "--report", report.string()});
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(scan.err, "");
    // Not a terminal: one line per stage, then the result lines.
    EXPECT_EQ(scan.out, "Read scan · disk5 · Worn Drive · 64 MB\n" +
                            title(DiskStage::authorization) + "\n" + title(DiskStage::checking) +
                            "\n" + title(DiskStage::scanning) + "\n" + "Read " +
                            diskSize(63'868'928) + " · " + diskSize(131'072) +
                            " unreadable\n"
                            "Unreadable from byte 1048576 · 65536 bytes\n"
                            "Unreadable from byte 33554432 · 65536 bytes\n");

    std::ifstream file(report);
    std::stringstream text;
    text << file.rdbuf();
    const std::string lines = text.str();
    for (const std::string& expected :
         std::vector<std::string>{"Tarnwell support report\n", "\nRead scan\n",
                                  "\nPhysical capacity 64000000 bytes · Sector size 512 bytes\n",
                                  "  " + title(DiskStage::scanning) + "\n",
                                  "\nUnreadable from byte 33554432 · 65536 bytes\n"}) {
        EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\n" << lines;
    }
    // Written atomically: no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              2);  // the world and the report
    EXPECT_EQ(writes(), "");
}

TEST_F(CliTest, JsonStreamsTheEventsOneObjectALine)
{
    const Finished scan = cli({"scan", "disk5", "--json"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    const std::vector<json> events = jsonLines(scan.out);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], json({{"stage", title(DiskStage::authorization)}}));
    EXPECT_EQ(events[1], json({{"stage", title(DiskStage::checking)}}));
    double last = -1;
    for (std::size_t i = 2; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].at("stage"), title(DiskStage::scanning));
        const double progress = events[i].at("progress");
        EXPECT_GE(progress, last);
        last = progress;
    }
    EXPECT_EQ(last, 1.0);
    EXPECT_EQ(events.back(), json::parse(R"({"result":{"readableBytes":63868928,
        "unreadableBytes":131072,"ranges":[{"offset":1048576,"length":65536},
        {"offset":33554432,"length":65536}]}})"));
}

TEST_F(CliTest, FormatWritesOnlyTheNamedVolume)
{
    const std::filesystem::path report = dir_.path() / "format.txt";
    const Finished format = cli({"format", "disk4s1", "--fs", "exfat", "--label", "FRESH",
                                 "--cluster", "32768", "--yes", "--report", report.string()});
    ASSERT_EQ(format.status, 0) << format.err << format.out;
    EXPECT_NE(format.out.find("exFAT · FRESH · 32768 bytes per cluster\n"), std::string::npos);
    EXPECT_NE(format.out.find("Mounted and verified exFAT"), std::string::npos) << format.out;
    const std::string log = writes();
    EXPECT_NE(log.find("\"device\":\"disk4s1\""), std::string::npos) << log;
    for (const char* other : {"disk5", "disk6", "disk7"}) {
        EXPECT_EQ(log.find(other), std::string::npos) << log;
    }
    std::ifstream file(report);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("\nRequested allocation unit 32768 bytes\n"), std::string::npos);
}

TEST_F(CliTest, ResetWithItsConfirmationRuns)
{
    const Finished reset = cli({"reset", "disk4", "--scheme", "gpt", "--fs", "fat32", "--label",
                                "NEW", "--confirm", "ERASE disk4"});
    ASSERT_EQ(reset.status, 0) << reset.err << reset.out;
    EXPECT_NE(reset.out.find("Verified GPT partition map"), std::string::npos) << reset.out;
    const std::vector<json> lines = jsonLines(writes());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].at("verb"), "eraseDisk");
    for (const json& line : lines) {
        EXPECT_EQ(line.at("device").get<std::string>().rfind("disk4", 0), 0u) << line;
        EXPECT_EQ(line.at("diskRegistryID"), lines[0].at("diskRegistryID"));
    }
}

struct GroupSignalled {
    bool signalled = false;
    int status = -1;  // exit status; -1 when it did not exit
    std::string out;
    std::string err;
};

// Runs the command line in a process group of its own and, once its output shows `stage`, sends
// each of `signals` to the whole group, as a terminal's Ctrl-C, `timeout` or a cancelled job does.
GroupSignalled signalGroupAt(const sim::World& world, std::vector<std::string> args,
                             DiskStage stage, const std::vector<int>& signals)
{
    GroupSignalled run;
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // a group of its own
    posix_spawnattr_setpgroup(&attributes, 0);
    args.insert(args.begin(), TARNWELL_CLI);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::string sim = "TARNWELL_SIM=" + world.dir().string();
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {sim.data(), path.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);

    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
        run.out.append(chunk, static_cast<std::size_t>(n));
        if (!run.signalled && run.out.find(title(stage)) != std::string::npos) {
            for (const int signal : signals) {
                EXPECT_EQ(::kill(-pid, signal), 0);
            }
            run.signalled = true;
        }
    }
    for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;) {
        run.err.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

// Interrupting the whole process group once the scan reads: the command says the operation is
// finishing, the worker keeps going and the scan ends with its result.
TEST_F(CliTest, InterruptAfterTheStartWaitsForTheResult)
{
    makeWorld(json::parse(R"({"disks": [ { "bsd": "disk4", "model": "Big Stick", "bus": "USB",
        "bytes": 1000000000, "scheme": "MBR",
        "partitions": [ { "fileSystem": "FAT32", "name": "BIG" } ] } ]})"),
              "big");
    const GroupSignalled run =
        signalGroupAt(*world_, {"scan", "disk4"}, DiskStage::scanning, {SIGINT});
    ASSERT_TRUE(run.signalled) << run.out;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err,
              "tarnwell-cli: the operation is finishing; waiting for it to end. Keep the drive "
              "connected.\n");
    EXPECT_NE(run.out.find("No unreadable areas found"), std::string::npos) << run.out;
}

// Waits until no worker holds the world's lock, at most `limit`.
bool workerGone(const sim::World& world, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        const int fd = ::open(world.lockFilePath().c_str(), O_RDWR | O_CLOEXEC);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (free) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// Signals for the caller's whole group while the file system is being written (the disk tool is
// slowed so that it is surely running then) reach neither the worker nor the tool. Ctrl-C and a
// termination request leave the command waiting for the real outcome; a hang-up ends the command
// itself, and the format still completes.
TEST_F(CliTest, GroupSignalsMidFormatLeaveACompleteFileSystem)
{
    struct Case {
        std::vector<int> signals;
        bool callerSurvives;
    };
    for (const Case& c : {Case{{SIGINT, SIGTERM}, true}, Case{{SIGHUP}, false}}) {
        json description = cliWorld();
        description["faults"] = json::parse(R"([{"tool":"diskutil","verb":"eraseVolume",
            "delayMs":1500}])");
        makeWorld(description, "slow" + std::to_string(c.signals.front()));
        const GroupSignalled run = signalGroupAt(
            *world_, {"format", "disk4s1", "--fs", "exfat", "--label", "WHOLE", "--yes"},
            DiskStage::formatting, c.signals);
        SCOPED_TRACE("signal " + std::to_string(c.signals.front()));
        ASSERT_TRUE(run.signalled) << run.out;
        if (c.callerSurvives) {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("Mounted and verified exFAT"), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(run.status, -1) << "the hang-up ends the command";
            ASSERT_TRUE(workerGone(*world_, std::chrono::seconds(30)));
        }
        std::ifstream log(world_->dir() / "tools.log");
        std::stringstream text;
        text << log.rdbuf();
        bool erased = false;
        for (const json& line : jsonLines(text.str())) {
            if (line.at("args").at(0) == "eraseVolume") {
                EXPECT_EQ(line.at("status"), 0) << line;
                erased = true;
            }
        }
        EXPECT_TRUE(erased) << text.str();
        for (const auto& disk : world_->load().disks) {
            if (disk.bsd == "disk4") {
                ASSERT_EQ(disk.partitions.size(), 1u);
                EXPECT_EQ(disk.partitions[0].fs.type, "exFAT");
                EXPECT_EQ(disk.partitions[0].fs.name, "WHOLE");
            }
        }
    }
}

TEST_F(CliTest, CancelledPromptIsAnIssue)
{
    makeWorld(cliWorld("cancelled"), "cancelled");
    const Finished scan = cli({"scan", "disk5", "--json"});
    EXPECT_EQ(scan.status, 1);
    EXPECT_NE(scan.err.find("authorization was canceled or denied"), std::string::npos) << scan.err;
    EXPECT_EQ(jsonLines(scan.out), (std::vector<json>{{{"stage", title(DiskStage::authorization)}},
                                                      {{"issue", "authorization"}}}));
}

}  // namespace
}  // namespace tarnwell
