/*
 * Checks the operation log mainly by comparing whole support reports with exact expected text.
 * Small helpers build a plan, stages and results with fixed values; reportCases() combines them
 * into named logs with their expected reports, and one parameterized test runs them. The start
 * time is fixed and the context formats times in UTC, so locale and time zone do not affect those
 * reports. Separate tests cover a fresh log, the rule for needing attention, and the locale's time
 * of day. Because the text is compared in full, a change of wording in the log or in the model's
 * messages shows up here.
 */
#include "coordination/OperationLog.h"
#include "model/ScanFindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include <ctime>
#include <functional>
#include <string>
#include <tuple>

namespace tarnwell {
namespace {

// Leaving realBytes absent stands for a drive that holds what it claims; a value stands for one
// that holds less.
CapacityFinding finding(bool full, std::int64_t positions, std::optional<std::int64_t> realBytes)
{
    CapacityFinding found;
    found.full = full;
    found.positions = positions;
    found.realBytes = realBytes;
    return found;
}

using namespace std::chrono;
using Clock = OperationLog::Clock;

// 2024-03-05 14:07:09.250 UTC: the fraction must not show in the start line.
const Clock::time_point kStarted = sys_days{2024y / March / 5} + 14h + 7min + 9s + 250ms;

// Takes the place of the locale's stage time in the reports. Using gmtime_r keeps the expected
// times right in any time zone, and the floor drops the 250 ms that kStarted carries.
std::string utcTimeOfDay(Clock::time_point time)
{
    const std::time_t t = Clock::to_time_t(floor<seconds>(time));
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

// The values follow the field order of ReportContext: version, system version, time formatter.
// Reordering those fields would break this initializer.
OperationLog::ReportContext context()
{
    return {"0.1.0", "Debian GNU/Linux 12 (bookworm)", utcTimeOfDay};
}

// The base plan for the cases: a drive of 16,000,000,000 bytes with 512-byte sectors, FAT32 and
// MBR. Cluster and volume are not set here, so a format reports an automatic allocation unit and
// no report has a "Volume" line. File system and scheme are filled in for every action, which lets
// the cases show that the log drops those an action does not use.
DiskPlan plan(DiskAction action)
{
    DiskPlan p;
    p.action = action;
    p.disk = {"disk4", 4242, 16'000'000'000, 512};
    p.fileSystem = FileSystem::fat32;
    p.scheme = PartitionScheme::mbr;
    p.label = "UNTITLED";
    return p;
}

// Stages are 3 seconds apart from kStarted, so the expected times run 14:07:09, 14:07:12, 14:07:15
// and so on in the order given.
void addStages(OperationLog& log, std::initializer_list<DiskStage> stages)
{
    Clock::time_point at = kStarted;
    for (DiskStage stage : stages) {
        log.stages.push_back({stage, at});
        at += 3s;
    }
}

// ranges left out means that no list was reported, while an empty vector means a list with nothing
// in it. resultLines() tells the two apart when it counts areas for a stopped scan.
DiskResult scanResult(std::optional<std::int64_t> readable, std::optional<std::int64_t> unreadable,
                      std::optional<std::vector<UnreadableRange>> ranges = std::nullopt)
{
    DiskResult result;
    result.readableBytes = readable;
    result.unreadableBytes = unreadable;
    result.ranges = std::move(ranges);
    return result;
}

// Builds what a format, reset, check or repair returns. Any of the three volume values left absent
// suppresses the "Mounted and verified" line; the scheme has a line of its own.
DiskResult volumeResult(std::optional<FileSystem> fileSystem, std::optional<std::int64_t> usable,
                        std::optional<std::int64_t> cluster,
                        std::optional<PartitionScheme> scheme = std::nullopt)
{
    DiskResult result;
    result.fileSystem = fileSystem;
    result.usableBytes = usable;
    result.clusterBytes = cluster;
    result.scheme = scheme;
    return result;
}

// The opening lines shared by every case that has a version. The start line shows whole seconds
// although kStarted has a fraction.
const std::string kHead =
    "Tarnwell support report\n"
    "Version 0.1.0\n"
    "Debian GNU/Linux 12 (bookworm)\n"
    "Started 2024-03-05T14:07:09Z\n";

// The log is a function, so each test builds its own when it runs. The name becomes part of the
// test's name, so it must be unique and use just letters, digits and underscores. A case that
// leaves out the version gets 0.1.0; passing nullopt tests the dash.
struct ReportCase {
    std::string name;
    std::function<OperationLog()> log;
    std::string expected;
    std::optional<std::string> version = "0.1.0";
};

// Expected texts end each section with a line feed, so a log without stages has an empty line
// between header and outcome.
std::vector<ReportCase> reportCases()
{
    std::vector<ReportCase> cases;

    cases.push_back(
        {"ScanWithoutUnreadableAreas",
         [] {
             // A scan keeps none of the plan's writing settings.
             DiskPlan p = plan(DiskAction::scan);
             // Set on purpose although a scan ignores it: the expected header has no "Requested"
             // line.
             p.cluster = 4096;
             OperationLog log(p, kStarted);
             addStages(log, {DiskStage::authorization, DiskStage::checking, DiskStage::scanning});
             log.result = scanResult(16'000'000'000, 0, std::vector<UnreadableRange>{});
             return log;
         },
         kHead + "Read scan\n"
                 "Drive disk4\n"
                 "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                 "14:07:09  Waiting for administrator authorization\n"
                 "14:07:12  Checking the selected device\n"
                 "14:07:15  Reading physical drive\n"
                 "Read 16 GB · No unreadable areas found\n"});

    cases.push_back({"ScanWithRanges",
                     [] {
                         OperationLog log(plan(DiskAction::scan), kStarted);
                         Volume kestrel;
                         kestrel.id = "disk4s1";
                         kestrel.name = "KESTREL";
                         // The volume runs from 1 MiB to the end of the drive: 1,048,576 +
                         // 15,998,951,424 = 16,000,000,000. The range at byte 4096 therefore lies
                         // before it, and the one at byte 1,000,000,000 inside it.
                         kestrel.offset = 1'048'576;
                         kestrel.bytes = 15'998'951'424;
                         log.volumes = {kestrel};
                         addStages(log, {DiskStage::authorization});
                         // The two counts add up to the drive's 16,000,000,000 bytes, and 8192 is
                         // the sum of the two ranges. With 512-byte sectors, byte 4096 is sector 8
                         // and its 4096 bytes reach sector 15. Byte 1,000,000,000 is sector
                         // 1,953,125, and lies 998,951,424 bytes, or 952.67 MiB, into the volume.
                         log.result = scanResult(
                             15'999'991'808, 8192,
                             std::vector<UnreadableRange>{{4096, 4096}, {1'000'000'000, 4096}});
                         // 16,000,000,000 bytes in 128 seconds is exactly 125 MB/s, so the average
                         // needs no rounding.
                         log.result->scanSeconds = 128.0;
                         return log;
                     },
                     kHead + "Read scan\n"
                             "Drive disk4\n"
                             "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                             "14:07:09  Waiting for administrator authorization\n"
                             "Read 16 GB · 8.2 KB unreadable\n"
                             "Read in 2 min, 8 sec · 125 MB/s on average\n"
                             "Unreadable from byte 4096 · 4096 bytes · sectors 8 to 15 · outside "
                             "any volume\n"
                             "Unreadable from byte 1000000000 · 4096 bytes · sectors 1953125 to "
                             "1953132 · in KESTREL (disk4s1), 952.67 MiB from its start\n"
                             "Copy what you need off this drive now. A drive with unreadable "
                             "areas can lose more at any time: it should not hold the only copy "
                             "of anything.\n"});

    // A stopped scan says how far it got, never that it found nothing: the percentage is rounded
    // down, and the areas are those passed so far.
    for (const auto& [name, covered, areas, line] :
         std::vector<std::tuple<std::string, std::int64_t, std::size_t, std::string>>{
             {"ScanStoppedWithOneArea", 7'399'999'000, 1,
              "Stopped at 46 % · 7.4 GB read · 1 unreadable area so far"},
             {"ScanStoppedCleanJustBeforeTheEnd", 15'999'999'999, 0,
              "Stopped at 99 % · 16 GB read · no unreadable areas so far"},
             {"ScanStoppedWithTwoAreas", 1'000'000, 2,
              "Stopped at 0 % · 1 MB read · 2 unreadable areas so far"}}) {
        // covered and areas are captured by value because the function runs later, when the list
        // this loop walks is gone.
        cases.push_back({name,
                         [covered, areas] {
                             OperationLog log(plan(DiskAction::scan), kStarted);
                             addStages(log, {DiskStage::authorization});
                             // Readable and unreadable add up to covered, as in a real stopped
                             // scan. The same range is repeated for each area, since just their
                             // number matters for the line under test.
                             log.result = scanResult(
                                 covered - static_cast<std::int64_t>(areas) * 4096,
                                 static_cast<std::int64_t>(areas) * 4096,
                                 std::vector<UnreadableRange>(areas, UnreadableRange{0, 4096}));
                             // Setting stoppedAt swaps the "Read ..." line for the "Stopped at
                             // ..." line. 15,999,999,999 of 16,000,000,000 bytes is 99.99 % and
                             // must show 99; 1,000,000 bytes is 0.006 % and shows 0.
                             log.result->stoppedAt = covered;
                             return log;
                         },
                         kHead + "Read scan\n"
                                 "Drive disk4\n"
                                 "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                                 "14:07:09  Waiting for administrator authorization\n" +
                             line + "\n" +
                             [areas] {
                                 // Each range placed (the plan's drive has no volumes), then the
                                 // advice once.
                                 std::string text;
                                 for (std::size_t i = 0; i < areas; ++i) {
                                     text += "Unreadable from byte 0 · 4096 bytes · sectors 0 to 7 "
                                             "· outside any volume\n";
                                 }
                                 // The advice depends on unreadable bytes, so the case without
                                 // areas expects neither range lines nor advice.
                                 return areas == 0 ? text
                                                   : text + std::string(kUnreadableAdvice) + "\n";
                             }()});
    }

    cases.push_back({"ScanWithItsSurface",
                     [] {
                         OperationLog log(plan(DiskAction::scan), kStarted);
                         addStages(log, {DiskStage::authorization});
                         log.result = scanResult(16'000'000'000, 0, std::vector<UnreadableRange>{});
                         // Regions of 16,000,000 bytes, so region 1 starts at byte 16,000,000 and
                         // region 3 at byte 48,000,000, as the expected line says.
                         log.surface = SurfaceMap(16'000'000'000, 16'000'000);
                         log.surface->add({0, 130'000'000, false});
                         log.surface->add({1, 12'000'000, false});
                         // This region is left out of the speeds: the report counts 3 regions, not
                         // 4, and the slowest is 12 MB/s rather than 0. The median of 12, 130 and
                         // 140 is 130.
                         log.surface->add({2, 0, true});
                         log.surface->add({3, 140'000'000, false});
                         // 134 seconds after the start gives "2 min 14 s". This comes from the
                         // log's own times; scanSeconds is not set, so there is no average speed
                         // line.
                         log.ended = kStarted + std::chrono::seconds(134);
                         return log;
                     },
                     kHead + "Read scan\n"
                             "Drive disk4\n"
                             "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                             "14:07:09  Waiting for administrator authorization\n"
                             "Read 16 GB · No unreadable areas found\n"
                             "Read speed: slowest 12 MB/s · median 130 MB/s · fastest 140 MB/s "
                             "(3 regions of 16 MB)\n"
                             "Slowest regions: 12 MB/s from byte 16000000; 130 MB/s from byte 0; "
                             "140 MB/s from byte 48000000\n"
                             "Duration 2 min 14 s\n"});

    // The plan names no cluster, so the header says automatic, while the outcome shows the 8192
    // bytes the result reports as 8 KiB. The plan's MBR scheme must not appear, because a format
    // does not lay a partition map.
    cases.push_back(
        {"FormatAutomatic",
         [] {
             OperationLog log(plan(DiskAction::format), kStarted);
             addStages(log, {DiskStage::authorization, DiskStage::checking, DiskStage::formatting,
                             DiskStage::mounting, DiskStage::verifying});
             log.result = volumeResult(FileSystem::fat32, 15'990'000'000, 8192);
             return log;
         },
         kHead + "Format volume\n"
                 "Drive disk4\n"
                 "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                 "Requested file system FAT32\n"
                 "Automatic allocation unit\n"
                 "14:07:09  Waiting for administrator authorization\n"
                 "14:07:12  Checking the selected device\n"
                 "14:07:15  Writing file system\n"
                 "14:07:18  Mounting volume\n"
                 "14:07:21  Verifying volume\n"
                 "Mounted and verified FAT32 · 16 GB usable · 8 KiB clusters\n"});

    cases.push_back({"Format32768",
                     [] {
                         DiskPlan p = plan(DiskAction::format);
                         p.fileSystem = FileSystem::exfat;
                         // A chosen cluster is printed in plain bytes in the header and as a KiB
                         // label in the outcome. No stages are added, which leaves the empty line
                         // in the middle of the expected text.
                         p.cluster = 32768;
                         OperationLog log(p, kStarted);
                         log.result = volumeResult(FileSystem::exfat, 1'500'000, 32768);
                         return log;
                     },
                     kHead +
                         "Format volume\n"
                         "Drive disk4\n"
                         "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                         "Requested file system exFAT\n"
                         "Requested allocation unit 32768 bytes\n"
                         "\n"
                         "Mounted and verified exFAT · 1.5 MB usable · 32 KiB clusters\n"});

    // A reset keeps the requested scheme, so GPT appears twice: as a request in the header and,
    // from the result, as the verified map.
    cases.push_back(
        {"Reset",
         [] {
             DiskPlan p = plan(DiskAction::reset);
             p.scheme = PartitionScheme::gpt;
             OperationLog log(p, kStarted);
             addStages(log,
                       {DiskStage::authorization, DiskStage::checking, DiskStage::partitioning});
             log.result =
                 volumeResult(FileSystem::fat32, 15'779'000'000, 8192, PartitionScheme::gpt);
             return log;
         },
         kHead + "Reset partitions\n"
                 "Drive disk4\n"
                 "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                 "Requested file system FAT32\n"
                 "Automatic allocation unit\n"
                 "Requested partition map GPT\n"
                 "14:07:09  Waiting for administrator authorization\n"
                 "14:07:12  Checking the selected device\n"
                 "14:07:15  Rebuilding partition map\n"
                 "Mounted and verified FAT32 · 15.8 GB usable · 8 KiB clusters\n"
                 "Verified GPT partition map\n"});

    // A capacity check names the kind of check asked for and keeps the erase's settings; its
    // lines are the check's own, never a scan's (no read speeds, no duration line).
    cases.push_back(
        {"FullCheckStoppedOnACounterfeit",
         [] {
             // The request and the outcome differ on purpose: the plan asks for GPT and the result
             // reports MBR. The header must follow the plan and the last lines the result.
             DiskPlan p = plan(DiskAction::check);
             p.scheme = PartitionScheme::gpt;
             p.full = true;
             OperationLog log(p, kStarted);
             addStages(log,
                       {DiskStage::authorization, DiskStage::checking, DiskStage::checkingCapacity,
                        DiskStage::partitioning, DiskStage::mounting, DiskStage::verifying});
             DiskResult result =
                 volumeResult(FileSystem::fat32, 7'790'000'000, 4096, PartitionScheme::mbr);
             // The finding's own full flag is false, so the header's "Requested full check" line
             // can come just from the plan.
             result.capacity = finding(false, 97, 7'800'000'000);
             // The expected 38 % is measured against the real capacity: 3,000,000,000 of
             // 7,800,000,000 is 38.4. Against the claimed 16 GB it would be 18 %.
             result.stoppedAt = 3'000'000'000;
             // 65 seconds shows as "Checked in 1 min, 5 sec". The result has no readable or
             // unreadable counts, so resultLines() returns before the scan's pace line.
             result.scanSeconds = 65.0;
             result.notes = std::vector<std::string>{"The partition map is MBR."};
             log.result = result;
             // An end time is set to show that a check gets no "Duration" line; that line belongs
             // to scans.
             log.ended = kStarted + 20s;
             return log;
         },
         kHead + "Capacity check\n"
                 "Drive disk4\n"
                 "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                 "Requested file system FAT32\n"
                 "Automatic allocation unit\n"
                 "Requested partition map GPT\n"
                 "Requested full check (every block written and read back)\n"
                 "14:07:09  Waiting for administrator authorization\n"
                 "14:07:12  Checking the selected device\n"
                 "14:07:15  Checking capacity\n"
                 "14:07:18  Rebuilding partition map\n"
                 "14:07:21  Mounting volume\n"
                 "14:07:24  Verifying volume\n"
                 "Real capacity about 7.8 GB of 16 GB claimed\n"
                 "This drive claims more than it holds: whatever is written past its real "
                 "capacity is lost or overwrites what it already holds.\n"
                 "The new volume covers only the part that keeps what is written to it; the rest "
                 "of the drive is left unpartitioned, so nothing written to the volume is lost.\n"
                 "Full check stopped at 38 % · 3 GB read back; the drive was erased and has a "
                 "fresh volume\n"
                 "Checked in 1 min, 5 sec\n"
                 "Mounted and verified FAT32 · 7.8 GB usable · 4 KiB clusters\n"
                 "Verified MBR partition map\n"
                 "The partition map is MBR.\n"});

    // The same action without the plan's full flag and without a real capacity. The header says
    // quick probe, and the outcome speaks of 97 positions with no sign of a counterfeit instead of
    // giving a real size.
    cases.push_back({"QuickCheckOfAGenuineDrive",
                     [] {
                         OperationLog log(plan(DiskAction::check), kStarted);
                         addStages(log, {DiskStage::authorization});
                         DiskResult result = volumeResult(FileSystem::fat32, 15'990'000'000, 8192,
                                                          PartitionScheme::mbr);
                         result.capacity = finding(false, 97, std::nullopt);
                         result.scanSeconds = 3.0;
                         log.result = result;
                         log.ended = kStarted + 20s;
                         return log;
                     },
                     kHead + "Capacity check\n"
                             "Drive disk4\n"
                             "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                             "Requested file system FAT32\n"
                             "Automatic allocation unit\n"
                             "Requested partition map MBR\n"
                             "Requested quick probe\n"
                             "14:07:09  Waiting for administrator authorization\n"
                             "All 16 GB checked at 97 positions: no sign of a counterfeit\n"
                             "Checked in 3 sec\n"
                             "Mounted and verified FAT32 · 16 GB usable · 8 KiB clusters\n"
                             "Verified MBR partition map\n"});

    cases.push_back({"RepairWithNotes",
                     [] {
                         OperationLog log(plan(DiskAction::repair), kStarted);
                         DiskResult result = volumeResult(FileSystem::fat32, 1'500'000, 4096);
                         // Notes are printed word for word, in their order, after the mounted
                         // line. The header has no request lines, because a repair takes over
                         // neither file system nor cluster from the plan.
                         result.notes = std::vector<std::string>{"Removed the volume label 'X/'",
                                                                 "Saved 512 bytes"};
                         log.result = result;
                         return log;
                     },
                     kHead +
                         "Repair FAT32\n"
                         "Drive disk4\n"
                         "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                         "\n"
                         "Mounted and verified FAT32 · 1.5 MB usable · 4 KiB clusters\n"
                         "Removed the volume label 'X/'\n"
                         "Saved 512 bytes\n"});

    // A repair that failed: a cluster is set in the plan but not reported, and the outcome is the
    // issue's raw value, a dot and its message.
    cases.push_back(
        {"Repair",
         [] {
             DiskPlan p = plan(DiskAction::repair);
             p.cluster = 4096;
             OperationLog log(p, kStarted);
             addStages(log, {DiskStage::authorization, DiskStage::checking, DiskStage::repairing});
             log.issue = DiskIssue::repair;
             return log;
         },
         kHead + "Repair FAT32\n"
                 "Drive disk4\n"
                 "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                 "14:07:09  Waiting for administrator authorization\n"
                 "14:07:12  Checking the selected device\n"
                 "14:07:15  Repairing FAT32\n"
                 "repair · The FAT32 repair could not complete. Inspect the volume "
                 "before retrying.\n"});

    // An issue with no stages at all, as when a plan is turned down before any work starts. The
    // header still shows what was requested.
    cases.push_back({"RefusedByValidation",
                     [] {
                         OperationLog log(plan(DiskAction::format), kStarted);
                         log.issue = DiskIssue::label;
                         return log;
                     },
                     kHead + "Format volume\n"
                             "Drive disk4\n"
                             "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                             "Requested file system FAT32\n"
                             "Automatic allocation unit\n"
                             "\n"
                             "label · Use 1–11 characters. Letters, digits, spaces, underscores, "
                             "and hyphens are supported. Avoid leading or trailing spaces and a "
                             "leading hyphen.\n"});

    cases.push_back({"IssueWinsOverResult",
                     [] {
                         OperationLog log(plan(DiskAction::scan), kStarted);
                         addStages(log, {DiskStage::authorization});
                         // This result alone would give a "Read ..." line; with an issue beside it
                         // that line must not appear.
                         log.result = scanResult(1000, 0);
                         log.issue = DiskIssue::interrupted;
                         return log;
                     },
                     kHead + "Read scan\n"
                             "Drive disk4\n"
                             "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                             "14:07:09  Waiting for administrator authorization\n"
                             "interrupted · The operation ended before it returned a result. "
                             "Inspect the drive before retrying.\n"});

    cases.push_back({"PartialResultGivesNoLines",
                     [] {
                         // No cluster size, no unreadable count: neither line can be made.
                         OperationLog log(plan(DiskAction::scan), kStarted);
                         // The volume line needs file system, usable size and cluster size
                         // together, and the scan lines need both counts. With one missing from
                         // each group the outcome is empty, so the text ends in two lone line
                         // feeds, one for the stages and one for the outcome.
                         log.result = volumeResult(FileSystem::fat32, 1000, std::nullopt);
                         log.result->readableBytes = 1000;
                         return log;
                     },
                     kHead + "Read scan\n"
                             "Drive disk4\n"
                             "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                             "\n"
                             "\n"});

    // Odd numbers pass through as they are: a zero capacity and a negative sector size are printed
    // unchanged. The usable size alone gives no mounted line, while the scheme needs nothing else
    // for its line.
    cases.push_back({"SchemeAloneAndZeroSizes",
                     [] {
                         DiskPlan p = plan(DiskAction::scan);
                         p.disk.bytes = 0;
                         p.disk.sectorBytes = -512;
                         OperationLog log(p, kStarted);
                         // A count of -4096 is not zero, so it is printed as unreadable; it is not
                         // above zero either, so the advice stays away.
                         log.result = scanResult(0, -4096);
                         log.result->usableBytes = 0;
                         log.result->scheme = PartitionScheme::mbr;
                         return log;
                     },
                     kHead + "Read scan\n"
                             "Drive disk4\n"
                             "Physical capacity 0 bytes · Sector size -512 bytes\n"
                             "\n"
                             "Verified MBR partition map\n"
                             "Read 0 bytes · -4.1 KB unreadable\n"});

    // A result that is present but has nothing in it gives no lines, just as a missing one does.
    // The head is written out because kHead holds a version.
    cases.push_back({"EmptyResultAndNoVersion",
                     [] {
                         OperationLog log(plan(DiskAction::scan), kStarted);
                         log.result = DiskResult{};
                         return log;
                     },
                     "Tarnwell support report\n"
                     "Version —\n"
                     "Debian GNU/Linux 12 (bookworm)\n"
                     "Started 2024-03-05T14:07:09Z\n"
                     "Read scan\n"
                     "Drive disk4\n"
                     "Physical capacity 16000000000 bytes · Sector size 512 bytes\n"
                     "\n"
                     "\n",
                     std::nullopt});
    return cases;
}

class ReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, ExactText)
{
    // context() returns a fresh copy, so changing the version here does not reach other cases.
    OperationLog::ReportContext ctx = context();
    ctx.version = GetParam().version;
    EXPECT_EQ(GetParam().log().report(ctx), GetParam().expected);
}

// The second argument names each test after its case instead of its index, so a failure tells
// which report differs.
INSTANTIATE_TEST_SUITE_P(Logs, ReportTest, testing::ValuesIn(reportCases()),
                         [](const testing::TestParamInfo<ReportCase>& info) {
                             return info.param.name;
                         });

// A reset is used because it keeps both cluster and scheme, so the copied settings can be checked
// together. No result means no result lines, rather than an error.
TEST(OperationLog, NewLogHasNothingYet)
{
    DiskPlan p = plan(DiskAction::reset);
    p.cluster = 65536;
    const OperationLog log(p, kStarted);
    EXPECT_EQ(log.started, kStarted);
    EXPECT_EQ(log.diskBytes, 16'000'000'000);
    EXPECT_EQ(log.requestedCluster, 65536);
    EXPECT_EQ(log.requestedScheme, PartitionScheme::mbr);
    EXPECT_TRUE(log.stages.empty());
    EXPECT_FALSE(log.result);
    EXPECT_FALSE(log.issue);
    EXPECT_TRUE(log.resultLines().empty());
}

// What the window shows in the warning colour: harm to the data, not a stopped or clean run.
TEST(OperationLog, NeedsAttention)
{
    // Builds a check result without readable or unreadable counts, so the capacity finding alone
    // decides the answer.
    auto checked = [](std::optional<std::int64_t> real, std::optional<std::int64_t> stoppedAt) {
        DiskResult result;
        result.capacity = finding(false, 90, real);
        result.stoppedAt = stoppedAt;
        return result;
    };
    // Pairs of rows differ in whether the run was stopped, to show that stopping changes nothing:
    // a stopped check of a genuine drive stays false and one of a counterfeit stays true.
    const struct {
        const char* name;
        std::optional<DiskResult> result;
        bool expected;
    } cases[] = {
        {"no result yet", std::nullopt, false},
        {"clean scan", scanResult(16'000'000'000, 0), false},
        {"unreadable bytes", scanResult(15'999'995'904, 4096), true},
        {"stopped clean scan",
         [] {
             DiskResult r = scanResult(1'000'000, 0);
             r.stoppedAt = 1'000'000;
             return r;
         }(),
         false},
        {"genuine drive", checked(std::nullopt, std::nullopt), false},
        {"stopped check of a genuine drive", checked(std::nullopt, 4'000'000), false},
        {"counterfeit", checked(7'800'000'000, std::nullopt), true},
        {"stopped check of a counterfeit", checked(7'800'000'000, 4'000'000), true},
    };
    for (const auto& c : cases) {
        // The plan is for a check even in the scan rows; needsAttention() looks at the result and
        // not at the action.
        OperationLog log(plan(DiskAction::check), kStarted);
        log.result = c.result;
        EXPECT_EQ(log.needsAttention(), c.expected) << c.name;
    }
}

// Hours, minutes and seconds in the locale's own clock convention, without a date or a zone.
TEST(OperationLog, StageTimeIsLocaleTimeOfDay)
{
    // The time is made in the machine's zone and stageTime() converts it back in the same zone, so
    // 14:07:09 is expected wherever the test runs.
    const QDateTime local(QDate(2024, 3, 5), QTime(14, 7, 9));
    const Clock::time_point time{milliseconds(local.toMSecsSinceEpoch())};
    // German and C locales use a 24-hour clock. Both expected texts also show that the zone and
    // the space before it are gone.
    EXPECT_EQ(OperationLog::stageTime(time, QLocale("de_DE")), "14:07:09");
    EXPECT_EQ(OperationLog::stageTime(time, QLocale::c()), "14:07:09");
    // Newer locale data puts a narrow no-break space before the day period.
    EXPECT_THAT(OperationLog::stageTime(time, QLocale("en_US")),
                ::testing::AnyOf("2:07:09 PM", "2:07:09\u202FPM"));
}

}  // namespace
}  // namespace tarnwell
