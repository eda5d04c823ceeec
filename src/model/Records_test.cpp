/*
 * Pins down the texts, rules and arithmetic of the model's value types: enum texts in both
 * directions, which actions write and which worker role each needs, when a volume can be a target,
 * and how sizes are estimated, printed and parsed. Many checks run a table of rows through one
 * function and stream the row into the failure message, so that a failing row can be told apart.
 * Two of the volume tests start from the good partition that dataPartition() builds afresh on each
 * call. No test leaves state behind for another, so their order does not matter.
 */
#include "model/Records.h"
#include "model/WorkerRole.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarnwell {
namespace {

// The raw values are the wire contract between the two processes, so they are spelled out here.
TEST(Enumerations, RawValuesRoundTripExactly)
{
    // Rows stand in the order of kAllDiskActions because the loop compares the two lists index by
    // index; a new action has to go in at the same place here.
    const std::vector<std::pair<DiskAction, const char*>> actions{
        {DiskAction::scan, "Read scan"},
        {DiskAction::format, "Format volume"},
        {DiskAction::reset, "Reset partitions"},
        {DiskAction::repair, "Repair FAT32"},
        {DiskAction::check, "Capacity check"},
        {DiskAction::smart, "Read SMART"},
        {DiskAction::eject, "Eject"},
        {DiskAction::writeImage, "Write image"},
        {DiskAction::saveImage, "Save image"}};
    // This is an ASSERT because the loop indexes kAllDiskActions by this table's length and would
    // read past its end if the table were longer. It also makes an action that is listed there but
    // absent here fail the test.
    ASSERT_EQ(actions.size(), kAllDiskActions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(kAllDiskActions[i], actions[i].first);
        EXPECT_EQ(rawValue(actions[i].first), actions[i].second);
        EXPECT_EQ(diskActionFromRaw(actions[i].second), actions[i].first);
    }

    const std::vector<std::pair<FileSystem, const char*>> fileSystems{{FileSystem::fat32, "FAT32"},
                                                                      {FileSystem::exfat, "exFAT"}};
    ASSERT_EQ(fileSystems.size(), kAllFileSystems.size());
    for (std::size_t i = 0; i < fileSystems.size(); ++i) {
        EXPECT_EQ(kAllFileSystems[i], fileSystems[i].first);
        EXPECT_EQ(rawValue(fileSystems[i].first), fileSystems[i].second);
        EXPECT_EQ(fileSystemFromRaw(fileSystems[i].second), fileSystems[i].first);
    }

    const std::vector<std::pair<PartitionScheme, const char*>> schemes{
        {PartitionScheme::mbr, "MBR"}, {PartitionScheme::gpt, "GPT"}};
    ASSERT_EQ(schemes.size(), kAllPartitionSchemes.size());
    for (std::size_t i = 0; i < schemes.size(); ++i) {
        EXPECT_EQ(kAllPartitionSchemes[i], schemes[i].first);
        EXPECT_EQ(rawValue(schemes[i].first), schemes[i].second);
        EXPECT_EQ(partitionSchemeFromRaw(schemes[i].second), schemes[i].first);
    }

    // Stages are checked pair by pair, with no size or order comparison, so a new stage is covered
    // only once its row is added here.
    const std::vector<std::pair<DiskStage, const char*>> stages{
        {DiskStage::authorization, "Waiting for administrator authorization"},
        {DiskStage::checking, "Checking the selected device"},
        {DiskStage::unmounting, "Unmounting volume"},
        {DiskStage::partitioning, "Rebuilding partition map"},
        {DiskStage::formatting, "Writing file system"},
        {DiskStage::repairing, "Repairing FAT32"},
        {DiskStage::mounting, "Mounting volume"},
        {DiskStage::verifying, "Verifying volume"},
        {DiskStage::scanning, "Reading physical drive"},
        {DiskStage::checkingCapacity, "Checking capacity"},
        {DiskStage::poweringOff, "Powering off drive"},
        {DiskStage::writingImage, "Writing image"},
        {DiskStage::verifyingImage, "Verifying image"},
        {DiskStage::savingImage, "Saving image"}};
    for (const auto& [stage, raw] : stages) {
        EXPECT_EQ(rawValue(stage), raw);
        EXPECT_EQ(diskStageFromRaw(raw), stage);
    }
}

TEST(Enumerations, ReverseLookupIsCaseSensitiveAndWhole)
{
    // Three kinds of near miss: another case, a trailing space, and the enumerator's own name
    // instead of its text. A lookup that trimmed, folded case or matched a part would accept one
    // of them.
    EXPECT_EQ(diskActionFromRaw("read scan"), std::nullopt);
    EXPECT_EQ(diskActionFromRaw("Read scan "), std::nullopt);
    EXPECT_EQ(diskActionFromRaw("scan"), std::nullopt);
    EXPECT_EQ(fileSystemFromRaw("exfat"), std::nullopt);
    EXPECT_EQ(fileSystemFromRaw("fat32"), std::nullopt);
    EXPECT_EQ(partitionSchemeFromRaw("gpt"), std::nullopt);
    EXPECT_EQ(diskStageFromRaw("checking"), std::nullopt);
    EXPECT_EQ(diskStageFromRaw(""), std::nullopt);
}

TEST(Enumerations, OnlyTheScanTheSmartReadingTheEjectAndTheSaveLeaveTheDataAlone)
{
    for (const auto action : kAllDiskActions) {
        // The four exceptions are listed by name, so an action added to kAllDiskActions is
        // expected to count as writing until it is deliberately excluded here.
        EXPECT_EQ(writes(action), action != DiskAction::scan && action != DiskAction::smart &&
                                      action != DiskAction::eject &&
                                      action != DiskAction::saveImage)
            << rawValue(action);
        // Moving an image is separate from writing: writeImage does both, while saveImage moves an
        // image and leaves the drive's data alone.
        EXPECT_EQ(movesImage(action),
                  action == DiskAction::writeImage || action == DiskAction::saveImage);
    }
}

// The right a worker is started with covers its own kind of plan only: reading never covers a
// write or an eject, ejecting never covers a read or a write, and every action that writes needs
// the writer, so that an action added later is never let through by a lesser right.
TEST(WorkerRoles, EachRoleCoversItsOwnPlansAndOnlyTheWriterCoversWrites)
{
    for (const auto action : kAllDiskActions) {
        // The role the action is launched with; the checks below compare what permits() grants
        // against it, so the two functions cannot drift apart.
        const WorkerRole least = roleFor(action);
        EXPECT_TRUE(permits(WorkerRole::writer, action)) << rawValue(action);
        EXPECT_TRUE(permits(least, action)) << rawValue(action);
        if (writes(action)) {
            EXPECT_EQ(least, WorkerRole::writer) << rawValue(action);
            EXPECT_FALSE(permits(WorkerRole::reader, action)) << rawValue(action);
            EXPECT_FALSE(permits(WorkerRole::ejector, action)) << rawValue(action);
        }
        // A lesser role may do an action only when it is exactly the role that action asks for.
        // For eject, least is ejector, so reader must be refused and ejector allowed; for a
        // writing action both must be refused.
        for (const WorkerRole role : {WorkerRole::reader, WorkerRole::ejector}) {
            EXPECT_EQ(permits(role, action), role == least) << rawValue(action);
        }
    }
    // The loop above measures permits() against roleFor() itself, so a wrong mapping followed by
    // both would pass there. These fixed expectations anchor it.
    EXPECT_EQ(roleFor(DiskAction::scan), WorkerRole::reader);
    EXPECT_EQ(roleFor(DiskAction::eject), WorkerRole::ejector);
    // Saving an image hands the drive's whole content to the caller: the writer's right.
    EXPECT_EQ(roleFor(DiskAction::saveImage), WorkerRole::writer);
    // The first arguments are matched exactly, as the privilege service matches them.
    for (const WorkerRole role : {WorkerRole::reader, WorkerRole::ejector, WorkerRole::writer}) {
        EXPECT_EQ(roleOfFlag(flagOf(role)), role);
    }
    // Near misses of a real flag: changed case, a trailing space, the bare prefix and a missing
    // prefix. None may select a role.
    for (const char* other : {"--disk-Reader", "--disk-reader ", "--disk-", "", "disk-worker"}) {
        EXPECT_EQ(roleOfFlag(other), std::nullopt) << other;
    }
}

// Builds a partition that passes every condition of isDataPartition(), so that a test can break
// one condition and attribute the refusal to it. Changing a value here also changes the literals
// expected in TargetAndSnapshotCopyTheVolume.
Volume dataPartition()
{
    Volume v;
    v.id = "disk4s1";
    v.registryID = 77;
    v.name = "STICK";
    v.fileSystem = "MS-DOS FAT32";
    v.content = "Windows_FAT_32";
    v.bytes = 4'000'000'000;
    v.offset = 1'048'576;
    v.writableMedia = true;
    return v;
}

TEST(Volume, DataPartitionNeedsOffsetRegistryIdUnprotectedAndExactContent)
{
    struct Row {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing; one
        // that captured would not convert.
        void (*change)(Volume&);
        bool expected;
    };
    // The first row changes nothing and proves the starting volume is accepted; without it, the
    // refusals below could all come from a bad starting point.
    const Row rows[] = {
        {"listed FAT32 partition", [](Volume&) {}, true},
        {"protected", [](Volume& v) { v.isProtected = true; }, false},
        {"no offset", [](Volume& v) { v.offset.reset(); }, false},
        {"no registry ID", [](Volume& v) { v.registryID.reset(); }, false},
        {"APFS volume",
         [](Volume& v) {
             // Offset and registry ID both go here, and the two rows above show that lacking
             // either one is already enough for refusal.
             v.offset.reset();
             v.registryID.reset();
             v.content = "Microsoft Basic Data";
         },
         false},
        {"lower-case type", [](Volume& v) { v.content = "windows_fat_32"; }, false},
        {"trailing space", [](Volume& v) { v.content = "Windows_FAT_32 "; }, false},
        {"lower-case GUID", [](Volume& v) { v.content = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"; },
         false},
        {"upper-case GUID", [](Volume& v) { v.content = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"; },
         true},
        {"Linux data GUID", [](Volume& v) { v.content = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"; },
         true},
        {"Linux", [](Volume& v) { v.content = "Linux"; }, true},
        {"Apple_HFS", [](Volume& v) { v.content = "Apple_HFS"; }, true},
        {"EFI", [](Volume& v) { v.content = "EFI"; }, false},
        {"APFS container", [](Volume& v) { v.content = "Apple_APFS"; }, false},
        {"empty content", [](Volume& v) { v.content.clear(); }, false},
    };
    for (const auto& row : rows) {
        // A fresh volume for each row keeps one row's change from leaking into the next.
        Volume v = dataPartition();
        row.change(v);
        EXPECT_EQ(v.isDataPartition(), row.expected) << row.what;
        // target() must be present exactly when the volume is a data partition, so a caller
        // holding a target need not ask isDataPartition() again.
        EXPECT_EQ(v.target().has_value(), row.expected) << row.what;
    }
}

TEST(Volume, TargetAndSnapshotCopyTheVolume)
{
    const Volume v = dataPartition();
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas inside them would split the macro's arguments.
    EXPECT_EQ(v.target(), (VolumeIdentity{"disk4s1", 77, 4'000'000'000, 1'048'576}));
    EXPECT_EQ(v.snapshot(),
              (VolumeSnapshot{"disk4s1", 77, 4'000'000'000, 1'048'576, "Windows_FAT_32"}));

    Volume apfs;
    apfs.id = "disk5s1";
    apfs.bytes = 500;
    apfs.content = "41504653-0000-11AA-AA11-00306543ECAC";
    // Unlike target(), snapshot() also works for a volume without offset or registry ID and
    // carries the absence over as nullopt rather than as 0.
    EXPECT_EQ(apfs.snapshot(), (VolumeSnapshot{"disk5s1", std::nullopt, 500, std::nullopt,
                                               "41504653-0000-11AA-AA11-00306543ECAC"}));
}

TEST(VolumeSnapshot, AbsentOffsetDiffersFromZero)
{
    const VolumeSnapshot absent{"disk4s1", 1, 10, std::nullopt, "Linux"};
    VolumeSnapshot zero = absent;
    // Zero is a real position, the first byte of the drive, so an unknown offset must not compare
    // equal to it.
    zero.offset = 0;
    EXPECT_NE(absent, zero);
    VolumeSnapshot noRegistry = absent;
    noRegistry.registryID.reset();
    EXPECT_NE(absent, noRegistry);
}

TEST(DiskIdentity, KeysOnAllFourFields)
{
    const DiskIdentity base{"disk4", 900, 64'000'000'000, 512};
    // Starts with the base key; each identity in the loop differs from it in one field and must go
    // in as a new key.
    std::unordered_set<DiskIdentity> keys{base};
    for (const DiskIdentity& other : {DiskIdentity{"disk5", 900, 64'000'000'000, 512},
                                      DiskIdentity{"disk4", 901, 64'000'000'000, 512},
                                      DiskIdentity{"disk4", 900, 64'000'000'001, 512},
                                      DiskIdentity{"disk4", 900, 64'000'000'000, 4'096}}) {
        EXPECT_NE(other, base);
        // insert() reports true only when no equal key is present, so this also checks the new
        // identity against those added in earlier rounds.
        EXPECT_TRUE(keys.insert(other).second);
    }
    DiskIdentity copy = base;
    // Equal keys must hash alike, or the set could look in the wrong bucket and store a duplicate.
    // Unequal hashes are not demanded for different keys, since collisions are legal.
    EXPECT_EQ(std::hash<DiskIdentity>{}(copy), std::hash<DiskIdentity>{}(base));
    EXPECT_FALSE(keys.insert(copy).second);
}

TEST(Drive, ConfirmationIsEraseSpaceAndName)
{
    Drive drive;
    drive.identity.bsd = "disk12";
    EXPECT_EQ(drive.confirmation(), "ERASE disk12");
    // Five letters, one space and the six characters of disk12 make 12, so nothing surrounds the
    // text that has to be typed.
    EXPECT_EQ(drive.confirmation().size(), 12u);
}

TEST(DiskPlan, ResetDataEstimate)
{
    struct Row {
        std::int64_t diskBytes;
        PartitionScheme scheme;
        std::int64_t gptReserve;
        std::int64_t expected;
    };
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kEfi = kGptEfiReserveBytes;
    constexpr std::int64_t kPlain = kGptPlainReserveBytes;
    // The expected values are the disk size less a reserve. At 4,000,000,000 bytes MBR takes
    // 2,097,152, GPT with kEfi 220,200,960 and GPT with kPlain 2,113,536. The result may reach 0
    // or go negative, as with 100,000,000 - 220,200,960 = -120,200,960; it stops only at the
    // lowest 64-bit value. The row kMin + 220,200,960 lands exactly on that limit, and kMin +
    // 2,113,535 would pass it by one.
    const Row rows[] = {
        {4'000'000'000, PartitionScheme::mbr, kEfi, 3'997'902'848},
        {4'000'000'000, PartitionScheme::gpt, kEfi, 3'779'799'040},
        {2'097'152, PartitionScheme::mbr, kEfi, 0},
        {100'000'000, PartitionScheme::gpt, kEfi, -120'200'960},
        // A writer without an EFI partition: the MBR reserve is unchanged by it.
        {4'000'000'000, PartitionScheme::gpt, kPlain, 3'997'886'464},
        {4'000'000'000, PartitionScheme::mbr, kPlain, 3'997'902'848},
        {67'108'864, PartitionScheme::gpt, kPlain, 64'995'328},
        // A hostile plan cannot make the subtraction overflow.
        {kMin, PartitionScheme::gpt, kEfi, kMin},
        {kMin + 220'200'960, PartitionScheme::gpt, kEfi, kMin},
        {kMin + 2'113'535, PartitionScheme::gpt, kPlain, kMin},
    };
    for (const auto& row : rows) {
        DiskPlan plan;
        plan.disk.bytes = row.diskBytes;
        plan.scheme = row.scheme;
        EXPECT_EQ(plan.resetDataEstimate(row.gptReserve), row.expected)
            << row.diskBytes << ' ' << rawValue(row.scheme) << ' ' << row.gptReserve;
    }
}

TEST(DiskSize, DecimalUnitsChosenByMagnitude)
{
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The pairs around a limit fix the rounding to one decimal: 15,849,999,999 stays at 15.8 GB
    // and one byte more gives 15.9 GB. A zero decimal is dropped, so 2,000,398,934,016 reads "2
    // TB". kMin is included because its magnitude does not fit in a signed 64-bit integer, so
    // plain negation would overflow.
    const std::pair<std::int64_t, const char*> rows[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {512, "512 bytes"},
        {999, "999 bytes"},
        {1'000, "1 KB"},
        {1'500, "1.5 KB"},
        {999'949, "999.9 KB"},
        {999'950, "1 MB"},  // rounds up into the next unit
        {16'000'000'000, "16 GB"},
        {15'800'000'000, "15.8 GB"},
        {15'849'999'999, "15.8 GB"},
        {15'850'000'000, "15.9 GB"},
        {2'000'398'934'016, "2 TB"},
        {kMax, "9.2 EB"},
        {-1'500, "-1.5 KB"},
        {-1, "-1 byte"},
        {kMin, "-9.2 EB"},
    };
    for (const auto& [bytes, text] : rows) {
        EXPECT_EQ(diskSize(bytes), text) << bytes;
    }
}

// The erase's size argument: the byte count and "B", read back exactly; anything else is not one.
TEST(SizeArgument, ExactBothWays)
{
    EXPECT_EQ(sizeArgument(7'800'000'000), "7800000000B");
    EXPECT_EQ(sizeFromArgument("7800000000B"), 7'800'000'000);
    // The largest accepted count; the same number plus one is among the refused texts below.
    EXPECT_EQ(sizeFromArgument("9223372036854775807B"), INT64_MAX);
    // Zero and leading zeros are refused, so each size has one spelling. The last two are too
    // large: one exceeds the limit by 1, the other has 20 digits, so parsing has to detect
    // overflow rather than wrap.
    for (const char* bad : {"", "B", "0B", "012B", "7.8GB", "78", "-1B", "1 B", "B1",
                            "9223372036854775808B", "99999999999999999999B"}) {
        EXPECT_EQ(sizeFromArgument(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace tarnwell
