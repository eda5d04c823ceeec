#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/testing/HostilePlists.h"
#include "coordination/DiskManager.h"
#include "coordination/testing/ManagerHarness.h"
#include "platform/Platform.h"
#include "platform/StatusRecord.h"
#include "platform/sim/SimWorld.h"
#include "process/PrivilegedRunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

// End to end in a simulated world: the manager lists the drives through the catalog and runs the
// built program as its worker.
namespace tarnwell {
namespace {

using testing::Recorder;
using testing::TempWorld;
using testing::waitDone;

nlohmann::json oneStick(std::int64_t bytes, const std::string& authorization = "granted")
{
    return {{"authorization", authorization},
            {"disks",
             {{{"bsd", "disk4"},
               {"bytes", bytes},
               {"model", "Test Stick"},
               {"partitions", {{{"fileSystem", "FAT32"}, {"name", "STICK"}}}}}}}};
}

// The children of this process that run in worker mode.
std::vector<pid_t> workerChildren()
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream status(entry.path() / "status");
        std::string line;
        bool child = false;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) {
                child = std::stol(line.substr(5)) == ::getpid();
                break;
            }
        }
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        const std::string args((std::istreambuf_iterator<char>(cmdline)),
                               std::istreambuf_iterator<char>());
        // The worker in any role: "--disk-worker", "--disk-reader" (a scan) or "--disk-eject".
        if (child && args.find(std::string("\0--disk-", 8)) != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

class ManagerWorldTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::ensureApplication();
        PrivilegedRunner::setOwnExecutableLocator([] { return std::string(TARNWELL_EXECUTABLE); });
    }
    void TearDown() override { PrivilegedRunner::setOwnExecutableLocator({}); }

    // The one listed drive.
    Drive listedDrive(DiskManager& manager)
    {
        EXPECT_TRUE(waitDone([&](auto done) { manager.reload(done); }));
        EXPECT_EQ(manager.catalogError(), std::nullopt);
        if (manager.drives().size() != 1) {
            ADD_FAILURE() << "expected one drive, listed " << manager.drives().size();
            return {};
        }
        return manager.drives()[0];
    }

    static DiskPlan planFor(const Drive& drive, DiskAction action)
    {
        DiskPlan plan;
        plan.action = action;
        plan.disk = drive.identity;
        plan.fileSystem = FileSystem::fat32;
        plan.label = "TARNWELL";
        for (const Volume& volume : drive.volumes) {
            plan.affectedDevices.push_back(volume.snapshot());
            if (!plan.volume && volume.target()) {
                plan.volume = volume.target();
            }
        }
        std::sort(plan.affectedDevices.begin(), plan.affectedDevices.end(),
                  [](const auto& a, const auto& b) { return a.id < b.id; });
        return plan;
    }
};

TEST_F(ManagerWorldTest, ScanEndsWithResult)
{
    TempWorld world(oneStick(64'000'000));
    DiskManager manager;
    const Drive drive = listedDrive(manager);
    ASSERT_TRUE(
        waitDone([&](auto done) { manager.run(planFor(drive, DiskAction::scan), drive, done); }));
    ASSERT_TRUE(manager.operation());
    EXPECT_EQ(Recorder::describe(manager.operation()), "[authorization|checking|scanning] +result");
    EXPECT_EQ(manager.operation()->result->readableBytes, 64'000'000);
    EXPECT_EQ(manager.operation()->result->unreadableBytes, 0);
    EXPECT_EQ(manager.progress(), 1.0);
}

// Every operation of the session stays, each naming its drive; the newest of a drive is its own
// last one, and another drive has none. Clearing forgets them all.
TEST_F(ManagerWorldTest, KeepsTheSessionsOperationsByDrive)
{
    TempWorld world(oneStick(64'000'000));
    DiskManager manager;
    const Drive drive = listedDrive(manager);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(waitDone(
            [&](auto done) { manager.run(planFor(drive, DiskAction::scan), drive, done); }));
    }
    ASSERT_TRUE(waitDone(
        [&](auto done) { manager.run(planFor(drive, DiskAction::format), drive, done); }));
    const std::vector<const OperationLog*> all = manager.operations();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->action, DiskAction::scan);
    EXPECT_EQ(all[2]->action, DiskAction::format);
    EXPECT_EQ(all[2], &*manager.operation());
    EXPECT_EQ(manager.lastFor(drive.identity), all[2]);
    EXPECT_EQ(all[0]->title(), "Read scan · disk4 · Test Stick");
    EXPECT_EQ(all[2]->title(), "Format volume · disk4s1 · STICK · Test Stick");
    EXPECT_TRUE(all[0]->result && all[1]->result && all[2]->result);
    DiskIdentity other = drive.identity;
    other.registryID += 1;  // the same name attached again is another drive
    EXPECT_EQ(manager.lastFor(other), nullptr);

    manager.clear();
    EXPECT_TRUE(manager.operations().empty());
    EXPECT_EQ(manager.lastFor(drive.identity), nullptr);
}

// While another worker runs (its status record names it), a run is refused as busy before any
// authorization is asked for and no worker is started; the other operation is followed until its
// record is gone.
TEST_F(ManagerWorldTest, AnotherWorkerRefusesTheRunBeforeAnyPrompt)
{
    TempWorld world(oneStick(64'000'000));
    DiskManager manager;
    const Drive drive = listedDrive(manager);
    const std::string records = platform::current().verifiedIDsDirectory();
    status::Record other;
    other.pid = ::getpid();  // a live process stands for the other worker
    other.device = "disk9";
    other.action = DiskAction::reset;
    other.stage = DiskStage::partitioning;
    // It started before its record was written, as a worker does: a record older than its
    // process would name a process ID handed out again.
    other.started = static_cast<std::int64_t>(std::time(nullptr));
    status::write(records, other);

    manager.lookForElsewhere();
    ASSERT_TRUE(manager.elsewhere());
    EXPECT_EQ(manager.elsewhere()->device, "disk9");

    ASSERT_TRUE(
        waitDone([&](auto done) { manager.run(planFor(drive, DiskAction::scan), drive, done); }));
    ASSERT_TRUE(manager.operation());
    EXPECT_EQ(manager.operation()->issue, DiskIssue::busy);
    EXPECT_TRUE(manager.operation()->stages.empty());
    EXPECT_TRUE(workerChildren().empty());
    EXPECT_TRUE(manager.elsewhere());

    status::remove(records);
    QElapsedTimer waited;
    waited.start();
    while (!manager.elsewhereEnded() && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_TRUE(manager.elsewhereEnded());
    EXPECT_FALSE(manager.elsewhere());
}

// The last SMART reading a scan returned is kept per drive for the session: the next scan replaces
// it, a run that returns no result and clearing the log leave it, and another drive has none.
TEST_F(ManagerWorldTest, KeepsEachDrivesLastSmartReading)
{
    nlohmann::json description = oneStick(64'000'000);
    description["disks"][0]["smart"] = {{"status", "Verified"}, {"PENDING_SECTORS", 0}};
    TempWorld world(description);
    DiskManager manager;
    const Drive drive = listedDrive(manager);
    EXPECT_EQ(manager.lastSmart(drive.identity), nullptr);
    int announced = 0;
    QObject::connect(&manager, &DiskManager::smartReadingsChanged, [&] { ++announced; });
    const auto scan = [&] {
        return waitDone(
            [&](auto done) { manager.run(planFor(drive, DiskAction::scan), drive, done); });
    };

    ASSERT_TRUE(scan());
    const SmartSeen* first = manager.lastSmart(drive.identity);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(first->reading, manager.operation()->result->smartAfter);
    EXPECT_EQ(first->reading.pending, 0);
    EXPECT_EQ(first->readAt, manager.operation()->ended);
    DiskIdentity other = drive.identity;
    other.registryID += 1;  // the same name on another device
    EXPECT_EQ(manager.lastSmart(other), nullptr);

    world.world().transact([](sim::State& state) {
        for (sim::Disk& disk : state.disks) {
            if (disk.bsd == "disk4") {
                disk.smart["PENDING_SECTORS"] = 8;
            }
        }
        return true;
    });
    ASSERT_TRUE(scan());
    const SmartSeen* second = manager.lastSmart(drive.identity);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->reading.pending, 8);
    EXPECT_EQ(announced, 2);

    manager.clear();
    world.world().transact([](sim::State& state) {
        state.authorization = "cancelled";
        return true;
    });
    ASSERT_TRUE(scan());
    EXPECT_FALSE(manager.operation()->result);
    ASSERT_NE(manager.lastSmart(drive.identity), nullptr);
    EXPECT_EQ(manager.lastSmart(drive.identity)->reading.pending, 8);
    EXPECT_EQ(announced, 2);
}

TEST_F(ManagerWorldTest, FormatEndsWithResult)
{
    TempWorld world(oneStick(4'000'000'000));
    DiskManager manager;
    const Drive drive = listedDrive(manager);
    const DiskPlan plan = planFor(drive, DiskAction::format);
    ASSERT_TRUE(plan.volume);
    ASSERT_TRUE(waitDone([&](auto done) { manager.run(plan, drive, done); }));
    ASSERT_TRUE(manager.operation());
    EXPECT_EQ(Recorder::describe(manager.operation()),
              "[authorization|checking|unmounting|formatting|mounting|verifying] +result");
    EXPECT_EQ(manager.operation()->result->fileSystem, FileSystem::fat32);
}

TEST_F(ManagerWorldTest, CancelledPromptEndsWithAuthorization)
{
    TempWorld world(oneStick(64'000'000, "cancelled"));
    DiskManager manager;
    const Drive drive = listedDrive(manager);
    ASSERT_TRUE(
        waitDone([&](auto done) { manager.run(planFor(drive, DiskAction::scan), drive, done); }));
    EXPECT_EQ(Recorder::describe(manager.operation()), "[authorization] authorization");
    EXPECT_EQ(world.world().load().disks.size(), 2u);  // nothing happened to the world
}

// A disk-tool answer built to exhaust its reader fails the listing with the catalog's message; the
// window process neither crashes nor grows without bound.
TEST_F(ManagerWorldTest, HostileListingAnswerShowsTheCatalogError)
{
    for (const std::string& answer :
         {hostile::nestedArrays(200'000), hostile::sharedTwicePerLevel(50)}) {
        TempWorld world(oneStick(64'000'000));
        hostile::diskToolAnswers(world.world().dir(), answer);
        DiskManager manager;
        ASSERT_TRUE(waitDone([&](auto done) { manager.reload(done); }));
        EXPECT_TRUE(manager.drives().empty());
        EXPECT_EQ(manager.catalogError(), std::string(message(DiskIssue::invalidDevice)));
    }
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    EXPECT_LT(self.ru_maxrss, 512 * 1024) << "kilobytes";
}

// A disk tool that stops answering is stopped after the query time limit (shortened here by the
// world): the listing ends with the catalog's error instead of staying `refreshing` for ever, the
// next listing works, and a worker whose re-inspection hangs ends with `unexpected` and lets go of
// the lock.
TEST_F(ManagerWorldTest, AHungDiskToolEndsTheListingAndTheRunAfterTheLimit)
{
    nlohmann::json description = oneStick(64'000'000);
    description["queryTimeLimitMs"] = 500;
    description["faults"] = {{{"tool", "diskutil"}, {"verb", "list"}, {"hang", true}}};
    TempWorld world(description);
    DiskManager manager;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitDone([&](auto done) { manager.reload(done); }, 10'000));
    EXPECT_GE(clock.elapsed(), 500);
    EXPECT_FALSE(manager.refreshing());
    EXPECT_TRUE(manager.drives().empty());
    EXPECT_EQ(manager.catalogError(), std::string(message(DiskIssue::unexpected)));

    const Drive drive = listedDrive(manager);
    sim::addFault(world.world(), {{"tool", "diskutil"}, {"verb", "info"}, {"hang", true}});
    ASSERT_TRUE(waitDone(
        [&](auto done) { manager.run(planFor(drive, DiskAction::scan), drive, done); }, 10'000));
    EXPECT_EQ(Recorder::describe(manager.operation()), "[authorization|checking] unexpected");
    // The lock was let go: the same scan runs now.
    ASSERT_TRUE(
        waitDone([&](auto done) { manager.run(planFor(drive, DiskAction::scan), drive, done); }));
    EXPECT_EQ(Recorder::describe(manager.operation()), "[authorization|checking|scanning] +result");
}

// A writing step that reports nothing for a while is never stopped; the manager says how long it
// has been quiet (the delay shortened here) and forgets it with the next event.
TEST_F(ManagerWorldTest, AQuietWritingStepIsReportedAndLeftToFinish)
{
    nlohmann::json description = oneStick(4'000'000'000);
    TempWorld world(description);
    DiskManager manager;
    manager.setQuietNoticeAfter(std::chrono::milliseconds(300));
    const Drive drive = listedDrive(manager);
    sim::addFault(world.world(), {{"tool", "diskutil"}, {"verb", "eraseVolume"}, {"delayMs", 2500}});
    // What the manager said while the file system was being written: whole seconds, or -1 when
    // it forgot the silence.
    std::vector<int> notices;
    QObject::connect(&manager, &DiskManager::quietSecondsChanged, [&] {
        const auto& log = manager.operation();
        if (log && !log->stages.empty() && log->stages.back().stage == DiskStage::formatting) {
            notices.push_back(manager.quietSeconds() ? int(*manager.quietSeconds()) : -1);
        }
    });
    ASSERT_TRUE(
        waitDone([&](auto done) { manager.run(planFor(drive, DiskAction::format), drive, done); }));
    EXPECT_EQ(Recorder::describe(manager.operation()),
              "[authorization|checking|unmounting|formatting|mounting|verifying] +result");
    EXPECT_EQ(manager.quietSeconds(), std::nullopt);
    ASSERT_GE(notices.size(), 3u);
    EXPECT_EQ(notices.front(), 0);
    EXPECT_TRUE(std::is_sorted(notices.begin(), notices.end() - 1));
    EXPECT_GE(notices[notices.size() - 2], 1);
    EXPECT_EQ(notices.back(), -1);
}

// Stopping a scan of a 1 TB drive once it reads ends the worker within a second (a bound with room
// for a loaded machine is asserted; the time is printed) with a result for the part it read; the
// lock is free again. Stopping a format does nothing: it runs to its end.
TEST_F(ManagerWorldTest, StopEndsAScanWithItsPartialResultButNeverAWrite)
{
    TempWorld world(oneStick(1'000'000'000'000));
    DiskManager manager;
    const Drive drive = listedDrive(manager);
    QElapsedTimer sinceStop;
    QObject::connect(&manager, &DiskManager::progressChanged, [&] {
        if (!sinceStop.isValid() && manager.progress() && *manager.progress() > 0) {
            EXPECT_TRUE(manager.scanRunning());
            manager.stopScan();
            EXPECT_TRUE(manager.stopRequested());
            sinceStop.start();
        }
    });
    ASSERT_TRUE(
        waitDone([&](auto done) { manager.run(planFor(drive, DiskAction::scan), drive, done); }));
    ASSERT_TRUE(sinceStop.isValid());
    const qint64 took = sinceStop.elapsed();
    std::printf("scan stopped %lld ms after the request\n", static_cast<long long>(took));
    EXPECT_LT(took, 3000);
    EXPECT_EQ(Recorder::describe(manager.operation()), "[authorization|checking|scanning] +result");
    const DiskResult& result = *manager.operation()->result;
    ASSERT_TRUE(result.stoppedAt);
    EXPECT_GT(*result.stoppedAt, 0);
    EXPECT_LT(*result.stoppedAt, 1'000'000'000'000);
    EXPECT_EQ(result.readableBytes, result.stoppedAt);
    EXPECT_EQ(manager.operation()->resultLines().front().rfind("Stopped at ", 0), 0u);
    EXPECT_TRUE(world.log("writes.log").empty());

    // The lock was let go: the next scan runs (and is stopped at once).
    sinceStop.invalidate();
    ASSERT_TRUE(
        waitDone([&](auto done) { manager.run(planFor(drive, DiskAction::scan), drive, done); }));
    ASSERT_TRUE(manager.operation()->result);
    EXPECT_TRUE(manager.operation()->result->stoppedAt);
}

TEST_F(ManagerWorldTest, StopAskedOfAFormatChangesNothing)
{
    TempWorld world(oneStick(4'000'000'000));
    DiskManager manager;
    const Drive drive = listedDrive(manager);
    sim::addFault(world.world(), {{"tool", "diskutil"}, {"verb", "eraseVolume"}, {"delayMs", 500}});
    bool asked = false;
    QObject::connect(&manager, &DiskManager::operationChanged, [&] {
        const auto& log = manager.operation();
        if (!asked && manager.running() && log && !log->stages.empty() &&
            log->stages.back().stage == DiskStage::formatting) {
            asked = true;
            EXPECT_FALSE(manager.scanRunning());
            manager.stopScan();
            EXPECT_FALSE(manager.stopRequested());
        }
    });
    ASSERT_TRUE(
        waitDone([&](auto done) { manager.run(planFor(drive, DiskAction::format), drive, done); }));
    EXPECT_TRUE(asked);
    EXPECT_EQ(Recorder::describe(manager.operation()),
              "[authorization|checking|unmounting|formatting|mounting|verifying] +result");
    EXPECT_EQ(manager.operation()->result->fileSystem, FileSystem::fat32);
}

// A capacity check on a stick that keeps 1 GiB of its 8 GB. Only a full check can be stopped, and
// only until its check ends: it then lays the volume its quick probe sized, within the real part.
// A stop asked of a quick check (whose probe decides the volume's size) changes nothing.
TEST_F(ManagerWorldTest, OnlyAFullCheckStopsAndOnlyWhileItChecks)
{
    constexpr std::int64_t kReal = 1'073'741'824;
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full check" : "quick check");
        nlohmann::json description = oneStick(8'000'000'000);
        description["disks"][0]["counterfeit"] = {{"realBytes", kReal}, {"past", "wrap"}};
        // Slow reads keep the full check's read-back going long enough to be stopped in it.
        description["disks"][0]["readDelayMs"] = 10;
        TempWorld world(description);
        DiskManager manager;
        const Drive drive = listedDrive(manager);
        DiskPlan plan = planFor(drive, DiskAction::check);
        plan.volume.reset();  // the whole disk
        plan.scheme = PartitionScheme::mbr;
        plan.full = full;
        plan.confirmation = drive.confirmation();

        // Whether a stop would be taken at each stage, as the stage begins.
        std::vector<std::string> stoppableAt;
        QObject::connect(&manager, &DiskManager::operationChanged, [&] {
            const auto& log = manager.operation();
            if (manager.running() && log && log->stages.size() > stoppableAt.size()) {
                stoppableAt.push_back(Recorder::caseName(log->stages.back().stage) +
                                      (manager.stoppable() ? " stoppable" : ""));
            }
        });
        bool asked = false;
        QObject::connect(&manager, &DiskManager::progressChanged, [&] {
            // Past 5 %: a full check has ended its probe; a quick one is still probing.
            if (!asked && manager.progress().value_or(0) > 0.05 &&
                manager.operation()->stages.back().stage == DiskStage::checkingCapacity) {
                asked = true;
                EXPECT_EQ(manager.stoppable(), full);
                manager.stop();
                EXPECT_EQ(manager.stopRequested(), full);
            }
        });
        ASSERT_TRUE(waitDone([&](auto done) { manager.run(plan, drive, done); }, 120000));
        EXPECT_TRUE(asked);
        const std::string checking = full ? "checkingCapacity stoppable" : "checkingCapacity";
        const std::string before = full ? " stoppable" : "";
        EXPECT_EQ(stoppableAt,
                  (std::vector<std::string>{"authorization" + before, "checking" + before,
                                            "unmounting" + before, checking, "partitioning",
                                            "mounting", "verifying"}));
        EXPECT_FALSE(manager.stoppable());
        ASSERT_TRUE(manager.operation()->result) << Recorder::describe(manager.operation());
        const DiskResult& result = *manager.operation()->result;
        ASSERT_TRUE(result.capacity);
        ASSERT_TRUE(result.capacity->realBytes);
        EXPECT_LE(*result.capacity->realBytes, kReal);
        EXPECT_GT(*result.capacity->realBytes, kReal - 1'048'576);
        EXPECT_EQ(result.stoppedAt.has_value(), full);
        EXPECT_FALSE(result.capacity->full);
        EXPECT_EQ(result.fileSystem, FileSystem::fat32);

        // The drive as listed now: one fresh volume, within the part that keeps its data.
        const Drive after = listedDrive(manager);
        ASSERT_EQ(after.volumes.size(), 1u);
        const Volume& volume = after.volumes[0];
        EXPECT_EQ(volume.name, "TARNWELL");
        ASSERT_TRUE(volume.offset);
        EXPECT_LE(*volume.offset + volume.bytes, kReal);
    }
}

TEST_F(ManagerWorldTest, WorkerKilledMidScanIsInterrupted)
{
    // Large enough that the scan is still reading when it is killed.
    TempWorld world(oneStick(2'000'000'000'000));
    DiskManager manager;
    const Drive drive = listedDrive(manager);
    bool killed = false;
    QObject::connect(&manager, &DiskManager::operationChanged, [&] {
        const auto& log = manager.operation();
        if (killed || !log || log->stages.empty() ||
            log->stages.back().stage != DiskStage::scanning) {
            return;
        }
        const std::vector<pid_t> workers = workerChildren();
        ASSERT_EQ(workers.size(), 1u);
        killed = ::kill(workers[0], SIGKILL) == 0;
    });
    ASSERT_TRUE(
        waitDone([&](auto done) { manager.run(planFor(drive, DiskAction::scan), drive, done); }));
    EXPECT_TRUE(killed);
    EXPECT_EQ(Recorder::describe(manager.operation()),
              "[authorization|checking|scanning] interrupted");
}

}  // namespace
}  // namespace tarnwell
