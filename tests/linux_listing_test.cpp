// The catalog's listing of real drives: allowed loop devices laid out with sfdisk and the mkfs
// programs, listed through the linux disk tool of the build tree's tool root. The listing of a
// fixed set of drives is compared with a golden table; names and registry IDs, which change with
// every attach, are written as the drive's place in the set. Needs root and a build configured
// with -DTARNWELL_TOOLS_IN_BUILD_TREE=ON; skips otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "loop_drive.h"
#include "model/Models.h"
#include "model/Wire.h"
#include "platform/Platform.h"
#include "worker_harness.h"

namespace tarnwell {
namespace {

using test_loop::LoopDrive;
using test_loop::must;

class LinuxListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "not privileged: loop devices need root";
        }
        if (!test_loop::toolsInBuildTree(TARNWELL_BINARY_DIR)) {
            GTEST_SKIP() << "the tool root is not the build tree: configure with "
                            "-DTARNWELL_TOOLS_IN_BUILD_TREE=ON";
        }
        if (test_loop::run({"/usr/sbin/losetup", "--find"}).status != 0) {
            GTEST_SKIP() << "no free loop device on this machine";
        }
        try {
            DiskCatalog::info("/");
        } catch (const std::exception& e) {
            GTEST_SKIP() << "the disk under / cannot be traced on this machine: " << e.what();
        }
    }
};

std::string optionalText(const std::optional<std::int64_t>& value)
{
    return value ? std::to_string(*value) : "-";
}

// Every field of the drives in `ours`, in that order, one line per drive and per volume. A name
// becomes "drive<i>" (its place in `ours`) and a registry ID only says whether there is one.
std::string table(const std::vector<Drive>& listed, const std::vector<std::string>& ours)
{
    std::ostringstream out;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const std::string place = "drive" + std::to_string(i);
        const auto rename = [&](const std::string& bsd) {
            return bsd.starts_with(ours[i]) ? place + bsd.substr(ours[i].size()) : bsd;
        };
        const auto found = std::find_if(listed.begin(), listed.end(), [&](const Drive& d) {
            return d.identity.bsd == ours[i];
        });
        if (found == listed.end()) {
            out << place << " not listed\n";
            continue;
        }
        const Drive& d = *found;
        out << place << " registryID=" << (d.identity.registryID != 0 ? "yes" : "no")
            << " bytes=" << d.identity.bytes << " sector=" << d.identity.sectorBytes
            << " model=" << d.model << " connection=" << d.connection << " scheme=" << d.scheme
            << " smart=" << d.smart.value_or("-") << " writable=" << d.writable
            << " protected=" << d.isProtected << " health=" << d.health.size() << "\n";
        for (const Volume& v : d.volumes) {
            out << "  " << rename(v.id) << " registryID=" << (v.registryID ? "yes" : "no")
                << " name=" << rename(v.name) << " fs=" << v.fileSystem << " content=" << v.content
                << " bytes=" << v.bytes << " offset=" << optionalText(v.offset)
                << " usable=" << optionalText(v.usableBytes)
                << " cluster=" << optionalText(v.clusterBytes)
                << " mount=" << v.mountPoint.value_or("-") << " writableMedia=" << v.writableMedia
                << " protected=" << v.isProtected << " data=" << v.isDataPartition() << "\n";
        }
    }
    return out.str();
}

// MBR with FAT32 and exFAT; GPT with exFAT and an empty Linux partition; FAT16 straight on the
// disk; an empty disk; and an NTFS-typed partition holding no file system.
TEST_F(LinuxListing, ListingMatchesTheGoldenTable)
{
    std::vector<std::unique_ptr<LoopDrive>> drives;
    drives.push_back(std::make_unique<LoopDrive>(
        128, "label: dos\nstart=2048, size=98304, type=c\nstart=100352, type=7\n"));
    must({"/usr/sbin/mkfs.fat", "-F", "32", "-n", "ALPHA", drives[0]->partition(1)});
    must({"/usr/sbin/mkfs.exfat", "-L", "Beta", drives[0]->partition(2)});

    drives.push_back(std::make_unique<LoopDrive>(
        96, "label: gpt\nstart=2048, size=131072, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
            "start=133120, size=40960, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"));
    must({"/usr/sbin/mkfs.exfat", "-L", "GAMMA", "-c", "64K", drives[1]->partition(1)});

    drives.push_back(std::make_unique<LoopDrive>(64, ""));
    must({"/usr/sbin/mkfs.fat", "-F", "16", "-n", "WHOLE", drives[2]->node()});

    drives.push_back(std::make_unique<LoopDrive>(32, ""));

    drives.push_back(std::make_unique<LoopDrive>(48, "label: dos\nstart=2048, type=7\n"));

    std::vector<std::string> ours;
    for (const auto& drive : drives) {
        ours.push_back(drive->disk());
    }
    const std::string listed = table(DiskCatalog::list(), ours);

    const std::filesystem::path golden =
        std::filesystem::path(TARNWELL_SOURCE_DIR) / "tests" / "linux_listing.golden";
    if (std::getenv("TARNWELL_RECORD_GOLDEN") != nullptr) {
        std::ofstream(golden) << listed;
        GTEST_SKIP() << "recorded " << golden;
    }
    std::ifstream file(golden);
    ASSERT_TRUE(file) << "missing " << golden;
    const std::string expected{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(listed, expected);

    // The worker's re-inspection of one drive answers as the listing does.
    for (const Drive& drive : DiskCatalog::list()) {
        if (drive.identity.bsd == ours[0]) {
            const Drive again = DiskCatalog::drive(drive.identity);
            EXPECT_EQ(table({again}, {ours[0]}), table({drive}, {ours[0]}));
        }
    }
}

const Drive* listed(const std::vector<Drive>& drives, const std::string& bsd)
{
    const auto found = std::find_if(drives.begin(), drives.end(),
                                    [&](const Drive& d) { return d.identity.bsd == bsd; });
    return found == drives.end() ? nullptr : &*found;
}

std::vector<std::string> volumeIDs(const Drive& drive)
{
    std::vector<std::string> ids;
    for (const Volume& v : drive.volumes) {
        ids.push_back(v.id);
    }
    return ids;
}

// The kernel keeps the partitions it was told about until someone tells it otherwise: after the
// map is rewritten behind its back, the old node stays. It is not a volume; the drive says its
// map needs a refresh.
TEST_F(LinuxListing, PartitionsTheMapDoesNotHoldAreNotListed)
{
    LoopDrive drive(128, "label: dos\nstart=2048, size=131072, type=c\nstart=133120, type=7\n");
    must({"/usr/sbin/mkfs.fat", "-F", "32", "-n", "KEPT", drive.partition(1)});
    std::vector<Drive> drives = DiskCatalog::list();
    const Drive* before = listed(drives, drive.disk());
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(volumeIDs(*before),
              (std::vector<std::string>{drive.disk() + "s1", drive.disk() + "s2"}));
    EXPECT_FALSE(before->mapNeedsRefresh);

    // A new map without the second partition, the kernel not told.
    test_loop::sfdisk(drive.node(), "label: dos\nstart=2048, size=131072, type=c\n",
                      {"--no-reread", "--no-tell-kernel"});
    ASSERT_TRUE(std::filesystem::exists("/sys/class/block/" + drive.node().substr(5) + "p2"));
    const std::string dump = must({"/usr/sbin/sfdisk", "--dump", drive.node()}).text;
    ASSERT_EQ(dump.find(drive.partition(2)), std::string::npos) << dump;

    drives = DiskCatalog::list();
    const Drive* after = listed(drives, drive.disk());
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(volumeIDs(*after), (std::vector<std::string>{drive.disk() + "s1"}));
    EXPECT_EQ(after->volumes[0].content, "Windows_FAT_32");
    EXPECT_EQ(after->volumes[0].name, "KEPT");
    EXPECT_TRUE(after->mapNeedsRefresh);
    // The worker's re-inspection sees the same.
    const Drive again = DiskCatalog::drive(after->identity);
    EXPECT_EQ(volumeIDs(again), volumeIDs(*after));
    EXPECT_TRUE(again.mapNeedsRefresh);
}

// A drive detached after it was listed is gone, not some other kind of device.
TEST_F(LinuxListing, DriveDetachedAfterListingIsDisconnected)
{
    auto drive = std::make_unique<LoopDrive>(32, "");
    const std::vector<Drive> drives = DiskCatalog::list();
    const Drive* found = listed(drives, drive->disk());
    ASSERT_NE(found, nullptr);
    const DiskIdentity identity = found->identity;
    drive.reset();
    try {
        DiskCatalog::drive(identity);
        ADD_FAILURE() << "the detached drive was inspected";
    } catch (const IssueError& e) {
        EXPECT_EQ(e.issue(), DiskIssue::disconnected);
    }
}

std::string partType(const LoopDrive& drive)
{
    // sfdisk pads the type: " 7\n".
    std::istringstream answer(must({"/usr/sbin/sfdisk", "--part-type", drive.node(), "1"}).text);
    std::string type;
    answer >> type;
    return type;
}

testing_worker::WorkerRun formatInPlace(const LoopDrive& drive, FileSystem fileSystem,
                                        PartitionScheme scheme)
{
    testing_worker::PlanRequest request;
    request.action = DiskAction::format;
    request.disk = drive.disk();
    request.volume = drive.disk() + "s1";
    request.fileSystem = fileSystem;
    request.scheme = scheme;
    request.label = "INPLACE";
    return testing_worker::runWorker("", testing_worker::makePlan(request));
}

// A volume formatted in place gets the partition type of its new file system in an MBR map, and
// keeps basic data in a GPT map; sfdisk reads the map back.
TEST_F(LinuxListing, FormatInPlaceWritesThePartitionType)
{
    LoopDrive mbr(96, "label: dos\nstart=2048, type=c\n");
    must({"/usr/sbin/mkfs.fat", "-F", "32", "-n", "START", mbr.partition(1)});
    struct Step {
        FileSystem fileSystem;
        const char* type;
    };
    for (const Step& step : {Step{FileSystem::exfat, "7"}, Step{FileSystem::fat32, "c"},
                             Step{FileSystem::fat32, "c"}, Step{FileSystem::exfat, "7"}}) {
        const auto run = formatInPlace(mbr, step.fileSystem, PartitionScheme::mbr);
        ASSERT_TRUE(run.result()) << run.lines.back();
        EXPECT_EQ(partType(mbr), step.type) << wire::encode(*run.result());
        // The listing names the new file system by the type as well.
        const std::vector<Drive> drives = DiskCatalog::list();
        const Drive* listedDrive = listed(drives, mbr.disk());
        ASSERT_NE(listedDrive, nullptr);
        EXPECT_EQ(listedDrive->volumes.at(0).content,
                  step.fileSystem == FileSystem::exfat ? "Windows_NTFS" : "Windows_FAT_32");
    }

    LoopDrive gpt(96, "label: gpt\nstart=2048, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
    must({"/usr/sbin/mkfs.fat", "-F", "32", "-n", "START", gpt.partition(1)});
    const auto run = formatInPlace(gpt, FileSystem::exfat, PartitionScheme::gpt);
    ASSERT_TRUE(run.result()) << run.lines.back();
    EXPECT_EQ(partType(gpt), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
}

std::uint32_t le(const unsigned char* bytes, int size)
{
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// Writes `label` (11 bytes, blank-padded) into a FAT32 volume's boot sector and its root folder's
// label entry, and with `lostChain` marks three clusters as a chain no file owns.
void plantInFat32(const std::string& node, const std::string& label, bool lostChain)
{
    std::fstream part(node, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char boot[512];
    part.read(reinterpret_cast<char*>(boot), sizeof boot);
    const std::uint32_t sectorBytes = le(boot + 11, 2);
    const std::uint32_t perCluster = boot[13];
    const std::uint32_t reserved = le(boot + 14, 2);
    const std::uint32_t fats = boot[16];
    const std::uint32_t fatSectors = le(boot + 36, 4);
    const std::uint32_t rootCluster = le(boot + 44, 4);
    std::string padded = label;
    padded.resize(11, ' ');
    part.seekp(0x47);
    part.write(padded.data(), 11);
    const std::int64_t data =
        (static_cast<std::int64_t>(reserved) + fats * static_cast<std::int64_t>(fatSectors)) *
        sectorBytes;
    const std::int64_t root = data + (rootCluster - 2LL) * perCluster * sectorBytes;
    // mkfs.fat writes the label entry first in the root folder.
    part.seekp(root);
    part.write(padded.data(), 11);
    if (lostChain) {
        const std::vector<std::pair<std::uint32_t, std::uint32_t>> chain{
            {100, 101}, {101, 102}, {102, 0x0FFFFFFF}};
        for (std::uint32_t copy = 0; copy < fats; ++copy) {
            for (const auto& [cluster, next] : chain) {
                part.seekp(static_cast<std::int64_t>(reserved) * sectorBytes +
                           copy * static_cast<std::int64_t>(fatSectors) * sectorBytes +
                           cluster * 4LL);
                const unsigned char bytes[4] = {
                    static_cast<unsigned char>(next), static_cast<unsigned char>(next >> 8),
                    static_cast<unsigned char>(next >> 16), static_cast<unsigned char>(next >> 24)};
                part.write(reinterpret_cast<const char*>(bytes), 4);
            }
        }
    }
}

// A repair that drops a label fsck.fat will not keep, or saves lost chains into files, says so
// in its result; fsck.fat and fatlabel read the volume afterwards.
TEST_F(LinuxListing, RepairSaysWhatItChanged)
{
    struct Case {
        std::string label;
        bool lostChain;
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases{
        {"../../root", true,
         {"Removed the volume label '../../root', which a FAT32 volume cannot keep",
          "Saved 1536 bytes of lost data from 1 chain into FSCKnnnn.REC files in the volume's top "
          "folder"}},
        {"TAB\tLABEL", false,
         {"Removed the volume label 'TAB\\tLABEL', which a FAT32 volume cannot keep"}},
        {"FINE", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LoopDrive drive(96, "label: dos\nstart=2048, type=c\n");
        must({"/usr/sbin/mkfs.fat", "-F", "32", "-s", "1", "-n", "GOOD", drive.partition(1)});
        plantInFat32(drive.partition(1), c.label, c.lostChain);

        testing_worker::PlanRequest request;
        request.action = DiskAction::repair;
        request.disk = drive.disk();
        request.volume = drive.disk() + "s1";
        request.label = "";
        const auto run = testing_worker::runWorker("", testing_worker::makePlan(request));
        ASSERT_TRUE(run.result()) << run.lines.back();
        EXPECT_EQ(run.result()->notes.value_or(std::vector<std::string>{}), c.notes);
        // The notes travel on the wire.
        EXPECT_EQ(wire::decodeResult(wire::encode(*run.result())), *run.result());

        must({std::string(TARNWELL_BINARY_DIR) + "/tool-root/usr/sbin/diskutil", "unmountDisk",
              drive.disk()});
        // Read only; a dirty bit left by the worker's mount makes it end with 1, which is not
        // what is looked at here.
        const std::string listing =
            test_loop::run({"/usr/sbin/fsck.fat", "-n", "-l", drive.partition(1)}).text;
        ASSERT_NE(listing.find("Checking file /"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("FSCK0000.REC") != std::string::npos, c.lostChain) << listing;
        const std::string label = test_loop::run({"/usr/sbin/fatlabel", drive.partition(1)}).text;
        if (!c.notes.empty()) {
            EXPECT_EQ(label.find(c.label), std::string::npos) << label;
        }
    }
}

}  // namespace
}  // namespace tarnwell
