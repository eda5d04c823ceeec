/*
 * Checks the scan texts against literal lines, so any change of wording, rounding or separator
 * shows up here. The parameterized RangeLine suite sends six ranges through unreadableRangeLine()
 * over one fixed drive layout, kVolumes. The remaining tests use their own volumes or values to
 * cover nesting, missing data and the limits of the number formats.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "model/ScanFindings.h"

namespace tarnwell {
namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
constexpr std::int64_t GiB = 1024 * MiB;

// Sets only what placement and naming read; a nullopt offset stands for a volume whose position on
// the drive is unknown.
Volume volume(std::string id, std::string name, std::optional<std::int64_t> offset,
              std::int64_t bytes)
{
    Volume v;
    v.id = std::move(id);
    v.name = std::move(name);
    v.offset = offset;
    v.bytes = bytes;
    return v;
}

// An 8 GiB drive: KESTREL from 1 MiB to 4 GiB + 1 MiB, an unnamed volume right after it up to
// 7 GiB + 1 MiB, and free space up to the end. Listed out of order on purpose.
const std::int64_t kDiskBytes = 8 * GiB;
// The volume at the higher offset comes first, so the straddling case passes only if the places
// are sorted by position.
const std::vector<Volume> kVolumes{
    volume("disk4s2", "", 4 * GiB + MiB, 3 * GiB),
    volume("disk4s1", "KESTREL", MiB, 4 * GiB),
};

// One case of the suite. The name becomes part of the test's name, so it must be unique and made
// of letters and digits.
struct Row {
    std::string name;
    UnreadableRange range;
    std::string line;
};

class RangeLine : public testing::TestWithParam<Row> {};

TEST_P(RangeLine, NamesTheVolumeTheSectorsAndThePosition)
{
    const Row& row = GetParam();
    // The sector size is fixed at 512, so each expected sector number is the byte position divided
    // by 512.
    EXPECT_EQ(unreadableRangeLine(row.range, 512, kVolumes), row.line);
}

// Worked through for InsideAVolume: 513 MiB is byte 537919488, and divided by 512 that is sector
// 1050624. 128 KiB spans 256 sectors, so the last is 1050879. KESTREL begins at 1 MiB, which
// leaves 512 MiB from its start. In StraddlingTwoVolumes the distance is 64 KiB short of 4 GiB and
// is rounded down to 3.99 GiB.
INSTANTIATE_TEST_SUITE_P(
    ScanFindings, RangeLine,
    testing::Values(
        Row{"InsideAVolume", {512 * MiB + MiB, 128 * KiB},
            "Unreadable from byte 537919488 · 131072 bytes · sectors 1050624 to 1050879 · in "
            "KESTREL (disk4s1), 512 MiB from its start"},
        Row{"AtAVolumesFirstByte", {MiB, 64 * KiB},
            "Unreadable from byte 1048576 · 65536 bytes · sectors 2048 to 2175 · in KESTREL "
            "(disk4s1), at its start"},
        Row{"StraddlingTwoVolumes", {4 * GiB + MiB - 64 * KiB, 128 * KiB},
            "Unreadable from byte 4295950336 · 131072 bytes · sectors 8390528 to 8390783 · in "
            "KESTREL (disk4s1), 3.99 GiB from its start and in disk4s2, at its start"},
        Row{"BeforeTheFirstVolume", {0, 64 * KiB},
            "Unreadable from byte 0 · 65536 bytes · sectors 0 to 127 · outside any volume"},
        Row{"PartlyInAVolumeAndPartlyOutside", {7 * GiB + MiB - 512, 1024},
            "Unreadable from byte 7517240832 · 1024 bytes · sectors 14682111 to 14682112 · in "
            "disk4s2, 2.99 GiB from its start and outside any volume"},
        Row{"AtTheDisksEnd", {kDiskBytes - 512, 512},
            "Unreadable from byte 8589934080 · 512 bytes · sector 16777215 · outside any "
            "volume"}),
    [](const auto& info) { return info.param.name; });

TEST(ScanFindings, PlacesOnlyVolumesThatOwnTheirBytes)
{
    // A container partition and the volumes inside it, plus one whose position is unknown: the
    // range is named once, by the partition that holds it on the drive.
    const std::vector<Volume> volumes{
        volume("disk5s2", "Container", 200 * MiB, GiB),
        volume("disk6s1", "Archive", 200 * MiB, GiB),
        volume("disk6s2", "Snapshots", std::nullopt, GiB),
    };
    // Container and Archive cover the same bytes, and the one listed first is kept. It starts at
    // 200 MiB, so the range at 300 MiB lies 100 MiB into it.
    const RangePlace place = placeRange({300 * MiB, MiB}, volumes);
    // Stops the test before the next line would index an empty vector.
    ASSERT_EQ(place.volumes.size(), 1u);
    EXPECT_EQ(place.volumes[0], (RangeInVolume{"Container", "disk5s2", 100 * MiB, MiB}));
    EXPECT_FALSE(place.outsideAnyVolume);

    EXPECT_TRUE(placeRange({300 * MiB, MiB}, {}).outsideAnyVolume);
    // Without a sector size the sector span is left out rather than guessed.
    EXPECT_EQ(unreadableRangeLine({0, 512}, 0, {}),
              "Unreadable from byte 0 · 512 bytes · outside any volume");
}

TEST(ScanFindings, SizesDurationsAndPace)
{
    EXPECT_EQ(binarySize(300), "300 bytes");
    EXPECT_EQ(binarySize(64 * KiB), "64 KiB");
    EXPECT_EQ(binarySize(GiB + GiB / 2), "1.5 GiB");
    EXPECT_EQ(binarySize(2 * GiB - MiB), "1.99 GiB");
    // As a double this value rounds to 2^63, exactly 8 EiB, which also shows that the largest unit
    // is reached and not passed.
    EXPECT_EQ(binarySize(std::numeric_limits<std::int64_t>::max()), "8 EiB");

    EXPECT_EQ(durationText(0.4), "less than 1 sec");
    EXPECT_EQ(durationText(42.9), "42 sec");
    // The 7 seconds are dropped because only two units are shown.
    EXPECT_EQ(durationText(3600 * 2 + 5 * 60 + 7), "2 hr, 5 min");

    EXPECT_EQ(scanPaceLine(1'000'000'000, 8.0), "Read in 8 sec · 125 MB/s on average");
    // A time of zero is still valid: the duration appears, but no rate is computed from it.
    EXPECT_EQ(scanPaceLine(0, 0.0), "Read in less than 1 sec");
    EXPECT_EQ(scanPaceLine(1'000'000, std::nullopt), std::nullopt);
    EXPECT_EQ(scanPaceLine(1'000'000, -1.0), std::nullopt);
}

TEST(ScanFindings, LiveFiguresOfAProgressEvent)
{
    OperationEvent event;
    event.stage = DiskStage::scanning;
    event.progress = 0.46;
    // Stage and progress alone add nothing to the text.
    EXPECT_EQ(liveScanText(event), "");
    event.bytesPerSecond = 132.4e6;
    event.unreadableBytes = 0;
    // A count of zero is present but stays silent, so only the speed is shown.
    event.unreadableAreas = 0;
    EXPECT_EQ(liveScanText(event), "132.4 MB/s");
    event.unreadableBytes = 65536;
    event.unreadableAreas = 1;
    EXPECT_EQ(liveScanText(event), "132.4 MB/s · 1 unreadable area");
    event.unreadableAreas = 3;
    // A speed that is not a number is dropped, and the areas then stand first without a leading
    // separator.
    event.bytesPerSecond = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(liveScanText(event), "3 unreadable areas");
}

}  // namespace
}  // namespace tarnwell
