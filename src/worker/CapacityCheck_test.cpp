#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "worker/WorkerInternal.h"

namespace tarnwell::DiskWorker {
namespace {

constexpr std::int64_t kMiB = 1'048'576;

enum class Past { keeps, wraps, drops, fails };

// A drive in memory that claims `claimed` bytes and keeps only its first `real` of them: past them
// a write wraps onto offset % real, is lost (reads as zeros), or fails with an I/O error.
class MemoryDrive final : public platform::WritableRawDevice {
public:
    MemoryDrive(std::int64_t claimed, std::int64_t real, Past past, std::int64_t* writes)
        : claimed_(claimed), real_(past == Past::keeps ? claimed : real), past_(past),
          store_(static_cast<std::size_t>(real_), std::byte{0}), writes_(writes)
    {
    }

    bool isRawDevice() const override { return true; }
    bool disableCache() override { return true; }

    ssize_t readAt(void* buffer, std::size_t length, std::int64_t offset) override
    {
        return move(static_cast<std::byte*>(buffer), length, offset, false);
    }
    ssize_t writeAt(const void* buffer, std::size_t length, std::int64_t offset) override
    {
        ++*writes_;
        return move(const_cast<std::byte*>(static_cast<const std::byte*>(buffer)), length, offset,
                    true);
    }
    int flush() override { return 0; }

private:
    ssize_t move(std::byte* buffer, std::size_t length, std::int64_t offset, bool write)
    {
        const auto total = static_cast<std::int64_t>(length);
        if (offset < 0 || offset + total > claimed_) {
            return -EINVAL;
        }
        if (past_ == Past::fails && offset + total > real_) {
            return -EIO;
        }
        for (std::int64_t i = 0; i < total; ++i) {
            std::int64_t at = offset + i;
            if (at >= real_) {
                if (past_ == Past::drops) {
                    if (!write) {
                        buffer[i] = std::byte{0};
                    }
                    continue;
                }
                at %= real_;
            }
            auto& cell = store_[static_cast<std::size_t>(at)];
            write ? (cell = buffer[i]) : (buffer[i] = cell);
        }
        return static_cast<ssize_t>(length);
    }

    std::int64_t claimed_;
    std::int64_t real_;
    Past past_;
    std::vector<std::byte> store_;
    std::int64_t* writes_;
};

struct CheckRun {
    CapacityOutcome outcome;
    std::vector<OperationEvent> events;
    std::int64_t writes = 0;
};

CheckRun check(std::int64_t claimed, std::int64_t real, Past past, bool full, int stopAfterPolls = -1)
{
    CheckRun run;
    double clock = 0;
    int polls = 0;
    const CheckSource source{
        [&] {
            return platform::WritableOpen{
                std::make_unique<MemoryDrive>(claimed, real, past, &run.writes), 0};
        },
        [&] { return clock += 0.01; },
        [] {},
        [&] { return stopAfterPolls >= 0 && polls++ >= stopAfterPolls; },
        0x5eed5eed5eed5eedULL,
    };
    run.outcome = checkSource(claimed, 512, full, source,
                              [&](const OperationEvent& event) { run.events.push_back(event); });
    return run;
}

struct Case {
    const char* name;
    std::int64_t claimed;
    std::int64_t real;
    Past past;
    bool full;
    // The real size the check must find, within one probe step below it; absent: none found.
    std::optional<std::int64_t> found;
};

// The quick probe finds drives that lose writes past any size and drives that wrap at a power of
// two, or where two probed offsets lie one real size apart (24 MiB: 8 and 32 MiB); the full
// check finds every kind exactly (to the block).
TEST(CapacityCheck, FindsTheRealSize)
{
    const Case cases[] = {
        {"genuine, quick", 64 * kMiB, 64 * kMiB, Past::keeps, false, std::nullopt},
        {"genuine, full", 64 * kMiB, 64 * kMiB, Past::keeps, true, std::nullopt},
        {"wraps at 128 MiB of 1 GiB", 1024 * kMiB, 128 * kMiB, Past::wraps, false, 128 * kMiB},
        {"wraps at 16 MiB of 100 MiB", 100 * kMiB, 16 * kMiB, Past::wraps, false, 16 * kMiB},
        {"drops past 20.5 MiB", 64 * kMiB, 20 * kMiB + 512 * 1024, Past::drops, false,
         20 * kMiB + 512 * 1024},
        {"fails past 40 MiB", 64 * kMiB, 40 * kMiB, Past::fails, false, 40 * kMiB},
        {"wraps at 24 MiB, quick", 64 * kMiB, 24 * kMiB, Past::wraps, false, 24 * kMiB},
        {"wraps at 24 MiB, full", 64 * kMiB, 24 * kMiB, Past::wraps, true, 24 * kMiB},
        {"drops past 20.5 MiB, full", 64 * kMiB, 20 * kMiB + 512 * 1024, Past::drops, true,
         20 * kMiB + 512 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CheckRun run = check(c.claimed, c.real, c.past, c.full);
        const CapacityFinding& finding = run.outcome.finding;
        EXPECT_EQ(finding.full, c.full);
        EXPECT_FALSE(run.outcome.stoppedAt);
        EXPECT_GT(finding.positions, 40);
        if (!c.found) {
            EXPECT_FALSE(finding.realBytes) << *finding.realBytes;
            continue;
        }
        ASSERT_TRUE(finding.realBytes);
        EXPECT_LE(*finding.realBytes, *c.found);
        EXPECT_GT(*finding.realBytes, *c.found - (c.full ? kCheckBlockBytes : kProbeStepBytes));
    }
}

// Progress runs from 0 to 1 under the check's own stage, and the quick probe writes a few hundred
// blocks, not the drive.
TEST(CapacityCheck, ReportsProgressAndProbesSparsely)
{
    const CheckRun run = check(1024 * kMiB, 1024 * kMiB, Past::keeps, false);
    ASSERT_FALSE(run.events.empty());
    double last = -1;
    for (const OperationEvent& event : run.events) {
        EXPECT_EQ(event.stage, DiskStage::checkingCapacity);
        ASSERT_TRUE(event.progress);
        EXPECT_GE(*event.progress, last);
        last = *event.progress;
    }
    EXPECT_EQ(last, 1.0);
    EXPECT_LT(run.writes, 300);
}

// A stop ends the full check between chunks; the quick probe's finding still stands, and the
// result says how far the reading back got.
TEST(CapacityCheck, StopEndsTheFullCheckAndKeepsTheProbe)
{
    const CheckRun genuine = check(64 * kMiB, 64 * kMiB, Past::keeps, true, 10);
    ASSERT_TRUE(genuine.outcome.stoppedAt);
    EXPECT_FALSE(genuine.outcome.finding.full);
    EXPECT_FALSE(genuine.outcome.finding.realBytes);

    const CheckRun fake = check(1024 * kMiB, 128 * kMiB, Past::wraps, true, 40);
    ASSERT_TRUE(fake.outcome.stoppedAt);
    EXPECT_GT(*fake.outcome.stoppedAt, 0);
    ASSERT_TRUE(fake.outcome.finding.realBytes);
    EXPECT_GT(*fake.outcome.finding.realBytes, 127 * kMiB);
}

// A drive that cannot be written, or that is too small to probe, ends the check before a block
// is written, with the issue that says why.
TEST(CapacityCheck, RefusalsBeforeWriting)
{
    struct Refusal {
        int error;
        std::int64_t bytes;
        DiskIssue issue;
    };
    for (const Refusal& r : {Refusal{EROFS, 64 * kMiB, DiskIssue::writeProtected},
                             Refusal{EBUSY, 64 * kMiB, DiskIssue::unmount},
                             Refusal{ENXIO, 64 * kMiB, DiskIssue::checkIncomplete},
                             Refusal{0, kMiB, DiskIssue::invalidDevice}}) {
        const CheckSource source{
            [&] {
                return r.error != 0 ? platform::WritableOpen{nullptr, r.error}
                                    : platform::WritableOpen{nullptr, ENOENT};
            },
            [] { return 0.0; },
            [] {},
            {},
            1,
        };
        try {
            checkSource(r.bytes, 512, false, source, [](const OperationEvent&) {});
            ADD_FAILURE() << "no issue for errno " << r.error;
        } catch (const IssueError& error) {
            EXPECT_EQ(error.issue(), r.issue) << "errno " << r.error;
        }
    }
}

}  // namespace
}  // namespace tarnwell::DiskWorker
