/*
 * Checks the plans, blocking issues, sizes and texts derived from drive records, using records
 * built in memory. The helpers partition and stick make a small drive with two volumes, and the
 * tests alter their own copy of it. Broad rules are tested as tables whose rows carry input and
 * expected result, while the long text test changes a few shared objects step by step. Many
 * expected strings are spelled out in full, so a change of wording or separator has to be made
 * here too.
 */
#include "model/Presentation.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <limits>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

// Gives a writable FAT32 data partition; tests that need another kind overwrite fields afterwards.
// Size comes before offset, and both have the same type, so swapping them compiles without
// complaint.
Volume partition(std::string id, std::int64_t bytes, std::int64_t offset, std::uint64_t registryID)
{
    Volume v;
    v.id = std::move(id);
    v.registryID = registryID;
    v.name = "DATA";
    v.fileSystem = "MS-DOS FAT32";
    v.content = "Windows_FAT_32";
    v.bytes = bytes;
    v.offset = offset;
    v.writableMedia = true;
    return v;
}

// A 4 GB stick whose volumes are listed out of text order (disk4s2 before disk4s10).
Drive stick()
{
    Drive d;
    d.identity = {"disk4", 41, 4'000'000'000, 512};
    d.model = "Test Stick";
    d.connection = "USB";
    d.scheme = "MBR";
    d.writable = true;
    // The second volume starts where the first ends, at 1'048'576 + 2'000'000'000. It ends at
    // 3'001'048'576, well short of the disk's end.
    d.volumes = {partition("disk4s2", 2'000'000'000, 1'048'576, 42),
                 partition("disk4s10", 1'000'000'000, 2'001'048'576, 43)};
    // One volume of each kind lets the repair rows in FormIssue expect success on disk4s2 and
    // notFat32 on disk4s10.
    d.volumes[1].fileSystem = "exFAT";
    d.volumes[1].content = "Windows_ExFAT";
    return d;
}

TEST(MakePlan, CarriesChoicesTargetAndSortedSnapshots)
{
    const Drive drive = stick();
    PlanChoices choices;
    choices.action = DiskAction::format;
    // The second volume in the list, so the target has to be found by id and not by position.
    choices.volumeID = "disk4s10";
    choices.fileSystem = FileSystem::exfat;
    // The outer spaces show that makePlan does not trim the label.
    choices.label = "  as typed ";
    choices.customCluster = 32'768;
    const DiskPlan plan = makePlan(drive, choices, "typed");

    EXPECT_EQ(plan.disk, drive.identity);
    ASSERT_TRUE(plan.volume);
    // The target carries the registry ID, size and offset besides the name, so all four must come
    // from the chosen volume.
    EXPECT_EQ(*plan.volume, (VolumeIdentity{"disk4s10", 43, 1'000'000'000, 2'001'048'576}));
    EXPECT_EQ(plan.label, "  as typed ");
    EXPECT_EQ(plan.cluster, 32'768);
    EXPECT_EQ(plan.confirmation, "typed");
    // An ASSERT, because the next lines index the vector and must not run if it is shorter.
    ASSERT_EQ(plan.affectedDevices.size(), 2u);
    // Text order puts "disk4s10" first, the reverse of the order in stick.
    EXPECT_EQ(plan.affectedDevices[0].id, "disk4s10");
    EXPECT_EQ(plan.affectedDevices[1].id, "disk4s2");

    // A scan or reset names no volume whatever was chosen; 0 is the automatic unit.
    choices.action = DiskAction::reset;
    choices.customCluster = 0;
    const DiskPlan reset = makePlan(drive, choices, "");
    EXPECT_FALSE(reset.volume);
    EXPECT_FALSE(reset.cluster);
}

TEST(FormIssue, FirstBlockingIssueOfTheChoices)
{
    // An empty change leaves the drive as stick made it, and an empty expected means that nothing
    // blocks the choices.
    struct Row {
        const char* what;
        DiskAction action;
        std::optional<std::string> volume;
        std::string label;
        std::function<void(Drive&)> change;
        std::optional<DiskIssue> expected;
    };
    // Some rows fix which issue wins when several apply: the protected drive also has a bad label,
    // yet protectedDisk is expected. The scan and repair rows that pass have an empty label, so
    // the label rule must not reach those actions.
    const std::vector<Row> rows = {
        {"scan of a protected drive",
         DiskAction::scan,
         {},
         "",
         [](Drive& d) { d.isProtected = true; },
         std::nullopt},
        {"format without a volume", DiskAction::format, {}, "OK", {}, DiskIssue::unsupportedVolume},
        {"format of a volume that is not a data partition", DiskAction::format, "disk4s2", "OK",
         [](Drive& d) { d.volumes[0].content = "EFI"; }, DiskIssue::unsupportedVolume},
        {"format of an unknown volume",
         DiskAction::format,
         "disk4s9",
         "OK",
         {},
         DiskIssue::unsupportedVolume},
        {"format with a bad label",
         DiskAction::format,
         "disk4s2",
         "BAD.LABEL",
         {},
         DiskIssue::label},
        {"format of a protected drive", DiskAction::format, "disk4s2", "BAD.LABEL",
         [](Drive& d) { d.isProtected = true; }, DiskIssue::protectedDisk},
        {"repair of exFAT", DiskAction::repair, "disk4s10", "", {}, DiskIssue::notFat32},
        {"repair of FAT32", DiskAction::repair, "disk4s2", "", {}, std::nullopt},
        // The confirmation never blocks the choices: the drive's own text is used.
        {"reset", DiskAction::reset, {}, "NEW", {}, std::nullopt},
        {"reset of a write-protected drive",
         DiskAction::reset,
         {},
         "NEW",
         [](Drive& d) { d.writable = false; },
         DiskIssue::writeProtected},
    };
    for (const Row& row : rows) {
        // A fresh drive for each row, so that one row's change does not carry over to the next.
        Drive drive = stick();
        // Calling an empty std::function throws, so rows without a change have to be skipped.
        if (row.change) {
            row.change(drive);
        }
        // Fields without a column keep their defaults: FAT32, GPT and the automatic cluster.
        PlanChoices choices;
        choices.action = row.action;
        choices.volumeID = row.volume;
        choices.label = row.label;
        // All rows fail on this same line, so the description is what tells them apart.
        EXPECT_EQ(formIssue(drive, choices), row.expected) << row.what;
    }
}

TEST(DataBytes, ResetReservesBySchemeOtherwiseTheVolume)
{
    const Drive drive = stick();
    PlanChoices choices;
    choices.action = DiskAction::reset;
    choices.scheme = PartitionScheme::gpt;
    // The reserve is 210 MiB here and 2 MiB for MBR below, so the scheme alone moves the result by
    // 208 MiB.
    EXPECT_EQ(dataBytes(drive, choices), 4'000'000'000 - 220'200'960);
    choices.scheme = PartitionScheme::mbr;
    EXPECT_EQ(dataBytes(drive, choices), 4'000'000'000 - 2'097'152);
    // The GPT reserve is the drive's: what its platform's writer leaves.
    Drive plain = drive;
    // Changed on a copy, because the format cases below go on using the original drive.
    plain.gptReserveBytes = kGptPlainReserveBytes;
    choices.scheme = PartitionScheme::gpt;
    EXPECT_EQ(dataBytes(plain, choices), 4'000'000'000 - 2'113'536);
    choices.action = DiskAction::format;
    // No volume has been chosen yet, so there is no area to measure. The next case sets one and
    // gets its size with no reserve taken off.
    EXPECT_EQ(dataBytes(drive, choices), 0);
    choices.volumeID = "disk4s2";
    EXPECT_EQ(dataBytes(drive, choices), 2'000'000'000);
}

// Content names are the rules' vocabulary; only their display is mapped.
TEST(Texts, ContentTitles)
{
    // The last rows must come back unchanged: a type byte with too few digits, one that is not
    // hexadecimal, a name in the wrong case and an empty text. The unmatched GUID is the basic
    // data one with the bytes of its first three groups reversed, which the table does not
    // recognise.
    const std::pair<std::string, std::string> rows[] = {
        {"Windows_FAT_32", "FAT32 partition"},
        {"Windows_NTFS", "NTFS or exFAT partition"},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem partition"},
        {"Linux_Swap", "Linux swap partition"},
        {"EFI", "EFI system partition"},
        {"0x27", "Type 0x27 partition"},
        {"0x2", "0x2"},
        {"0xZZ", "0xZZ"},
        {"linux_swap", "linux_swap"},  // exact names only
        {"A2A0D0EB-E5B9-3344-87C0-68B6B72699C7", "A2A0D0EB-E5B9-3344-87C0-68B6B72699C7"},
        {"", ""},
    };
    for (const auto& [content, title] : rows) {
        EXPECT_EQ(contentTitle(content), title) << content;
    }
}

// The volume, drive, reading and choices are reused and altered from step to step, so most
// expectations depend on the assignments above them. Take care when moving or inserting lines.
TEST(Texts, ClusterVolumeDriveAndTimeLeft)
{
    EXPECT_EQ(clusterLabel(512), "512 bytes");
    // 1023 and 1024 stand on either side of the switch to KiB; 1536 shows that the remainder is
    // dropped.
    EXPECT_EQ(clusterLabel(1023), "1023 bytes");
    EXPECT_EQ(clusterLabel(1024), "1 KiB");
    EXPECT_EQ(clusterLabel(1536), "1 KiB");
    EXPECT_EQ(clusterLabel(65536), "64 KiB");

    Volume v = partition("disk4s1", 64'020'000'000, 1'048'576, 7);
    v.fileSystem = "FAT32";
    v.clusterBytes = 32'768;
    v.mountPoint = "/Volumes/DATA";
    // Taken from diskSize so that the volume lines test the joining and not the number format. The
    // drive summary below does spell out "4 GB".
    const std::string size = diskSize(64'020'000'000);
    EXPECT_EQ(volumeDetail(v), "FAT32 \u00B7 " + size + " \u00B7 32 KiB cluster \u00B7 Mounted");
    // Only the FAT family and NTFS call their allocation unit a cluster.
    for (const char* other : {"ext4", "LUKS", "Encrypted (LUKS)", "HFS+"}) {
        // clusterBytes is still set here, so the missing cluster part comes from the file system's
        // name and not from missing data.
        v.fileSystem = other;
        EXPECT_EQ(volumeDetail(v), std::string(other) + " \u00B7 " + size + " \u00B7 Mounted");
    }
    v.fileSystem = "exFAT";
    EXPECT_EQ(volumeDetail(v), "exFAT \u00B7 " + size + " \u00B7 32 KiB cluster \u00B7 Mounted");
    // The em dash makes the title come from the content that partition filled in,
    // "Windows_FAT_32".
    v.fileSystem = "\u2014";
    v.clusterBytes.reset();
    v.mountPoint.reset();
    EXPECT_EQ(volumeDetail(v), "FAT32 partition \u00B7 " + size + " \u00B7 Unmounted");
    v.content.clear();  // no file system and no content: the empty text is left out
    EXPECT_EQ(volumeDetail(v), size + " \u00B7 Unmounted");

    Drive d = stick();
    EXPECT_EQ(driveSummary(d), "4 GB  \u00B7  USB  \u00B7  MBR");
    // What the listing says, until a reading of this session tells more.
    EXPECT_EQ(smartLine(d), "SMART not read yet");
    d.smart = "Verified";
    EXPECT_EQ(smartLine(d), "SMART Verified");
    EXPECT_FALSE(smartWarns(d, nullptr));
    SmartReading reading;
    reading.available = true;
    reading.passed = true;
    // A count of zero is known but no concern, so it adds nothing to the line and raises no
    // warning.
    reading.reallocated = 0;
    EXPECT_EQ(smartLine(d, &reading), "SMART passed");
    EXPECT_FALSE(smartWarns(d, &reading));
    // The drive has still passed, yet it must now warn. The reallocated count is listed first
    // although it is set second, and a count of one takes the singular.
    reading.pending = 24;
    reading.reallocated = 1;
    EXPECT_EQ(smartLine(d, &reading),
              "SMART passed \u00B7 1 reallocated sector \u00B7 24 pending sectors");
    EXPECT_TRUE(smartWarns(d, &reading));
    // A default reading is not available. It still takes the place of the listing's "Verified" in
    // the text.
    reading = SmartReading{};
    EXPECT_EQ(smartLine(d, &reading), "SMART not available through this connection");
    EXPECT_FALSE(smartWarns(d, &reading));
    // With no reading passed in, the listing's status is what decides.
    d.smart = "Failing";
    EXPECT_TRUE(smartWarns(d, nullptr));
    d.smart = "Verified";
    EXPECT_EQ(protectionNote(d), std::nullopt);
    d.writable = false;
    EXPECT_EQ(protectionNote(d), "Write-protected media");
    // writable is still false, so this also shows that protection is named ahead of
    // write-protected media.
    d.isProtected = true;
    EXPECT_EQ(protectionNote(d), "Protected system, boot, or recovery drive");
    d.protectionReason = "disk4s2 holds a Windows boot loader (/Windows/System32/winload.efi)";
    EXPECT_EQ(protectionNote(d), "Protected system, boot, or recovery drive: disk4s2 holds a "
                                 "Windows boot loader (/Windows/System32/winload.efi)");

    PlanChoices choices;
    // The drive is protected by now, which does not matter: makePlan does not validate and
    // settingsLine only describes the plan.
    choices.action = DiskAction::reset;
    choices.label = "UNTITLED";
    EXPECT_EQ(settingsLine(makePlan(d, choices, "")),
              "GPT \u00B7 FAT32 \u00B7 UNTITLED \u00B7 Automatic allocation unit");
    choices.action = DiskAction::format;
    // The same label with a fixed unit: the scheme disappears for a format and 32768 is shown as
    // 32 KiB.
    choices.customCluster = 32768;
    EXPECT_EQ(settingsLine(makePlan(d, choices, "")),
              "FAT32 \u00B7 UNTITLED \u00B7 32 KiB allocation unit");
    choices.action = DiskAction::repair;
    EXPECT_EQ(settingsLine(makePlan(d, choices, "")), "");

    // 45.6 rounds up to 46, where cutting off the fraction would give 45.
    EXPECT_EQ(percentText(0.456), "46 %");
    EXPECT_EQ(percentText(1.0), "100 %");
    EXPECT_EQ(percentText(std::numeric_limits<double>::quiet_NaN()), "0 %");

    // The fraction is cut, not rounded, so 42.9 stays at 42 seconds.
    EXPECT_EQ(timeLeftText(42.9), "42 sec remaining");
    EXPECT_EQ(timeLeftText(3900), "1 hr, 5 min remaining");
    // Zero minutes are left out, so hours and seconds stand side by side.
    EXPECT_EQ(timeLeftText(3601), "1 hr, 1 sec remaining");
    EXPECT_EQ(timeLeftText(3605), "1 hr, 5 sec remaining");
    EXPECT_EQ(timeLeftText(3725), "1 hr, 2 min remaining");  // at most two units
    EXPECT_EQ(timeLeftText(0), "0 sec remaining");
    EXPECT_EQ(timeLeftText(0.5), "0 sec remaining");
    // The last whole second under a week: 167 hours take 601'200 seconds, and the remaining 3'599
    // give 59 minutes, with the seconds dropped as a third unit.
    EXPECT_EQ(timeLeftText(604'799), "167 hr, 59 min remaining");
    EXPECT_EQ(timeLeftText(604'800), std::nullopt);
    EXPECT_EQ(timeLeftText(-1), std::nullopt);
    EXPECT_EQ(timeLeftText(std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(timeLeftText(std::numeric_limits<double>::quiet_NaN()), std::nullopt);

    // 130.7 is cut to 130 seconds, which is 2 minutes and 10 seconds.
    EXPECT_EQ(stillRunningText(130.7), "Still running · 2 min, 10 sec in this step · do not "
                                       "unplug the drive");
    EXPECT_EQ(stillRunningText(30), "Still running · 30 sec in this step · do not unplug the drive");
    // The same NaN makes timeLeftText absent, but this text must appear regardless.
    EXPECT_EQ(stillRunningText(std::numeric_limits<double>::quiet_NaN()),
              "Still running · 0 sec in this step · do not unplug the drive");
}

// Each mistake is named for what it is: a trailing space is not a matter of capital letters.
TEST(Texts, ConfirmationMismatchNamesTheDifference)
{
    // The row with spaces at both ends is in the wrong case too, which fixes that spaces are
    // reported first. "ERASE disk" counts as another drive's name because something follows the
    // word, while "ERASE" alone gets the general message.
    const struct {
        const char* typed;
        std::optional<std::string> said;
    } rows[] = {
        {"ERASE disk4", std::nullopt},
        {"", "Type ERASE disk4 to confirm."},
        {"ERASE disk4 ", "Remove the space after the text: it must match ERASE disk4 exactly."},
        {" ERASE disk4", "Remove the space before the text: it must match ERASE disk4 exactly."},
        {" erase disk4\t",
         "Remove the space before and after the text: it must match ERASE disk4 exactly."},
        {"ERASE  disk4", "Use one space between the words: the text must match ERASE disk4 exactly."},
        {"erase disk4", "The text must match ERASE disk4 exactly, capital letters included."},
        {"ERASE DISK4", "The text must match ERASE disk4 exactly, capital letters included."},
        {"ERASE disk41", "That names another drive. The text must match ERASE disk4 exactly."},
        {"ERASE disk", "That names another drive. The text must match ERASE disk4 exactly."},
        {"ERASE", "The text must match ERASE disk4 exactly."},
        {"disk4", "The text must match ERASE disk4 exactly."},
    };
    for (const auto& row : rows) {
        // The quotes make leading and trailing spaces visible in a failure message.
        EXPECT_EQ(confirmationMismatch(row.typed, "ERASE disk4"), row.said) << '"' << row.typed << '"';
    }
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// After a capacity check: the mark of what the drive keeps, and the space past its last volume
// when it is worth a line (always on a drive that keeps less than it claims).
TEST(Texts, CapacityMarkAndUnallocatedRest)
{
    // volumeBytes is the position where the volume ends, counted from the start of the disk; the
    // loop takes off the offset to get the size.
    struct Row {
        const char* name;
        std::optional<std::int64_t> keeps;
        std::int64_t volumeBytes;
        std::optional<std::string> mark;
        std::optional<std::string> rest;
    };
    // The second and fourth rows leave nearly the same space, 2'097'152 and 2'100'000 bytes, both
    // far under 16 MiB. Only the fourth is shown, because it has a keepsBytes value. In the first
    // row 4'000'000'000 - 298'000'000 leaves 3'702'000'000, shown as 3.7 GB.
    const Row rows[] = {
        {"counterfeit after a check", 300'000'000, 298'000'000,
         "Keeps about 300 MB of 4 GB (capacity check)", "Unallocated \u00B7 3.7 GB"},
        {"a reset's slack, no check", std::nullopt, 4'000'000'000 - 2'097'152, std::nullopt,
         std::nullopt},
        {"space left on purpose", std::nullopt, 3'000'000'000, std::nullopt,
         "Unallocated \u00B7 1 GB"},
        {"checked, a MiB of slack", 3'999'000'000, 3'997'900'000,
         "Keeps about 4 GB of 4 GB (capacity check)", "Unallocated \u00B7 2.1 MB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Drive drive = stick();
        drive.keepsBytes = row.keeps;
        // The size is the end less the 1'048'576 offset, so offset plus size comes back to exactly
        // the row's number.
        drive.volumes = {partition("disk4s1", row.volumeBytes - 1'048'576, 1'048'576, 42)};
        EXPECT_EQ(capacityNote(drive), row.mark);
        EXPECT_EQ(unallocatedText(drive), row.rest);
    }
    // With no volumes there is no last end to measure from, so the line stays absent even though a
    // check result is set.
    Drive empty = stick();
    empty.volumes.clear();
    empty.keepsBytes = 1'000'000;
    EXPECT_EQ(unallocatedText(empty), std::nullopt);
}

}  // namespace
}  // namespace tarnwell
