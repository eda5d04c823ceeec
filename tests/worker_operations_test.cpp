// The worker's four operations end to end: the built executable in worker mode against simulated
// drive worlds, its event stream compared line by line and the stand-in tools' runs compared
// argument by argument.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "catalog/testing/HostilePlists.h"
#include "worker/DiskWorker.h"
#include "worker_harness.h"

namespace tarnwell::testing_worker {
namespace {

using Runs = std::vector<std::vector<std::string>>;
using Stages = std::vector<DiskStage>;

// Decimal gigabytes, as sticks are sold, so sizes here don't fall on whole MiB. The GPT cases
// depend on it: 16,000,000,000 less the 210 MiB reserve (220,200,960) is 15,779,799,040, and the
// failing case passes 512 less than that. Change this value and that literal has to change too.
constexpr std::int64_t kStickBytes = 16'000'000'000;
constexpr std::int64_t kMiB = 1'048'576;

// A 16 GB stick with one FAT32 partition (disk4s1) on an MBR map.
json stick(bool mounted, json partitionExtras = json::object(), json diskExtras = json::object())
{
    // The partition starts 1 MiB in and runs to the last byte of the stick: 1,048,576 +
    // 15,998,951,424 = 16,000,000,000. The key "mounted" decides whether the worker has to unmount
    // first, which changes the stages and tool runs a case must expect.
    json partition = {{"content", "Windows_FAT_32"}, {"offset", kMiB},
                      {"bytes", kStickBytes - kMiB}, {"fileSystem", "FAT32"},
                      {"name", "KESTREL"},           {"clusterBytes", 32768},
                      {"mounted", mounted}};
    // Extras are merged after the defaults, so a key given by a case replaces the default. The
    // merge is shallow: a nested object is replaced whole, not combined with the one already
    // there.
    partition.update(partitionExtras);
    json disk = {{"bsd", "disk4"},       {"registryID", std::uint64_t{4000}},
                 {"bytes", kStickBytes}, {"scheme", "MBR"},
                 {"model", "Kestrel"},   {"partitions", json::array({partition})}};
    // Merged after the partition list is in place, so disk extras holding "partitions" would throw
    // away the partition built above together with its extras. Partition changes belong in
    // partitionExtras.
    disk.update(diskExtras);
    return {{"disks", json::array({disk})}};
}

// A small card for read scans.
json card(json diskExtras = json::object())
{
    // Sized for speed and round numbers: 1 MiB before the partition plus 63 MiB in it makes 64
    // MiB, which a scan covers in 64 reads when nothing is unreadable. The volume starts
    // unmounted, so no mount state enters into the scan cases.
    json disk = {{"bsd", "disk4"},
                 {"registryID", std::uint64_t{4000}},
                 {"bytes", 64 * kMiB},
                 {"scheme", "MBR"},
                 {"partitions", json::array({{{"content", "Windows_FAT_32"},
                                              {"offset", kMiB},
                                              {"bytes", 63 * kMiB},
                                              {"fileSystem", "FAT32"},
                                              {"name", "CARD"},
                                              {"mounted", false}}})}};
    // Scan cases put their device behaviour here, at disk level: "unreadable" ranges,
    // "readDelayMs" and "readLimit". Their offsets count from the start of the disk, not of the
    // partition.
    disk.update(diskExtras);
    return {{"disks", json::array({disk})}};
}

PlanRequest format(FileSystem fs, std::string label, std::optional<std::int64_t> cluster = {})
{
    // The values go by position, in the member order of PlanRequest: action, disk, volume, file
    // system, scheme, label, cluster. A member inserted in the middle of that struct would shift
    // these values. The trailing `full` is left out and keeps its default, false. The scheme is a
    // filler, since a format is expected to report none.
    return {DiskAction::format,   "disk4",          "disk4s1", fs,
            PartitionScheme::mbr, std::move(label), cluster};
}

PlanRequest repair()
{
    // File system, scheme and label are fillers that makePlan copies into the plan all the same.
    // The empty last value means no cluster size is asked for. The Sequence test expects FAT32
    // back because that is what the stick holds, not because it is named here.
    return {DiskAction::repair,   "disk4", "disk4s1", FileSystem::fat32,
            PartitionScheme::mbr, "",      {}};
}

PlanRequest resetTo(PartitionScheme scheme, FileSystem fs, std::string label,
                    std::optional<std::int64_t> cluster = {})
{
    // The empty third value leaves the volume out, so makePlan sets no plan.volume. That is why a
    // failed reset in the Failure table can't count as remounted: there is no volume in the plan
    // to compare a mount against.
    return {DiskAction::reset, "disk4", {}, fs, scheme, std::move(label), cluster};
}

PlanRequest scanRequest()
{
    // The defaults of PlanRequest already describe a scan of disk4, with no target volume and no
    // full check.
    return {};
}

// Stages without the scan's repeated progress messages.
Stages distinctStages(const WorkerRun& run)
{
    // Takes the stages in order and drops a scanning stage that directly follows another.
    // Checking, scanning, scanning, scanning becomes checking, scanning. Other repeats stay,
    // because two formatting stages in a row are meaningful: they show the two-step write used
    // when a cluster size is given.
    Stages stages;
    for (DiskStage stage : run.stages()) {
        // The test for an empty list has to come before back(), which is undefined on an empty
        // vector.
        if (stage != DiskStage::scanning || stages.empty() || stages.back() != stage) {
            stages.push_back(stage);
        }
    }
    return stages;
}

// The number of stand-in runs the worker makes, for this world and plan, up to and including the
// first run of `verb` (a diskutil verb or a formatting tool's name): where a run-counted fault must
// be placed to strike right after that run.
int runsThrough(const json& description, const PlanRequest& request, const std::string& verb)
{
    // A rehearsal in a world of its own, so nothing it writes reaches the world of the real test.
    // The world must exist before makePlan, which looks up disk4 in the simulated listing and
    // throws if it isn't there.
    const TempWorld probe(description);
    const DiskPlan plan = makePlan(request);
    // Taken after the plan is made, so that tool runs logged while listing the drive are not
    // counted as the worker's. Callers add the resulting fault after their own makePlan for the
    // same reason.
    const std::size_t before = probe.log("tools.log").size();
    const WorkerRun run = runWorker(probe.dir(), plan);
    const std::vector<json> toolsLog = probe.log("tools.log");
    for (std::size_t i = before; i < toolsLog.size(); ++i) {
        const json& args = toolsLog[i].at("args");
        // A diskutil run is recognised by its first argument, such as "eraseVolume", and a
        // formatting tool by its own name, such as "newfs_exfat". The empty check keeps args[0]
        // from being read on a run without arguments.
        if (toolsLog[i].at("tool") == verb || (!args.empty() && args[0] == verb)) {
            // The count is one-based and includes read-only queries, unlike writingRuns, because
            // the log is not filtered here. With 3 entries before the worker and the match at
            // index 7, the result is 7 - 3 + 1 = 5, so a fault set to 5 strikes right after that
            // run.
            return static_cast<int>(i - before + 1);
        }
    }
    // Thrown rather than returned as a number: a fault placed at a made-up count might not strike
    // at all, and the test would then fail, or even pass, for an unrelated reason.
    throw std::runtime_error("the worker never ran " + verb);
}

// ---- Guarded tool runs and the raw-access probe, called in this process on a world ----

struct GuardCase {
    // Doubles as the test name suffix, so it must be unique within the table and hold letters,
    // digits or underscores, as GoogleTest requires.
    std::string name;
    // May be empty, in which case the world is left as it was when the drive was listed.
    std::function<void(const TempWorld&)> before;  // what happens to the world first
    std::string tool;
    std::vector<std::string> arguments;
    bool staleVolume;                // the volume identity names a recreated partition
    std::optional<DiskIssue> issue;  // absent: the run succeeds
    // Whether tools.log grew during the call. It separates a refusal before the tool from a
    // failure noticed after it, which the issue alone can't do: DiskIssue::changed appears in this
    // table with both values.
    bool toolRan;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as a dump of the object's bytes instead of its name.
void PrintTo(const GuardCase& c, std::ostream* os)
{
    *os << c.name;
}

class Guard : public testing::TestWithParam<GuardCase> {};

// Calls DiskWorker::checkedRun directly in the test process. The identity is recorded first, then
// the world is changed, then the tool is run with the recorded identity, so a difference between
// the two must show up as an issue.
TEST_P(Guard, IdentityAroundTheToolAndItsWords)
{
    const GuardCase& c = GetParam();
    const TempWorld world(stick(true));
    const Drive drive = listedDrive("disk4");
    std::optional<VolumeIdentity> volume = drive.volumes.at(0).target();
    ASSERT_TRUE(volume);
    if (c.staleVolume) {
        // The disk identity is left as listed and the volume alone gets a registry ID that no
        // longer matches. The refusal this case expects can therefore come from the volume check,
        // not from the disk check.
        volume->registryID += 1000;
    }
    if (c.before) {
        // Has to follow the listing above. Had the drive been replugged before it was listed, the
        // recorded identity would already be the new one and there would be no change to detect.
        c.before(world);
    }
    const std::size_t before = world.log("tools.log").size();

    std::optional<DiskIssue> issue;
    try {
        // DiskIssue::repair is what a plain tool failure is to be reported as. The table relies on
        // it: "Permission denied" from diskutil ends as repair, while the same words from
        // newfs_msdos are raised to rawAccess.
        DiskWorker::checkedRun(c.tool, c.arguments, drive.identity, volume, DiskIssue::repair);
    } catch (const IssueError& error) {
        issue = error.issue();
    }
    EXPECT_EQ(issue, c.issue);
    // Because some cases expect no growth at all, the identity check before the tool must not
    // itself add a run to tools.log.
    EXPECT_EQ(world.log("tools.log").size() > before, c.toolRan);
}

std::function<void(const TempWorld&)> withFaults(std::vector<json> faults)
{
    // The faults are captured by value because the returned function runs long after this call,
    // when the test body starts, and the parameter is gone by then.
    return [faults](const TempWorld& world) {
        for (const json& fault : faults) {
            world.addFault(fault);
        }
    };
}

const std::vector<std::string> kRepair{"repairVolume", "disk4s1"};
// The tool is handed the raw device, /dev/rdisk4s1, while the diskutil runs name the partition as
// plain disk4s1.
const std::vector<std::string> kNewfs{"-F", "32", "-b", "4096", "-v", "X", "/dev/rdisk4s1"};
const std::string kDiskutilTool(platform::kDiskutil);

// The table pins the order of precedence. An identity that fails beforehand stops the tool from
// starting. After a run the disk is checked again, even if the tool succeeded, and a lost disk
// outranks whatever the tool printed: an unplug after "media is read-only" is disconnected, not
// write protection. The tool's words count once the disk has proved to be the same, and permission
// words mean rawAccess just from the formatting tool.
INSTANTIATE_TEST_SUITE_P(
    CheckedRun, Guard,
    testing::Values(
        GuardCase{"SameDiskSucceeds", {}, kDiskutilTool, kRepair, false, {}, true},
        GuardCase{"RepluggedBeforeStopsBeforeTheTool",
                  [](const TempWorld& w) { sim::replug(w.world(), "disk4"); }, kDiskutilTool,
                  kRepair, false, DiskIssue::changed, false},
        GuardCase{"UnpluggedBeforeStopsBeforeTheTool",
                  [](const TempWorld& w) { sim::unplug(w.world(), "disk4"); }, kDiskutilTool,
                  kRepair, false, DiskIssue::disconnected, false},
        GuardCase{"RecreatedVolumeStopsBeforeTheTool",
                  {},
                  kDiskutilTool,
                  kRepair,
                  true,
                  DiskIssue::changed,
                  false},
        GuardCase{"ReplacedAfterASuccessfulRun",
                  withFaults({{{"event", "replug"}, {"disk", "disk4"}, {"afterToolRuns", 1}}}),
                  kDiskutilTool, kRepair, false, DiskIssue::changed, true},
        GuardCase{"UnpluggedAfterAFailedRunWinsOverItsWords",
                  withFaults({{{"tool", "diskutil"}, {"stderr", "media is read-only"}},
                              {{"event", "unplug"}, {"disk", "disk4"}, {"afterToolRuns", 1}}}),
                  kDiskutilTool, kRepair, false, DiskIssue::disconnected, true},
        // The world runs its own copy of the formatting tool; the rule still goes by the name.
        GuardCase{"PermissionWordsFromTheFormattingTool",
                  withFaults({{{"tool", "newfs_msdos"}, {"stderr", "Permission denied"}}}),
                  std::string(platform::kNewfsMsdos), kNewfs, false, DiskIssue::rawAccess, true},
        GuardCase{"PermissionWordsFromTheDiskUtility",
                  withFaults({{{"tool", "diskutil"}, {"stderr", "Permission denied"}}}),
                  kDiskutilTool, kRepair, false, DiskIssue::repair, true}),
    [](const auto& info) { return info.param.name; });

TEST(CheckedRunOnWorld, ToolThatCannotStartIsNotAnIssue)
{
    const TempWorld world(stick(true));
    const Drive drive = listedDrive("disk4");
    // Removed after the listing, so the drive identity is real and the sole thing wrong is that
    // the executable is gone when it is to be started.
    fs::remove(world.dir() / "usr/sbin/diskutil");
    // Two conditions in one: something must be thrown, and it must not be an IssueError. The inner
    // catch swallows an IssueError, so a wrong type is reported by name there and again here,
    // since nothing then leaves the block.
    EXPECT_THROW(
        {
            try {
                DiskWorker::diskutil(kRepair, drive.identity, drive.volumes.at(0).target(),
                                     DiskIssue::repair);
            } catch (const IssueError& error) {
                ADD_FAILURE() << "reported as " << rawValue(error.issue());
            }
        },
        std::exception);
}

// A disk-tool answer built to exhaust its reader ends the worker as any unusable answer does: one
// issue line after the checking stage, exit status 1, no crash.
TEST(HostileToolAnswer, WorkerEndsWithInvalidDevice)
{
    // Both answers are small on disk compared with what reading them naively would cost. The first
    // goes deep enough to exhaust a recursive reader's stack; in the second, 50 levels that each
    // refer twice to the next would expand to about 2 to the power of 50 objects.
    const std::vector<std::pair<std::string, std::string>> answers{
        {"200,000 nested arrays", hostile::nestedArrays(200'000)},
        {"binary objects shared twice per level", hostile::sharedTwicePerLevel(50)},
    };
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        const TempWorld world(stick(true));
        const DiskPlan plan = makePlan(PlanRequest{});  // a scan of disk4
        // Swapped in after the plan is made, since makePlan needs a usable listing to find disk4.
        // The worker is then the one that meets the bad answer.
        hostile::diskToolAnswers(world.dir(), answer);
        const WorkerRun run = runWorker(world.dir(), plan);
        expectWellFormed(run);
        // The checking stage and the issue. A third line would mean that the worker went on to
        // another stage with an answer it could not use.
        EXPECT_EQ(run.lines.size(), 2u);
        EXPECT_EQ(run.issue(), DiskIssue::invalidDevice);
        EXPECT_EQ(run.status, 1);
    }
    // Expanding the shared objects took gigabytes before the crash.
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    // On Linux ru_maxrss is in kilobytes, so the limit is 262,144 kB, or 256 MiB. RUSAGE_CHILDREN
    // gives the largest child this process has waited for so far, which includes workers started
    // by earlier tests in the same run, not just the two above.
    EXPECT_LT(children.ru_maxrss, 256 * 1024) << "kilobytes";
}

struct RawAccessCase {
    std::string name;
    std::function<void(const TempWorld&)> before;
    std::optional<DiskIssue> issue;
};

void PrintTo(const RawAccessCase& c, std::ostream* os)
{
    *os << c.name;
}

class RawAccess : public testing::TestWithParam<RawAccessCase> {};

// The in-process counterpart of the Guard test for the raw-device probe. The identity is taken
// before the hook, so a replug or unplug has to be noticed against the old record. An empty issue
// means that verifyRawAccess returned normally.
TEST_P(RawAccess, OpenOrTheReasonWhyNot)
{
    const RawAccessCase& c = GetParam();
    const TempWorld world(card());
    const DiskIdentity disk = listedDrive("disk4").identity;
    if (c.before) {
        c.before(world);
    }
    std::optional<DiskIssue> issue;
    try {
        DiskWorker::verifyRawAccess(disk);
    } catch (const IssueError& error) {
        issue = error.issue();
    }
    EXPECT_EQ(issue, c.issue);
}

std::function<void(const TempWorld&)> openFails(int error)
{
    // The outer braces are the vector and the next pair is one fault object with two keys.
    // Dropping a level would make nlohmann's initializer lists build something else.
    return withFaults({{{"rawOpen", "disk4"}, {"errno", error}}});
}

// The error number decides the issue: EPERM and EACCES are refusals of permission and give
// rawAccess, whereas EBUSY and EIO give the general scanAccess. A drive that is gone or
// re-attached is reported as such rather than as a failed open.
INSTANTIATE_TEST_SUITE_P(
    VerifyRawAccess, RawAccess,
    testing::Values(RawAccessCase{"Opens", {}, {}},
                    RawAccessCase{"NotPermitted", openFails(EPERM), DiskIssue::rawAccess},
                    RawAccessCase{"AccessDenied", openFails(EACCES), DiskIssue::rawAccess},
                    RawAccessCase{"Busy", openFails(EBUSY), DiskIssue::scanAccess},
                    RawAccessCase{"InputOutputError", openFails(EIO), DiskIssue::scanAccess},
                    RawAccessCase{"Unplugged",
                                  [](const TempWorld& w) { sim::unplug(w.world(), "disk4"); },
                                  DiskIssue::disconnected},
                    RawAccessCase{"Replugged",
                                  [](const TempWorld& w) { sim::replug(w.world(), "disk4"); },
                                  DiskIssue::changed}),
    [](const auto& info) { return info.param.name; });

// ---- Successful runs: stages in order and the exact tool runs ----

struct SequenceCase {
    std::string name;
    json world;
    PlanRequest request;
    // Compared with distinctStages, so scanning appears once here however many progress messages a
    // scan sends, while a repeated formatting stage has to be listed twice.
    Stages stages;
    Runs runs;  // the writing stand-in runs, in order
};

void PrintTo(const SequenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class Sequence : public testing::TestWithParam<SequenceCase> {};

// Runs the worker once normally and compares stages, tool runs and result with the table. Unless
// the case is a scan, it then repeats the run in a second identical world with a closed stop line
// and expects the same outcome.
TEST_P(Sequence, StagesToolRunsAndResult)
{
    const SequenceCase& c = GetParam();
    const TempWorld world(c.world);
    const DiskPlan plan = makePlan(c.request);
    // Runs logged while the plan was being made are skipped by passing this count to writingRuns.
    // Read-only queries by the worker itself are dropped there as well, so the table lists just
    // the runs that change something.
    const std::size_t before = world.log("tools.log").size();

    const WorkerRun run = runWorker(world.dir(), plan);

    expectWellFormed(run);
    // An ASSERT because the result is dereferenced below; the last line is printed since it holds
    // the issue when there is no result.
    ASSERT_TRUE(run.result()) << run.lines.back();
    EXPECT_EQ(distinctStages(run), c.stages);
    EXPECT_EQ(writingRuns(world.log("tools.log"), before), c.runs);

    const DiskResult result = *run.result();
    // A scan has no file system, cluster or scheme to compare. It must also not reach the second
    // half: a scan does obey the stop line, so a line closed from the start would end it at byte 0
    // and the two runs would differ.
    if (c.request.action == DiskAction::scan) {
        return;
    }
    const FileSystem expected =
        c.request.action == DiskAction::repair ? FileSystem::fat32 : c.request.fileSystem;
    EXPECT_EQ(result.fileSystem, expected);
    // Both fields have to be present before they are read; comparing an empty optional later would
    // give a less clear failure.
    ASSERT_TRUE(result.usableBytes && result.clusterBytes);
    EXPECT_GT(*result.usableBytes, 0);
    if (c.request.cluster) {
        EXPECT_EQ(result.clusterBytes, c.request.cluster);
    }
    // The partition scheme is reported by a reset alone. For format and repair the scheme in the
    // request is a filler, and the result must leave the field out instead of echoing it.
    EXPECT_EQ(result.scheme, c.request.action == DiskAction::reset
                                 ? std::optional<PartitionScheme>(c.request.scheme)
                                 : std::nullopt);
    EXPECT_FALSE(result.readableBytes || result.unreadableBytes || result.ranges);

    // The same write with the stop line closed from the start, in an identical world: a writing
    // operation never reads it, so the stages, the tool runs, the writes and the result are the
    // same.
    const TempWorld twin(c.world);
    // Made afresh from the second world instead of reusing the first plan, so that the identity
    // the worker checks comes from the world it runs in.
    const DiskPlan twinPlan = makePlan(c.request);
    const std::size_t twinBefore = twin.log("tools.log").size();
    int line[2];
    // With the write end closed right away, the read end reports end of file from the first read.
    // O_CLOEXEC keeps the pipe's own descriptors out of the worker; it gets the line through dup2
    // onto standard input, and dup2 clears that flag on the copy.
    ASSERT_EQ(::pipe2(line, O_CLOEXEC), 0);
    ::close(line[1]);
    // The user ID is the default value spelled out, needed here because the standard input
    // argument comes after it.
    const WorkerRun closed = runWorker(twin.dir(), twinPlan, {}, std::to_string(::getuid()), line[0]);
    ::close(line[0]);
    expectWellFormed(closed);
    EXPECT_EQ(closed.result(), run.result());
    EXPECT_EQ(distinctStages(closed), c.stages);
    EXPECT_EQ(writingRuns(twin.log("tools.log"), twinBefore), c.runs);
    // Reduces a log entry to "verb device", with an empty string for a key that is absent, so the
    // two worlds are compared by what was written where and in what order, not by the other fields
    // an entry may hold.
    const auto writeVerbs = [](const std::vector<json>& log, std::size_t from) {
        std::vector<std::string> verbs;
        for (std::size_t i = from; i < log.size(); ++i) {
            verbs.push_back(log[i].value("verb", "") + " " + log[i].value("device", ""));
        }
        return verbs;
    };
    // Identical worlds, so their whole logs compare.
    EXPECT_EQ(writeVerbs(twin.log("writes.log"), 0), writeVerbs(world.log("writes.log"), 0));
    // Two empty logs would also be equal, so this makes sure that the comparison above had
    // something to compare.
    EXPECT_FALSE(writeVerbs(twin.log("writes.log"), 0).empty());
}

// The sequence for a mounted stick without a cluster size. A cluster size adds a second formatting
// stage, and an unmounted volume leaves out unmounting.
const Stages kFormatMounted{DiskStage::checking, DiskStage::unmounting, DiskStage::formatting,
                            DiskStage::mounting, DiskStage::verifying};

// The rows show how the request shapes the commands. FAT32 labels are upper-cased, exFAT labels
// kept. With a cluster size, diskutil erases using %noformat%, the newfs tool then writes the file
// system to the raw partition, and an explicit mount follows. A GPT reset formats disk4s2, because
// the EFI partition takes the first place. The mounting stage is reported even where no mount
// command runs, as in the repair of a mounted volume.
INSTANTIATE_TEST_SUITE_P(
    Worker, Sequence,
    testing::Values(
        SequenceCase{"ScanReadsWithoutTools",
                     card(),
                     scanRequest(),
                     {DiskStage::checking, DiskStage::scanning},
                     {}},
        SequenceCase{"FormatFat32WithoutClusterUpperCasesTheLabel",
                     stick(true),
                     format(FileSystem::fat32, "kestrel 2"),
                     kFormatMounted,
                     {{"diskutil", "unmount", "disk4s1"},
                      {"diskutil", "eraseVolume", "FAT32", "KESTREL 2", "disk4s1"}}},
        SequenceCase{
            "FormatExfatUnmountedKeepsTheLabelAsTyped",
            stick(false),
            format(FileSystem::exfat, "Media"),
            {DiskStage::checking, DiskStage::formatting, DiskStage::mounting, DiskStage::verifying},
            {{"diskutil", "eraseVolume", "exFAT", "Media", "disk4s1"}}},
        SequenceCase{"FormatExfatWithClusterWritesTwice",
                     stick(false),
                     format(FileSystem::exfat, "Media", 131072),
                     {DiskStage::checking, DiskStage::formatting, DiskStage::formatting,
                      DiskStage::mounting, DiskStage::verifying},
                     {{"diskutil", "eraseVolume", "exFAT", "%noformat%", "disk4s1"},
                      {"newfs_exfat", "-R", "-b", "131072", "-v", "Media", "/dev/rdisk4s1"},
                      {"diskutil", "mount", "disk4s1"}}},
        SequenceCase{"FormatFat32WithClusterOnMountedVolume",
                     stick(true),
                     format(FileSystem::fat32, "my stick", 16384),
                     {DiskStage::checking, DiskStage::unmounting, DiskStage::formatting,
                      DiskStage::formatting, DiskStage::mounting, DiskStage::verifying},
                     {{"diskutil", "unmount", "disk4s1"},
                      {"diskutil", "eraseVolume", "FAT32", "%noformat%", "disk4s1"},
                      {"newfs_msdos", "-F", "32", "-b", "16384", "-v", "MY STICK", "/dev/rdisk4s1"},
                      {"diskutil", "mount", "disk4s1"}}},
        SequenceCase{
            "RepairMountedDoesNotUnmount",
            stick(true),
            repair(),
            {DiskStage::checking, DiskStage::repairing, DiskStage::mounting, DiskStage::verifying},
            {{"diskutil", "repairVolume", "disk4s1"}}},
        SequenceCase{
            "RepairUnmountedMountsAfterwards",
            stick(false),
            repair(),
            {DiskStage::checking, DiskStage::repairing, DiskStage::mounting, DiskStage::verifying},
            {{"diskutil", "repairVolume", "disk4s1"}, {"diskutil", "mount", "disk4s1"}}},
        SequenceCase{"ResetWithNothingMounted",
                     stick(false),
                     resetTo(PartitionScheme::mbr, FileSystem::fat32, "data"),
                     {DiskStage::checking, DiskStage::partitioning, DiskStage::mounting,
                      DiskStage::verifying},
                     {{"diskutil", "eraseDisk", "FAT32", "DATA", "MBR", "disk4"}}},
        SequenceCase{"ResetMountedToGptWithCluster",
                     stick(true),
                     resetTo(PartitionScheme::gpt, FileSystem::exfat, "Media", 131072),
                     {DiskStage::checking, DiskStage::unmounting, DiskStage::partitioning,
                      DiskStage::formatting, DiskStage::mounting, DiskStage::verifying},
                     {{"diskutil", "unmountDisk", "disk4"},
                      {"diskutil", "eraseDisk", "exFAT", "%noformat%", "GPT", "disk4"},
                      {"newfs_exfat", "-R", "-b", "131072", "-v", "Media", "/dev/rdisk4s2"},
                      {"diskutil", "mount", "disk4s2"}}}),
    [](const auto& info) { return info.param.name; });

TEST(WorkerScan, ProgressFromZeroToOneAndUnreadableRanges)
{
    const TempWorld world(
        card({{"unreadable", json::array({{{"offset", 5 * kMiB}, {"length", 131072}}})}}));
    const WorkerRun run = runWorker(world.dir(), makePlan(scanRequest()));

    expectWellFormed(run);
    const std::vector<OperationEvent> events = run.events();
    // The least a full scan can send: checking, progress 0.0, progress 1.0 and the result. The
    // index arithmetic below relies on it.
    ASSERT_GE(events.size(), 4u);
    // Compared as raw text, so the key order and the form 0.0, rather than 0, are part of what the
    // reader of the stream may count on.
    EXPECT_EQ(run.lines[1], R"({"stage":"Reading physical drive","progress":0.0})");
    EXPECT_EQ(events[events.size() - 2].progress, 1.0);
    // Starts after the checking stage and stops before the final message; everything between must
    // be a scanning stage that carries progress.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].stage, DiskStage::scanning);
        EXPECT_TRUE(events[i].progress);
    }
    ASSERT_TRUE(run.result());
    const DiskResult result = *run.result();
    // 67,108,864 bytes less the 131,072 unreadable ones leaves 66,977,792. Readable and unreadable
    // together must cover the whole drive, including the space before the partition.
    EXPECT_EQ(result.readableBytes, 64 * kMiB - 131072);
    EXPECT_EQ(result.unreadableBytes, 131072);
    // One range with the exact offset and length: the scan has to narrow a failed read down to the
    // bad area and join neighbouring pieces, not report the whole read as lost.
    EXPECT_EQ(result.ranges, (std::vector<UnreadableRange>{{5 * kMiB, 131072}}));
    EXPECT_FALSE(result.fileSystem || result.usableBytes || result.clusterBytes || result.scheme);
}

// A scan whose stop line closes part-way ends with a result for the part it read, says where it
// stopped, writes nothing and lets go of the lock (the next scan runs). A line closed before the
// scan starts stops it before its first read.
TEST(WorkerScan, StopLineEndsTheScanWithAPartialResult)
{
    // 20 ms a read: 64 reads take over a second, so the stop lands part-way.
    const TempWorld world(
        card({{"readDelayMs", 20},
              {"unreadable", json::array({{{"offset", 2 * kMiB}, {"length", 131072}}})}}));
    const DiskPlan plan = makePlan(scanRequest());
    const std::size_t writesBefore = world.log("writes.log").size();
    int line[2];
    ASSERT_EQ(::pipe2(line, O_CLOEXEC), 0);
    const WorkerRun run = runWorker(
        world.dir(), plan,
        [&](const std::string& text) {
            // Decoding throws on a malformed line, which ends the test at once. The final result
            // also passes through here; it has no progress and so leaves the stop line alone.
            const OperationEvent event = wire::decodeEvent(text);
            // The first progress message is 0.0 and comes before data has been read, so waiting
            // for a value above zero makes sure the stop falls inside the scan.
            if (line[1] >= 0 && event.progress && *event.progress > 0) {
                ::close(line[1]);
                // Marks the end as closed. Later progress messages come through here too, and a
                // second close could hit an unrelated descriptor that had been given the same
                // number.
                line[1] = -1;
            }
            // Returning false would have the worker killed with SIGKILL, and no partial result
            // could arrive. The stop has to come from the closed line alone.
            return true;
        },
        std::to_string(::getuid()), line[0]);
    ::close(line[0]);

    expectWellFormed(run);
    // A stopped scan counts as a result, not as an issue, hence exit status 0.
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(run.result()) << run.lines.back();
    const DiskResult result = *run.result();
    ASSERT_TRUE(result.stoppedAt);
    EXPECT_GT(*result.stoppedAt, 2 * kMiB);
    EXPECT_LT(*result.stoppedAt, 64 * kMiB);
    EXPECT_EQ(result.unreadableBytes, 131072);
    // The counts cover just the part before the stop. A stop at 6 MiB, for example, gives
    // 6,291,456 - 131,072 = 6,160,384 readable bytes; the rest of the drive is in neither count.
    EXPECT_EQ(result.readableBytes, *result.stoppedAt - 131072);
    EXPECT_EQ(result.ranges, (std::vector<UnreadableRange>{{2 * kMiB, 131072}}));
    EXPECT_EQ(world.log("writes.log").size(), writesBefore);

    ASSERT_EQ(::pipe2(line, O_CLOEXEC), 0);
    ::close(line[1]);
    // The same world and plan again. This run would end as busy, without a result, if the stopped
    // scan had kept the lock.
    const WorkerRun early = runWorker(world.dir(), plan, {}, std::to_string(::getuid()), line[0]);
    ::close(line[0]);
    ASSERT_TRUE(early.result()) << early.lines.back();
    // An optional compared with 0 is equal only when it holds 0, so this also checks that the stop
    // position is present. A missing value would mean a scan that ran to its end.
    EXPECT_EQ(early.result()->stoppedAt, 0);
    EXPECT_EQ(early.result()->readableBytes, 0);
    EXPECT_EQ(world.log("writes.log").size(), writesBefore);
}

// ---- Failing runs: the issue, the stages reached and whether the volume was put back ----

const Stages kCheckingOnly{DiskStage::checking};

struct FailureCase {
    std::string name;
    json world;
    PlanRequest request;
    // Added as they stand after the plan is made. Faults that depend on how many tools have run go
    // into the next member instead, because their count is not known in advance.
    std::vector<json> faults;
    // A fault placed right after the worker's first run of this verb (its run count is found by
    // a rehearsal in an identical world).
    std::optional<std::pair<std::string, json>> afterVerb;
    DiskIssue issue;
    Stages stages;
    // False where the volume was not mounted at the start, where unmounting itself failed, and
    // where the disk or partition is no longer the one in the plan.
    bool remounted;  // a "mount" of the plan's volume ran after the failure
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class Failure : public testing::TestWithParam<FailureCase> {};

// Makes the plan in a healthy world, adds the faults, runs the worker and compares the issue, the
// stages and the last command. An issue alone would not show whether the drive was left unmounted
// or touched before the refusal.
TEST_P(Failure, IssueStagesAndRemount)
{
    const FailureCase& c = GetParam();
    std::vector<json> faults = c.faults;
    if (c.afterVerb) {
        json fault = c.afterVerb->second;
        // The rehearsal runs without the faults of the case. The count still fits when the verb
        // itself is made to fail, since that run is counted either way; a fault that changed the
        // number of runs before the verb would make it wrong.
        fault["afterToolRuns"] = runsThrough(c.world, c.request, c.afterVerb->first);
        faults.push_back(fault);
    }
    const TempWorld world(c.world);
    // Planned before the faults are added, as the plan stands for what was shown while the drive
    // was still in order.
    const DiskPlan plan = makePlan(c.request);
    for (const json& fault : faults) {
        world.addFault(fault);
    }
    const std::size_t before = world.log("tools.log").size();

    const WorkerRun run = runWorker(world.dir(), plan);

    expectWellFormed(run);
    EXPECT_EQ(run.issue(), c.issue) << run.lines.back();
    EXPECT_EQ(distinctStages(run), c.stages);
    const Runs runs = writingRuns(world.log("tools.log"), before);
    // A remount is recognised as the very last writing run, with exactly the volume of the plan.
    // Without a volume in the plan, as for scans and resets, this is false. The check for an empty
    // list protects back().
    const bool remounted =
        !runs.empty() && plan.volume &&
        runs.back() == std::vector<std::string>{"diskutil", "mount", plan.volume->bsd};
    EXPECT_EQ(remounted, c.remounted);
    if (c.stages == kCheckingOnly) {
        EXPECT_EQ(runs, Runs{});  // refused before any tool touched the drive
    }
}

json toolFault(const std::string& tool, const std::string& verb, json details)
{
    // The verb narrows the fault to one diskutil command, so that the worker's queries with the
    // same tool still succeed. The details say how the run goes wrong: text on stdout or stderr,
    // an exit status or a signal.
    json fault = {{"tool", tool}, {"verb", verb}};
    fault.update(details);
    return fault;
}

// EFI partition and one data partition, as a GPT erase would leave a 16 GB stick, with the data
// partition of the given size.
json gptLayout(std::int64_t dataBytes)
{
    // The data partition begins right where the EFI partition ends: 20,480 + 209,715,200 =
    // 209,735,680. With 15,779,799,040 data bytes it ends at 15,989,534,720, which still leaves
    // 10,465,280 bytes free on the 16 GB stick.
    return json::array({{{"content", "EFI"},
                         {"offset", 20480},
                         {"bytes", 209'715'200},
                         {"fileSystem", "FAT32"},
                         {"name", "EFI"},
                         {"mounted", false}},
                        {{"content", "Microsoft Basic Data"},
                         {"offset", 209'735'680},
                         {"bytes", dataBytes},
                         {"fileSystem", "FAT32"},
                         {"name", "DATA"},
                         {"clusterBytes", 32768},
                         {"mounted", true}}});
}

const Stages kResetVerified{DiskStage::checking, DiskStage::partitioning, DiskStage::mounting,
                            DiskStage::verifying};
// The stages up to a failed or disputed erase of a mounted stick. Mounting and verifying are
// absent: putting the volume back after a failure is not announced as a stage, so it is checked
// through the tool runs.
const Stages kFormatWritten{DiskStage::checking, DiskStage::unmounting, DiskStage::formatting};

// The rows come in groups: what the tool printed or how it ended, a drive that changed under the
// worker, a layout or size that fails the check after writing, and scans. Output is matched
// without regard to case and on both streams. A changed drive outranks the tool's own failure. The
// GPT row uses 15,779,798,528 bytes, one 512-byte sector below the smallest accepted size; the
// WorkerReset test below covers the size itself.
INSTANTIATE_TEST_SUITE_P(
    Worker, Failure,
    testing::Values(
        FailureCase{
            "ReadOnlyInCapitalsOnStandardOutput",
            stick(true),
            format(FileSystem::fat32, "KESTREL"),
            {toolFault("diskutil", "eraseVolume", {{"stdout", "Error: THE MEDIA IS READ-ONLY"}})},
            {},
            DiskIssue::writeProtected,
            kFormatWritten,
            true},
        FailureCase{"EraseFailsOnUnmountedVolumeWithoutRemount",
                    stick(false),
                    format(FileSystem::fat32, "KESTREL"),
                    {toolFault("diskutil", "eraseVolume", {{"stderr", "Could not erase"}})},
                    {},
                    DiskIssue::format,
                    {DiskStage::checking, DiskStage::formatting},
                    false},
        FailureCase{"PermissionWordsFromDiskutilAreItsOwnFailure",
                    stick(true),
                    format(FileSystem::exfat, "Media"),
                    {toolFault("diskutil", "eraseVolume", {{"stderr", "Permission denied"}})},
                    {},
                    DiskIssue::format,
                    kFormatWritten,
                    true},
        FailureCase{"Status2WithoutOutputIsInterrupted",
                    stick(false),
                    format(FileSystem::fat32, "KESTREL"),
                    {toolFault("diskutil", "eraseVolume", {{"status", 2}})},
                    {},
                    DiskIssue::interrupted,
                    {DiskStage::checking, DiskStage::formatting},
                    false},
        FailureCase{"ToolKilledByTerminationIsInterrupted",
                    stick(true),
                    repair(),
                    {toolFault("diskutil", "repairVolume", {{"signal", 15}})},
                    {},
                    DiskIssue::interrupted,
                    {DiskStage::checking, DiskStage::repairing},
                    true},
        FailureCase{
            "FormattingToolRefusedRawAccess",
            stick(false),
            format(FileSystem::fat32, "KESTREL", 8192),
            {toolFault("newfs_msdos", "",
                       {{"stderr", "newfs_msdos: /dev/rdisk4s1: Operation not permitted"}})},
            {},
            DiskIssue::rawAccess,
            {DiskStage::checking, DiskStage::formatting, DiskStage::formatting},
            false},
        FailureCase{"UnmountFailsWithoutRemount",
                    stick(true),
                    format(FileSystem::fat32, "KESTREL"),
                    {toolFault("diskutil", "unmount", {{"stderr", "Volume is busy"}})},
                    {},
                    DiskIssue::unmount,
                    {DiskStage::checking, DiskStage::unmounting},
                    false},
        FailureCase{
            "DiskRepluggedAfterSuccessfulErase",
            stick(true),
            format(FileSystem::fat32, "KESTREL"),
            {},
            std::pair<std::string, json>{"eraseVolume", {{"event", "replug"}, {"disk", "disk4"}}},
            DiskIssue::changed,
            kFormatWritten,
            false},  // the old volume identity no longer holds: no remount
        FailureCase{
            "ToolFailureOnReplacedDiskReportsTheReplacement",
            stick(true),
            format(FileSystem::fat32, "KESTREL"),
            {toolFault("diskutil", "eraseVolume", {{"stderr", "Could not erase"}})},
            std::pair<std::string, json>{"eraseVolume", {{"event", "replug"}, {"disk", "disk4"}}},
            DiskIssue::changed,
            kFormatWritten,
            false},
        FailureCase{
            "DiskRepluggedRightAfterFormattingTool",
            stick(false),
            format(FileSystem::exfat, "Media", 65536),
            {},
            std::pair<std::string, json>{"newfs_exfat", {{"event", "replug"}, {"disk", "disk4"}}},
            DiskIssue::changed,
            {DiskStage::checking, DiskStage::formatting, DiskStage::formatting},
            false},
        FailureCase{"PartitionMovedByErase",
                    stick(false),
                    format(FileSystem::fat32, "KESTREL"),
                    {},
                    std::pair<std::string, json>{
                        "eraseVolume",
                        {{"event", "repartition"},
                         {"disk", "disk4"},
                         {"partitions", json::array({{{"content", "Windows_FAT_32"},
                                                      {"offset", 2 * kMiB},
                                                      {"bytes", kStickBytes - 2 * kMiB},
                                                      {"fileSystem", "FAT32"},
                                                      {"name", "KESTREL"},
                                                      {"mounted", true}}})}}},
                    DiskIssue::changed,
                    {DiskStage::checking, DiskStage::formatting},
                    false},
        FailureCase{
            "UsableSizeZeroFailsVerification",
            stick(true, {{"info", {{"VolumeSize", 0}}}}),
            repair(),
            {},
            {},
            DiskIssue::verification,
            {DiskStage::checking, DiskStage::repairing, DiskStage::mounting, DiskStage::verifying},
            true},  // mounted at the start and still the same volume: put back
        FailureCase{
            "ResetToMbrThatShowsGpt",
            stick(false, json::object(), {{"list", {{"Content", "GUID_partition_scheme"}}}}),
            resetTo(PartitionScheme::mbr, FileSystem::fat32, "DATA"),
            {},
            {},
            DiskIssue::verification,
            {DiskStage::checking, DiskStage::partitioning},
            false},
        FailureCase{
            "ResetLeavesTwoDataPartitions",
            stick(false),
            resetTo(PartitionScheme::mbr, FileSystem::fat32, "DATA"),
            {},
            std::pair<std::string, json>{"eraseDisk",
                                         {{"event", "repartition"},
                                          {"disk", "disk4"},
                                          {"partitions", json::array({{{"content", "DOS_FAT_32"},
                                                                       {"offset", kMiB},
                                                                       {"bytes", 8'000'000'000},
                                                                       {"fileSystem", "FAT32"},
                                                                       {"name", "DATA"},
                                                                       {"mounted", true}},
                                                                      {{"content", "DOS_FAT_32"},
                                                                       {"offset", 8'001'048'576},
                                                                       {"bytes", 7'000'000'000},
                                                                       {"fileSystem", "FAT32"},
                                                                       {"name", "MORE"},
                                                                       {"mounted", true}}})}}},
            DiskIssue::verification,
            {DiskStage::checking, DiskStage::partitioning},
            false},
        FailureCase{"GptDataPartitionOneSectorBelowTheReserve",
                    stick(false),
                    resetTo(PartitionScheme::gpt, FileSystem::fat32, "DATA"),
                    {},
                    std::pair<std::string, json>{"eraseDisk",
                                                 {{"event", "repartition"},
                                                  {"disk", "disk4"},
                                                  {"partitions", gptLayout(15'779'798'528)}}},
                    DiskIssue::verification,
                    {DiskStage::checking, DiskStage::partitioning},
                    false},
        FailureCase{"RawAccessRefusedBeforeAnyWrite",
                    stick(true),
                    format(FileSystem::exfat, "Media", 131072),
                    {{{"rawOpen", "disk4"}, {"errno", 13}}},
                    {},
                    DiskIssue::rawAccess,
                    kCheckingOnly,
                    false},
        FailureCase{"ScanOfShortDevice",
                    card({{"readLimit", 32 * kMiB}}),
                    scanRequest(),
                    {},
                    {},
                    DiskIssue::scanIncomplete,
                    {DiskStage::checking, DiskStage::scanning},
                    false},
        FailureCase{"ScanOfDiskUnpluggedMidway",
                    card(),
                    scanRequest(),
                    {{{"event", "unplug"}, {"disk", "disk4"}, {"afterReads", 10}}},
                    {},
                    DiskIssue::disconnected,
                    {DiskStage::checking, DiskStage::scanning},
                    false},
        FailureCase{
            "ScanOfDiskRepluggedMidway",
            card({{"unreadable", json::array({{{"offset", 20 * kMiB}, {"length", 44 * kMiB}}})}}),
            scanRequest(),
            {{{"event", "replug"}, {"disk", "disk4"}, {"afterReads", 10}}},
            {},
            DiskIssue::changed,
            {DiskStage::checking, DiskStage::scanning},
            false},
        FailureCase{"ScanRawOpenBusy",
                    card(),
                    scanRequest(),
                    {{{"rawOpen", "disk4"}, {"errno", 16}}},
                    {},
                    DiskIssue::scanAccess,
                    kCheckingOnly,
                    false}),
    [](const auto& info) { return info.param.name; });

// The data partition of a GPT reset may be as small as the disk less 210 MiB, and no smaller.
TEST(WorkerReset, GptDataPartitionExactlyAtTheReserveIsAccepted)
{
    const json description = stick(false);
    const PlanRequest request = resetTo(PartitionScheme::gpt, FileSystem::fat32, "DATA");
    // Found in a rehearsal, because the event has to strike after eraseDisk has made its layout
    // and before the worker looks at it. Earlier, the erase would overwrite the substitute layout;
    // later, the worker would already have checked the real one.
    const int erase = runsThrough(description, request, "eraseDisk");
    const TempWorld world(description);
    const DiskPlan plan = makePlan(request);
    // Replaces the layout with a data partition of 16,000,000,000 - 220,200,960 = 15,779,799,040
    // bytes. Together with the Failure row that is 512 bytes smaller, it fixes the limit as
    // inclusive.
    world.addFault({{"event", "repartition"},
                    {"disk", "disk4"},
                    {"afterToolRuns", erase},
                    {"partitions", gptLayout(kStickBytes - kGptEfiReserveBytes)}});

    const WorkerRun run = runWorker(world.dir(), plan);

    expectWellFormed(run);
    ASSERT_TRUE(run.result()) << run.lines.back();
    EXPECT_EQ(distinctStages(run), kResetVerified);
    EXPECT_EQ(run.result()->scheme, PartitionScheme::gpt);
}

// ---- A drive re-attached as a writing tool starts, after the worker's last check ----

// The worker has proved the identity and started the tool; only the tool can still notice that
// the device it is about to write was re-created under the same name. It refuses it as a device
// it cannot find, writes nothing, and the worker's check after the run names the change.
struct ToolStartCase {
    // Used in three ways: as the trigger of the event, to find the run in tools.log, and to make
    // sure that writes.log holds no entry for it. It is a diskutil verb or the name of a
    // formatting tool.
    std::string verb;  // the writing run the event strikes at
    PlanRequest request;
    json event;  // without its trigger
    DiskIssue issue;
    // Last and with a default, so the rows that start unmounted can leave it out. It has to be
    // true for "unmount", as the worker does not unmount a volume that isn't mounted.
    bool mounted = false;  // the stick's volume is mounted at the start
};

void PrintTo(const ToolStartCase& c, std::ostream* os)
{
    *os << c.verb << " " << c.event.at("event").get<std::string>();
}

class ToolStart : public testing::TestWithParam<ToolStartCase> {};

// Lets the event strike at the moment the named tool starts, then checks three things: the issue,
// that the tool ran and failed without writing, and that no further writing command followed.
TEST_P(ToolStart, ToolRefusesTheReattachedDeviceBeforeWriting)
{
    const ToolStartCase& c = GetParam();
    const TempWorld world(stick(c.mounted));
    const DiskPlan plan = makePlan(c.request);
    json event = c.event;
    event["disk"] = "disk4";
    // Unlike afterToolRuns this needs no rehearsal, because the trigger is the command itself and
    // not its position in the sequence.
    event["atToolStart"] = c.verb;
    world.addFault(event);
    const std::size_t toolsBefore = world.log("tools.log").size();
    const std::size_t writesBefore = world.log("writes.log").size();

    const WorkerRun run = runWorker(world.dir(), plan);

    expectWellFormed(run);
    EXPECT_EQ(run.issue(), c.issue) << run.lines.back();
    const std::vector<json> writes = world.log("writes.log");
    // Earlier commands may have written: in the newfs cases an eraseVolume comes first and
    // succeeds. So entries are checked for the struck verb, not for being absent altogether.
    for (std::size_t i = writesBefore; i < writes.size(); ++i) {
        EXPECT_NE(writes[i].at("verb"), c.verb) << "written after all: " << writes[i].dump();
    }
    // The tool did run, and failed: the refusal was the tool's, not a check in the worker.
    const Runs runs = writingRuns(world.log("tools.log"), toolsBefore);
    const std::vector<json> toolsLog = world.log("tools.log");
    // Searches from the worker's first run on, matching a formatting tool by name and a diskutil
    // run by its first argument.
    const auto struck = std::find_if(toolsLog.begin() + toolsBefore, toolsLog.end(), [&](auto& l) {
        return l.at("tool") == c.verb || l.at("args").at(0) == c.verb;
    });
    ASSERT_NE(struck, toolsLog.end()) << "the worker never ran " << c.verb;
    EXPECT_EQ(struck->at("status"), 1);
    // The last writing run must be the refused one. For {"diskutil", "mount", "disk4s1"} the verb
    // is the second word; for newfs_exfat it is the first. A remount attempt on the swapped drive
    // would show up here as a different last run.
    EXPECT_EQ(runs.back().at(0) == "diskutil" ? runs.back().at(1) : runs.back().at(0), c.verb)
        << "the worker went on after the refusal";
}

// Holds neither the disk nor the trigger; the test fills both in on its own copy, so several rows
// can share the constant.
const json kReplug = {{"event", "replug"}};
// Another stick under the same name, its volume mounted as a desktop would.
const json kReplace = {{"event", "replace"},
                       {"with",
                        {{"bytes", kStickBytes},
                         {"scheme", "MBR"},
                         {"model", "Other Stick"},
                         {"partitions", json::array({{{"content", "Windows_FAT_32"},
                                                      {"offset", kMiB},
                                                      {"bytes", kStickBytes - kMiB},
                                                      {"fileSystem", "FAT32"},
                                                      {"name", "OTHER"},
                                                      {"mounted", false}}})}}}};
// The same partitions again: the disk keeps its ID, the partition comes back under a new one.
const json kRepartition = {{"event", "repartition"},
                           {"partitions", json::array({{{"content", "Windows_FAT_32"},
                                                        {"offset", kMiB},
                                                        {"bytes", kStickBytes - kMiB},
                                                        {"fileSystem", "FAT32"},
                                                        {"name", "KESTREL"},
                                                        {"mounted", false}}})}};

// Cluster sizes choose the path here. The newfs tools and the separate mount run for a format that
// names a cluster size; a plain format of the unmounted stick ends with eraseVolume, so a fault at
// "mount" would not strike.
INSTANTIATE_TEST_SUITE_P(
    Worker, ToolStart,
    testing::Values(ToolStartCase{"eraseVolume", format(FileSystem::fat32, "KESTREL"), kReplug,
                                  DiskIssue::changed},
                    ToolStartCase{"eraseDisk",
                                  resetTo(PartitionScheme::gpt, FileSystem::exfat, "Media"),
                                  kReplug, DiskIssue::changed},
                    ToolStartCase{"repairVolume", repair(), kReplug, DiskIssue::changed},
                    ToolStartCase{"newfs_msdos", format(FileSystem::fat32, "KESTREL", 32768),
                                  kReplug, DiskIssue::changed},
                    ToolStartCase{"newfs_exfat", format(FileSystem::exfat, "Media", 131072),
                                  kReplug, DiskIssue::changed},
                    // Only the partition is new: the tool still refuses it, and the worker, whose
                    // check after the run looks at the disk alone, reports the tool's failure.
                    ToolStartCase{"eraseVolume", format(FileSystem::fat32, "KESTREL"), kRepartition,
                                  DiskIssue::format},
                    // Mounting after the write and unmounting before it are held to the same
                    // record: the drive swapped in is never mounted or unmounted. A mount refused
                    // this way says that the write finished but the volume was not mounted.
                    ToolStartCase{"mount", format(FileSystem::fat32, "KESTREL", 32768), kReplug,
                                  DiskIssue::mountChanged},
                    ToolStartCase{"mount", format(FileSystem::exfat, "Media", 131072), kReplace,
                                  DiskIssue::mountChanged},
                    ToolStartCase{"mount", format(FileSystem::fat32, "KESTREL", 32768),
                                  kRepartition, DiskIssue::mountChanged},
                    ToolStartCase{"unmount", format(FileSystem::fat32, "KESTREL"), kReplug,
                                  DiskIssue::changed, true}),
    [](const auto& info) {
        // Verb and event together form the name, such as mount_replace, so two rows with the same
        // pair would clash even if their requests differ. The word template is needed because info
        // has a deduced type, which makes get a dependent name.
        return info.param.verb + "_" + info.param.event.at("event").template get<std::string>();
    });

// A worker killed in the middle of an operation leaves no lock behind: the next run proceeds.
TEST(WorkerLock, KilledWorkerLeavesTheLockFree)
{
    const TempWorld world(stick(true));
    const DiskPlan plan = makePlan(format(FileSystem::fat32, "KESTREL"));

    // The callback returns false at the unmounting stage, and runWorker then kills the process
    // there. At that point the worker has passed its checks and is about to change the drive, so
    // it holds the lock.
    const WorkerRun killed = runWorker(world.dir(), plan, [](const std::string& line) {
        return line.find("Unmounting volume") == std::string::npos;
    });
    EXPECT_FALSE(killed.exited);
    // For a process ended by a signal, status carries the signal number in place of an exit
    // status.
    EXPECT_EQ(killed.status, SIGKILL);
    ASSERT_EQ(killed.lines.size(), 2u);

    // Planned anew, because the killed worker may or may not have got as far as unmounting the
    // volume, and the plan has to match the drive as it is now.
    const WorkerRun next = runWorker(world.dir(), makePlan(repair()));
    expectWellFormed(next);
    // Another issue would be acceptable here, since the first run was cut off at an arbitrary
    // point. What matters is that the second worker was not turned away by a lock left behind.
    EXPECT_NE(next.issue(), DiskIssue::busy);
    EXPECT_EQ(next.lines.front(), R"({"stage":"Checking the selected device"})");
}

}  // namespace
}  // namespace tarnwell::testing_worker
