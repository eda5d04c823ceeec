/*
 * Table-driven checks of the allocation-unit arithmetic, the file-system name matching and the two
 * validation steps of a plan. issueOf turns a raised issue into a value, so a row can expect
 * either an issue or nullopt for a pass. For whole-plan checks, fixtureDrive and planFor build a
 * drive and a plan that agree, and a row then disturbs one side or both. Rows that break two rules
 * at once pin the order of the checks, because the first broken rule is the one reported.
 */
#include "model/PlanRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

using Units = std::vector<std::int64_t>;
// 2^41 bytes. FAT32 is still accepted at exactly this size, because the rule refuses only what is
// greater.
constexpr std::int64_t kTiB2 = 2'199'023'255'552;

// Every power of two from 512 to 32 MiB.
Units candidatesFrom(std::int64_t smallest)
{
    Units all;
    // The same 17 steps as shifts 9 to 25 in clusters(). Starting from 4,096 drops 512, 1,024 and
    // 2,048 and leaves 14.
    for (std::int64_t c = 512; c <= 33'554'432; c *= 2) {
        if (c >= smallest) {
            all.push_back(c);
        }
    }
    return all;
}

TEST(Clusters, AllowedUnitsFollowSizeSectorAndCountLimits)
{
    struct Row {
        FileSystem fs;
        std::int64_t bytes;
        std::int64_t sector;
        Units expected;
    };
    // FAT32 needs at least 66,000 clusters: 33,000,000 / 512 is 64,453, too few, while 34,000,000
    // / 512 is 66,406 and fits. The upper bound cuts off small units: 2 TiB / 8,192 is
    // 268,435,456, above 268,000,000, so that list starts at 16,384. Sizes of zero or less return
    // an empty list before any division.
    const Row rows[] = {
        {FileSystem::fat32, 33'000'000, 512, {}},
        {FileSystem::fat32, 34'000'000, 512, {512}},
        {FileSystem::fat32, 100'000'000, 512, {512, 1'024}},
        {FileSystem::fat32, 100'000'000, 4'096, {}},
        {FileSystem::fat32, 2'000'000'000'000, 512, {8'192, 16'384, 32'768}},
        {FileSystem::fat32, kTiB2, 512, {16'384, 32'768}},
        // Count bounds are inclusive: 268,000,000 clusters of 512 bytes, and one byte short of it.
        {FileSystem::fat32,
         137'216'000'000,
         512,
         {512, 1'024, 2'048, 4'096, 8'192, 16'384, 32'768}},
        {FileSystem::fat32, 137'216'000'512, 512, {1'024, 2'048, 4'096, 8'192, 16'384, 32'768}},
        {FileSystem::exfat, 64'000'000'000, 512, candidatesFrom(512)},
        {FileSystem::exfat, 64'000'000'000, 4'096, candidatesFrom(4'096)},
        {FileSystem::exfat, 65'536, 512, {512}},  // exactly 128 clusters
        {FileSystem::exfat, 65'535, 512, {}},
        {FileSystem::exfat, 0, 512, {}},
        {FileSystem::exfat, -1'000'000, 512, {}},
        {FileSystem::fat32, -1'000'000, 512, {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(clusters(row.fs, row.bytes, row.sector), row.expected)
            << rawValue(row.fs) << ' ' << row.bytes << '/' << row.sector;
    }
    // Checks the helper itself, since two exFAT rows take their expected list from it.
    EXPECT_EQ(candidatesFrom(512).size(), 17u);
}

TEST(Clusters, RecommendationByFirstBoundAboveTheSize)
{
    struct Row {
        FileSystem fs;
        std::int64_t bytes;
        std::int64_t sector;
        std::int64_t expected;
    };
    // Bounds are exclusive: 8,589,934,591 still gets 4,096, and one byte more moves to the next
    // row with 8,192. A negative size lies below the first bound, so it takes the first row
    // instead of being refused. The result is the larger of table unit and sector size, which is
    // how 8,192-byte sectors turn 4,096 into 8,192.
    const Row rows[] = {
        {FileSystem::fat32, 100'000'000, 512, 4'096},
        {FileSystem::fat32, 8'589'934'591, 512, 4'096},
        {FileSystem::fat32, 8'589'934'592, 512, 8'192},
        {FileSystem::fat32, 17'179'869'184, 512, 16'384},
        {FileSystem::fat32, 34'359'738'367, 512, 16'384},
        {FileSystem::fat32, 34'359'738'368, 512, 32'768},
        {FileSystem::fat32, -5, 512, 4'096},
        {FileSystem::exfat, 268'435'455, 512, 4'096},
        {FileSystem::exfat, 268'435'456, 512, 32'768},
        {FileSystem::exfat, 34'359'738'368, 512, 131'072},
        {FileSystem::exfat, 64'000'000'000, 512, 131'072},
        // Never below the sector size.
        {FileSystem::fat32, 100'000'000, 4'096, 4'096},
        {FileSystem::exfat, 1'000'000, 4'096, 4'096},
        {FileSystem::exfat, 1'000'000, 8'192, 8'192},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(recommendedCluster(row.fs, row.bytes, row.sector), row.expected)
            << rawValue(row.fs) << ' ' << row.bytes << '/' << row.sector;
    }
    // The recommendation is not checked against the allowed list.
    const auto allowed = clusters(FileSystem::fat32, 100'000'000, 512);
    // The recommended 4,096 would give 24,414 clusters, short of the 66,000 FAT32 needs, so the
    // allowed list ends at 1,024. A caller that passes the recommendation on as an explicit unit
    // can therefore be refused with `cluster`.
    EXPECT_EQ(std::count(allowed.begin(), allowed.end(),
                         recommendedCluster(FileSystem::fat32, 100'000'000, 512)),
              0);
}

TEST(Matches, Fat32ByContainmentExfatByWholeWord)
{
    struct Row {
        FileSystem fs;
        const char* name;
        bool expected;
    };
    // Names are lower-cased before the comparison. FAT32 is searched for inside the name, so text
    // around it does no harm, but "FAT 32" lacks the unbroken run. exFAT has to be the whole name,
    // so a leading space or a suffix fails.
    const Row rows[] = {
        {FileSystem::fat32, "MS-DOS FAT32", true},  {FileSystem::fat32, "fat32", true},
        {FileSystem::fat32, "Vendor Fat32", true},  {FileSystem::fat32, "FAT32 (LBA)", true},
        {FileSystem::fat32, "MS-DOS FAT16", false}, {FileSystem::fat32, "exFAT", false},
        {FileSystem::fat32, "\xE2\x80\x94", false},  // em dash: nothing reported
        {FileSystem::fat32, "FAT 32", false},       {FileSystem::exfat, "exFAT", true},
        {FileSystem::exfat, "EXFAT", true},         {FileSystem::exfat, "ExFat", true},
        {FileSystem::exfat, " exFAT", false},       {FileSystem::exfat, "exFAT (ext)", false},
        {FileSystem::exfat, "MS-DOS FAT32", false}, {FileSystem::exfat, "", false},
        // The names the tools show on Linux.
        {FileSystem::fat32, "FAT32", true},         {FileSystem::fat32, "FAT16", false},
        {FileSystem::fat32, "NTFS", false},         {FileSystem::exfat, "FAT32", false},
        {FileSystem::exfat, "NTFS", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(matches(row.fs, row.name), row.expected)
            << rawValue(row.fs) << " vs \"" << row.name << '"';
    }
}

// A plan whose settings pass for a 4 GB FAT32 data area on 512-byte sectors.
DiskPlan settingsPlan()
{
    DiskPlan plan;
    plan.action = DiskAction::format;
    // validateSettings reads only the sector size from this identity. The size it judges is its
    // argument, so the 8,000,000,000 here has no effect on the settings tests.
    plan.disk = {"disk4", 100, 8'000'000'000, 512};
    plan.fileSystem = FileSystem::fat32;
    plan.label = "STICK";
    return plan;
}

std::optional<DiskIssue> issueOf(const std::function<void()>& check)
{
    try {
        check();
    } catch (const IssueError& error) {
        // Only IssueError is translated. Another exception type passes through and fails the test
        // instead of being mistaken for a result.
        return error.issue();
    }
    return std::nullopt;
}

TEST(ValidateSettings, LabelRules)
{
    // The limit is 11 bytes, so the 12-letter row fails on length alone. The two accented rows are
    // short enough and fail on the character set. A space is in the set but refused at either end,
    // while a hyphen is refused only at the front, which is why "STICK-" passes.
    const std::pair<const char*, bool> rows[] = {
        {"ABCDEFGHIJK", true},  {"ABCDEFGHIJKL", false}, {"", false},
        {"Caf\xC3\xA9", false},  // accented letter, five characters
        {"\xC3\x89", false},    {"MY.DISK", false},      {" STICK", false},
        {"STICK ", false},      {"-STICK", false},       {"A\tB", false},
        {"A/B", false},         {"MY STICK", true},      {"MY_STICK", true},
        {"MY-STICK", true},     {"STICK-", true},        {"0", true},
        {"lower case", true},
    };
    for (const auto& [label, ok] : rows) {
        DiskPlan plan = settingsPlan();
        plan.label = label;
        // 4,000,000,000 bytes hold 7,812,500 clusters of 512 bytes, well within the FAT32 range,
        // so the label alone decides the result.
        const auto issue = issueOf([&] { plan.validateSettings(4'000'000'000); });
        EXPECT_EQ(issue, ok ? std::nullopt : std::optional(DiskIssue::label))
            << '"' << label << '"';
    }
}

TEST(ValidateSettings, SizeAndAllocationUnitInOrder)
{
    struct Row {
        const char* what;
        FileSystem fs;
        const char* label;
        std::int64_t dataBytes;
        std::optional<std::int64_t> cluster;
        std::optional<DiskIssue> expected;
    };
    // The order is label, FAT32 ceiling, no unit possible, then the requested unit. At 33 MB a
    // request for 512 therefore reports `tooSmall`, not `cluster`, since no other choice of unit
    // would help. 3,000 is refused because clusters() generates only powers of two. Zero and
    // negative sizes give an empty list and so also end as `tooSmall`.
    const Row rows[] = {
        {"FAT32 at exactly 2 TiB", FileSystem::fat32, "A", kTiB2, std::nullopt, std::nullopt},
        {"FAT32 one byte over", FileSystem::fat32, "A", kTiB2 + 1, std::nullopt,
         DiskIssue::fat32TooLarge},
        {"exFAT has no size limit", FileSystem::exfat, "A", kTiB2 * 4, std::nullopt, std::nullopt},
        {"label before size", FileSystem::fat32, " A", kTiB2 + 1, std::nullopt, DiskIssue::label},
        {"size before unit", FileSystem::fat32, "A", kTiB2 + 1, 512, DiskIssue::fat32TooLarge},
        {"no unit fits 33 MB: too small", FileSystem::fat32, "A", 33'000'000, std::nullopt,
         DiskIssue::tooSmall},
        {"no unit fits 33 MB, any request", FileSystem::fat32, "A", 33'000'000, 512,
         DiskIssue::tooSmall},
        {"512 fits 34 MB", FileSystem::fat32, "A", 34'000'000, 512, std::nullopt},
        {"1024 does not fit 34 MB", FileSystem::fat32, "A", 34'000'000, 1'024, DiskIssue::cluster},
        {"recommended but not allowed", FileSystem::fat32, "A", 100'000'000, 4'096,
         DiskIssue::cluster},
        {"allowed unit", FileSystem::fat32, "A", 100'000'000, 1'024, std::nullopt},
        {"not a power of two", FileSystem::exfat, "A", 64'000'000'000, 3'000, DiskIssue::cluster},
        {"zero data", FileSystem::exfat, "A", 0, std::nullopt, DiskIssue::tooSmall},
        {"negative data", FileSystem::exfat, "A", -120'200'960, std::nullopt, DiskIssue::tooSmall},
        {"label before negative data", FileSystem::exfat, "", -1, std::nullopt, DiskIssue::label},
    };
    for (const auto& row : rows) {
        DiskPlan plan = settingsPlan();
        plan.fileSystem = row.fs;
        plan.label = row.label;
        // nullopt means no unit was requested. The check of the unit is then skipped, but the area
        // must still allow at least one.
        plan.cluster = row.cluster;
        EXPECT_EQ(issueOf([&] { plan.validateSettings(row.dataBytes); }), row.expected) << row.what;
    }
}

// A writable external drive: an EFI partition, two data partitions (disk4s2 FAT32, disk4s10
// exFAT) listed in disk order, which is not text order.
Drive fixtureDrive()
{
    Drive drive;
    drive.identity = {"disk4", 900, 64'000'000'000, 512};
    drive.model = "Stick";
    drive.connection = "USB";
    drive.scheme = "GPT";
    drive.writable = true;

    Volume efi;
    efi.id = "disk4s1";
    efi.registryID = 901;
    efi.name = "EFI";
    efi.fileSystem = "MS-DOS FAT32";
    efi.content = "EFI";
    efi.bytes = 209'715'200;
    efi.offset = 20'480;
    efi.writableMedia = true;

    // Copied from the EFI entry, so the file system name and the writable flag carry over. The
    // offset continues where that partition ends: 20,480 + 209,715,200 = 209,735,680.
    Volume fat = efi;
    fat.id = "disk4s2";
    fat.registryID = 902;
    fat.name = "STICK";
    fat.content = "Microsoft Basic Data";
    fat.bytes = 30'000'000'000;
    fat.offset = 209'735'680;
    fat.mountPoint = "/Volumes/STICK";

    Volume ex = fat;
    ex.id = "disk4s10";
    ex.registryID = 910;
    ex.name = "DATA";
    ex.fileSystem = "ExFAT";
    ex.content = "Windows_ExFAT";
    ex.bytes = 33'000'000'000;
    ex.offset = 30'209'735'680;
    // The copy took over the mount point of the FAT32 volume, so it is cleared here to leave this
    // one unmounted.
    ex.mountPoint.reset();

    // Positions matter: planFor and the rows below address the FAT32 volume as index 1 and the
    // exFAT volume as index 2.
    drive.volumes = {efi, fat, ex};
    return drive;
}

DiskPlan planFor(const Drive& drive, DiskAction action)
{
    DiskPlan plan;
    plan.action = action;
    plan.disk = drive.identity;
    plan.fileSystem = FileSystem::exfat;
    plan.scheme = PartitionScheme::gpt;
    plan.label = "NEW";
    if (action == DiskAction::format || action == DiskAction::repair) {
        // Only these two actions name a volume. A plan that erases the disk must leave it unset,
        // or validate refuses it with `confirmation`.
        plan.volume = drive.volumes[1].target();
    }
    if (erasesDisk(action)) {
        plan.confirmation = drive.confirmation();
    }
    if (movesImage(action)) {
        // 1,000,000 bytes satisfies both size rules for an image: at least 1 byte and no more than
        // the drive holds.
        plan.image = ImageSpec{"image.img", 1'000'000, {}, true, {}, {}};
    }
    for (const auto& v : drive.volumes) {
        plan.affectedDevices.push_back(v.snapshot());
    }
    // Sorted by id as text, the order validate puts the drive's own snapshots in before comparing.
    // That places disk4s10 before disk4s2. The two lists are compared element by element, so an
    // unsorted plan would be refused even with the same volumes.
    std::sort(plan.affectedDevices.begin(), plan.affectedDevices.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    return plan;
}

TEST(Validate, RulesInOrder)
{
    struct Row {
        const char* what;
        DiskAction action;
        std::function<void(DiskPlan&, Drive&)> change;
        std::optional<DiskIssue> expected;
    };
    const auto none = [](DiskPlan&, Drive&) {};
    // validate compares the identity first and returns there for actions that write nothing.
    // Writing actions then meet the protected flag, the drive's writable flag, the confirmation
    // and volume list or the target volume, and last the image or the settings.
    const Row rows[] = {
        // identity first, for every action
        {"scan as reviewed", DiskAction::scan, none, std::nullopt},
        {"scan, other registry ID", DiskAction::scan,
         [](DiskPlan& p, Drive&) { p.disk.registryID++; }, DiskIssue::changed},
        {"scan, other name", DiskAction::scan, [](DiskPlan& p, Drive&) { p.disk.bsd = "disk5"; },
         DiskIssue::changed},
        {"scan, other size", DiskAction::scan, [](DiskPlan& p, Drive&) { p.disk.bytes--; },
         DiskIssue::changed},
        {"scan, other sector size", DiskAction::scan,
         [](DiskPlan& p, Drive&) { p.disk.sectorBytes = 4'096; }, DiskIssue::changed},
        {"reset on a replaced drive", DiskAction::reset,
         [](DiskPlan&, Drive& d) {
             // The drive is also protected, yet `changed` is expected: when the identity differs,
             // the other flags describe some other drive.
             d.identity.registryID = 1;
             d.isProtected = true;
         },
         DiskIssue::changed},
        {"scan of a protected, read-only drive", DiskAction::scan,
         [](DiskPlan&, Drive& d) {
             // Neither flag matters to a scan, because validate returns for non-writing actions
             // before it reads them.
             d.isProtected = true;
             d.writable = false;
         },
         std::nullopt},
        // drive-wide refusals
        {"format on a protected drive, bad label", DiskAction::format,
         [](DiskPlan& p, Drive& d) {
             // The label is too long as well, but settings are checked last, so the protected flag
             // is reported.
             d.isProtected = true;
             p.label = "MUCH TOO LONG LABEL";
         },
         DiskIssue::protectedDisk},
        {"repair on a protected, read-only drive", DiskAction::repair,
         [](DiskPlan&, Drive& d) {
             // With both flags against the plan, the protected one is tested first.
             d.isProtected = true;
             d.writable = false;
         },
         DiskIssue::protectedDisk},
        {"reset on a read-only drive", DiskAction::reset,
         [](DiskPlan&, Drive& d) { d.writable = false; }, DiskIssue::writeProtected},
        // reset
        {"reset as reviewed", DiskAction::reset, none, std::nullopt},
        {"reset naming a volume", DiskAction::reset,
         [](DiskPlan& p, Drive& d) { p.volume = d.volumes[1].target(); }, DiskIssue::confirmation},
        {"reset, confirmation in lower case", DiskAction::reset,
         [](DiskPlan& p, Drive&) { p.confirmation = "erase disk4"; }, DiskIssue::confirmation},
        {"reset, confirmation with trailing space", DiskAction::reset,
         [](DiskPlan& p, Drive&) { p.confirmation = "ERASE disk4 "; }, DiskIssue::confirmation},
        {"reset, affected volumes in disk order", DiskAction::reset,
         [](DiskPlan& p, Drive& d) {
             // Rebuilds the same three snapshots in drive order: disk4s1, disk4s2, disk4s10.
             // validate expects disk4s1, disk4s10, disk4s2, so the content matches but the
             // sequence does not.
             p.affectedDevices.clear();
             for (const auto& v : d.volumes) {
                 p.affectedDevices.push_back(v.snapshot());
             }
         },
         DiskIssue::confirmation},
        {"reset, a volume appeared", DiskAction::reset,
         [](DiskPlan&, Drive& d) {
             // Only the drive gains the volume. The plan still lists three snapshots against four,
             // so the user's confirmation no longer covers everything that would be erased.
             Volume extra = d.volumes[2];
             extra.id = "disk4s3";
             d.volumes.push_back(extra);
         },
         DiskIssue::confirmation},
        {"reset, a volume vanished", DiskAction::reset,
         [](DiskPlan&, Drive& d) { d.volumes.pop_back(); }, DiskIssue::confirmation},
        {"reset, a volume changed size", DiskAction::reset,
         [](DiskPlan&, Drive& d) { d.volumes[0].bytes++; }, DiskIssue::confirmation},
        {"reset, bad label after the confirmation", DiskAction::reset,
         [](DiskPlan& p, Drive&) {
             // Both the label and the confirmation are wrong; the confirmation is compared before
             // validateSettings runs.
             p.label = "-X";
             p.confirmation = "ERASE";
         },
         DiskIssue::confirmation},
        {"reset, bad label", DiskAction::reset, [](DiskPlan& p, Drive&) { p.label = "-X"; },
         DiskIssue::label},
        {"reset, allowed unit", DiskAction::reset, [](DiskPlan& p, Drive&) { p.cluster = 512; },
         std::nullopt},
        {"reset, FAT32 unit above 32 KiB", DiskAction::reset,
         [](DiskPlan& p, Drive&) {
             // FAT32 units end at 32,768, so 65,536 is not in the allowed list whatever the size.
             // Under exFAT the same unit would be below the 33,554,432 limit.
             p.fileSystem = FileSystem::fat32;
             p.cluster = 65'536;
         },
         DiskIssue::cluster},
        // format and repair
        {"format as reviewed", DiskAction::format, none, std::nullopt},
        {"format without a volume", DiskAction::format,
         [](DiskPlan& p, Drive&) { p.volume.reset(); }, DiskIssue::changed},
        {"format of the EFI partition", DiskAction::format,
         [](DiskPlan& p, Drive& d) {
             // The plan repeats the partition's own id, registry ID, size and offset, so stale
             // numbers are not the cause. The refusal comes from target() offering no matching
             // identity for this partition.
             p.volume = VolumeIdentity{"disk4s1", 901, d.volumes[0].bytes, *d.volumes[0].offset};
         },
         DiskIssue::changed},
        {"format of an APFS volume", DiskAction::format,
         [](DiskPlan& p, Drive& d) {
             // The drive loses the offset and registry ID while the plan keeps 902 and
             // 209,735,680. No volume then matches the plan's target, which is reported as
             // `changed`.
             d.volumes[1].offset.reset();
             d.volumes[1].registryID.reset();
             p.volume = VolumeIdentity{"disk4s2", 902, d.volumes[1].bytes, 209'735'680};
         },
         DiskIssue::changed},
        {"format, partition moved", DiskAction::format,
         [](DiskPlan&, Drive& d) { d.volumes[1].offset = 1'048'576; }, DiskIssue::changed},
        {"format, partition re-attached", DiskAction::format,
         [](DiskPlan&, Drive& d) { d.volumes[1].registryID = 999; }, DiskIssue::changed},
        {"format, partition now protected", DiskAction::format,
         [](DiskPlan&, Drive& d) { d.volumes[1].isProtected = true; }, DiskIssue::changed},
        {"format on read-only media, bad label", DiskAction::format,
         [](DiskPlan& p, Drive& d) {
             // This is the flag of the volume, not of the drive. drive.writable stays true, so the
             // drive-wide check passes and the refusal comes once the target is found, still ahead
             // of the empty label.
             d.volumes[1].writableMedia = false;
             p.label = "";
         },
         DiskIssue::writeProtected},
        {"format, bad label", DiskAction::format, [](DiskPlan& p, Drive&) { p.label = "A.B"; },
         DiskIssue::label},
        {"format, FAT32 unit allowed for the volume", DiskAction::format,
         [](DiskPlan& p, Drive&) {
             // Judged by the size of the volume, not the drive: 30,000,000,000 / 16,384 is
             // 1,831,054 clusters, inside the FAT32 range.
             p.fileSystem = FileSystem::fat32;
             p.cluster = 16'384;
         },
         std::nullopt},
        {"format, FAT32 unit above 32 KiB", DiskAction::format,
         [](DiskPlan& p, Drive&) {
             // The 457,763 clusters this would give are within range, so the refusal rests on the
             // 32,768 limit alone.
             p.fileSystem = FileSystem::fat32;
             p.cluster = 65'536;
         },
         DiskIssue::cluster},
        {"repair of a FAT32 volume, settings ignored", DiskAction::repair,
         [](DiskPlan& p, Drive&) {
             // A repair keeps the existing file system, so validate returns after the name check
             // and reads neither value.
             p.label = "";
             p.cluster = 3;
         },
         std::nullopt},
        {"repair of a lower-case fat32 name", DiskAction::repair,
         [](DiskPlan&, Drive& d) { d.volumes[1].fileSystem = "fat32"; }, std::nullopt},
        {"repair of an exFAT volume", DiskAction::repair,
         [](DiskPlan& p, Drive& d) { p.volume = d.volumes[2].target(); },
         DiskIssue::notFat32},
        {"repair of a FAT16 volume", DiskAction::repair,
         [](DiskPlan&, Drive& d) { d.volumes[1].fileSystem = "MS-DOS FAT16"; },
         DiskIssue::notFat32},
        {"repair of an unknown file system", DiskAction::repair,
         [](DiskPlan&, Drive& d) { d.volumes[1].fileSystem = "\xE2\x80\x94"; },
         DiskIssue::notFat32},
        {"repair on read-only media", DiskAction::repair,
         [](DiskPlan&, Drive& d) { d.volumes[1].writableMedia = false; },
         DiskIssue::writeProtected},
        // an image write is refused as a reset is, and when the image does not fit
        {"image write as reviewed", DiskAction::writeImage, none, std::nullopt},
        {"image write, settings ignored", DiskAction::writeImage,
         [](DiskPlan& p, Drive&) {
             // An image brings its own layout. validate returns after the image checks and does
             // not reach validateSettings.
             p.label = "";
             p.cluster = 3;
         },
         std::nullopt},
        {"image of exactly the drive's size", DiskAction::writeImage,
         [](DiskPlan& p, Drive&) { p.image->bytes = p.disk.bytes; }, std::nullopt},
        {"image one byte larger than the drive", DiskAction::writeImage,
         [](DiskPlan& p, Drive&) { p.image->bytes = p.disk.bytes + 1; }, DiskIssue::imageTooLarge},
        {"image write without an image", DiskAction::writeImage,
         [](DiskPlan& p, Drive&) { p.image.reset(); }, DiskIssue::imageRead},
        {"image with more mapped than it holds", DiskAction::writeImage,
         [](DiskPlan& p, Drive&) { p.image->mappedBytes = p.image->bytes + 1; },
         DiskIssue::imageRead},
        {"too large an image on a protected drive", DiskAction::writeImage,
         [](DiskPlan& p, Drive& d) {
             // Two faults again: the protected flag is tested before the image is looked at.
             p.image->bytes = p.disk.bytes + 1;
             d.isProtected = true;
         },
         DiskIssue::protectedDisk},
        {"image write on read-only media", DiskAction::writeImage,
         [](DiskPlan&, Drive& d) { d.writable = false; }, DiskIssue::writeProtected},
        {"image write, lower-case confirmation", DiskAction::writeImage,
         [](DiskPlan& p, Drive&) { p.confirmation = "erase disk4"; }, DiskIssue::confirmation},
        {"save of a protected, read-only drive", DiskAction::saveImage,
         [](DiskPlan&, Drive& d) {
             // Saving reads the drive and does not count as a writing action, so both flags are
             // passed over as they are for a scan.
             d.isProtected = true;
             d.writable = false;
         },
         std::nullopt},
    };
    for (const auto& row : rows) {
        // A fresh drive for each row keeps one row's changes out of the next.
        Drive drive = fixtureDrive();
        DiskPlan plan = planFor(drive, row.action);
        // Runs after planFor, so a change to the drive leaves the plan holding the earlier state.
        // Applied before it, the plan would copy the change and the mismatch rows would pass.
        row.change(plan, drive);
        EXPECT_EQ(issueOf([&] { plan.validate(drive); }), row.expected) << row.what;
    }
}

// The MBR sector limit depends on the sector size: 2 TiB is 2^32 sectors of 512 bytes.
TEST(Validate, MbrSectorLimit)
{
    struct Row {
        std::int64_t bytes;
        std::int64_t sector;
        PartitionScheme scheme;
        std::optional<DiskIssue> expected;
    };
    // A count of 2^32 whole sectors or more is refused. 2 TiB less one byte divides down to
    // 4,294,967,295 sectors and passes. With 4,096-byte sectors the limit moves up to 16 TiB,
    // which is the kTiB2 * 8 row. GPT skips this check.
    const Row rows[] = {
        {kTiB2, 512, PartitionScheme::mbr, DiskIssue::mbrTooLarge},
        {kTiB2 - 512, 512, PartitionScheme::mbr, std::nullopt},
        {kTiB2 - 1, 512, PartitionScheme::mbr, std::nullopt},  // still 2^32 - 1 whole sectors
        {kTiB2, 4'096, PartitionScheme::mbr, std::nullopt},
        {kTiB2 * 8, 4'096, PartitionScheme::mbr, DiskIssue::mbrTooLarge},
        {kTiB2, 512, PartitionScheme::gpt, std::nullopt},
        // A sector size of zero cannot come from inspection; it is refused instead of divided by.
        {kTiB2, 0, PartitionScheme::mbr, DiskIssue::invalidDevice},
    };
    for (const auto& row : rows) {
        Drive drive = fixtureDrive();
        // Set before planFor so that the plan copies the same identity; set afterwards, the rows
        // would end as `changed`.
        drive.identity.bytes = row.bytes;
        drive.identity.sectorBytes = row.sector;
        DiskPlan plan = planFor(drive, DiskAction::reset);
        plan.scheme = row.scheme;
        EXPECT_EQ(issueOf([&] { plan.validate(drive); }), row.expected)
            << row.bytes << '/' << row.sector << ' ' << rawValue(row.scheme);
    }
}

TEST(Validate, SmallDiskResetFindsNoUnitAfterLabelRules)
{
    for (const auto scheme : kAllPartitionSchemes) {
        Drive drive = fixtureDrive();
        // With exFAT on 512-byte sectors, `tooSmall` means that the estimated data area is below
        // 128 clusters of 512 bytes, or 65,536 bytes. Both disks are larger than that in total, so
        // it is the estimate that is judged, not the raw disk size.
        drive.identity.bytes = scheme == PartitionScheme::mbr ? 2'097'152 : 200'000'000;
        DiskPlan plan = planFor(drive, DiskAction::reset);
        plan.scheme = scheme;
        EXPECT_EQ(issueOf([&] { plan.validate(drive); }), DiskIssue::tooSmall) << rawValue(scheme);
        // The same undersized plan now also has an empty label, and the label is reported because
        // it is checked before the size.
        plan.label = "";
        EXPECT_EQ(issueOf([&] { plan.validate(drive); }), DiskIssue::label) << rawValue(scheme);
    }
}

}  // namespace
}  // namespace tarnwell
