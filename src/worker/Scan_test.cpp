#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "worker/WorkerInternal.h"

namespace tarnwell::DiskWorker {
namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
constexpr std::int64_t kRetry = 64 * KiB;

// A device under test: answers positioned reads from a script (its real length, areas that give
// EIO, errors forced on given calls) and records every read. Each read advances the scan's clock.
struct DeviceScript {
    std::int64_t length = 0;               // where the medium really ends
    std::vector<UnreadableRange> bad;      // reads overlapping one give EIO
    std::map<int, int> errnoAtCall;        // read number (from 0) → errno returned instead
    std::optional<int> identityLostAfter;  // identity fails once this many reads were made
    bool identityLostOnOpen = false;       // identity fails from the open on
    DiskIssue identityIssue = DiskIssue::disconnected;
    bool rawDevice = true;
    int openError = 0;  // non-zero: the open fails with it
    double secondsPerRead = 0.01;
    std::optional<int> stopAfterReads;  // the caller asks to stop once this many reads were made
    std::function<void(int)> beforeRead;  // called with the read's number as it begins
    std::function<void()> clockReadElsewhere;  // called once another thread has read the clock

    DeviceScript& unreadable(std::vector<UnreadableRange> areas)
    {
        bad = std::move(areas);
        return *this;
    }
    DeviceScript& failCall(int call, int error)
    {
        errnoAtCall[call] = error;
        return *this;
    }
    DeviceScript& loseIdentityAfter(int reads, DiskIssue issue = DiskIssue::disconnected)
    {
        identityLostAfter = reads;
        identityIssue = issue;
        return *this;
    }
    DeviceScript& loseIdentityOnOpen(DiskIssue issue = DiskIssue::disconnected)
    {
        identityLostOnOpen = true;
        identityIssue = issue;
        return *this;
    }
    DeviceScript& refuseOpen(int error)
    {
        openError = error;
        return *this;
    }
    DeviceScript& notRaw()
    {
        rawDevice = false;
        return *this;
    }
    DeviceScript& slow(double seconds)
    {
        secondsPerRead = seconds;
        return *this;
    }
};

DeviceScript medium(std::int64_t length)
{
    DeviceScript script;
    script.length = length;
    return script;
}

struct ReadCall {
    std::int64_t offset;
    std::size_t length;
    const void* buffer;
};

struct DeviceLog {
    std::vector<ReadCall> reads;
    bool opened = false;
    bool closed = false;
    bool cacheDisabled = false;
    // The scan's clock; also read by the SMART reading's thread.
    struct Clock {
        std::atomic<double> seconds;
        Clock(double start) : seconds(start) {}
        Clock(const Clock& other) : seconds(other.seconds.load()) {}
        operator double() const { return seconds.load(); }
        void operator+=(double step) { seconds += step; }
    } now{100.0};
};

class ScriptedDevice : public platform::RawDevice {
public:
    ScriptedDevice(const DeviceScript& script, DeviceLog& log) : script_(script), log_(log) {}
    ~ScriptedDevice() override { log_.closed = true; }

    bool isRawDevice() const override { return script_.rawDevice; }
    bool disableCache() override
    {
        log_.cacheDisabled = true;
        return true;
    }
    ssize_t readAt(void* buffer, std::size_t length, std::int64_t offset) override
    {
        const int call = static_cast<int>(log_.reads.size());
        log_.reads.push_back({offset, length, buffer});
        if (script_.beforeRead) {
            script_.beforeRead(call);
        }
        log_.now += script_.secondsPerRead;
        if (auto forced = script_.errnoAtCall.find(call); forced != script_.errnoAtCall.end()) {
            return -forced->second;
        }
        const std::int64_t end = offset + static_cast<std::int64_t>(length);
        for (const UnreadableRange& area : script_.bad) {
            if (offset < area.offset + area.length && area.offset < end) {
                return -EIO;
            }
        }
        if (offset >= script_.length) {
            return 0;
        }
        return static_cast<ssize_t>(std::min(end, script_.length) - offset);
    }

private:
    const DeviceScript& script_;
    DeviceLog& log_;
};

struct ScanRun {
    std::optional<DiskResult> result;
    std::optional<DiskIssue> issue;
    std::vector<OperationEvent> events;
    DeviceLog log;
};

ScanRun runScan(std::int64_t total, const DeviceScript& script,
                const std::function<SmartReading()>& readSmart = {})
{
    ScanRun run;
    const ScanSource source{
        [&] {
            run.log.opened = true;
            platform::RawOpen opened;
            if (script.openError != 0) {
                opened.error = script.openError;
            } else {
                opened.device = std::make_unique<ScriptedDevice>(script, run.log);
            }
            return opened;
        },
        [&, scanThread = std::this_thread::get_id()] {
            const double now = run.log.now;
            if (script.clockReadElsewhere && std::this_thread::get_id() != scanThread) {
                script.clockReadElsewhere();
            }
            return now;
        },
        [&] {
            const bool lost = (script.identityLostOnOpen && run.log.opened) ||
                              (script.identityLostAfter &&
                               static_cast<int>(run.log.reads.size()) >= *script.identityLostAfter);
            if (lost) {
                raise(script.identityIssue);
            }
        },
        [&] {
            return script.stopAfterReads &&
                   static_cast<int>(run.log.reads.size()) >= *script.stopAfterReads;
        },
        {},
    };
    const Emit emit = [&](const OperationEvent& e) { run.events.push_back(e); };
    try {
        run.result = readSmart ? scanWithSmart(total, source, emit, readSmart)
                               : scanSource(total, source, emit);
    } catch (const IssueError& error) {
        run.issue = error.issue();
    }
    return run;
}

std::vector<UnreadableRange> spacedAreas(int count, std::int64_t spacing, std::int64_t length)
{
    std::vector<UnreadableRange> areas;
    for (int k = 0; k < count; ++k) {
        areas.push_back({k * spacing, length});
    }
    return areas;
}

struct OutcomeCase {
    std::string name;
    std::int64_t total;
    DeviceScript script;
    std::optional<DiskIssue> issue;       // expected failure, else success
    std::int64_t unreadable;              // on success
    std::vector<UnreadableRange> ranges;  // on success
};

OutcomeCase succeeds(std::string name, std::int64_t total, const DeviceScript& script,
                     std::int64_t unreadable = 0, std::vector<UnreadableRange> ranges = {})
{
    return {std::move(name), total, script, std::nullopt, unreadable, std::move(ranges)};
}

OutcomeCase fails(std::string name, std::int64_t total, const DeviceScript& script, DiskIssue issue)
{
    return {std::move(name), total, script, issue, 0, {}};
}

std::vector<OutcomeCase> outcomeCases()
{
    // 127 single chunks, then a two-chunk area whose second chunk arrives when the list is full
    // (it still lengthens the last range), then one more area that is only counted.
    auto capped = spacedAreas(127, 2 * MiB, kRetry);
    capped.push_back({127 * 2 * MiB, 2 * kRetry});
    auto cappedRanges = capped;
    capped.push_back({128 * 2 * MiB, kRetry});

    return {
        succeeds("EveryReadSucceeds", 5 * MiB + 512, medium(5 * MiB + 512)),
        succeeds("AdjacentChunksMergeIntoOneRange", 8 * MiB,
                 medium(8 * MiB).unreadable({{3 * MiB, 2 * kRetry}}), 2 * kRetry,
                 {{3 * MiB, 2 * kRetry}}),
        succeeds("RangeListCappedButBytesCounted", 130 * 2 * MiB,
                 medium(130 * 2 * MiB).unreadable(capped), 130 * kRetry, cappedRanges),
        succeeds("ErrorInLastRetrySizeMarksExactlyTheRest", 2 * MiB + 50'000,
                 medium(2 * MiB + 50'000).unreadable({{2 * MiB + 10'000, 1}}), 50'000,
                 {{2 * MiB, 50'000}}),
        succeeds("RetrySucceedsAfterTransientError", 3 * MiB, medium(3 * MiB).failCall(1, EIO)),
        succeeds("RunOf127ThenGoodReadRestartsTheCount", 40 * MiB,
                 medium(40 * MiB).unreadable({{0, 127 * kRetry}, {20 * MiB, 127 * kRetry}}),
                 2 * 127 * kRetry, {{0, 127 * kRetry}, {20 * MiB, 127 * kRetry}}),
        fails("RunOf128Stops", 40 * MiB, medium(40 * MiB).unreadable({{MiB, 128 * kRetry}}),
              DiskIssue::scanIncomplete),
        fails("DeviceEndsEarly", 5 * MiB, medium(3 * MiB + 1000), DiskIssue::scanIncomplete),
        fails("DeviceEndsEarlyAndDiskVanished", 5 * MiB, medium(3 * MiB).loseIdentityAfter(4),
              DiskIssue::disconnected),
        fails("RetryHitsEndOfDevice", 5 * MiB, medium(2 * MiB).failCall(2, EIO),
              DiskIssue::scanIncomplete),
        fails("UnknownReadError", 5 * MiB, medium(5 * MiB).failCall(2, ENXIO),
              DiskIssue::scanIncomplete),
        fails("UnknownErrorOnRetry", 5 * MiB, medium(5 * MiB).failCall(2, EIO).failCall(3, ENODEV),
              DiskIssue::scanIncomplete),
        fails("UnknownErrorOnReplacedDisk", 5 * MiB,
              medium(5 * MiB).failCall(2, ENXIO).loseIdentityAfter(3, DiskIssue::changed),
              DiskIssue::changed),
        fails("UnpluggedMidScanGivesEioThenDisconnected", 20 * MiB,
              medium(20 * MiB).unreadable({{6 * MiB, 14 * MiB}}).loseIdentityAfter(6),
              DiskIssue::disconnected),
        fails("ReplacedMidScanSeenAtProgressReport", 200 * MiB,
              medium(200 * MiB).slow(0.1).loseIdentityAfter(100, DiskIssue::changed),
              DiskIssue::changed),
        fails("OpenRefused", MiB, medium(MiB).refuseOpen(EBUSY), DiskIssue::scanAccess),
        fails("OpenFailsOnVanishedDisk", MiB, medium(MiB).refuseOpen(ENOENT).loseIdentityOnOpen(),
              DiskIssue::disconnected),
        fails("ReplacedRightAfterOpen", MiB, medium(MiB).loseIdentityOnOpen(DiskIssue::changed),
              DiskIssue::changed),
        fails("NotARawDevice", MiB, medium(MiB).notRaw(), DiskIssue::scanAccess),
    };
}

class ScanOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(ScanOutcome, TotalsRangesAndIssue)
{
    const OutcomeCase& c = GetParam();
    const ScanRun run = runScan(c.total, c.script);

    if (c.issue) {
        ASSERT_FALSE(run.result) << "expected " << rawValue(*c.issue);
        EXPECT_EQ(run.issue, c.issue);
    } else {
        ASSERT_TRUE(run.result) << "failed with " << rawValue(*run.issue);
        EXPECT_EQ(run.result->unreadableBytes, c.unreadable);
        EXPECT_EQ(run.result->readableBytes, c.total - c.unreadable);
        EXPECT_EQ(run.result->ranges, c.ranges);
        EXPECT_FALSE(run.result->fileSystem || run.result->usableBytes ||
                     run.result->clusterBytes || run.result->scheme);
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events.back().progress, 1.0);
    }
    // Whatever the outcome, an opened device is closed before the scan returns.
    if (run.log.opened && c.script.openError == 0) {
        EXPECT_TRUE(run.log.closed);
    }
    // Nothing is read past the announced end.
    for (const ReadCall& read : run.log.reads) {
        EXPECT_LE(read.offset + static_cast<std::int64_t>(read.length), c.total);
    }
}

INSTANTIATE_TEST_SUITE_P(Scan, ScanOutcome, testing::ValuesIn(outcomeCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Scan, OneAlignedBufferAndCacheOffForTheWholeScan)
{
    const ScanRun run = runScan(20 * MiB, medium(20 * MiB).unreadable({{5 * MiB, 1}}));
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(run.log.cacheDisabled);
    ASSERT_FALSE(run.log.reads.empty());
    const void* buffer = run.log.reads.front().buffer;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % kScanBufferAlignment, 0u);
    for (const ReadCall& read : run.log.reads) {
        EXPECT_EQ(read.buffer, buffer);
        EXPECT_LE(read.length, static_cast<std::size_t>(MiB));
    }
}

TEST(Scan, RetriesAtTheSameOffsetAndResumesAfterWhatWasRead)
{
    struct Row {
        std::string name;
        std::map<int, int> errnoAtCall;
        std::vector<std::pair<std::int64_t, std::size_t>> firstReads;
    };
    const std::vector<Row> rows{
        {"InterruptedChunkIsRepeated",
         {{1, EINTR}},
         {{0, MiB}, {MiB, MiB}, {MiB, MiB}, {2 * MiB, MiB}}},
        {"IoErrorRetriesSmallerThenResumes",
         {{1, EIO}},
         {{0, MiB}, {MiB, MiB}, {MiB, kRetry}, {MiB + kRetry, MiB}}},
        {"InterruptedRetryRepeatsTheFullChunk",
         {{1, EIO}, {2, EINTR}},
         {{0, MiB}, {MiB, MiB}, {MiB, kRetry}, {MiB, MiB}, {2 * MiB, MiB}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScanRun run = runScan(4 * MiB, [&] {
            DeviceScript script = medium(4 * MiB);
            script.errnoAtCall = row.errnoAtCall;
            return script;
        }());
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->unreadableBytes, 0);
        ASSERT_GE(run.log.reads.size(), row.firstReads.size());
        for (std::size_t i = 0; i < row.firstReads.size(); ++i) {
            EXPECT_EQ(run.log.reads[i].offset, row.firstReads[i].first) << "read " << i;
            EXPECT_EQ(run.log.reads[i].length, row.firstReads[i].second) << "read " << i;
        }
    }
}

TEST(Scan, ProgressIsRateLimitedAndEndsAtOne)
{
    // 0.3 s per 1 MiB read over 40 MiB: about 12 s in all, so the estimate appears.
    const std::int64_t total = 40 * MiB;
    const ScanRun run = runScan(total, medium(total).slow(0.3));
    ASSERT_TRUE(run.result);
    ASSERT_GE(run.events.size(), 3u);

    const OperationEvent& first = run.events.front();
    EXPECT_EQ(first.stage, DiskStage::scanning);
    EXPECT_EQ(first.progress, 0.0);
    EXPECT_FALSE(first.etaSeconds);

    // The clock starts at 100 s plus whatever reads advanced it; replay it from the read count.
    double previous = -1;
    double lastTime = 0;
    bool sawEstimate = false;
    for (std::size_t i = 1; i < run.events.size(); ++i) {
        const OperationEvent& e = run.events[i];
        EXPECT_EQ(e.stage, DiskStage::scanning);
        ASSERT_TRUE(e.progress);
        EXPECT_GT(*e.progress, previous);
        previous = *e.progress;
        const double offset = *e.progress * static_cast<double>(total);
        const double now = 100.0 + 0.3 * (offset / static_cast<double>(MiB));
        const double elapsed = now - 100.0;
        if (i > 1 && i + 1 < run.events.size()) {
            EXPECT_GE(now - lastTime, 0.5 - 1e-9);
        }
        lastTime = now;
        if (elapsed < 2.0 - 1e-9) {
            EXPECT_FALSE(e.etaSeconds) << "estimate before 2 s at event " << i;
        } else {
            ASSERT_TRUE(e.etaSeconds) << "no estimate after 2 s at event " << i;
            EXPECT_NEAR(*e.etaSeconds, (1 / *e.progress - 1) * elapsed, 1e-6);
            sawEstimate = true;
        }
    }
    EXPECT_TRUE(sawEstimate);
    EXPECT_EQ(run.events.back().progress, 1.0);
    EXPECT_EQ(run.events.back().etaSeconds, 0.0);
    // At most one report per half second of reading, plus the first and the last.
    EXPECT_LE(run.events.size(), static_cast<std::size_t>(12.0 / 0.5) + 2);
}

TEST(Scan, ShortScanSendsNoEstimate)
{
    const ScanRun run = runScan(6 * MiB, medium(6 * MiB).slow(0.3));
    ASSERT_TRUE(run.result);
    ASSERT_GE(run.events.size(), 2u);
    for (const OperationEvent& e : run.events) {
        EXPECT_FALSE(e.etaSeconds);
    }
}

TEST(Scan, ResultCarriesTheTimeSpentReading)
{
    // The scripted clock moves only while a read is under way: six 1 MiB reads of 0.3 s each.
    const ScanRun run = runScan(6 * MiB, medium(6 * MiB).slow(0.3));
    ASSERT_TRUE(run.result);
    ASSERT_TRUE(run.result->scanSeconds);
    EXPECT_NEAR(*run.result->scanSeconds, 6 * 0.3, 1e-9);
}

TEST(Scan, ProgressCarriesTheSpeedAndTheUnreadableAreasSoFar)
{
    // 1 MiB reads of 0.25 s each: a message every second read. Two areas, the second one two
    // adjacent 64 KiB chunks, so it counts once.
    const ScanRun run = runScan(
        8 * MiB, medium(8 * MiB).slow(0.25).unreadable({{MiB, 1}, {5 * MiB, kRetry + 1}}));
    ASSERT_TRUE(run.result);
    std::int64_t lastAreas = 0;
    std::int64_t lastBytes = 0;
    int withSpeed = 0;
    for (const OperationEvent& e : run.events) {
        if (!e.progress || *e.progress == 0.0) {
            continue;
        }
        ASSERT_TRUE(e.unreadableBytes && e.unreadableAreas);
        EXPECT_GE(*e.unreadableBytes, lastBytes);
        EXPECT_GE(*e.unreadableAreas, lastAreas);
        lastBytes = *e.unreadableBytes;
        lastAreas = *e.unreadableAreas;
        if (e.bytesPerSecond) {
            EXPECT_GT(*e.bytesPerSecond, 0.0);
            EXPECT_LE(*e.bytesPerSecond, 4.0 * MiB + 1);  // never above one chunk per read time
            ++withSpeed;
        }
    }
    EXPECT_EQ(lastBytes, *run.result->unreadableBytes);
    EXPECT_EQ(lastBytes, 3 * kRetry);
    EXPECT_EQ(lastAreas, 2);
    EXPECT_GT(withSpeed, 0);
}

TEST(Scan, ZeroSizeDiskGivesImmediateResult)
{
    const ScanRun run = runScan(0, medium(0));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->readableBytes, 0);
    EXPECT_EQ(run.result->unreadableBytes, 0);
    EXPECT_EQ(run.result->ranges, std::vector<UnreadableRange>{});
    EXPECT_EQ(run.result->scanSeconds, 0.0);
    EXPECT_TRUE(run.log.reads.empty());
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events.front().progress, 0.0);
    EXPECT_TRUE(run.log.closed);
}

// A stop asked between chunks ends the loop before the next read with what was read so far: the
// counts cover exactly the part before the stop, an area already passed is kept, and nothing after
// it is read. A stop that comes after the last chunk changes nothing.
TEST(Scan, StopEndsAfterTheCurrentChunkWithThePartRead)
{
    struct StopCase {
        int afterReads;
        std::int64_t stoppedAt;  // -1: not stopped
        std::int64_t unreadable;
        std::size_t reads;
    };
    // 8 MiB with an area at 2 MiB: chunk 0, 1, then chunk 2 fails and its 64 KiB retry fails too
    // (two reads), chunk 2's remainder, ...
    for (const StopCase& c : {StopCase{0, 0, 0, 0}, StopCase{2, 2 * MiB, 0, 2},
                              StopCase{4, 2 * MiB + kRetry, kRetry, 4},
                              StopCase{100, -1, kRetry, 0}}) {
        DeviceScript script = medium(8 * MiB).unreadable({{2 * MiB, kRetry}});
        script.stopAfterReads = c.afterReads;
        const ScanRun run = runScan(8 * MiB, script);
        SCOPED_TRACE(c.afterReads);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->unreadableBytes, c.unreadable);
        if (c.stoppedAt < 0) {
            EXPECT_EQ(run.result->stoppedAt, std::nullopt);
            EXPECT_EQ(run.result->readableBytes, 8 * MiB - kRetry);
            continue;
        }
        EXPECT_EQ(run.result->stoppedAt, c.stoppedAt);
        EXPECT_EQ(run.result->readableBytes, c.stoppedAt - c.unreadable);
        EXPECT_EQ(run.log.reads.size(), c.reads);
        EXPECT_EQ(run.result->ranges->empty(), c.unreadable == 0);
    }
}

// Standard input is the stop line only when it is a pipe: /dev/null (a worker started without
// one) never stops a scan; an open, silent pipe does not; a closed one or one that carries a byte
// does, and keeps saying so.
TEST(Scan, StandardInputStopsOnlyAsAPipeThatClosedOrSpoke)
{
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    auto useAsInput = [](int fd) { ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO); };

    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    useAsInput(null);
    EXPECT_FALSE(standardInputStop());
    ::close(null);

    for (const bool speak : {false, true}) {
        int line[2];
        ASSERT_EQ(::pipe2(line, O_CLOEXEC), 0);
        useAsInput(line[0]);
        const std::function<bool()> stop = standardInputStop();
        ASSERT_TRUE(stop);
        EXPECT_FALSE(stop());
        if (speak) {
            ASSERT_EQ(::write(line[1], "s", 1), 1);
        } else {
            ::close(line[1]);
        }
        EXPECT_TRUE(stop());
        EXPECT_TRUE(stop());
        ::close(line[0]);
        if (speak) {
            ::close(line[1]);
        }
    }
    useAsInput(saved);
    ::close(saved);
}

// Every region of the surface map is reported once, in order, batched on the progress events: its
// speed is its bytes over the reads it took, and only the region that met the unreadable area is
// flagged.
TEST(Scan, RegionsReachTheMapOnceEachWithTheirSpeed)
{
    // 8 regions of one chunk; each read takes 0.01 s. The region at 2 MiB takes the failed chunk,
    // its failed retry and 15/16 of the next read, which shifts every later read by 64 KiB: the
    // last region gets 1/16 of one read and all of the last.
    const ScanRun run = runScan(8 * MiB, medium(8 * MiB).unreadable({{2 * MiB, kRetry}}).slow(0.01));
    ASSERT_TRUE(run.result);
    std::vector<RegionSample> regions;
    for (const OperationEvent& event : run.events) {
        if (event.regions) {
            EXPECT_EQ(event.regionBytes, MiB);
            regions.insert(regions.end(), event.regions->begin(), event.regions->end());
        }
    }
    ASSERT_EQ(regions.size(), 8u);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(regions[i].index, static_cast<std::int64_t>(i));
        EXPECT_EQ(regions[i].unreadable, i == 2);
        const double reads = i == 2 ? 2 + 15.0 / 16 : i == 7 ? 1 + 1.0 / 16 : 1;
        EXPECT_NEAR(static_cast<double>(regions[i].bytesPerSecond), MiB / (0.01 * reads), 2.0);
    }
}

}  // namespace
}  // namespace tarnwell::DiskWorker

namespace tarnwell::DiskWorker {
namespace {

// The SMART reading before a scan runs beside its first reads. Here it ends while read
// `smartEndsAt` begins (that read waits until the reading has taken its time); a failing read
// that began before the reading had ended leaves the scan without a "before", since that
// failure may already show in it.
TEST(Scan, TheSmartReadingBeforeCountsOnlyIfItEndedBeforeTheFirstFailingRead)
{
    struct Row {
        const char* name;
        std::optional<int> failingRead;  // this read and its retry give EIO
        bool before;
    };
    constexpr int smartEndsAt = 3;
    const std::vector<Row> rows{
        {"no read fails", std::nullopt, true},
        {"a read fails before the reading ends", 1, false},
        {"the read that fails is the one it ends in", smartEndsAt, false},
        {"a read fails after it ended", smartEndsAt + 2, true},
    };
    SmartReading reading;
    reading.available = true;
    reading.pending = 2;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::promise<void> go;
        std::promise<void> ended;
        const std::shared_future<void> mayEnd = go.get_future().share();
        const std::shared_future<void> hasEnded = ended.get_future().share();
        std::atomic<int> readings = 0;
        const std::function<SmartReading()> readSmart = [&] {
            if (readings++ == 0) {
                mayEnd.wait();  // the reading before
            }
            return reading;
        };
        DeviceScript script = medium(8 * MiB);
        if (row.failingRead) {
            script.failCall(*row.failingRead, EIO).failCall(*row.failingRead + 1, EIO);
        }
        script.beforeRead = [&](int call) {
            if (call == smartEndsAt) {
                go.set_value();
                hasEnded.wait();
            }
        };
        script.clockReadElsewhere = [&] { ended.set_value(); };
        const ScanRun run = runScan(8 * MiB, script, readSmart);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->smartBefore, row.before ? reading : SmartReading{});
        EXPECT_EQ(run.result->smartAfter, reading);
        EXPECT_EQ(run.result->unreadableBytes, row.failingRead ? kRetry : 0);
    }
}

}  // namespace
}  // namespace tarnwell::DiskWorker
