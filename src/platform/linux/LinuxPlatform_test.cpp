/*
 * Tests the linux backend at three levels: parsing on plain strings, the sysfs lookup on a small
 * tree of directories and links, and the platform object against the running system. SysfsTree
 * builds a fresh tree for each test, which keeps tests apart even though findBlockDevice remembers
 * disks per class directory for as long as the process runs. LoopDevice attaches a real loop
 * device, reads its diskseq from sysfs and builds from it the names it asks the platform for; it
 * skips its tests when not run as root or when the tools are missing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/linux/LinuxDevices.h"
#include "process/ProcessRunner.h"
#include "testing/TempDir.h"

namespace tarnwell::platform {
namespace {

namespace fs = std::filesystem;
using linuxdev::DeviceName;

// An absent `name` means that the text must be refused.
struct NameCase {
    const char* text;
    std::optional<DeviceName> name;
};

TEST(LinuxDevices, ParsesDiskAndPartitionNames)
{
    // The long numbers are 2^64 - 1, the last diskseq that fits, and 2^64, which must be refused
    // and not wrap round to 0.
    const std::vector<NameCase> cases{
        {"disk0", DeviceName{0, std::nullopt}},
        {"disk12", DeviceName{12, std::nullopt}},
        {"disk12s3", DeviceName{12, 3u}},
        {"disk18446744073709551615", DeviceName{18446744073709551615ull, std::nullopt}},
        {"disk18446744073709551616", std::nullopt},
        {"disk", std::nullopt},
        {"disk012", std::nullopt},
        {"disk12s0", std::nullopt},
        {"disk12s03", std::nullopt},
        {"disk12s", std::nullopt},
        {"disk12s1s2", std::nullopt},
        {"disk-1", std::nullopt},
        {"disk1 ", std::nullopt},
        {"Disk1", std::nullopt},
        {"sdb1", std::nullopt},
        {"disk1/../sda", std::nullopt},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(linuxdev::parseDeviceName(c.text), c.name) << c.text;
        // Every valid name is written back exactly as it was read.
        if (c.name) {
            EXPECT_EQ(linuxdev::deviceName(c.name->diskseq, c.name->partition), c.text);
        }
    }
}

// A miniature sysfs: devices/<disk>/ with diskseq and partition subdirectories, and a class
// directory of symbolic links to them, as the kernel lays it out.
class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A private tree per test: ctest runs this fixture's tests side by side.
        root_ = scratch_.path() / "sysfs-tree";
        fs::create_directories(root_ / "class/block");
        // The disks get no "size" file. The lookup turns away only a size that reads "0", so a
        // missing one counts as a disk with its medium in.
        addDisk("sda", "9", {{"sda1", "1"}, {"sda2", "2"}});
        addDisk("sdb", "14", {{"sdb1", "1"}});
        addDisk("nvme0n1", "3", {{"nvme0n1p1", "1"}, {"nvme0n1p12", "12"}});
        addDisk("cciss!c0d0", "21", {});
        addDisk("loop-no-seq", "", {});
    }
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before the next lookup reads it. Writing to an existing path replaces its content.
    void write(const fs::path& path, const std::string& text)
    {
        std::ofstream(path) << text << "\n";
    }

    // An empty `diskseq` leaves the attribute out, which makes a disk that no name can reach.
    void addDisk(const std::string& disk, const std::string& diskseq,
                 const std::vector<std::pair<std::string, std::string>>& partitions)
    {
        const fs::path directory = root_ / "devices/pci0/host0/block" / disk;
        // "queue" is a subdirectory that is no partition; the search for a partition number has to
        // pass over it.
        fs::create_directories(directory / "queue");
        if (!diskseq.empty()) {
            write(directory / "diskseq", diskseq);
        }
        fs::create_symlink(directory, root_ / "class/block" / disk);
        for (const auto& [name, number] : partitions) {
            fs::create_directories(directory / name);
            write(directory / name / "partition", number);
            // Partitions are linked beside the disks, so a scan of the class directory meets them
            // as well and must not take one for a disk.
            fs::create_symlink(directory / name, root_ / "class/block" / name);
        }
    }

    // Gives the kernel name that a "disk" name leads to, for names that parse. It also checks that
    // the directory returned is the entry in the class directory and not the target of its link.
    std::optional<std::string> find(std::string_view bsd)
    {
        const auto name = linuxdev::parseDeviceName(bsd);
        EXPECT_TRUE(name) << bsd;
        const auto device = linuxdev::findBlockDevice(root_ / "class/block", *name);
        if (!device) {
            return std::nullopt;
        }
        EXPECT_EQ(device->directory, root_ / "class/block" / device->kernelName);
        return device->kernelName;
    }

    test_support::TempDir scratch_{"sysfs-tree"};
    fs::path root_;
};

TEST_F(SysfsTree, FindsTheDeviceByDiskseqAndPartitionNumber)
{
    // Numbers are compared as whole strings: "disk3s1" must give nvme0n1p1 although nvme0n1p12
    // also starts with a 1.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
        {"disk9", "sda"},         {"disk9s2", "sda2"},        {"disk14", "sdb"},
        {"disk14s1", "sdb1"},     {"disk3s12", "nvme0n1p12"}, {"disk3s1", "nvme0n1p1"},
        {"disk21", "cciss!c0d0"}, {"disk14s2", std::nullopt},  // no such partition
        {"disk1", std::nullopt},  // a partition number of sda, not a diskseq
        {"disk99", std::nullopt},
    };
    for (const auto& [bsd, kernelName] : cases) {
        EXPECT_EQ(find(bsd), kernelName) << bsd;
    }
}

// A disk found once is tried first the next time, and must pass the same checks again: one that
// went, lost its medium or now carries another diskseq is never answered from memory.
TEST_F(SysfsTree, ARememberedDiskIsCheckedAgainBeforeItIsAnswered)
{
    // The first call scans and remembers sdb for diskseq 14; the second starts from that memory
    // and only looks for the partition.
    ASSERT_EQ(find("disk14"), "sdb");
    ASSERT_EQ(find("disk14s1"), "sdb1");

    fs::remove(root_ / "class/block/sdb1");
    // Only the links go, and the directories under devices/ stay. That is enough, as the lookup
    // goes through the class directory: the remembered sdb no longer reads as 14, and the scan
    // then finds sdc.
    fs::remove(root_ / "class/block/sdb");  // unplugged; the same disk comes back as sdc
    addDisk("sdc", "14", {{"sdc1", "1"}});
    EXPECT_EQ(find("disk14"), "sdc");
    EXPECT_EQ(find("disk14s1"), "sdc1");

    // Written through the class link into the disk's own directory. The remembered entry and the
    // scan apply the same check, so both turn the disk away.
    write(root_ / "class/block/sdc/size", "0");  // the medium taken out
    EXPECT_EQ(find("disk14"), std::nullopt);
    write(root_ / "class/block/sdc/size", "2048");
    EXPECT_EQ(find("disk14"), "sdc");

    // The memory still leads from 14 to sdc, but the attribute now reads 15, so that entry fails.
    // Nothing is remembered for 15 yet, and a scan finds it.
    write(root_ / "class/block/sdc/diskseq", "15");  // another medium: a new diskseq
    EXPECT_EQ(find("disk14"), std::nullopt);
    EXPECT_EQ(find("disk15"), "sdc");
}

TEST(LinuxDevices, DeviceNodeOfAKernelName)
{
    EXPECT_EQ(linuxdev::deviceNode("sdb1"), "/dev/sdb1");
    EXPECT_EQ(linuxdev::deviceNode("cciss!c0d0p1"), "/dev/cciss/c0d0p1");
    EXPECT_EQ(linuxdev::kernelNameOfNode("/dev/cciss/c0d0p1"), "cciss!c0d0p1");
    EXPECT_EQ(linuxdev::kernelNameOfNode("/dev/sdb1"), "sdb1");
    EXPECT_EQ(linuxdev::kernelNameOfNode("/tmp/sdb1"), std::nullopt);
}

TEST(LinuxDevices, PrettyNameOfOsRelease)
{
    // The single-quoted case keeps its backslash, while the double-quoted one drops those before
    // the quotes and the dollar sign. That case also has no final line feed, so the last line must
    // be read without one. The key counts only at the very start of a line.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single Quoted \\n'\n", "Single Quoted \\n"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"", "Say \"hi\" $HOME"},
        {"PRETTY_NAME=Unquoted", "Unquoted"},
        {"# PRETTY_NAME=\"comment\"\nNAME=Debian\n", std::nullopt},
        {"XPRETTY_NAME=\"other key\"\n", std::nullopt},
        {"PRETTY_NAME=\"\"\n", std::nullopt},
        {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
        {"", std::nullopt},
    };
    for (const auto& [text, pretty] : cases) {
        EXPECT_EQ(linuxdev::prettyName(text), pretty) << text;
    }
}

TEST(LinuxPlatform, FixedMembers)
{
    const auto platform = makeLinuxPlatform();
    EXPECT_EQ(platform->name(), "linux");
    EXPECT_EQ(platform->lockPath(), "/var/run/com.brisvale.tarnwell.disk.lock");
    if (::geteuid() == 0 && !std::filesystem::exists(TARNWELL_TOOL_ROOT)) {
        // Root names no tool in a tool root that is not there (a build for the real prefix,
        // not installed): nothing could prove who may change it.
        EXPECT_THROW((void)platform->toolPath(kDiskutil), UntrustedPath);
    } else {
        // The tool names begin with a slash themselves, so they follow the root without a
        // separator.
        EXPECT_EQ(platform->toolPath(kDiskutil),
                  std::string(TARNWELL_TOOL_ROOT) + "/usr/sbin/diskutil");
        EXPECT_EQ(platform->toolPath(kNewfsExfat),
                  std::string(TARNWELL_TOOL_ROOT) + "/sbin/newfs_exfat");
    }
    EXPECT_EQ(platform->isPrivileged(), ::geteuid() == 0);
    EXPECT_FALSE(platform->osVersion().empty());
    const double first = platform->uptime();
    const double second = platform->uptime();
    EXPECT_GT(first, 0.0);
    // Not strictly greater, since two calls in a row may read the same clock value.
    EXPECT_GE(second, first);
}

TEST(LinuxPlatform, FileExistsCountsAnyObject)
{
    const test_support::TempDir scratch("exists-probe");
    const fs::path& directory = scratch.path();
    std::ofstream(directory / "file") << "x";
    // The target is never created: the link itself must count, which a check that follows links
    // would miss.
    fs::create_symlink(directory / "nowhere", directory / "dangling");
    const auto platform = makeLinuxPlatform();
    EXPECT_TRUE(platform->fileExists((directory / "file").string()));
    EXPECT_TRUE(platform->fileExists(directory.string()));
    EXPECT_TRUE(platform->fileExists((directory / "dangling").string()));
    EXPECT_FALSE(platform->fileExists((directory / "missing").string()));
}

TEST(LinuxPlatform, RefusesRawPathsThatNameNoDisk)
{
    const auto platform = makeLinuxPlatform();
    // Each path fails on its text, before any node is opened. In the one with "..", the number
    // would be "1/../../etc/", cut at the first "s", and that is not all digits.
    for (const char* path : {"/dev/sda", "/dev/rdisk", "/dev/rdisk01", "/dev/rsda1",
                             "/dev/rdisk1/../../etc/shadow", "/etc/passwd", ""}) {
        const RawOpen raw = platform->openRaw(path);
        EXPECT_EQ(raw.device, nullptr) << path;
        EXPECT_EQ(raw.error, ENOENT) << path;
    }
    EXPECT_FALSE(platform->registryID("sda"));
    // This name is valid, so here it is the search that finds nothing, not the parser that
    // refuses.
    EXPECT_FALSE(platform->registryID("disk18446744073709551615"));
}

// ---- Against a real block device: a loop device over an image with one MBR partition. ----

constexpr std::int64_t kImageBytes = 4 << 20;
// Both values are whole numbers of 512-byte sectors, 2048 and 4096. The partition ends at 3 MiB,
// which leaves 1 MiB of the image behind it.
constexpr std::int64_t kPartitionOffset = 1 << 20;
constexpr std::int64_t kPartitionBytes = 2 << 20;

void writeImage(const fs::path& path)
{
    std::vector<unsigned char> image(kImageBytes, 0);
    // One primary partition of type 0x0C (FAT32 LBA) from sector 2048, 4096 sectors long.
    unsigned char* entry = image.data() + 446;
    entry[4] = 0x0C;
    const std::uint32_t start = kPartitionOffset / 512;
    const std::uint32_t sectors = kPartitionBytes / 512;
    // Copied bytewise because the field starts at 446 + 8 = 454, which is no multiple of 4.
    std::memcpy(entry + 8, &start, 4);
    std::memcpy(entry + 12, &sectors, 4);
    // The boot signature that closes the first sector; without it the sector does not count as an
    // MBR and its partition entry is ignored.
    image[510] = 0x55;
    image[511] = 0xAA;
    // A marker in the partition's first bytes: reading it at offset 0 of the partition proves that
    // the start was applied.
    std::memcpy(image.data() + kPartitionOffset, "PARTITION ONE", 13);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
}

class LoopDevice : public ::testing::Test {
protected:
    // GoogleTest runs TearDown even after a skip or a failed assertion here, so image_ and node_
    // are set only once there is something to clean up.
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "not privileged: attaching a loop device needs root";
        }
        if (::access("/dev/loop-control", F_OK) != 0 || ::access("/usr/sbin/losetup", X_OK) != 0 ||
            ::access("/usr/bin/addpart", X_OK) != 0) {
            GTEST_SKIP()
                << "no loop device support (/dev/loop-control, losetup or addpart missing)";
        }
        // The process ID keeps test processes that run side by side from sharing an image.
        image_ = fs::path(::testing::TempDir()) / ("loop-" + std::to_string(::getpid()) + ".img");
        writeImage(image_);
        const auto output =
            ProcessRunner::run("/usr/sbin/losetup", {"--find", "--show", "--partscan", image_});
        ASSERT_EQ(output.status, 0) << output.diagnostic;
        node_ = output.data.substr(0, output.data.find('\n'));
        kernelName_ = fs::path(node_).filename().string();
        std::ifstream(fs::path("/sys/class/block") / kernelName_ / "diskseq") >> diskseq_;
        // A diskseq file that cannot be opened leaves the initial 0 in place, and without a
        // diskseq the device has no name to test.
        ASSERT_NE(diskseq_, 0u);
        // A kernel built without the MBR parser finds no partition; add it by hand then.
        if (!fs::exists(fs::path("/sys/class/block") / (kernelName_ + "p1"))) {
            // addpart takes start and length in 512-byte sectors, here 2048 and 4096, the same as
            // in the image's partition entry.
            const auto added = ProcessRunner::run(
                "/usr/bin/addpart", {node_, "1", std::to_string(kPartitionOffset / 512),
                                     std::to_string(kPartitionBytes / 512)});
            ASSERT_EQ(added.status, 0) << added.diagnostic;
        }
    }

    void TearDown() override
    {
        detach();
        if (!image_.empty()) {
            fs::remove(image_);
        }
    }

    // The kernel defers a detach while anyone else has the device open (another losetup looking
    // for overlaps briefly does), so wait until the device has really let go: a detached loop
    // device gets a new diskseq.
    void detach()
    {
        if (node_.empty()) {
            return;
        }
        ProcessRunner::run("/usr/sbin/losetup", {"--detach", node_});
        // Makes a second call return at once, as when TearDown follows a test that has already
        // detached. kernelName_ and diskseq_ are kept: the loop below needs both, and disk() must
        // still give the old name.
        node_.clear();
        const fs::path diskseq = fs::path("/sys/class/block") / kernelName_ / "diskseq";
        // Waits 500 times 10 ms, about 5 seconds, and then returns without reporting anything.
        // `now` starts at 0 each time, so an attribute that has gone counts as let go too.
        for (int attempt = 0; attempt < 500; ++attempt) {
            std::uint64_t now = 0;
            std::ifstream(diskseq) >> now;
            if (now != diskseq_) {
                return;
            }
            ::usleep(10'000);
        }
    }

    std::string disk() const { return "disk" + std::to_string(diskseq_); }

    fs::path image_;
    std::string node_;
    std::string kernelName_;
    std::uint64_t diskseq_ = 0;
};

TEST_F(LoopDevice, RegistryIdIsTheSysfsInodeAndGoesAwayWithTheDevice)
{
    const auto platform = makeLinuxPlatform();
    struct stat disk {};
    struct stat partition {};
    // stat follows the class link to the device's own directory, as registryID does; lstat would
    // give the inode of the link.
    ASSERT_EQ(::stat(("/sys/class/block/" + kernelName_).c_str(), &disk), 0);
    ASSERT_EQ(::stat(("/sys/class/block/" + kernelName_ + "p1").c_str(), &partition), 0);

    EXPECT_EQ(platform->registryID(this->disk()), disk.st_ino);
    EXPECT_EQ(platform->registryID(this->disk() + "s1"), partition.st_ino);
    EXPECT_FALSE(platform->registryID(this->disk() + "s2"));

    detach();
    // The old name still parses, but no disk carries its diskseq any more. The partition goes with
    // it, because it is looked up through its disk.
    EXPECT_FALSE(platform->registryID(this->disk()));
    EXPECT_FALSE(platform->registryID(this->disk() + "s1"));
    EXPECT_EQ(platform->openRaw("/dev/r" + this->disk()).error, ENOENT);
}

TEST_F(LoopDevice, OpensTheDiskAndItsPartitionForPositionedReads)
{
    const auto platform = makeLinuxPlatform();
    // Reads past the page cache need an aligned buffer, which a plain char array does not promise.
    alignas(4096) std::array<char, 4096> buffer{};

    RawOpen whole = platform->openRaw("/dev/r" + disk());
    ASSERT_NE(whole.device, nullptr) << std::strerror(whole.error);
    EXPECT_TRUE(whole.device->isRawDevice());
    ASSERT_EQ(whole.device->readAt(buffer.data(), 512, 0), 512);
    EXPECT_EQ(static_cast<unsigned char>(buffer[510]), 0x55);
    // Starting exactly at the end of the image is the end of the data, 0 bytes, and no error.
    EXPECT_EQ(whole.device->readAt(buffer.data(), 4096, kImageBytes), 0);

    RawOpen part = platform->openRaw("/dev/r" + disk() + "s1");
    ASSERT_NE(part.device, nullptr) << std::strerror(part.error);
    EXPECT_TRUE(part.device->isRawDevice());
    // From here on this descriptor bypasses the page cache, so buffer, length and offset must all
    // be aligned.
    ASSERT_TRUE(part.device->disableCache());
    ASSERT_EQ(part.device->readAt(buffer.data(), 4096, 0), 4096);
    EXPECT_EQ(std::string(buffer.data(), 13), "PARTITION ONE");
    // An uncached read must start on a sector boundary: the refusal comes back as -errno.
    EXPECT_EQ(part.device->readAt(buffer.data(), 512, 1), -EINVAL);
    // The disk goes on for another 1 MiB at this point, so the 0 shows that the descriptor ends
    // with the partition.
    EXPECT_EQ(part.device->readAt(buffer.data(), 4096, kPartitionBytes), 0);

    EXPECT_EQ(platform->openRaw("/dev/r" + disk() + "s2").error, ENOENT);
}

}  // namespace
}  // namespace tarnwell::platform
