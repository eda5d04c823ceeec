#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestProcess.h"
#include "model/Records.h"
#include "model/ScanFindings.h"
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
          "writableMedia": false, "writable": false, "info": { "SerialNumber": "0x5e1a11ed" },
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
    std::string writes() const { return logText("writes.log"); }
    std::string logText(const std::string& name) const
    {
        std::ifstream log(world_->dir() / name);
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
    // The device node of each drive beside its name (here, its image file).
    const std::size_t width = world_->imagePath("disk4").string().size() + 2;
    auto node = [&](const std::string& bsd) {
        const std::string path = world_->imagePath(bsd).string();
        return path + std::string(width - path.size(), ' ');
    };
    EXPECT_EQ(list.out,
              "NAME   DEVICE" + std::string(width - 6, ' ') +
                  "MODEL        SIZE   CONNECTION      SCHEME  STATE\n"
                  "disk4  " + node("disk4") + "Test Stick   4 GB   USB             MBR\n"
                  "  disk4s1  STICK    FAT32 · 4 GB · 4 KiB cluster · Mounted\n"
                  "disk5  " + node("disk5") + "Worn Drive   64 MB  USB             MBR\n"
                  "  disk5s1  WORN     exFAT · 63 MB · 4 KiB cluster · Mounted\n"
                  "disk6  " + node("disk6") +
                  "Locked Card  64 MB  Secure Digital  MBR     write-protected\n"
                  "  disk6s1  LOCKED   FAT32 · 63 MB · 4 KiB cluster · Mounted\n"
                  "disk7  " + node("disk7") + "Installer    4 GB   USB             GPT     protected\n"
                  "  disk7s1  Install  HFS+ · 4 GB · Mounted\n");

    const std::string expected =
        "Locked Card  (disk6 · " + world_->imagePath("disk6").string() + ")\n"
        "Serial number 0x5e1a11ed\n"
        "64 MB  ·  Secure Digital  ·  MBR\n"
        "SMART not read yet\n"
        "Write-protected media\n"
        "Sector size 512 bytes · Registry ID " +
        std::to_string(registryIDOf(*world_, "disk6")) +
        "\n"
        "\n"
        "Volumes\n"
        "  disk6s1  LOCKED  FAT32 · 63 MB · 4 KiB cluster · Mounted  " +
        (world_->dir() / "Volumes" / "LOCKED").string() + "\n";
    const Finished inspect = cli({"inspect", "disk6"});
    EXPECT_EQ(inspect.status, 0) << inspect.err;
    EXPECT_EQ(inspect.out, expected);
    // The same drive named by its device node.
    const Finished byNode = cli({"inspect", world_->imagePath("disk6").string()});
    EXPECT_EQ(byNode.status, 0) << byNode.err;
    EXPECT_EQ(byNode.out, expected);
    const Finished wrongKind = cli({"repair", world_->imagePath("disk6").string(), "--yes"});
    EXPECT_EQ(wrongKind.status, 2);
    EXPECT_EQ(wrongKind.err, "tarnwell-cli: " + world_->imagePath("disk6").string() +
                                 " (disk6) is a whole drive; name one of its volumes, such as "
                                 "disk6s1.\n");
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
    // Where each drive and volume is on this machine.
    EXPECT_EQ(drives[0].at("devicePath"), world_->imagePath("disk4").string());
    EXPECT_EQ(drives[0].at("volumes")[0].at("mountPoints"),
              json::array({(world_->dir() / "Volumes" / "STICK").string()}));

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
        std::string absent = {};  // a text the error output must not hold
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
         "tarnwell-cli: This drive contains system, boot, or recovery storage and is protected.\n"
         "Protected: disk7s1 holds a macOS boot loader (/System/Library/CoreServices/boot.efi).\n"},
        {{"format", "disk6s1", "--fs", "fat32", "--label", "NEW", "--yes"},
         1,
         "tarnwell-cli: The device reports write protection. Check its lock switch or enclosure."},
        {{"format", "disk4s1", "--fs", "fat32", "--label", "TWELVE_CHARS", "--yes"},
         1,
         "tarnwell-cli: Use 1–11 characters."},
        // A size the rules refuse for this volume is a usage error naming the sizes that fit.
        {{"format", "disk4s1", "--fs", "fat32", "--label", "NEW", "--cluster", "65536", "--yes"},
         2,
         "tarnwell-cli: --cluster: 65536 bytes is not an allocation unit FAT32 can use on disk4s1 "
         "(Test Stick). Valid sizes in bytes: 512 1024 2048 4096 8192 16384 32768.\n"},
        {{"reset", "disk5", "--scheme", "mbr", "--fs", "exfat", "--label", "NEW", "--cluster",
          "1048576", "--confirm", "ERASE disk5"},
         2,
         "tarnwell-cli: --cluster: 1048576 bytes is not an allocation unit exFAT can use on disk5 "
         "(Worn Drive). Valid sizes in bytes: 512 1024 2048 4096 8192 16384 32768 65536 131072 262144.\n"},
        {{"reset", "disk5", "--scheme", "gpt", "--fs", "fat32", "--label", "NEW", "--confirm",
          "ERASE disk5"},
         1,
         "tarnwell-cli: The drive or volume is too small for the selected file system."},
        {{"repair", "disk5s1", "--yes"},
         1,
         "tarnwell-cli: Tarnwell repairs FAT32 volumes only, and this volume is not FAT32."},
        // Without --yes: what the command would do and how to confirm it, not the window's erase
        // confirmation (a repair erases nothing).
        {{"format", "disk4s1", "--fs", "fat32", "--label", "NEW"},
         1,
         "tarnwell-cli: formatting erases every file on disk4s1 (STICK · 4 GB) on Test Stick: "
         "add --yes to format it.\n",
         {},
         erase},
        {{"repair", "disk4s1"},
         1,
         "tarnwell-cli: repair can change or remove damaged files on disk4s1 (STICK · 4 GB) on "
         "Test Stick: add --yes to repair it.\n",
         {},
         erase},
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
        // What is wrong with the typed text is named: a space, not capital letters.
        {{"reset", "disk4", "--scheme", "mbr", "--fs", "fat32", "--label", "NEW", "--confirm",
          "ERASE disk4 "},
         1,
         "\nRemove the space after the text: it must match ERASE disk4 exactly.\n",
         {},
         "capital"},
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
        {{"erase", "disk4"}, 2, "tarnwell-cli: unknown command 'erase'\nRun 'tarnwell-cli --help'"},
        {{"frobnicate"}, 2, "tarnwell-cli: unknown command 'frobnicate'\n"},
        {{"--json", "frobnicate"}, 2, "tarnwell-cli: unknown command 'frobnicate'\n"},
        {{"list", "--verbose"}, 2, "--verbose"},
        {{"inspect"}, 2, "device is required"},
        {{"inspect", "disk4s1"}, 2, "expected a drive such as disk4, /dev/sdb or sdb"},
        {{"inspect", "../sdb"}, 2, "expected a drive such as disk4"},
        {{"format", "disk4", "--fs", "fat32", "--label", "X", "--yes"},
         2,
         "expected a volume such as disk4s1, /dev/sdb1 or sdb1"},
        // A device node that is no listed drive, after the listing.
        {{"scan", "sdb"},
         1,
         "tarnwell-cli: sdb (/dev/sdb) is not an external drive or one of its volumes."},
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
        // Without settings a reset takes the window's; it still needs its confirmation.
        {{"reset", "disk4"},
         1,
         "Resetting erases every volume of disk4 (Test Stick). To confirm, add: --confirm "
         "\"ERASE disk4\""},
        // An eject refuses the drive that holds the running system, and wants a whole drive.
        {{"eject", "disk7"},
         1,
         "tarnwell-cli: This drive contains system, boot, or recovery storage and is protected."},
        {{"eject", "disk4s1"}, 2, "expected a drive such as disk4, /dev/sdb or sdb"},
        // The capacity check erases the whole drive: the reset's confirmation and refusals.
        {{"check", "disk4"},
         1,
         "The capacity check erases every volume of disk4 (Test Stick), also if it is stopped. "
         "To confirm, add: --confirm \"ERASE disk4\""},
        {{"check", "disk4", "--full", "--confirm", "ERASE disk5"}, 1, erase},
        {{"check", "disk7", "--confirm", "ERASE disk7"},
         1,
         "tarnwell-cli: This drive contains system, boot, or recovery storage and is protected."},
        {{"check", "disk6", "--confirm", "ERASE disk6"},
         1,
         "tarnwell-cli: The device reports write protection. Check its lock switch or enclosure."},
        {{"check", "disk4", "--label", "TWELVE_CHARS", "--confirm", "ERASE disk4"},
         1,
         "tarnwell-cli: Use 1–11 characters."},
        {{"check", "disk4s1", "--confirm", "ERASE disk4"}, 2, "expected a drive such as disk4"},
        {{"check", "disk4", "--scheme", "apm", "--confirm", "ERASE disk4"}, 2, "apm"},
    };
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& a : row.args) {
            line += a + " ";
        }
        const Finished run = cli(row.args);
        EXPECT_EQ(run.status, row.status) << line << "\n" << run.err;
        EXPECT_NE(run.err.find(row.err), std::string::npos) << line << "\n" << run.err;
        if (!row.absent.empty()) {
            EXPECT_EQ(run.err.find(row.absent), std::string::npos) << line << "\n" << run.err;
        }
        EXPECT_EQ(run.out, row.out) << line;
        EXPECT_EQ(writes(), "") << line;
    }
}

// What sits at a path, without following a link: type, inode, device numbers, a link's target.
std::string fingerprint(const std::filesystem::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return "absent";
    }
    std::string print = std::to_string(info.st_mode) + ":" + std::to_string(info.st_ino) + ":" +
                        std::to_string(info.st_rdev);
    if (S_ISLNK(info.st_mode)) {
        print += "->" + std::filesystem::read_symlink(path).string();
    }
    return print;
}

// A report that could not be written is found before the drive is touched: a usage error that
// names the problem, no tool run at all (not even the listing), and the destination as it was.
TEST_F(CliTest, ReportDestinationRefusedBeforeAnythingRuns)
{
    namespace fs = std::filesystem;
    const fs::path d = dir_.path();
    {
        std::ofstream(d / "victim.txt") << "not yours\n";
    }
    fs::create_symlink(d / "victim.txt", d / "link.txt");
    fs::create_symlink(d / "created-through-link.txt", d / "dangling.txt");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    fs::create_directory(d / "folder");
    struct Row {
        fs::path path;
        std::string says;
    };
    std::vector<Row> rows = {
        {d / "missing" / "report.txt",
         "the folder " + (d / "missing").string() + " does not exist"},
        {d / "link.txt", (d / "link.txt").string() + " is a symbolic link"},
        {d / "dangling.txt", " is a symbolic link"},
        {d / "fifo", (d / "fifo").string() + " is not a regular file"},
        {d / "folder", " is a folder"},
    };
    // A device node only where one can be made: a copy of /dev/null's numbers in the temporary
    // folder, so that no real node is at stake.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::mknod((d / "null-copy").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
        rows.push_back({d / "null-copy", " is not a regular file"});
    }
    const std::vector<std::vector<std::string>> commands = {
        {"format", "disk4s1", "--fs", "exfat", "--label", "NEW", "--yes"},
        {"reset", "disk4", "--scheme", "gpt", "--fs", "exfat", "--label", "NEW", "--confirm",
         "ERASE disk4"},
        {"scan", "disk5", "--json"},
    };
    for (const Row& row : rows) {
        for (std::vector<std::string> args : commands) {
            args.insert(args.end(), {"--report", row.path.string()});
            const std::string before = fingerprint(row.path);
            const Finished run = cli(args);
            EXPECT_EQ(run.status, 2) << row.path << " " << args[0] << "\n" << run.err;
            EXPECT_NE(run.err.find("--report"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(fingerprint(row.path), before) << row.path;
        }
    }
    EXPECT_EQ(logText("tools.log"), "");
    EXPECT_EQ(writes(), "");
    std::ifstream victim(d / "victim.txt");
    std::string text;
    std::getline(victim, text);
    EXPECT_EQ(text, "not yours");
    EXPECT_FALSE(fs::exists(d / "created-through-link.txt"));
    if (!root) {
        GTEST_SKIP() << "the device-node row needs root (mknod); the other rows ran";
    }
}

// Device texts as hostile or broken as they come: a label that is not UTF-8 (a Windows code
// page's 0x90), one with terminal escapes, one that looks like markup.
TEST_F(CliTest, LabelsThatAreNotUTF8OrHoldControlsStayPrintable)
{
    makeWorld(json::parse(R"({
      "disks": [
        { "bsd": "disk4", "model": "Code Page Stick", "bus": "USB", "bytes": 4000000000,
          "scheme": "MBR",
          "partitions": [ { "fileSystem": "FAT32", "name": { "bytes": "CL\\x90 USB" } } ] },
        { "bsd": "disk5", "model": "Clear\u001b[2J", "bus": "USB", "bytes": 4000000000,
          "scheme": "MBR",
          "partitions": [ { "fileSystem": "exFAT", "name": "\u001b[2J\u009b1m" } ] },
        { "bsd": "disk6", "model": "Markup", "bus": "USB", "bytes": 4000000000,
          "scheme": "MBR",
          "partitions": [ { "fileSystem": "exFAT", "name": "<s>DATA</s><!--" } ] }
      ]
    })"),
              "hostile");
    const std::string replaced = "CL\xEF\xBF\xBD USB";  // U+FFFD in place of the byte

    const Finished list = cli({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    const json drives = json::parse(list.out).at("drives");  // throws on invalid output
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].at("volumes")[0].at("name"), replaced);
    EXPECT_EQ(drives[1].at("model"), "Clear\x1b[2J");
    EXPECT_EQ(drives[1].at("volumes")[0].at("name"), std::string("\x1b[2J\xC2\x9B") + "1m");
    // The JSON writer escapes C0 controls itself.
    EXPECT_NE(list.out.find(R"("Clear\u001b[2J")"), std::string::npos) << list.out;
    EXPECT_EQ(drives[2].at("volumes")[0].at("name"), "<s>DATA</s><!--");

    const Finished inspect = cli({"inspect", "disk4", "--json"});
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    EXPECT_EQ(json::parse(inspect.out).at("volumes")[0].at("name"), replaced);

    // Text output: no raw control byte reaches the terminal; each shows as an escape.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"},
          {"inspect", "disk5"},
          {"format", "disk5s1", "--fs", "exfat", "--label", "NEW"}}) {
        const Finished run = cli(args);
        const std::string shown = run.out + run.err;
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
        EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos) << shown;
        EXPECT_NE(shown.find(R"(\x1b[2J\u009b1m)"), std::string::npos) << shown;
    }
    const Finished text = cli({"list"});
    EXPECT_NE(text.out.find("Clear\\x1b[2J"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  disk4s1  " + replaced + "  "), std::string::npos) << text.out;
    EXPECT_EQ(writes(), "");
}

// A simulated world that is not there is named, before anything is looked up.
TEST_F(CliTest, MissingWorldIsNamed)
{
    const std::filesystem::path missing = dir_.path() / "no such world";
    const std::filesystem::path plain = dir_.path() / "plain folder";
    std::filesystem::create_directory(plain);
    const std::vector<std::pair<std::filesystem::path, std::string>> rows = {
        {missing, "tarnwell-cli: TARNWELL_SIM names " + missing.string() +
                      ", which is not a folder\n"},
        {plain, "tarnwell-cli: TARNWELL_SIM names " + plain.string() +
                    ", which is not a simulated drive world (it has no state.json); make one "
                    "with 'tarnwell-world create " +
                    plain.string() + " --preset demo'\n"},
    };
    for (const auto& [world, err] : rows) {
        const Finished list =
            simtool::test::runProgram(TARNWELL_CLI, {"list"}, {}, {"TARNWELL_SIM=" + world.string()});
        EXPECT_EQ(list.status, 2) << world;
        EXPECT_EQ(list.err, err);
        EXPECT_EQ(list.out, "");
    }
}

// A scan refused because another runs names that one from its status record and follows it to
// its end.
TEST_F(CliTest, BusyFollowsTheOtherOperation)
{
    makeWorld(json::parse(R"({"disks": [ { "bsd": "disk4", "model": "Slow Stick", "bus": "USB",
        "bytes": 64000000, "scheme": "MBR", "readDelayMs": 60,
        "partitions": [ { "fileSystem": "FAT32", "name": "SLOW" } ] } ]})"),
              "slow");
    const std::filesystem::path record = world_->dir() / "var/run/tarnwell/status.json";
    std::future<Finished> first = std::async(std::launch::async, [this] { return cli({"scan", "disk4"}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(record));

    const Finished second = cli({"scan", "disk4"});
    const Finished done = first.get();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(second.status, 1) << second.err;
    std::istringstream lines(second.err);
    std::vector<std::string> err;
    for (std::string line; std::getline(lines, line);) {
        err.push_back(line);
    }
    ASSERT_GE(err.size(), 3u) << second.err;
    EXPECT_EQ(err.front(),
              "tarnwell-cli: Another disk operation is running. Wait for it to finish.");
    // Before the reading starts the record has a stage but no percentage yet.
    const std::regex following("disk4 · Read scan · ([0-9]{1,3} %|Checking the selected device) "
                               "· started [0-9]{2}:[0-9]{2}");
    for (std::size_t i = 1; i + 1 < err.size(); ++i) {
        EXPECT_TRUE(std::regex_match(err[i], following)) << err[i];
    }
    EXPECT_GT(err.size(), 3u) << "the percentage never moved on:\n" << second.err;
    EXPECT_EQ(err.back(), "tarnwell-cli: the other disk operation has ended; run the command again.");
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(CliTest, HelpForEveryCommandAndVersion)
{
    for (const std::string command :
         {"list", "inspect", "scan", "format", "reset", "repair", "check"}) {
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
    EXPECT_EQ(scan.err, "tarnwell-cli: report saved to " + report.string() + "\n");
    // Not a terminal: one line per stage, then the result lines. The time taken is the sim's
    // own, so that line is matched by its form; every other line is exact.
    const std::regex pace("\nRead in [^\n]+ · [0-9.]+ [KMGT]?B/s on average\n");
    std::smatch paceLine;
    ASSERT_TRUE(std::regex_search(scan.out, paceLine, pace)) << scan.out;
    const std::string withoutPace = scan.out.substr(0, paceLine.position() + 1) +
                                    scan.out.substr(paceLine.position() + paceLine.length());
    EXPECT_EQ(withoutPace, "Read scan · disk5 · Worn Drive · 64 MB\n" +
                               title(DiskStage::authorization) + "\n" +
                               title(DiskStage::checking) + "\n" + title(DiskStage::scanning) +
                               "\n" + "Read " + diskSize(63'868'928) + " · " +
                               diskSize(131'072) +
                               " unreadable\n"
                               "Unreadable from byte 1048576 · 65536 bytes · sectors 2048 to 2175 "
                               "· in WORN (disk5s1), at its start\n"
                               "Unreadable from byte 33554432 · 65536 bytes · sectors 65536 to "
                               "65663 · in WORN (disk5s1), 31 MiB from its start\n" +
                               // The world gives this drive no SMART data to answer with.
                               std::string(kSmartUnavailable) + "\n" +
                               std::string(kUnreadableAdvice) + "\n");

    std::ifstream file(report);
    std::stringstream text;
    text << file.rdbuf();
    const std::string lines = text.str();
    for (const std::string& expected :
         std::vector<std::string>{"Tarnwell support report\n", "\nRead scan\n",
                                  "\nDrive disk5 · Worn Drive · " +
                                      world_->imagePath("disk5").string() + "\n",
                                  "\nPhysical capacity 64000000 bytes · Sector size 512 bytes\n",
                                  "  " + title(DiskStage::scanning) + "\n",
                                  "\nUnreadable from byte 33554432 · 65536 bytes · sectors 65536 "
                                  "to 65663 · in WORN (disk5s1), 31 MiB from its start\n",
                                  // The surface map summed up: 62 regions of 1 MiB, two of them
                                  // unreadable and left out of the speeds.
                                  "\nRead speed: slowest ", " (60 regions of 1 MB)\n",
                                  "\nSlowest regions: ", "\nDuration "}) {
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
    // The time the reading took is the sim's own: a plain non-negative number, compared apart.
    json final = events.back();
    ASSERT_TRUE(final.at("result").at("scanSeconds").is_number()) << final;
    EXPECT_GE(final["result"]["scanSeconds"].get<double>(), 0.0);
    final["result"].erase("scanSeconds");
    // This drive has no SMART data in its world: both readings say so, and carry no value.
    EXPECT_EQ(final, json::parse(R"({"result":{"readableBytes":63868928,
        "unreadableBytes":131072,"ranges":[{"offset":1048576,"length":65536},
        {"offset":33554432,"length":65536}],"smartBefore":{"available":false},
        "smartAfter":{"available":false}}})"));
}

TEST_F(CliTest, FormatWritesOnlyTheNamedVolume)
{
    const std::filesystem::path report = dir_.path() / "format.txt";
    const Finished format = cli({"format", "disk4s1", "--fs", "exfat", "--label", "FRESH",
                                 "--cluster", "32768", "--yes", "--report", report.string()});
    ASSERT_EQ(format.status, 0) << format.err << format.out;
    EXPECT_NE(format.out.find("exFAT · FRESH · 32 KiB allocation unit\n"), std::string::npos);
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

// A reset given nothing but its confirmation lays what the window's form starts with: GPT, FAT32,
// UNTITLED, the automatic allocation unit. A check does the same, except that its file system is
// whichever fits the size it finds.
TEST_F(CliTest, ResetAndCheckTakeTheWindowsDefaults)
{
    const std::pair<const char*, const char*> rows[] = {
        {"reset", "GPT · FAT32 · UNTITLED · Automatic allocation unit"},
        {"check", "GPT · Automatic file system · UNTITLED · Automatic allocation unit"},
    };
    for (const auto& [command, form] : rows) {
        const Finished run = cli({command, "disk4", "--confirm", "ERASE disk4"});
        ASSERT_EQ(run.status, 0) << command << "\n" << run.err << run.out;
        EXPECT_NE(run.out.find(form), std::string::npos) << command << "\n" << run.out;
        EXPECT_NE(run.out.find("Verified GPT partition map"), std::string::npos) << run.out;
    }
}

// Eject unmounts the drive's volumes and powers it off: it is gone from the list, nothing was
// written, and another drive keeps its mounted volume.
TEST_F(CliTest, EjectPowersTheDriveOff)
{
    const Finished eject = cli({"eject", "disk5"});
    ASSERT_EQ(eject.status, 0) << eject.err << eject.out;
    EXPECT_NE(eject.out.find("Every volume unmounted and the drive powered off: unplug it now."),
              std::string::npos)
        << eject.out;
    EXPECT_EQ(writes(), "");
    const Finished list = cli({"list"});
    EXPECT_EQ(list.out.find("disk5"), std::string::npos) << list.out;
    const auto stick = list.out.find("disk4s1");
    ASSERT_NE(stick, std::string::npos) << list.out;
    EXPECT_NE(list.out.substr(stick, list.out.find('\n', stick) - stick).find("Mounted"),
              std::string::npos)
        << list.out;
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

// A counterfeit stick: the check names its real size, leaves one volume within it, streams the
// finding as JSON and puts it into the report.
TEST_F(CliTest, CheckFindsACounterfeitStick)
{
    json world = cliWorld();
    world["disks"][0]["counterfeit"] = {{"realBytes", 1073741824}, {"past", "wrap"}};
    makeWorld(world, "fake");
    const std::string report = (dir_.path() / "check.txt").string();
    const Finished text = cli({"check", "disk4", "--confirm", "ERASE disk4", "--report", report});
    ASSERT_EQ(text.status, 0) << text.err << text.out;
    EXPECT_NE(text.out.find("Real capacity about 1.1 GB of 4 GB claimed\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("Verified MBR partition map"), std::string::npos) << text.out;
    std::ifstream saved(report);
    const std::string reportText((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(reportText.find("Real capacity about 1.1 GB"), std::string::npos) << reportText;
    const std::vector<json> verbs = jsonLines(writes());
    ASSERT_GE(verbs.size(), 2u);
    EXPECT_EQ(verbs[0].at("verb"), "capacityCheck");
    EXPECT_EQ(verbs[1].at("verb"), "eraseDisk");

    const Finished stream = cli({"check", "disk4", "--full", "--json", "--confirm", "ERASE disk4"});
    ASSERT_EQ(stream.status, 0) << stream.err;
    const std::vector<json> events = jsonLines(stream.out);
    ASSERT_FALSE(events.empty());
    const json& capacity = events.back().at("result").at("capacity");
    EXPECT_EQ(capacity.at("full"), true);
    EXPECT_LE(capacity.at("realBytes").get<std::int64_t>(), 1073741824);
    EXPECT_GT(capacity.at("realBytes").get<std::int64_t>(), 1073741824 - 4096);
}

struct GroupSignalled {
    bool signalled = false;
    int status = -1;  // exit status; -1 when it did not exit
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration afterSignal{};  // from the signals to the command's end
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
    std::chrono::steady_clock::time_point signalled;
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
        run.out.append(chunk, static_cast<std::size_t>(n));
        if (!run.signalled && run.out.find(title(stage)) != std::string::npos) {
            signalled = std::chrono::steady_clock::now();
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
    run.afterSignal = std::chrono::steady_clock::now() - signalled;
    if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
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

// Interrupting the whole process group while a 1 TB scan reads stops the scan after its current
// read: the command prints the partial result, exits with 130 and leaves the lock free. In
// --json the result carries where it stopped.
TEST_F(CliTest, InterruptMidScanStopsWithThePartialResult)
{
    for (const bool asJson : {false, true}) {
        makeWorld(json::parse(R"({"disks": [ { "bsd": "disk4", "model": "Big Drive", "bus": "USB",
            "bytes": 1000000000000, "scheme": "MBR",
            "partitions": [ { "fileSystem": "exFAT", "name": "BIG" } ] } ]})"),
                  asJson ? "big-json" : "big");
        std::vector<std::string> args{"scan", "disk4"};
        if (asJson) {
            args.push_back("--json");
        }
        const GroupSignalled run = signalGroupAt(*world_, args, DiskStage::scanning, {SIGINT});
        SCOPED_TRACE(asJson ? "json" : "text");
        ASSERT_TRUE(run.signalled) << run.out;
        EXPECT_EQ(run.status, 130) << run.out << run.err;
        EXPECT_EQ(run.err, "tarnwell-cli: stopping the scan.\n");
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(run.afterSignal).count();
        std::printf("scan stopped %lld ms after Ctrl-C\n", static_cast<long long>(took));
        // One second is the goal; the bound leaves room for a loaded machine.
        EXPECT_LT(took, 3000);
        if (asJson) {
            const json last = jsonLines(run.out).back();
            ASSERT_TRUE(last.contains("result")) << last;
            // The stage line comes before the first read, so the stop may come before it too.
            const auto stoppedAt = last["result"]["stoppedAt"].get<std::int64_t>();
            EXPECT_LT(stoppedAt, 1'000'000'000'000);
            EXPECT_EQ(last["result"]["readableBytes"].get<std::int64_t>(), stoppedAt);
        } else {
            EXPECT_NE(run.out.find("Stopped at 0 % · "), std::string::npos) << run.out;
            EXPECT_NE(run.out.find(" read · no unreadable areas so far\n"), std::string::npos)
                << run.out;
            EXPECT_EQ(run.out.find("No unreadable areas found"), std::string::npos) << run.out;
        }
        EXPECT_TRUE(workerGone(*world_, std::chrono::seconds(5)));
        EXPECT_EQ(writes(), "");
    }
}

// Ctrl-C during a full capacity check stops its reading back; the drive still gets the volume its
// quick probe sized, and the status is 130, as for any command that did not run to its end.
TEST_F(CliTest, InterruptMidFullCheckStillLeavesAVolume)
{
    makeWorld(json::parse(R"({"disks": [ { "bsd": "disk4", "model": "Card", "bus": "USB",
        "bytes": 2000000000, "scheme": "MBR",
        "partitions": [ { "fileSystem": "exFAT", "name": "CARD" } ] } ]})"),
              "full-check");
    const GroupSignalled run =
        signalGroupAt(*world_, {"check", "disk4", "--full", "--confirm", "ERASE disk4"},
                      DiskStage::checkingCapacity, {SIGINT});
    ASSERT_TRUE(run.signalled) << run.out;
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    EXPECT_EQ(run.err, "tarnwell-cli: stopping the full check; the drive still gets its new volume.\n");
    EXPECT_NE(run.out.find("All 2 GB checked at "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Full check stopped at "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Mounted and verified FAT32"), std::string::npos) << run.out;
    EXPECT_TRUE(workerGone(*world_, std::chrono::seconds(5)));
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
