#include "coordination/DiskManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordination/testing/ManagerHarness.h"
#include "coordination/testing/StandInWorker.h"
#include "platform/linux/PkexecLauncher.h"
#include "process/PrivilegedRunner.h"

// The manager's state machine, driven through the real hand-over: the sim backend's launcher
// starts a stand-in worker that prints prepared lines.
namespace tarnwell {
namespace {

using testing::Recorder;
using testing::TempWorld;
using testing::waitDone;
using Notes = std::vector<std::string>;

// Sets no authorization answer, so a test that needs the prompt to be cancelled copies this
// description and adds one. The name and size match handDrive(), which lets listing tests and run
// tests speak of the same stick.
const nlohmann::json kOneStick = {
    {"disks",
     {{{"bsd", "disk4"},
       {"bytes", 16'000'000'000},
       {"model", "Test Stick"},
       {"partitions", {{{"fileSystem", "FAT32"}, {"name", "STICK"}}}}}}}};

// A drive made without a listing, so that a run can start at once and a test's notes hold no
// listing signals. The numbers agree with each other: the volume starts at 1,048,576 and holds
// 15,998,951,424 bytes, which ends it exactly at the drive's 16,000,000,000.
Drive handDrive()
{
    Drive drive;
    drive.identity = {"disk4", 4242, 16'000'000'000, 512};
    drive.model = "Test Stick";
    drive.writable = true;
    Volume volume;
    volume.id = "disk4s1";
    volume.registryID = 4243;
    volume.name = "STICK";
    volume.fileSystem = "MS-DOS FAT32";
    volume.content = "Windows_FAT_32";
    volume.bytes = 15'998'951'424;
    volume.offset = 1'048'576;
    volume.writableMedia = true;
    drive.volumes.push_back(volume);
    return drive;
}

// Takes its identity from handDrive(), because a run whose plan and drive disagree about the disk
// ends as `changed` before any worker starts. It names no volume, as the scan covers the drive.
DiskPlan scanPlan()
{
    DiskPlan plan;
    plan.action = DiskAction::scan;
    plan.disk = handDrive().identity;
    plan.label = "UNTITLED";
    return plan;
}

// Turns the scan plan into a format of the stick's volume. The target and the snapshot come from
// separate handDrive() calls, which works because that function builds equal values each time.
DiskPlan formatPlan()
{
    DiskPlan plan = scanPlan();
    plan.action = DiskAction::format;
    plan.volume = handDrive().volumes[0].target();
    plan.fileSystem = FileSystem::exfat;
    plan.affectedDevices = {handDrive().volumes[0].snapshot()};
    return plan;
}

// Holds the world, worker, manager and recorder that a test shares. gtest builds the members
// before SetUp and destroys them after TearDown, so the locator's `this` stays valid for as long
// as it is installed.
class DiskManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::ensureApplication();
        // The path is looked up through the fixture when the locator is called, not copied here. A
        // test may install another locator after this to replace it.
        PrivilegedRunner::setOwnExecutableLocator([this] { return worker.path(); });
    }
    void TearDown() override { PrivilegedRunner::setOwnExecutableLocator({}); }

    // Runs the plan to its end; the manager must report the end.
    void runToEnd(const DiskPlan& plan, const Drive& drive = handDrive())
    {
        // A fatal failure here leaves only this helper, not the calling test.
        ASSERT_TRUE(waitDone([&](auto done) { manager.run(plan, drive, done); }));
        EXPECT_FALSE(manager.running());
    }

    // Declaration order matters: the world and worker exist before the manager, and the recorder
    // comes last because it is built on the manager. Destruction runs the other way, so the
    // recorder goes before the manager it refers to.
    TempWorld world{kOneStick};
    StandInWorker worker{WORKER_STANDIN};
    DiskManager manager;
    Recorder recorder{manager};
};

TEST_F(DiskManagerTest, CompleteRunNotifiesEveryAssignmentInOrder)
{
    // The second and third lines carry the same stage, so they should give one log entry but two
    // progress updates.
    worker.prints(R"({"stage":"Checking the selected device"})"
                  "\n"
                  R"({"stage":"Reading physical drive","progress":0})"
                  "\n"
                  R"({"stage":"Reading physical drive","progress":0.5,"etaSeconds":4})"
                  "\n"
                  R"({"result":{"readableBytes":16000000000,"unreadableBytes":0,"ranges":[]}})"
                  "\n");
    runToEnd(scanPlan());

    // Stage events announce progress and eta even when both stay empty, hence the repeated "-"
    // notes. The repeated scanning stage brings no new "operation" note, only 0.5 and 4. The
    // result changes the operation alone, and "running 0" comes last. A progress of 0 is a real
    // value and differs from "-".
    EXPECT_EQ(recorder.notes, (Notes{
                                  "running 1",
                                  "operation []",
                                  "progress -",
                                  "eta -",
                                  "operation [authorization]",
                                  "progress -",
                                  "eta -",
                                  "operation [authorization|checking]",
                                  "progress -",
                                  "eta -",
                                  "operation [authorization|checking|scanning]",
                                  "progress 0",
                                  "eta -",
                                  "progress 0.5",
                                  "eta 4",
                                  "operation [authorization|checking|scanning] +result",
                                  "running 0",
                              }));
    // The worker was given exactly the plan, in the two arguments after its own path; a scan
    // only reads, so it is started as the reader.
    const std::vector<std::string> arguments = worker.arguments();
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_EQ(arguments[1], "--disk-reader");
    // Decoding the argument and comparing whole plans catches a field lost or altered on the way
    // to the worker.
    EXPECT_EQ(wire::decodePlan(*wire::base64Decode(arguments[2])), scanPlan());
    ASSERT_TRUE(manager.operation());
    EXPECT_EQ(manager.operation()->result->readableBytes, 16'000'000'000);
}

TEST_F(DiskManagerTest, EventSignalCarriesEachFoldedEventInOrder)
{
    // Repeats, a result followed by an issue and a line that is no event: what the field
    // signals cannot tell apart, the event signal passes on one by one, already folded.
    const std::vector<std::string> events = {
        R"({"stage":"Checking the selected device"})",
        R"({"stage":"Checking the selected device"})",
        R"({"stage":"Writing file system","progress":0.5,"etaSeconds":4})",
        R"({"stage":"Writing file system","progress":0.5,"etaSeconds":4})",
        R"({"result":{"fileSystem":"exFAT"}})",
        R"({"issue":"verification"})",
    };
    std::string output;
    for (const std::string& line : events) {
        output += line + "\n";
        // Compares addresses rather than text, because the first two events are equal strings and
        // a comparison by value would insert the stray line twice.
        if (&line == &events[1]) {
            output += "not an event\n";
        }
    }
    worker.prints(output);

    std::vector<OperationEvent> seen;
    std::vector<bool> folded;
    // The log is read inside the handler, at the moment of the signal. Checking it after the run
    // would not show whether folding came before the announcement.
    QObject::connect(&manager, &DiskManager::eventAccepted, [&](const OperationEvent& event) {
        seen.push_back(event);
        const auto& log = manager.operation();
        // Each clause applies only to a field the event carries: a result or issue must already be
        // in the log, and a stage must be its last entry with the matching eta. An issue event
        // therefore says nothing about the result that came before it.
        folded.push_back(
            log && (!event.result || log->result == event.result) &&
            (!event.issue || log->issue == event.issue) &&
            (!event.stage || (!log->stages.empty() && log->stages.back().stage == *event.stage &&
                              manager.eta() == event.etaSeconds)));
    });
    runToEnd(formatPlan());

    // First the waiting stage the manager records before the launch, then the worker's events.
    std::vector<OperationEvent> expected(1);
    expected[0].stage = DiskStage::authorization;
    for (const std::string& line : events) {
        // The stray line has no entry here, so seven events are expected: the waiting stage and
        // the worker's six, repeats included.
        expected.push_back(wire::decodeEvent(line));
    }
    EXPECT_EQ(seen, expected);
    // Comparing with a vector of the expected size also fails if the signal came too often or too
    // seldom.
    EXPECT_EQ(folded, std::vector<bool>(expected.size(), true));
}

TEST_F(DiskManagerTest, SecondRunIsDroppedAndFirstLogUntouched)
{
    worker.prints(R"({"result":{"readableBytes":1,"unreadableBytes":0}})"
                  "\n");
    // The flag is shared with the callback because the manager belongs to the fixture and outlives
    // this test's locals; a failed assertion could otherwise leave the callback with a dangling
    // reference.
    auto first = std::make_shared<bool>(false);
    manager.run(scanPlan(), handDrive(), [first] { *first = true; });
    // Taken after the first run has made its opening notes, so any difference below comes from the
    // second call.
    const Notes before = recorder.notes;

    bool secondDone = false;
    manager.run(formatPlan(), handDrive(), [&] { secondDone = true; });
    EXPECT_TRUE(secondDone);  // refused at once
    EXPECT_EQ(recorder.notes, before);

    // The first run's completion already went to its own flag, so the end is awaited through the
    // signal, which also fires on a start and is therefore filtered.
    ASSERT_TRUE(waitDone([&](auto done) {
        QObject::connect(&manager, &DiskManager::runningChanged, [&, done] {
            if (!manager.running()) {
                done();
            }
        });
    }));
    EXPECT_TRUE(*first);
    ASSERT_TRUE(manager.operation());
    EXPECT_EQ(manager.operation()->action, DiskAction::scan);
    // The worker sent a result without any stage, which leaves the manager's own waiting stage as
    // the only one.
    EXPECT_EQ(Recorder::describe(manager.operation()), "[authorization] +result");
}

TEST_F(DiskManagerTest, PlanThatFailsValidationStartsNoWorker)
{
    DiskPlan plan = scanPlan();
    plan.disk.registryID = 9999;  // the drive was replaced since review
    bool done = false;
    manager.run(plan, handDrive(), [&] { done = true; });

    EXPECT_TRUE(done);
    // Validation happens inside run(): the completion has been called before it returns, with no
    // event loop turning. The log holds the issue `changed` and not even the authorization stage,
    // since the launch was never reached.
    EXPECT_EQ(recorder.notes, (Notes{"running 1", "operation []", "progress -", "eta -",
                                     "operation [] changed", "running 0"}));
    EXPECT_TRUE(worker.arguments().empty());
}

// One case of worker output and the state it must leave. In `progress` and `eta`, "-" stands for
// no value.
struct Folding {
    const char* name;
    std::string output;  // what the worker prints
    std::string stages;  // the log at the end, as the recorder describes it
    std::string progress;
    std::string eta;
};

// Adds the parameter to the existing fixture, so the cases run with the same world, worker and
// locator as the plain tests.
class FoldingTest : public DiskManagerTest, public ::testing::WithParamInterface<Folding> {};

TEST_P(FoldingTest, EventsFoldIntoLogAndProgress)
{
    // Every case runs under a format plan, even those that print a reading stage: folding follows
    // the worker's lines and does not check them against the plan's action.
    worker.prints(GetParam().output);
    runToEnd(formatPlan());
    EXPECT_EQ(Recorder::describe(manager.operation()), GetParam().stages);
    EXPECT_EQ(Recorder::number(manager.progress()), GetParam().progress);
    EXPECT_EQ(Recorder::number(manager.eta()), GetParam().eta);
}

// A stage equal to the last one is not logged again, but one that returns after another is:
// checking, unmounting, checking gives three entries. A new stage replaces progress and eta, so
// 0.5 and 12 become "-" after a stage without them, while a result or an issue leaves them alone.
// Output that ends with neither a result nor an issue gives `interrupted`, and so does a final
// line without its newline, as it is not taken as an event. The case names become test names, so
// they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Events, FoldingTest,
    ::testing::Values(Folding{"RepeatedStageOnce",
                              R"({"stage":"Checking the selected device"})"
                              "\n"
                              R"({"stage":"Checking the selected device"})"
                              "\n",
                              "[authorization|checking] interrupted", "-", "-"},
                      Folding{"ReturningStageAgain",
                              R"({"stage":"Checking the selected device"})"
                              "\n"
                              R"({"stage":"Unmounting volume"})"
                              "\n"
                              R"({"stage":"Checking the selected device"})"
                              "\n"
                              R"({"result":{}})"
                              "\n",
                              "[authorization|checking|unmounting|checking] +result", "-", "-"},
                      Folding{"ResultKeepsProgress",
                              R"({"stage":"Reading physical drive","progress":0.5,"etaSeconds":12})"
                              "\n"
                              R"({"result":{"readableBytes":5,"unreadableBytes":0}})"
                              "\n",
                              "[authorization|scanning] +result", "0.5", "12"},
                      Folding{"StageWithoutProgressClearsIt",
                              R"({"stage":"Reading physical drive","progress":0.5,"etaSeconds":12})"
                              "\n"
                              R"({"stage":"Verifying volume"})"
                              "\n",
                              "[authorization|scanning|verifying] interrupted", "-", "-"},
                      Folding{"IssueKeepsLastProgress",
                              R"({"stage":"Reading physical drive","progress":0.25,"etaSeconds":3})"
                              "\n"
                              R"({"issue":"scanIncomplete"})"
                              "\n",
                              "[authorization|scanning] scanIncomplete", "0.25", "3"},
                      Folding{"ResultThenIssueBothKept",
                              R"({"result":{"scheme":"GPT"}})"
                              "\n"
                              R"({"issue":"verification"})"
                              "\n",
                              "[authorization] +result verification", "-", "-"},
                      Folding{"UndecodableLinesSkipped",
                              "not json\n[1]\n\n"
                              R"({"stage":"Mounting volume"})"
                              "\n"
                              R"({"result":{"fileSystem":"exFAT"}})"
                              "\n",
                              "[authorization|mounting] +result", "-", "-"},
                      Folding{"ResultOnUnterminatedLineNeverSeen",
                              R"({"stage":"Writing file system"})"
                              "\n"
                              R"({"result":{}})",
                              "[authorization|formatting] interrupted", "-", "-"}),
    [](const ::testing::TestParamInfo<Folding>& info) { return std::string(info.param.name); });

// The log keeps both a result and a later issue, so the report has to choose. It must end with the
// issue's text and leave out the success line, or a failed verification would read as a verified
// disk.
TEST_F(DiskManagerTest, ReportShowsIssueOverResult)
{
    worker.prints(R"({"result":{"scheme":"GPT"}})"
                  "\n"
                  R"({"issue":"verification"})"
                  "\n");
    runToEnd(formatPlan());
    const std::string report = manager.operation()->report();
    EXPECT_TRUE(report.ends_with(
        "verification · The mounted volume or partition layout did not match the requested "
        "settings.\n"))
        << report;
    EXPECT_EQ(report.find("Verified GPT"), std::string::npos);
}

TEST_F(DiskManagerTest, WorkerKilledAfterAStageIsInterrupted)
{
    worker.prints(R"({"stage":"Checking the selected device"})"
                  "\n");
    // The worker dies by a signal instead of exiting. The stage it had already printed stays in
    // the log.
    worker.ends("kill");
    runToEnd(scanPlan());
    EXPECT_EQ(Recorder::describe(manager.operation()), "[authorization|checking] interrupted");
}

TEST_F(DiskManagerTest, MissingOwnExecutableIsUnexpectedAfterWaiting)
{
    // Replaces the locator from SetUp with one that finds nothing. The failure comes after the
    // waiting stage is recorded, unlike a plan that fails validation, whose log has no stage.
    PrivilegedRunner::setOwnExecutableLocator([] { return std::nullopt; });
    runToEnd(scanPlan());
    EXPECT_EQ(Recorder::describe(manager.operation()), "[authorization] unexpected");
}

TEST_F(DiskManagerTest, PlanThatCannotBeEncodedIsUnexpected)
{
    DiskPlan plan = scanPlan();
    // The byte 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the label is not
    // valid text. Validation lets it pass for a scan, and the failure shows up at encoding, after
    // the waiting stage but before a worker starts.
    plan.label = "\xc3";  // a scan does not check its label; the encoder refuses it
    runToEnd(plan);
    EXPECT_EQ(Recorder::describe(manager.operation()), "[authorization] unexpected");
    EXPECT_TRUE(worker.arguments().empty());
}

TEST_F(DiskManagerTest, ClearIsRefusedDuringRunAndEmptiesAfter)
{
    worker.prints(R"({"stage":"Reading physical drive","progress":1,"etaSeconds":0})"
                  "\n"
                  R"({"result":{"readableBytes":1,"unreadableBytes":0}})"
                  "\n");
    // clear() is called straight after run(), while the run is still going. It must leave the log
    // in place and send no signal.
    ASSERT_TRUE(waitDone([&](auto done) {
        manager.run(scanPlan(), handDrive(), done);
        const Notes before = recorder.notes;
        manager.clear();
        EXPECT_EQ(recorder.notes, before);
        EXPECT_TRUE(manager.operation());
    }));
    ASSERT_TRUE(manager.operation());
    // Progress outlives the run, which gives the later clear() something to reset.
    EXPECT_EQ(manager.progress(), 1.0);

    recorder.notes.clear();
    manager.clear();
    // Clearing announces all three fields, so a view following the signals does not keep the old
    // progress.
    EXPECT_EQ(recorder.notes, (Notes{"operation none", "progress -", "eta -"}));
    EXPECT_FALSE(manager.operation());
}

// ---- Listing ----

TEST_F(DiskManagerTest, ReloadListsThenFailedListingEmptiesDrives)
{
    ASSERT_TRUE(waitDone([&](auto done) { manager.reload(done); }));
    ASSERT_EQ(manager.drives().size(), 1u);
    EXPECT_EQ(manager.drives()[0].identity.bsd, "disk4");
    EXPECT_EQ(recorder.notes,
              (Notes{"refreshing 1", "drives 1", "catalogError -", "refreshing 0"}));

    // Makes the listing tool exit with status 1 from now on. The earlier listing succeeded, so the
    // manager has a drive it could wrongly keep showing.
    sim::addFault(world.world(), {{"tool", "diskutil"}, {"verb", "list"}, {"status", 1}});
    recorder.notes.clear();
    ASSERT_TRUE(waitDone([&](auto done) { manager.reload(done); }));
    const std::string error(message(DiskIssue::invalidDevice));
    // The old drives are dropped rather than left beside the error, and refreshing ends last, when
    // both the drives and the error are already up to date.
    EXPECT_EQ(recorder.notes,
              (Notes{"refreshing 1", "drives 0", "catalogError " + error, "refreshing 0"}));
}

TEST_F(DiskManagerTest, ReloadRefusedWhileListing)
{
    // Started without a completion, which is why the end is awaited through refreshingChanged
    // further down.
    manager.reload();
    const Notes before = recorder.notes;
    bool refused = false;
    manager.reload([&] { refused = true; });
    // A refused reload still calls its completion, and does so before returning, so a caller
    // waiting on it does not hang.
    EXPECT_TRUE(refused);
    EXPECT_EQ(recorder.notes, before);
    ASSERT_TRUE(waitDone([&](auto done) {
        QObject::connect(&manager, &DiskManager::refreshingChanged, [&, done] {
            if (!manager.refreshing()) {
                done();
            }
        });
    }));
    // The notes of exactly one listing: the refused call neither started a second one nor queued
    // it for later.
    EXPECT_EQ(recorder.notes,
              (Notes{"refreshing 1", "drives 1", "catalogError -", "refreshing 0"}));
}

TEST_F(DiskManagerTest, ReloadRefusedWhileRunningButRunAllowedWhileListing)
{
    worker.prints(R"({"result":{}})"
                  "\n");
    // The listing is left unfinished on purpose, so that the run below starts while it is under
    // way.
    manager.reload();
    ASSERT_TRUE(waitDone([&](auto done) {
        manager.run(scanPlan(), handDrive(), done);  // a listing does not stop a run
        ASSERT_TRUE(manager.running());
        const Notes before = recorder.notes;
        bool refused = false;
        manager.reload([&] { refused = true; });
        EXPECT_TRUE(refused);
        EXPECT_EQ(recorder.notes, before);
    }));
    EXPECT_EQ(Recorder::describe(manager.operation()), "[authorization] +result");
    // The run and the listing may end in either order. Waiting is right only while the listing is
    // still going; once it has ended, no further signal would come and the wait would fail.
    if (manager.refreshing()) {
        ASSERT_TRUE(waitDone(
            [&](auto done) { QObject::connect(&manager, &DiskManager::refreshingChanged, done); }));
    }
    EXPECT_EQ(manager.drives().size(), 1u);
}

// ---- Authorization in the world ----

TEST(DiskManagerPrompt, CancelledPromptEndsWithAuthorizationAndOneStage)
{
    // This test has no fixture, because its world needs a different description, so it does the
    // setup and cleanup itself.
    testing::ensureApplication();
    nlohmann::json description = kOneStick;
    description["authorization"] = "cancelled";
    TempWorld world(description);
    StandInWorker worker(WORKER_STANDIN);
    // Had the worker been started, it would have delivered a result. The missing result and the
    // empty arguments together show that the cancelled prompt kept it from running.
    worker.prints(R"({"result":{}})"
                  "\n");
    PrivilegedRunner::setOwnExecutableLocator([&] { return worker.path(); });

    DiskManager manager;
    ASSERT_TRUE(waitDone([&](auto done) { manager.run(scanPlan(), handDrive(), done); }));
    EXPECT_EQ(Recorder::describe(manager.operation()), "[authorization] authorization");
    EXPECT_TRUE(worker.arguments().empty());
    // The locator refers to the local worker, so it is removed before that worker goes out of
    // scope.
    PrivilegedRunner::setOwnExecutableLocator({});
}

// The linux backend starts the worker through the elevation program named by the setting.
struct Elevation {
    const char* name;
    const char* refuse;  // the stand-in elevation program's status, or null to run the worker
    // The expected log at the end, in the form the recorder describes it.
    const char* log;
};

class LinuxElevationTest : public ::testing::TestWithParam<Elevation> {};

TEST_P(LinuxElevationTest, RunGoesThroughTheConfiguredElevationProgram)
{
    testing::ensureApplication();
    platform::install(platform::makeLinuxPlatform());
    ::setenv("TARNWELL_ELEVATOR", ELEVATOR_STANDIN, 1);
    if (GetParam().refuse != nullptr) {
        ::setenv("TARNWELL_TEST_ELEVATOR_REFUSE", GetParam().refuse, 1);
    }
    StandInWorker worker(WORKER_STANDIN);
    worker.prints(R"({"stage":"Checking the selected device"})"
                  "\n"
                  R"({"result":{}})"
                  "\n");
    worker.ends("exit 0");
    PrivilegedRunner::setOwnExecutableLocator([&] { return worker.path(); });

    DiskManager manager;
    EXPECT_TRUE(waitDone([&](auto done) { manager.run(scanPlan(), handDrive(), done); }));
    EXPECT_EQ(Recorder::describe(manager.operation()), GetParam().log);
    // Holds in both directions: a refused start must leave the worker without arguments, and a
    // granted one must have reached it.
    EXPECT_EQ(worker.arguments().empty(), GetParam().refuse != nullptr);

    // The locator and the environment belong to the whole process; left set, they would reach the
    // tests that run after this one.
    PrivilegedRunner::setOwnExecutableLocator({});
    ::unsetenv("TARNWELL_TEST_ELEVATOR_REFUSE");
    ::unsetenv("TARNWELL_ELEVATOR");
}

// pkexec exits with 126 when the dialog is dismissed and 127 when authorization is not obtained.
// Both must end as the same `authorization` issue, with the waiting stage as the only one.
INSTANTIATE_TEST_SUITE_P(
    Statuses, LinuxElevationTest,
    ::testing::Values(Elevation{"Granted", nullptr, "[authorization|checking] +result"},
                      Elevation{"Dismissed", "126", "[authorization] authorization"},
                      Elevation{"NotAuthorised", "127", "[authorization] authorization"}),
    [](const ::testing::TestParamInfo<Elevation>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwell
