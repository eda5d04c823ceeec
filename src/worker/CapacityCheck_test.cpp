#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <vector>

#include "worker/WorkerInternal.h"
#include "worker/testing/DriveModels.h"

namespace tarnwell::DiskWorker {
namespace {

using testing::checkModel;
using testing::Geometry;
using testing::judge;
using testing::ModelRun;
using testing::Past;

constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kGB = 1'000'000'000;
constexpr std::uint64_t kTag = 0x5eed5eed5eed5eedULL;

struct Case {
    const char* name;
    Geometry drive;
};

// Every kind of drive, with real sizes that no power of two or probe spacing would meet, caches
// that would answer for what was written last, and boundaries inside a block: the quick probe
// reports at most what the drive keeps and at most a step less; the full check finds it to the
// unit.
TEST(CapacityCheck, FindsWhatEveryKindOfDriveKeeps)
{
    const Case cases[] = {
        {"genuine", {64 * kMiB, 64 * kMiB, Past::keeps, 0}},
        {"genuine with a cache", {100 * kMiB, 100 * kMiB, Past::keeps, 8 * kMiB}},
        {"wraps at 128 MiB of 1 GiB", {1024 * kMiB, 128 * kMiB, Past::wraps, 0}},
        {"wraps at 100.5 MiB of 4 GiB", {4096 * kMiB, 100 * kMiB + kMiB / 2, Past::wraps, 0}},
        {"wraps at 300 MiB, cached", {4096 * kMiB, 300 * kMiB, Past::wraps, 4 * kMiB}},
        {"wraps past 20 MiB and 1.5 KiB", {64 * kMiB, 20 * kMiB + 1536, Past::wraps, 0}},
        {"wraps at 97 % of the claim",
         {64 * kMiB, 64 * kMiB / 100 * 97 / 512 * 512, Past::wraps, 0}},
        {"wraps one unit short of the claim", {64 * kMiB, 64 * kMiB - 512, Past::wraps, 0}},
        {"drops past 20.5 MiB", {64 * kMiB, 20 * kMiB + kMiB / 2, Past::dropsZero, 0}},
        {"drops past 40 MiB, stale, cached", {64 * kMiB, 40 * kMiB, Past::dropsStale, 16 * kMiB}},
        {"reads fail past 40 MiB and 512 bytes", {64 * kMiB, 40 * kMiB + 512, Past::fails, 0}},
        {"reads fail past 30 MiB, cached", {64 * kMiB, 30 * kMiB, Past::fails, 2 * kMiB}},
        {"keeps 4 KiB and wraps", {64 * kMiB, 4096, Past::wraps, 1 * kMiB}},
        {"keeps 1.5 MiB and drops", {64 * kMiB, kMiB + kMiB / 2, Past::dropsZero, 0}},
        {"keeps 2.5 MiB of 64 GB and wraps", {64 * kGB, 5 * kMiB / 2, Past::wraps, 0}},
        {"4 KiB sectors, wraps at 10 MiB and 512 bytes",
         {64 * kMiB, 10 * kMiB + 512, Past::wraps, 0, 4096}},
    };
    for (const Case& c : cases) {
        for (const bool full : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (full ? ", full" : ", quick"));
            if (full && c.drive.claimed > 4096 * kMiB) {
                continue;
            }
            const ModelRun run = checkModel(c.drive, full, kTag);
            const auto verdict = judge(c.drive, run.outcome);
            EXPECT_FALSE(verdict.overReport) << *run.outcome.finding.realBytes;
            EXPECT_FALSE(verdict.miss);
            EXPECT_EQ(run.outcome.finding.full, full);
            EXPECT_FALSE(run.outcome.stoppedAt);
            if (full) {
                // Proving a size takes a window of a block and a probe past it.
                EXPECT_EQ(verdict.shortBy, c.drive.real <= kCheckBlockBytes ? c.drive.real : 0);
            } else {
                EXPECT_LE(verdict.shortBy, kProbeStepBytes);
            }
        }
    }
}

// Random geometries of every kind, quick and full: no report above what the drive keeps, no
// counterfeit called genuine, and the quick probe within its step of the truth. The quick probe
// of a 64 GB claim stays within a minute of a slow stick's time (2 ms a 4 KiB write, 0.5 ms a
// read). bench/capacity_geometries runs the same over 10,000 drives of each kind.
TEST(CapacityCheck, RandomDrivesAreNeverOverReportedOrMissed)
{
    std::mt19937_64 random(20261218);
    const Past kinds[] = {Past::keeps, Past::wraps, Past::dropsZero, Past::dropsStale, Past::fails};
    for (int i = 0; i < 60; ++i) {
        for (const Past past : kinds) {
            const bool full = i % 3 == 0;
            const Geometry drive =
                testing::randomGeometry(random, past, 2 * kMiB, full ? 48 * kMiB : 64 * kGB);
            SCOPED_TRACE(testing::describe(drive) + (full ? ", full" : ", quick"));
            ModelRun run;
            try {
                run = checkModel(drive, full, random());
            } catch (const std::exception& error) {
                FAIL() << error.what();
            }
            const auto verdict = judge(drive, run.outcome);
            ASSERT_FALSE(verdict.overReport) << run.outcome.finding.realBytes.value_or(-1);
            ASSERT_FALSE(verdict.miss);
            const std::int64_t block = std::max(kCheckBlockBytes, drive.sectorBytes);
            ASSERT_LE(verdict.shortBy, full ? (drive.real <= block ? block : 0) : kProbeStepBytes);
            if (!full && drive.claimed <= 64 * kGB) {
                ASSERT_LE(run.io.modelSeconds(), 60.0);
            }
        }
    }
}

// Progress runs from 0 to 1 under the check's own stage, never backwards; the quick probe of a
// genuine drive writes a few hundred blocks and its window, not the drive.
TEST(CapacityCheck, ReportsProgressAndProbesSparsely)
{
    const Geometry genuine{1024 * kMiB, 1024 * kMiB, Past::keeps, 0};
    const ModelRun run = checkModel(genuine, false, kTag);
    ASSERT_FALSE(run.events.empty());
    double last = -1;
    for (const OperationEvent& event : run.events) {
        EXPECT_EQ(event.stage, DiskStage::checkingCapacity);
        ASSERT_TRUE(event.progress);
        EXPECT_GE(*event.progress, last);
        last = *event.progress;
    }
    EXPECT_EQ(last, 1.0);
    EXPECT_LT(run.io.writtenBlocks, 6000);
    EXPECT_LT(run.io.readBlocks, 200);

    const ModelRun full = checkModel(genuine, true, kTag);
    ASSERT_TRUE(full.outcome.finding.writtenBytes && full.outcome.finding.readBackBytes);
    EXPECT_EQ(*full.outcome.finding.writtenBytes, 1024 * kMiB);
    EXPECT_EQ(*full.outcome.finding.readBackBytes, 1024 * kMiB);
    EXPECT_TRUE(full.outcome.finding.writeBytesPerSecond &&
                full.outcome.finding.readBytesPerSecond);
    EXPECT_FALSE(full.outcome.fullStoppedAtBoundary);
}

// A full check of a counterfeit fills what the drive keeps and stops there; a stop ends it
// between chunks, keeps the probe's finding and counts only what was read back.
TEST(CapacityCheck, FullCheckCountsWhatWasWrittenAndReadBack)
{
    const Geometry fake{1024 * kMiB, 128 * kMiB + 4096, Past::wraps, 0};
    const ModelRun whole = checkModel(fake, true, kTag);
    EXPECT_TRUE(whole.outcome.fullStoppedAtBoundary);
    EXPECT_EQ(whole.outcome.finding.realBytes, 128 * kMiB + 4096);
    EXPECT_EQ(whole.outcome.finding.writtenBytes, 128 * kMiB + 4096);
    EXPECT_EQ(whole.outcome.finding.readBackBytes, 128 * kMiB + 4096);

    const Geometry genuine{256 * kMiB, 256 * kMiB, Past::keeps, 0};
    struct Stop {
        int polls;
        bool readSome;
    };
    for (const Stop stop : {Stop{10, false}, Stop{100, true}}) {
        SCOPED_TRACE(stop.polls);
        const ModelRun run = checkModel(genuine, true, kTag, stop.polls);
        ASSERT_TRUE(run.outcome.stoppedAt);
        EXPECT_FALSE(run.outcome.finding.full);
        EXPECT_FALSE(run.outcome.finding.realBytes);
        EXPECT_EQ(run.outcome.stoppedAt, run.outcome.finding.readBackBytes);
        EXPECT_GT(*run.outcome.finding.writtenBytes, 0);
        EXPECT_EQ(*run.outcome.stoppedAt > 0, stop.readSome);
    }
}

// A drive that cannot be written, is mounted or is too small to probe ends the check before a
// block is written, with the issue that says why.
TEST(CapacityCheck, RefusalsBeforeWriting)
{
    struct Refusal {
        int error;
        std::int64_t bytes;
        bool mounted;
        DiskIssue issue;
    };
    for (const Refusal& r : {Refusal{EROFS, 64 * kMiB, false, DiskIssue::writeProtected},
                             Refusal{EBUSY, 64 * kMiB, false, DiskIssue::unmount},
                             Refusal{ENXIO, 64 * kMiB, false, DiskIssue::checkIncomplete},
                             Refusal{0, kMiB, false, DiskIssue::invalidDevice},
                             Refusal{0, 64 * kMiB, true, DiskIssue::unmount}}) {
        testing::IoCount io;
        const Geometry drive{r.bytes, r.bytes, Past::keeps, 0};
        const CheckSource source{
            [&] {
                return r.error != 0 ? platform::WritableOpen{nullptr, r.error}
                                    : platform::WritableOpen{
                                          std::make_unique<testing::ModelDrive>(drive, &io), 0};
            },
            [] { return 0.0; },
            [] {},
            {},
            1,
            [&] {
                if (r.mounted) {
                    raise(DiskIssue::unmount);
                }
            },
        };
        try {
            checkSource(r.bytes, 512, false, source, [](const OperationEvent&) {});
            ADD_FAILURE() << "no issue for errno " << r.error;
        } catch (const IssueError& error) {
            EXPECT_EQ(error.issue(), r.issue) << "errno " << r.error;
        }
        EXPECT_EQ(io.writes, 0);
    }
}

}  // namespace
}  // namespace tarnwell::DiskWorker
