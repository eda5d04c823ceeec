// Real drives on this machine: loop devices on the allow-list, driven through the built
// executable in worker mode, the catalog and the linux disk tools under the build tree's tool
// root, and checked with programs we did not write (fsck.fat, fsck.exfat, dump.exfat, sfdisk).
// Needs root and a build configured with -DTARNWELL_TOOLS_IN_BUILD_TREE=ON; skips otherwise.

#include <endian.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ContentView.h"
#include "catalog/DiskCatalog.h"
#include "coordination/DeviceWatch.h"
#include "coordination/DiskManager.h"
#include "model/Models.h"
#include "model/Presentation.h"
#include "platform/Platform.h"
#include "platform/VerifiedIDs.h"
#include "process/ProcessRunner.h"
#include "loop_drive.h"
#include "worker_harness.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using testing_worker::PlanRequest;
using testing_worker::WorkerRun;

constexpr std::int64_t kImageBytes = 512LL * 1024 * 1024;

using test_loop::Output;
using test_loop::run;

// One loop device on a sparse image (tests/loop_drive.h), detached and removed again at the end.
class Loop : public test_loop::LoopDrive {
public:
    explicit Loop(bool readOnly = false, bool allow = true, std::int64_t bytes = kImageBytes)
        : LoopDrive(test_loop::LoopOptions{bytes, "", readOnly, allow})
    {
    }
};

class LinuxDrive : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "not privileged: loop devices and the worker need root";
        }
        if (!test_loop::toolsInBuildTree(TARNWELL_BINARY_DIR)) {
            GTEST_SKIP() << "the tool root is not the build tree: configure with "
                            "-DTARNWELL_TOOLS_IN_BUILD_TREE=ON";
        }
        if (run({"/usr/sbin/losetup", "--find"}).status != 0) {
            GTEST_SKIP() << "no free loop device on this machine";
        }
        // Where "/" stands on something the survey cannot trace (a container's overlay), the
        // tools rightly refuse everything; there is nothing to drive here.
        try {
            DiskCatalog::info("/");
        } catch (const std::exception& e) {
            GTEST_SKIP() << "the disk under / cannot be traced on this machine: " << e.what();
        }
    }

    static WorkerRun runPlan(const DiskPlan& plan,
                             const std::function<bool(const std::string&)>& onLine = {},
                             int standardInput = -1)
    {
        return testing_worker::runWorker("", plan, onLine, std::to_string(::getuid()),
                                         standardInput);
    }

    static DiskPlan plan(const Loop& loop, DiskAction action, PartitionScheme scheme, FileSystem fs,
                         const std::string& label, std::optional<std::int64_t> cluster,
                         bool withVolume = false)
    {
        PlanRequest request;
        request.action = action;
        request.disk = loop.disk();
        request.scheme = scheme;
        request.fileSystem = fs;
        request.label = label;
        request.cluster = cluster;
        if (withVolume) {
            request.volume = loop.disk() + "s1";
        }
        return testing_worker::makePlan(request);
    }
};

std::string sfdiskDump(const Loop& loop)
{
    return run({"/usr/sbin/sfdisk", "--dump", loop.node()}).text;
}

// "start=        2048, size=     1046528, type=c" of the first partition.
std::pair<std::int64_t, std::int64_t> startAndSize(const std::string& dump)
{
    std::smatch m;
    const std::regex entry(R"(p1 : start=\s*(\d+), size=\s*(\d+))");
    if (!std::regex_search(dump, m, entry)) {
        return {-1, -1};
    }
    return {std::stoll(m[1]) * 512, std::stoll(m[2]) * 512};
}

int partitionCount(const std::string& dump)
{
    const std::regex entry(R"(\n/dev/\S+ : start=)");
    return static_cast<int>(std::distance(std::sregex_iterator(dump.begin(), dump.end(), entry),
                                          std::sregex_iterator()));
}

// Unmounts what the worker mounted, so that the checkers see a clean, unopened volume.
void unmountDisk(const Loop& loop)
{
    const Output out = run({std::string(TARNWELL_BINARY_DIR) + "/tool-root/usr/sbin/diskutil",
                            "unmountDisk", loop.disk()});
    ASSERT_EQ(out.status, 0) << out.text;
}

TEST_F(LinuxDrive, ListsAllowedLoopDevicesOnlyAndNeverTheRootDisk)
{
    Loop allowed;
    Loop other(false, false);
    const std::vector<Drive> drives = DiskCatalog::list();
    std::vector<std::string> names;
    for (const Drive& d : drives) {
        names.push_back(d.identity.bsd);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), allowed.disk()), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), other.disk()), names.end());
    // The disk that holds "/" is the survey's own answer; it is never a listed target.
    const DiskCatalog::Dict root = DiskCatalog::info("/");
    const auto rootDisk = DiskCatalog::firstString(root, {"ParentWholeDisk"});
    ASSERT_TRUE(rootDisk);
    for (const Drive& d : drives) {
        EXPECT_NE(d.identity.bsd, *rootDisk);
        EXPECT_EQ(d.identity.registryID, *DiskCatalog::registryID(d.identity.bsd));
    }
}

TEST_F(LinuxDrive, ResetToMbrThenFormatFat32WithA4096ByteCluster)
{
    Loop loop;
    const WorkerRun reset = runPlan(plan(loop, DiskAction::reset, PartitionScheme::mbr,
                                         FileSystem::fat32, "first", std::nullopt));
    testing_worker::expectWellFormed(reset);
    ASSERT_TRUE(reset.result()) << reset.lines.back();
    const std::string dump = sfdiskDump(loop);
    EXPECT_NE(dump.find("label: dos"), std::string::npos) << dump;
    EXPECT_NE(dump.find("type=c"), std::string::npos) << dump;
    const auto [start, size] = startAndSize(dump);
    EXPECT_GE(size, kImageBytes - 2097152) << dump;
    EXPECT_EQ(start, 1048576);
    EXPECT_EQ(partitionCount(dump), 1) << dump;

    const WorkerRun format = runPlan(plan(loop, DiskAction::format, PartitionScheme::mbr,
                                          FileSystem::fat32, "tw fat", 4096, true));
    testing_worker::expectWellFormed(format);
    ASSERT_TRUE(format.result()) << format.lines.back();
    EXPECT_EQ(format.result()->clusterBytes, 4096);
    unmountDisk(loop);
    const Output check = run({"/usr/sbin/fsck.fat", "-n", "-v", loop.partitionNode()});
    EXPECT_EQ(check.status, 0) << check.text;
    EXPECT_NE(check.text.find("4096 bytes per cluster"), std::string::npos) << check.text;
    const Output label = run({"/usr/sbin/fatlabel", loop.partitionNode()});
    EXPECT_EQ(label.text.substr(0, label.text.find('\n')), "TW FAT") << label.text;
    // The partition kept its place.
    EXPECT_EQ(startAndSize(sfdiskDump(loop)), std::make_pair(start, size));
}

// A FAT label written under a Windows code page: byte 0x90 in "CL\x90 USB". mkfs.fat refuses
// such a label, so the bytes are put in place on the device, in the boot sectors and the root
// folder's label entry, where Windows writes them. The listing still works and shows U+FFFD.
TEST_F(LinuxDrive, LabelThatIsNotUTF8IsListedWithAReplacementCharacter)
{
    Loop loop;
    const WorkerRun reset = runPlan(plan(loop, DiskAction::reset, PartitionScheme::mbr,
                                         FileSystem::fat32, "CLX USB", std::nullopt));
    ASSERT_TRUE(reset.result()) << reset.lines.back();
    unmountDisk(loop);
    {
        const int fd = ::open(loop.partitionNode().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string head(4 << 20, '\0');  // the boot sectors and the root folder's first cluster
        ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        int patched = 0;
        for (std::size_t at = head.find("CLX USB    "); at != std::string::npos;
             at = head.find("CLX USB    ", at + 1)) {
            ASSERT_EQ(::pwrite(fd, "\x90", 1, static_cast<off_t>(at + 2)), 1);
            ++patched;
        }
        ::fsync(fd);
        ::close(fd);
        EXPECT_EQ(patched, 3);  // the boot sector, its backup and the label entry
    }
    run({"/usr/sbin/blockdev", "--flushbufs", loop.partitionNode()});
    const Output label = run({"/usr/sbin/blkid", "-p", "-o", "udev", loop.partitionNode()});
    ASSERT_NE(label.text.find("ID_FS_LABEL_ENC=CL\\x90\\x20USB"), std::string::npos) << label.text;

    const std::vector<Drive> drives = DiskCatalog::list();
    const auto drive = std::find_if(drives.begin(), drives.end(),
                                    [&](const Drive& d) { return d.identity.bsd == loop.disk(); });
    ASSERT_NE(drive, drives.end());
    ASSERT_EQ(drive->volumes.size(), 1u);
    EXPECT_EQ(drive->volumes[0].name, "CL\xEF\xBF\xBD USB");
    // What used to end `list --json` with type_error 316.
    EXPECT_NO_THROW((void)nlohmann::json(drive->volumes[0].name).dump());
}

TEST_F(LinuxDrive, ResetToGptWithExfatAndAChosenCluster)
{
    Loop loop;
    const WorkerRun reset = runPlan(
        plan(loop, DiskAction::reset, PartitionScheme::gpt, FileSystem::exfat, "Ex Data", 131072));
    testing_worker::expectWellFormed(reset);
    ASSERT_TRUE(reset.result()) << reset.lines.back();
    EXPECT_EQ(reset.result()->scheme, PartitionScheme::gpt);
    unmountDisk(loop);
    const std::string dump = sfdiskDump(loop);
    EXPECT_NE(dump.find("label: gpt"), std::string::npos) << dump;
    EXPECT_NE(dump.find("type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos) << dump;
    EXPECT_GE(startAndSize(dump).second, kImageBytes - 220200960) << dump;
    EXPECT_EQ(partitionCount(dump), 1) << dump;
    const Output check = run({"/usr/sbin/fsck.exfat", "-n", loop.partitionNode()});
    EXPECT_EQ(check.status, 0) << check.text;
    const Output details = run({"/usr/sbin/dump.exfat", loop.partitionNode()});
    EXPECT_TRUE(std::regex_search(details.text, std::regex(R"(Cluster size:\s+131072)")))
        << details.text;
    EXPECT_TRUE(std::regex_search(details.text, std::regex(R"(Volume label:\s+Ex Data)")))
        << details.text;
}

// The linux writer lays no EFI partition, so a GPT reset keeps all but its small reserve for data:
// a 256 MiB stick takes FAT32 with 2048-byte clusters (the 210 MiB reserve left 46 MiB, too few
// clusters), and a 64 MiB one takes GPT at all. FAT32's own floor of 65,525 clusters still holds:
// on 64 MiB only 512-byte clusters give that many.
TEST_F(LinuxDrive, GptResetOfSmallSticksLeavesOnlyTheWritersReserve)
{
    constexpr std::int64_t kMiB = 1024 * 1024;
    struct Row {
        std::int64_t bytes;
        FileSystem fs;
        std::int64_t cluster;
        std::optional<DiskIssue> refused;
    };
    const Row rows[] = {
        {256 * kMiB, FileSystem::fat32, 2048, std::nullopt},
        {64 * kMiB, FileSystem::fat32, 512, std::nullopt},
        {64 * kMiB, FileSystem::exfat, 4096, std::nullopt},
        {64 * kMiB, FileSystem::fat32, 2048, DiskIssue::cluster},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.bytes / kMiB) + " MiB " + std::string(rawValue(row.fs)) +
                     " " + std::to_string(row.cluster));
        Loop loop(false, true, row.bytes);
        const std::vector<Drive> listed = DiskCatalog::list();
        const auto drive = std::find_if(listed.begin(), listed.end(), [&](const Drive& d) {
            return d.identity.bsd == loop.disk();
        });
        ASSERT_NE(drive, listed.end());
        EXPECT_EQ(drive->gptReserveBytes, kGptPlainReserveBytes);
        // The window's check of the same choices agrees with the worker's.
        PlanChoices choices;
        choices.action = DiskAction::reset;
        choices.scheme = PartitionScheme::gpt;
        choices.fileSystem = row.fs;
        choices.label = "SMALL";
        choices.customCluster = row.cluster;
        EXPECT_EQ(formIssue(*drive, choices), row.refused);
        const WorkerRun reset = runPlan(
            plan(loop, DiskAction::reset, PartitionScheme::gpt, row.fs, "SMALL", row.cluster));
        testing_worker::expectWellFormed(reset);
        const std::string dump = sfdiskDump(loop);
        if (row.refused) {
            ASSERT_TRUE(reset.issue()) << reset.lines.back();
            EXPECT_EQ(*reset.issue(), *row.refused);
            EXPECT_EQ(dump.find("label: gpt"), std::string::npos) << dump;
            continue;
        }
        ASSERT_TRUE(reset.result()) << reset.lines.back();
        EXPECT_EQ(reset.result()->clusterBytes, row.cluster);
        unmountDisk(loop);
        // sfdisk's reading of the map: one partition from 1 MiB, ending before the backup map
        // (last-lba is the last sector the map allows), and no smaller than the reserve says.
        EXPECT_NE(dump.find("label: gpt"), std::string::npos) << dump;
        EXPECT_EQ(partitionCount(dump), 1) << dump;
        const auto [start, size] = startAndSize(dump);
        EXPECT_EQ(start, kMiB) << dump;
        std::smatch last;
        ASSERT_TRUE(std::regex_search(dump, last, std::regex(R"(last-lba: (\d+))"))) << dump;
        EXPECT_LE(start + size, (std::stoll(last[1]) + 1) * 512) << dump;
        EXPECT_GE(size, row.bytes - kGptPlainReserveBytes) << dump;
        const Output check = row.fs == FileSystem::fat32
                                 ? run({"/usr/sbin/fsck.fat", "-n", "-v", loop.partitionNode()})
                                 : run({"/usr/sbin/fsck.exfat", "-n", loop.partitionNode()});
        EXPECT_EQ(check.status, 0) << check.text;
        if (row.fs == FileSystem::fat32) {
            EXPECT_NE(check.text.find(std::to_string(row.cluster) + " bytes per cluster"),
                      std::string::npos)
                << check.text;
        }
    }
}

TEST_F(LinuxDrive, RepairMendsAPlantedFat32Error)
{
    Loop loop;
    ASSERT_TRUE(runPlan(plan(loop, DiskAction::reset, PartitionScheme::mbr, FileSystem::fat32,
                             "mend", std::nullopt))
                    .result());
    // Unmount, then make the two FAT copies differ.
    unmountDisk(loop);
    {
        std::fstream part(loop.partitionNode(), std::ios::in | std::ios::out | std::ios::binary);
        unsigned char sector[512];
        part.read(reinterpret_cast<char*>(sector), sizeof sector);
        const std::uint32_t reserved = sector[14] | sector[15] << 8;
        const std::uint32_t fatSectors = sector[36] | sector[37] << 8 | sector[38] << 16 |
                                         static_cast<std::uint32_t>(sector[39]) << 24;
        part.seekp((reserved + fatSectors) * 512LL + 40);
        part.write("\x77\x77\x77\x77", 4);
    }
    EXPECT_EQ(run({"/usr/sbin/fsck.fat", "-n", loop.partitionNode()}).status, 1);
    const WorkerRun repair = runPlan(plan(loop, DiskAction::repair, PartitionScheme::mbr,
                                          FileSystem::fat32, "", std::nullopt, true));
    testing_worker::expectWellFormed(repair);
    ASSERT_TRUE(repair.result()) << repair.lines.back();
    unmountDisk(loop);
    const Output after = run({"/usr/sbin/fsck.fat", "-n", loop.partitionNode()});
    EXPECT_EQ(after.status, 0) << after.text;
}

// A Windows system volume is protected whether it is mounted or not: once unmounted, its boot
// loader is read from the volume itself, read-only, and the drive is refused all the same.
TEST_F(LinuxDrive, UnmountedWindowsVolumeStaysProtected)
{
    if (::access("/usr/bin/ntfsinfo", X_OK) != 0 || ::access("/usr/bin/ntfs-3g", X_OK) != 0 ||
        ::access("/usr/sbin/mkntfs", X_OK) != 0) {
        GTEST_SKIP() << "ntfs-3g is not installed";
    }
    Loop loop;
    ASSERT_TRUE(runPlan(plan(loop, DiskAction::reset, PartitionScheme::mbr, FileSystem::fat32,
                             "WIN", std::nullopt))
                    .result());
    unmountDisk(loop);
    ASSERT_EQ(run({"/usr/sbin/sfdisk", "--part-type", loop.node(), "1", "7"}).status, 0);
    ASSERT_EQ(run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", "-L", "Windows", loop.partitionNode()})
                  .status,
              0);
    const fs::path mountPoint = fs::temp_directory_path() / ("tarnwell-ntfs-" + loop.disk());
    fs::create_directories(mountPoint);
    const Output mounted = run({"/usr/bin/ntfs-3g", loop.partitionNode(), mountPoint.string()});
    if (mounted.status != 0) {
        fs::remove(mountPoint);
        GTEST_SKIP() << "ntfs-3g cannot mount here: " << mounted.text;
    }
    fs::create_directories(mountPoint / "Windows/System32");
    std::ofstream(mountPoint / "Windows/System32/winload.efi") << "boot loader";

    auto listed = [&]() -> std::optional<Drive> {
        for (const Drive& d : DiskCatalog::list()) {
            if (d.identity.bsd == loop.disk()) {
                return d;
            }
        }
        return std::nullopt;
    };
    const std::string reason =
        loop.disk() + "s1 holds a Windows boot loader (/Windows/System32/winload.efi)";
    std::optional<Drive> drive = listed();
    ASSERT_TRUE(drive);
    EXPECT_TRUE(drive->isProtected);
    EXPECT_EQ(drive->protectionReason, reason);

    run({"/usr/bin/umount", mountPoint.string()});
    fs::remove_all(mountPoint);
    drive = listed();
    ASSERT_TRUE(drive);
    ASSERT_EQ(drive->volumes.size(), 1u);
    EXPECT_FALSE(drive->volumes[0].mountPoint);
    EXPECT_TRUE(drive->isProtected);
    EXPECT_EQ(drive->protectionReason, reason);

    const std::string before = sfdiskDump(loop);
    const WorkerRun reset = runPlan(plan(loop, DiskAction::reset, PartitionScheme::gpt,
                                         FileSystem::exfat, "X", std::nullopt));
    EXPECT_EQ(reset.issue(), DiskIssue::protectedDisk);
    EXPECT_EQ(sfdiskDump(loop), before);
}

TEST_F(LinuxDrive, BusyVolumeIsNotUnmountedAndNothingIsWritten)
{
    Loop loop;
    const WorkerRun reset = runPlan(plan(loop, DiskAction::reset, PartitionScheme::mbr,
                                         FileSystem::fat32, "busy", std::nullopt));
    ASSERT_TRUE(reset.result()) << reset.lines.back();
    const Drive drive = testing_worker::listedDrive(loop.disk());
    ASSERT_EQ(drive.volumes.size(), 1u);
    ASSERT_TRUE(drive.volumes[0].mountPoint);
    // A program working in the volume keeps it busy.
    const int held = ::open(drive.volumes[0].mountPoint->c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    const std::string before = sfdiskDump(loop);
    const WorkerRun format = runPlan(plan(loop, DiskAction::format, PartitionScheme::mbr,
                                          FileSystem::exfat, "other", std::nullopt, true));
    ::close(held);
    testing_worker::expectWellFormed(format);
    EXPECT_EQ(format.issue(), DiskIssue::unmount) << format.lines.back();
    EXPECT_EQ(sfdiskDump(loop), before);
    unmountDisk(loop);
    EXPECT_EQ(run({"/usr/sbin/fsck.fat", "-n", loop.partitionNode()}).status, 0);
}

// Eject through the real tools: every volume unmounted, the disk held exclusively and proven as
// before a write, nothing written. A loop device has no port to switch off: the result says it was
// only unmounted and flushed, and the drive stays listed.
TEST_F(LinuxDrive, EjectUnmountsEveryVolumeAndSaysWhetherItWasPoweredOff)
{
    Loop loop;
    const WorkerRun reset = runPlan(plan(loop, DiskAction::reset, PartitionScheme::mbr,
                                         FileSystem::fat32, "eject", std::nullopt));
    ASSERT_TRUE(reset.result()) << reset.lines.back();
    const Drive drive = testing_worker::listedDrive(loop.disk());
    ASSERT_EQ(drive.volumes.size(), 1u);
    ASSERT_TRUE(drive.volumes[0].mountPoint);
    const std::string before = sfdiskDump(loop);

    const WorkerRun eject = runPlan(
        plan(loop, DiskAction::eject, PartitionScheme::mbr, FileSystem::fat32, "", std::nullopt));
    testing_worker::expectWellFormed(eject);
    ASSERT_TRUE(eject.result()) << eject.lines.back();
    EXPECT_EQ(eject.result()->poweredOff, std::optional<bool>(false));
    const Drive after = testing_worker::listedDrive(loop.disk());
    ASSERT_EQ(after.volumes.size(), 1u);
    EXPECT_FALSE(after.volumes[0].mountPoint);
    EXPECT_EQ(sfdiskDump(loop), before);
    EXPECT_EQ(run({"/usr/sbin/fsck.fat", "-n", loop.partitionNode()}).status, 0);
}

TEST_F(LinuxDrive, ScanReadsEveryByte)
{
    Loop loop;
    const WorkerRun scan = runPlan(
        plan(loop, DiskAction::scan, PartitionScheme::mbr, FileSystem::fat32, "", std::nullopt));
    testing_worker::expectWellFormed(scan);
    ASSERT_TRUE(scan.result()) << scan.lines.back();
    EXPECT_EQ(scan.result()->readableBytes, kImageBytes);
    EXPECT_EQ(scan.result()->unreadableBytes, 0);
    EXPECT_TRUE(scan.result()->scanSeconds);
    // A loop device has no SMART data: smartctl is asked before and after, and both readings say
    // so rather than carrying any value.
    ASSERT_TRUE(scan.result()->smartBefore && scan.result()->smartAfter);
    EXPECT_EQ(*scan.result()->smartBefore, SmartReading{});
    EXPECT_EQ(*scan.result()->smartAfter, SmartReading{});
}

// A genuine device passes the capacity check, quick and full, and is left with one volume over
// the whole device that fsck accepts, on the requested map, with nothing else on the device.
TEST_F(LinuxDrive, CapacityCheckOfAGenuineDeviceLeavesAVolumeFsckAccepts)
{
    Loop loop;
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "quick");
        DiskPlan request = plan(loop, DiskAction::check, full ? PartitionScheme::gpt
                                                              : PartitionScheme::mbr,
                                FileSystem::fat32, "checked", std::nullopt);
        request.full = full;
        const WorkerRun check = runPlan(request);
        testing_worker::expectWellFormed(check);
        ASSERT_TRUE(check.result()) << check.lines.back();
        const DiskResult result = *check.result();
        ASSERT_TRUE(result.capacity);
        EXPECT_FALSE(result.capacity->realBytes);
        EXPECT_EQ(result.capacity->full, full);
        EXPECT_GT(result.capacity->positions, 0);
        if (full) {
            // Every byte written and read back.
            EXPECT_EQ(result.capacity->writtenBytes, kImageBytes);
            EXPECT_EQ(result.capacity->readBackBytes, kImageBytes);
        }
        EXPECT_EQ(result.scheme, full ? PartitionScheme::gpt : PartitionScheme::mbr);
        const std::string dump = sfdiskDump(loop);
        EXPECT_EQ(partitionCount(dump), 1) << dump;
        EXPECT_GE(startAndSize(dump).second, kImageBytes - kGptPlainReserveBytes) << dump;
        unmountDisk(loop);
        const Output fsck = run({"/usr/sbin/fsck.fat", "-n", loop.partitionNode()});
        EXPECT_EQ(fsck.status, 0) << fsck.text;
    }
}

// The stop line closed as the scan starts: the scan ends part-way with a result for what it read,
// nothing on the device changed, and the lock is free for the next scan, which reads everything.
TEST_F(LinuxDrive, StoppedScanEndsPartWayAndWritesNothing)
{
    Loop loop;
    const auto head = [&] {
        std::ifstream device(loop.node(), std::ios::binary);
        std::string bytes(4 * 1024 * 1024, '\0');
        device.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    };
    const std::string dumpBefore = sfdiskDump(loop);
    const std::string headBefore = head();
    const DiskPlan scanPlan =
        plan(loop, DiskAction::scan, PartitionScheme::mbr, FileSystem::fat32, "", std::nullopt);
    int line[2];
    ASSERT_EQ(::pipe2(line, O_CLOEXEC), 0);
    const WorkerRun scan = runPlan(
        scanPlan,
        [&](const std::string& text) {
            if (line[1] >= 0 && text.find("\"progress\"") != std::string::npos) {
                ::close(line[1]);
                line[1] = -1;
            }
            return true;
        },
        line[0]);
    ::close(line[0]);
    testing_worker::expectWellFormed(scan);
    ASSERT_TRUE(scan.result()) << scan.lines.back();
    ASSERT_TRUE(scan.result()->stoppedAt) << scan.lines.back();
    EXPECT_LT(*scan.result()->stoppedAt, kImageBytes);
    EXPECT_EQ(scan.result()->readableBytes, scan.result()->stoppedAt);
    EXPECT_EQ(sfdiskDump(loop), dumpBefore);
    EXPECT_EQ(head(), headBefore);

    const WorkerRun whole = runPlan(scanPlan);
    ASSERT_TRUE(whole.result()) << whole.lines.back();
    EXPECT_EQ(whole.result()->readableBytes, kImageBytes);
    EXPECT_FALSE(whole.result()->stoppedAt);
}

TEST_F(LinuxDrive, DetachedDeviceIsDisconnectedNeverItsSuccessor)
{
    auto loop = std::make_unique<Loop>();
    const DiskPlan reviewed = plan(*loop, DiskAction::reset, PartitionScheme::mbr,
                                   FileSystem::fat32, "gone", std::nullopt);
    const std::string kernel = loop->node();
    loop->detach();
    // Whatever device now sits at the same node has another disk sequence number.
    Loop successor;
    const WorkerRun attempt = runPlan(reviewed);
    testing_worker::expectWellFormed(attempt);
    EXPECT_EQ(attempt.issue(), DiskIssue::disconnected) << attempt.lines.back();
    EXPECT_EQ(sfdiskDump(successor).find("label:"), std::string::npos);
}

TEST_F(LinuxDrive, DetachDuringAScanNeverReadsAnotherDevice)
{
    Loop loop;
    const std::string node = loop.node();
    bool detached = false;
    const WorkerRun scan = runPlan(
        plan(loop, DiskAction::scan, PartitionScheme::mbr, FileSystem::fat32, "", std::nullopt),
        [&](const std::string& line) {
            if (!detached && line.find("\"progress\"") != std::string::npos) {
                run({"/usr/sbin/losetup", "-d", node});
                detached = true;
            }
            return true;
        });
    testing_worker::expectWellFormed(scan);
    // The kernel defers the detach of a loop device that is still open until its last close, so
    // the scan may finish on the very device it opened; otherwise it ends as disconnected.
    if (scan.result()) {
        EXPECT_EQ(scan.result()->readableBytes, kImageBytes);
    } else {
        EXPECT_EQ(scan.issue(), DiskIssue::disconnected) << scan.lines.back();
    }
}

TEST_F(LinuxDrive, ReadOnlyDeviceIsWriteProtected)
{
    Loop loop(true);
    const Drive drive = testing_worker::listedDrive(loop.disk());
    EXPECT_FALSE(drive.writable);
    DiskPlan reset;
    reset.action = DiskAction::reset;
    reset.disk = drive.identity;
    reset.scheme = PartitionScheme::mbr;
    reset.fileSystem = FileSystem::fat32;
    reset.label = "RO";
    reset.confirmation = drive.confirmation();
    const WorkerRun attempt = runPlan(reset);
    testing_worker::expectWellFormed(attempt);
    EXPECT_EQ(attempt.issue(), DiskIssue::writeProtected) << attempt.lines.back();
    // And the tool itself says so, in the words the worker matches.
    const Output direct = run({std::string(TARNWELL_BINARY_DIR) + "/tool-root/usr/sbin/diskutil",
                               "eraseDisk", "FAT32", "RO", "MBR", loop.disk()});
    EXPECT_NE(direct.status, 0);
    EXPECT_NE(direct.text.find("read-only"), std::string::npos) << direct.text;
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// A hash of the first 4 MiB of the disk (the map, the partition's boot sectors and the start of
// its FAT), read past the page cache so that writes through the partition's node are seen.
std::string headHash(const Loop& loop)
{
    constexpr std::size_t kBytes = 4 << 20;
    const int fd = ::open(loop.node().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    void* buffer = nullptr;
    if (fd < 0 || ::posix_memalign(&buffer, 4096, kBytes) != 0) {
        throw std::runtime_error("cannot read " + loop.node());
    }
    std::size_t done = 0;
    while (done < kBytes) {
        const ssize_t n =
            ::pread(fd, static_cast<char*>(buffer) + done, kBytes - done, static_cast<off_t>(done));
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const std::string bytes(static_cast<const char*>(buffer), done);
    std::free(buffer);
    return std::to_string(std::hash<std::string>{}(bytes)) + "/" + std::to_string(done);
}

Output runTool(const std::string& tool, const std::vector<std::string>& args)
{
    const std::string path = tool == "diskutil" ? "/tool-root/usr/sbin/" : "/tool-root/sbin/";
    std::vector<std::string> argv{std::string(TARNWELL_BINARY_DIR) + path + tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// The test acts as the worker: it records IDs for its own process ID and starts the tool as its
// child, which reads the record of its parent.
TEST_F(LinuxDrive, WritingToolsTakeOnlyTheDevicesTheRecordNamesWithTheirCurrentIDs)
{
    Loop loop;
    const std::string disk = loop.disk();
    const std::string part = disk + "s1";
    // Run by hand, without a record: as before.
    const Output prepared = runTool("diskutil", {"eraseDisk", "FAT32", "PREP", "MBR", disk});
    ASSERT_EQ(prepared.status, 0) << prepared.text;

    struct Case {
        const char* what;
        std::string tool;
        std::vector<std::string> args;
        bool partitionVerb;  // the worker records the partition too
        bool wrongDisk;      // the disk's ID is the stale one, not the target's
        bool changesBytes;   // a permitted run is seen in the first bytes
    };
    const std::vector<Case> cases{
        {"eraseVolume", "diskutil", {"eraseVolume", "FAT32", "NEW", part}, true, false, true},
        {"eraseVolume, stale disk",
         "diskutil",
         {"eraseVolume", "exFAT", "NEW", part},
         true,
         true,
         true},
        {"eraseDisk", "diskutil", {"eraseDisk", "exFAT", "NEW", "GPT", disk}, false, true, true},
        {"newfs_msdos",
         "newfs_msdos",
         {"-F", "32", "-b", "4096", "-v", "NEW", "/dev/r" + part},
         true,
         false,
         true},
        {"newfs_exfat, stale disk",
         "newfs_exfat",
         {"-R", "-b", "32768", "-v", "NEW", "/dev/r" + part},
         true,
         true,
         true},
        {"repairVolume", "diskutil", {"repairVolume", part}, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case formats FAT32 again, so that repairVolume finds one.
        if (c.tool == "diskutil" && c.args[0] == "repairVolume") {
            ASSERT_EQ(
                runTool("newfs_msdos", {"-F", "32", "-b", "4096", "-v", "FIX", "/dev/r" + part})
                    .status,
                0);
        }
        const std::optional<std::uint64_t> diskID = platform::current().registryID(disk);
        const std::optional<std::uint64_t> partID = platform::current().registryID(part);
        ASSERT_TRUE(diskID && partID);
        const auto recordFor = [&](bool stale) {
            std::vector<verified::Device> devices{{disk, *diskID + (stale && c.wrongDisk ? 1 : 0)}};
            if (c.partitionVerb) {
                devices.push_back({part, *partID + (stale && !c.wrongDisk ? 1 : 0)});
            }
            return devices;
        };

        const std::string before = headHash(loop);
        {
            const verified::Scoped record(std::string(verified::kLinuxDirectory), ::getpid(),
                                          recordFor(true));
            const Output refused = runTool(c.tool, c.args);
            EXPECT_NE(refused.status, 0) << refused.text;
            EXPECT_NE(refused.text.find("Could not find disk: "), std::string::npos)
                << refused.text;
        }
        EXPECT_EQ(headHash(loop), before) << "a refused tool wrote to the device";

        {
            const verified::Scoped record(std::string(verified::kLinuxDirectory), ::getpid(),
                                          recordFor(false));
            const Output allowed = runTool(c.tool, c.args);
            EXPECT_EQ(allowed.status, 0) << allowed.text;
        }
        if (c.changesBytes) {
            EXPECT_NE(headHash(loop), before);
        }
    }
    // A record that others may write is not trusted: every device is refused.
    {
        const std::optional<std::uint64_t> diskID = platform::current().registryID(disk);
        const std::optional<std::uint64_t> partID = platform::current().registryID(part);
        ASSERT_TRUE(diskID && partID);
        const verified::Scoped record(std::string(verified::kLinuxDirectory), ::getpid(),
                                      {{disk, *diskID}, {part, *partID}});
        ::chmod(verified::recordPath(std::string(verified::kLinuxDirectory), ::getpid()).c_str(),
                0666);
        const std::string before = headHash(loop);
        const Output refused = runTool("diskutil", {"eraseVolume", "FAT32", "NEW", part});
        EXPECT_NE(refused.status, 0) << refused.text;
        EXPECT_EQ(headHash(loop), before);
    }
    // Gone again: the tool is back to a run by hand.
    const Output byHand = runTool("diskutil", {"eraseVolume", "FAT32", "HAND", part});
    EXPECT_EQ(byHand.status, 0) << byHand.text;
}

// Starts a FUSE driver by hand, as a user or another program would, its output thrown away: the
// driver stays behind as a daemon holding whatever it was given.
void startDetached(const std::vector<std::string>& argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    char* environment[] = {path, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(
        ::posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), environment), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv.front();
}

bool mountedAt(const std::string& target)
{
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() > 4 && f[4] == target) {
            return true;
        }
    }
    return false;
}

// fusefat opens the device without O_EXCL, so only the mount table (and, for a mount whose
// source is the driver's own name, the driver's open descriptors) tells that the volume is in use.
TEST_F(LinuxDrive, FuseMountedVolumeIsRefusedByEveryWritingVerb)
{
    if (::access("/usr/bin/fusefat", X_OK) != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "fusefat or /dev/fuse is missing on this machine";
    }
    Loop loop;
    const std::string disk = loop.disk();
    const std::string part = disk + "s1";
    const Output prepared = runTool("diskutil", {"eraseDisk", "FAT32", "HELD", "MBR", disk});
    ASSERT_EQ(prepared.status, 0) << prepared.text;
    // An administrator's empty folder under /media (as for an fstab entry): the unmount below must
    // leave it.
    char pattern[] = "/media/tarnwell-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;

    struct Mount {
        const char* what;
        std::vector<std::string> options;
    };
    // By hand the mount's source is "fusefat"; with fsname it is the device node, as our own
    // mounts record it.
    for (const Mount& form :
         {Mount{"source fusefat", {"-o", "rw+"}},
          Mount{"source the node", {"-o", "rw+,fsname=" + loop.partitionNode()}}}) {
        SCOPED_TRACE(form.what);
        std::vector<std::string> argv{"/usr/bin/fusefat"};
        argv.insert(argv.end(), form.options.begin(), form.options.end());
        argv.insert(argv.end(), {loop.partitionNode(), folder});
        startDetached(argv);
        ASSERT_TRUE(mountedAt(folder));
        // What the driver wrote as it mounted is flushed from the partition's cache first: the
        // comparison reads the device directly, and the flush would otherwise land mid-test.
        const int held = ::open(loop.partitionNode().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ::fsync(held);
        ::close(held);
        const std::string before = headHash(loop);
        const std::vector<std::pair<std::string, std::vector<std::string>>> verbs{
            {"diskutil", {"eraseVolume", "FAT32", "NEW", part}},
            {"diskutil", {"eraseVolume", "exFAT", "NEW", part}},
            {"diskutil", {"eraseVolume", "FAT32", "%noformat%", part}},
            {"diskutil", {"eraseDisk", "FAT32", "NEW", "MBR", disk}},
            {"diskutil", {"eraseDisk", "exFAT", "NEW", "GPT", disk}},
            {"diskutil", {"verifyUnmounted", disk}},
            {"newfs_msdos", {"-F", "32", "-b", "4096", "-v", "NEW", "/dev/r" + part}},
            {"newfs_exfat", {"-R", "-b", "32768", "-v", "NEW", "/dev/r" + part}},
        };
        for (const auto& [tool, args] : verbs) {
            SCOPED_TRACE(tool + " " + args[0]);
            const Output refused = runTool(tool, args);
            EXPECT_NE(refused.status, 0) << refused.text;
            EXPECT_NE(refused.text.find("could not unmount"), std::string::npos) << refused.text;
            EXPECT_EQ(headHash(loop), before) << "a refused tool wrote to the device";
        }
        // The unmount verb finds the mount either way and takes it down, leaving the folder it
        // did not make.
        const Output unmounted = runTool("diskutil", {"unmount", part});
        EXPECT_EQ(unmounted.status, 0) << unmounted.text;
        EXPECT_FALSE(mountedAt(folder));
        EXPECT_TRUE(fs::is_directory(folder));
    }
    fs::remove(folder);
    const Output erased = runTool("diskutil", {"eraseVolume", "FAT32", "FREE", part});
    EXPECT_EQ(erased.status, 0) << erased.text;
}

// Every writing verb holds udev's lock (an exclusive flock on the whole disk) from before its
// first write: while another holder (udev probing the disk) has it, the verb waits and writes
// nothing, and goes on once the lock is free.
TEST_F(LinuxDrive, WritingVerbsWaitForUdevsLockBeforeTheirFirstWrite)
{
    Loop loop;
    const std::string disk = loop.disk();
    const std::string part = disk + "s1";
    const Output prepared = runTool("diskutil", {"eraseDisk", "FAT32", "FIRST", "MBR", disk});
    ASSERT_EQ(prepared.status, 0) << prepared.text;
    unmountDisk(loop);
    const std::vector<std::pair<std::string, std::vector<std::string>>> verbs{
        {"diskutil", {"eraseVolume", "exFAT", "SECOND", part}},
        {"newfs_msdos", {"-F", "32", "-b", "4096", "-v", "THIRD", "/dev/r" + part}},
        {"diskutil", {"repairVolume", part}},
        {"diskutil", {"eraseDisk", "FAT32", "FOURTH", "GPT", disk}},
    };
    for (const auto& [tool, args] : verbs) {
        SCOPED_TRACE(tool + " " + args[0]);
        const int holder = ::open(loop.node().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_SH), 0);  // as udev holds it while it probes
        const std::string before = headHash(loop);
        std::future<Output> running = std::async(std::launch::async, [&] {
            return runTool(tool, args);
        });
        const bool ended = running.wait_for(std::chrono::milliseconds(1500)) ==
                           std::future_status::ready;
        EXPECT_FALSE(ended) << "the verb did not wait for the lock";
        EXPECT_EQ(headHash(loop), before) << "written while another held the lock";
        ::close(holder);
        const Output done = running.get();
        EXPECT_EQ(done.status, 0) << done.text;
        unmountDisk(loop);
    }
}

// A size that the disk cannot hold is refused before anything is written, run by hand too.
TEST_F(LinuxDrive, EraseDiskRefusesASizeBeyondTheDiskBeforeWriting)
{
    Loop loop;
    const std::string disk = loop.disk();
    const Output prepared = runTool("diskutil", {"eraseDisk", "FAT32", "KEPT", "MBR", disk});
    ASSERT_EQ(prepared.status, 0) << prepared.text;
    unmountDisk(loop);
    const std::string before = headHash(loop);
    const std::string map = sfdiskDump(loop);
    for (const char* size : {"99999999999999B", "536870913B"}) {
        SCOPED_TRACE(size);
        const Output refused = runTool("diskutil", {"eraseDisk", "FAT32", "NEW", "GPT", disk, size});
        EXPECT_NE(refused.status, 0) << refused.text;
        EXPECT_EQ(headHash(loop), before);
        EXPECT_EQ(sfdiskDump(loop), map);
    }
    EXPECT_EQ(run({"/usr/sbin/fsck.fat", "-n", loop.partitionNode()}).status, 0);
}

// The access list on a folder: (tag, permissions, id) rows as the kernel stores them.
std::vector<std::tuple<int, int, std::uint32_t>> accessList(const std::string& path)
{
    std::vector<char> bytes(256);
    const ssize_t n =
        ::getxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
    std::vector<std::tuple<int, int, std::uint32_t>> rows;
    for (ssize_t at = 4; n > 0 && at + 8 <= n; at += 8) {
        std::uint16_t tag = 0;
        std::uint16_t perm = 0;
        std::uint32_t id = 0;
        std::memcpy(&tag, bytes.data() + at, 2);
        std::memcpy(&perm, bytes.data() + at + 2, 2);
        std::memcpy(&id, bytes.data() + at + 4, 4);
        rows.emplace_back(le16toh(tag), le16toh(perm), le32toh(id));
    }
    return rows;
}

// A volume is mounted for the user pkexec recorded, in a folder only that user (and root) may
// enter; without a usable record nothing is mounted, and never for root.
TEST_F(LinuxDrive, MountsBelongToTheUserWhoAskedOrToNobody)
{
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no account named nobody on this machine";
    }
    const uid_t uid = nobody->pw_uid;
    const std::string base = std::string("/media/") + nobody->pw_name;
    {
        Loop loop;
        const WorkerRun reset =
            testing_worker::runWorker("",
                                      plan(loop, DiskAction::reset, PartitionScheme::mbr,
                                           FileSystem::fat32, "owned", std::nullopt),
                                      {}, std::to_string(uid));
        ASSERT_TRUE(reset.result()) << reset.lines.back();
        const Drive drive = testing_worker::listedDrive(loop.disk());
        ASSERT_EQ(drive.volumes.size(), 1u);
        ASSERT_TRUE(drive.volumes[0].mountPoint);
        const std::string target = *drive.volumes[0].mountPoint;
        EXPECT_EQ(fs::path(target).parent_path(), fs::path(base));
        struct stat folder {};
        ASSERT_EQ(::stat(base.c_str(), &folder), 0);
        EXPECT_EQ(folder.st_uid, 0u);
        EXPECT_EQ(folder.st_gid, 0u);
        // Group bits show the access list's mask; the group itself and others get nothing.
        EXPECT_EQ(folder.st_mode & 07777, 0750u);
        const std::vector<std::tuple<int, int, std::uint32_t>> expected{
            {ACL_USER_OBJ, 7, ACL_UNDEFINED_ID},
            {ACL_USER, 5, uid},
            {ACL_GROUP_OBJ, 0, ACL_UNDEFINED_ID},
            {ACL_MASK, 5, ACL_UNDEFINED_ID},
            {ACL_OTHER, 0, ACL_UNDEFINED_ID}};
        EXPECT_EQ(accessList(base), expected);
        struct stat volume {};
        ASSERT_EQ(::stat(target.c_str(), &volume), 0);
        EXPECT_EQ(volume.st_uid, uid);
        // Files on it are not executable, whichever driver mounted it; a FUSE driver leaves the
        // permission checks to the kernel.
        const std::string file = target + "/run.sh";
        {
            std::ofstream(file) << "#!/bin/sh\n";
        }
        EXPECT_NE(::access(file.c_str(), X_OK), 0);
        std::ifstream mounts("/proc/self/mountinfo");
        for (std::string line; std::getline(mounts, line);) {
            if (line.find(" " + target + " ") != std::string::npos &&
                line.find(" - fuse") != std::string::npos) {
                EXPECT_NE(line.find("default_permissions"), std::string::npos) << line;
            }
        }
        // The folder made for the mount goes with the unmount; the user's folder stays.
        unmountDisk(loop);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(fs::is_directory(base));
    }
    struct Unknown {
        const char* what;
        std::optional<std::string> pkexecUid;
    };
    for (const Unknown& c : {Unknown{"no account", "3999999"}, Unknown{"not a number", "x"},
                             Unknown{"missing", std::nullopt}}) {
        SCOPED_TRACE(c.what);
        Loop loop;
        const WorkerRun reset =
            testing_worker::runWorker("",
                                      plan(loop, DiskAction::reset, PartitionScheme::mbr,
                                           FileSystem::fat32, "stray", std::nullopt),
                                      {}, c.pkexecUid);
        testing_worker::expectWellFormed(reset);
        EXPECT_EQ(reset.issue(), DiskIssue::mount) << reset.lines.back();
        // Written, but mounted for nobody: not for root either.
        const Drive drive = testing_worker::listedDrive(loop.disk());
        ASSERT_EQ(drive.volumes.size(), 1u);
        EXPECT_FALSE(drive.volumes[0].mountPoint);
    }
}

// The window follows the kernel's block-device events: a drive attached while it is open is listed,
// and one detached is gone, each long before the refresh cycle (set to ten minutes here) comes.
TEST_F(LinuxDrive, WindowFollowsDrivesAsTheyAreAttachedAndDetached)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "linux_drive_test";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    const std::unique_ptr<DeviceWatch> watch = DeviceWatch::open();
    if (!watch) {
        GTEST_SKIP() << "no block-device monitor can be made on this machine";
    }
    DiskManager manager;
    ContentView window(manager);
    window.setRefreshInterval(std::chrono::minutes(10));
    window.followDevices(*watch);
    window.resize(1200, 760);
    window.show();
    auto* picker = window.findChild<QComboBox*>("physicalDrive");
    ASSERT_NE(picker, nullptr);
    auto listed = [&](const std::string& disk) {
        return picker->findData(QString::fromStdString(disk)) >= 0;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager.refreshing() && picker->count() > 0; }));

    QElapsedTimer clock;
    clock.start();
    auto loop = std::make_unique<Loop>(false, true, 64LL * 1024 * 1024);
    const std::string disk = loop->disk();
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(disk); }, 10'000))
        << "events from " << watch->source();
    const qint64 appeared = clock.elapsed();
    EXPECT_LT(appeared, 5'000);

    clock.restart();
    loop.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !listed(disk); }, 10'000))
        << "events from " << watch->source();
    const qint64 vanished = clock.elapsed();
    EXPECT_LT(vanished, 5'000);
    std::cout << "events from " << watch->source() << ": listed after " << appeared
              << " ms, gone after " << vanished << " ms\n";
}

}  // namespace
}  // namespace tarnwell
