// The capacity check end to end: the built executable in worker mode against simulated drives
// that keep all they claim, wrap past their real size or lose what is written there. The world's
// logs are the oracle of what was written, and the volume left behind is checked against the real
// size.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker_harness.h"

namespace tarnwell::testing_worker {
namespace {

constexpr std::int64_t kMiB = 1'048'576;

// A stick with one mounted FAT32 volume; `counterfeit` as the world's disk key, or null.
json stick(std::int64_t bytes, json counterfeit)
{
    json disk = {{"bsd", "disk4"},
                 {"registryID", std::uint64_t{4000}},
                 {"bytes", bytes},
                 {"scheme", "MBR"},
                 {"model", "Flash Disk"},
                 {"partitions", json::array({{{"content", "Windows_FAT_32"},
                                              {"offset", kMiB},
                                              {"bytes", bytes - kMiB},
                                              {"fileSystem", "FAT32"},
                                              {"name", "STICK"},
                                              {"mounted", true}}})}};
    if (!counterfeit.is_null()) {
        disk["counterfeit"] = counterfeit;
    }
    return {{"disks", json::array({disk})}};
}

PlanRequest check(PartitionScheme scheme, bool full = false)
{
    PlanRequest request{DiskAction::check, "disk4", {}, FileSystem::fat32, scheme, "CHECKED", {}};
    request.full = full;
    return request;
}

// The one data partition the drive lists now.
Volume dataVolume()
{
    const Drive drive = listedDrive("disk4");
    std::vector<Volume> data;
    for (const Volume& volume : drive.volumes) {
        if (volume.isDataPartition()) {
            data.push_back(volume);
        }
    }
    if (data.size() != 1) {
        throw std::runtime_error("not one data partition on disk4");
    }
    return data.front();
}

struct CheckCase {
    const char* name;
    std::int64_t bytes;
    json counterfeit;
    PartitionScheme scheme;
    bool full;
    std::optional<std::int64_t> real;  // the real size to be found, within one probe step
};

// A genuine drive passes and gets the requested layout over its whole size; a counterfeit one is
// found with its real size, and its volume (on an MBR, whatever was asked) ends within it.
TEST(WorkerCheck, FindsTheRealSizeAndLeavesAVolumeWithinIt)
{
    const CheckCase cases[] = {
        {"genuine, quick, GPT", 512 * kMiB, nullptr, PartitionScheme::gpt, false, std::nullopt},
        {"genuine, full, MBR", 96 * kMiB, nullptr, PartitionScheme::mbr, true, std::nullopt},
        {"wraps at 128 MiB of 1 GiB",
         1024 * kMiB,
         {{"realBytes", 128 * kMiB}, {"past", "wrap"}},
         PartitionScheme::gpt,
         false,
         128 * kMiB},
        {"drops past 100 MiB of 256 MiB",
         256 * kMiB,
         {{"realBytes", 100 * kMiB + 4096}, {"past", "drop"}},
         PartitionScheme::mbr,
         false,
         100 * kMiB + 4096},
        {"drops past 100 MiB, full",
         256 * kMiB,
         {{"realBytes", 100 * kMiB + 4096}, {"past", "drop"}},
         PartitionScheme::mbr,
         true,
         100 * kMiB + 4096},
        {"wraps at 300 MiB and 3.5 KiB of 4 GiB, cached",
         4096 * kMiB,
         {{"realBytes", 300 * kMiB + 3584}, {"past", "wrap"}, {"cacheBytes", 4 * kMiB}},
         PartitionScheme::mbr,
         false,
         300 * kMiB + 3584},
        {"reads fail past 40.5 MiB, cached, full",
         128 * kMiB,
         {{"realBytes", 40 * kMiB + kMiB / 2}, {"past", "fail"}, {"cacheBytes", 8 * kMiB}},
         PartitionScheme::mbr,
         true,
         40 * kMiB + kMiB / 2},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempWorld world(stick(c.bytes, c.counterfeit));
        const WorkerRun run = runWorker(world.dir(), makePlan(check(c.scheme, c.full)));
        expectWellFormed(run);
        ASSERT_TRUE(run.result()) << run.lines.back();
        const DiskResult result = *run.result();
        ASSERT_TRUE(result.capacity);
        EXPECT_EQ(result.capacity->full, c.full);
        EXPECT_GT(result.capacity->positions, 0);
        const Volume volume = dataVolume();
        EXPECT_EQ(volume.name, "CHECKED");
        if (!c.real) {
            EXPECT_FALSE(result.capacity->realBytes);
            EXPECT_EQ(result.scheme, c.scheme);
            EXPECT_GE(volume.bytes, c.bytes - reserveBytes(c.scheme, kGptEfiReserveBytes));
        } else {
            ASSERT_TRUE(result.capacity->realBytes);
            EXPECT_LE(*result.capacity->realBytes, *c.real);
            EXPECT_GT(*result.capacity->realBytes, *c.real - kMiB);
            EXPECT_EQ(result.scheme, PartitionScheme::mbr);
            ASSERT_TRUE(volume.offset);
            EXPECT_LE(*volume.offset + volume.bytes, *c.real);
            EXPECT_GE(*volume.offset + volume.bytes, *c.real - 2 * kMiB);
        }
        // Unmounted first; the disk written by the worker itself, then by the erase.
        std::vector<std::string> writers;
        for (const json& line : world.log("writes.log")) {
            writers.push_back(line.at("tool").get<std::string>() + " " +
                              line.at("verb").get<std::string>());
        }
        ASSERT_GE(writers.size(), 2u);
        EXPECT_EQ(writers[0], "worker capacityCheck");
        EXPECT_EQ(writers[1], "diskutil eraseDisk");
        const std::vector<DiskStage> stages = run.stages();
        EXPECT_EQ(stages[1], DiskStage::unmounting);
        EXPECT_NE(std::find(stages.begin(), stages.end(), DiskStage::checkingCapacity),
                  stages.end());
    }
}

struct TinyCase {
    const char* name;
    std::int64_t real;
    bool automatic;
    FileSystem asked;
    std::optional<FileSystem> made;      // the volume's file system; absent: no volume
    std::optional<FileSystem> wouldFit;  // what the result names when none was made
};

// A drive that keeps too little for the file system asked still gets its finding: no volume and
// the file system that would fit, or, with the automatic choice, the one that fits. Never an
// erased drive with only an allocation-unit or format failure.
TEST(WorkerCheck, TinyDrivesKeepTheirFinding)
{
    const TinyCase cases[] = {
        {"keeps 4 KiB", 4096, false, FileSystem::fat32, std::nullopt, std::nullopt},
        {"keeps 2.5 MiB, automatic", 5 * kMiB / 2, true, FileSystem::fat32, std::nullopt,
         std::nullopt},
        {"keeps 20 MiB, FAT32 asked", 20 * kMiB, false, FileSystem::fat32, std::nullopt,
         FileSystem::exfat},
        {"keeps 20 MiB, automatic", 20 * kMiB, true, FileSystem::fat32, FileSystem::exfat,
         std::nullopt},
        {"keeps 20 MiB, exFAT asked", 20 * kMiB, false, FileSystem::exfat, FileSystem::exfat,
         std::nullopt},
        {"keeps 48 MiB, automatic", 48 * kMiB, true, FileSystem::fat32, FileSystem::fat32,
         std::nullopt},
    };
    for (const TinyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempWorld world(stick(256 * kMiB, {{"realBytes", c.real}, {"past", "wrap"}}));
        PlanRequest request = check(PartitionScheme::mbr);
        request.fileSystem = c.asked;
        DiskPlan plan = makePlan(request);
        plan.autoFileSystem = c.automatic;
        const WorkerRun run = runWorker(world.dir(), plan);
        expectWellFormed(run);
        ASSERT_TRUE(run.result()) << run.lines.back();
        const DiskResult result = *run.result();
        ASSERT_TRUE(result.capacity && result.capacity->realBytes);
        EXPECT_LE(*result.capacity->realBytes, c.real);
        EXPECT_EQ(result.fileSystem, c.made);
        if (c.made) {
            EXPECT_FALSE(result.capacity->tooSmallFor);
            const Volume volume = dataVolume();
            EXPECT_LE(*volume.offset + volume.bytes, c.real);
        } else {
            EXPECT_EQ(result.capacity->tooSmallFor, c.asked);
            EXPECT_EQ(result.capacity->wouldFit, c.wouldFit);
        }
    }
}

// A volume mounted where the catalog does not see it (a FUSE driver's) refuses the check once
// the worker holds the disk, before anything is written.
TEST(WorkerCheck, MountedDiskRefusedBeforeTheFirstWrite)
{
    json description = stick(256 * kMiB, nullptr);
    description["faults"] = json::array(
        {{{"tool", "diskutil"},
          {"verb", "verifyUnmounted"},
          {"status", 1},
          {"stderr", "could not unmount disk4s1: it is mounted at /media/x (fuse.fusefat)\n"}}});
    const TempWorld world(description);
    const WorkerRun run = runWorker(world.dir(), makePlan(check(PartitionScheme::mbr)));
    expectWellFormed(run);
    EXPECT_EQ(run.issue(), DiskIssue::unmount);
    struct stat image {};
    ASSERT_EQ(::stat((world.dir() / "dev" / "rdisk4").c_str(), &image), 0);
    EXPECT_EQ(image.st_blocks, 0) << "the image was written";
}

// A plan whose typed confirmation is not the drive's writes nothing at all.
TEST(WorkerCheck, WrongConfirmationWritesNothing)
{
    const TempWorld world(stick(256 * kMiB, nullptr));
    for (const std::string typed : {"", "ERASE disk41", "erase disk4", "ERASE disk4 "}) {
        DiskPlan plan = makePlan(check(PartitionScheme::mbr));
        plan.confirmation = typed;
        const WorkerRun run = runWorker(world.dir(), plan);
        expectWellFormed(run);
        EXPECT_EQ(run.issue(), DiskIssue::confirmation) << typed;
        EXPECT_TRUE(world.log("writes.log").empty()) << typed;
    }
}

// A stop line that closes during the full check ends it early; the drive still gets its volume,
// and the result says how far the reading back came.
TEST(WorkerCheck, StoppedFullCheckStillLeavesAVolume)
{
    const TempWorld world(stick(512 * kMiB, {{"realBytes", 128 * kMiB}, {"past", "wrap"}}));
    const DiskPlan plan = makePlan(check(PartitionScheme::mbr, true));
    int line[2];
    ASSERT_EQ(::pipe2(line, O_CLOEXEC), 0);
    ::close(line[1]);
    const WorkerRun run = runWorker(world.dir(), plan, {}, std::to_string(::getuid()), line[0]);
    ::close(line[0]);
    expectWellFormed(run);
    ASSERT_TRUE(run.result()) << run.lines.back();
    const DiskResult result = *run.result();
    EXPECT_EQ(result.stoppedAt, 0);
    ASSERT_TRUE(result.capacity);
    EXPECT_FALSE(result.capacity->full);
    ASSERT_TRUE(result.capacity->realBytes);
    EXPECT_GT(*result.capacity->realBytes, 127 * kMiB);
    const Volume volume = dataVolume();
    EXPECT_LE(*volume.offset + volume.bytes, 128 * kMiB);
}

}  // namespace
}  // namespace tarnwell::testing_worker
