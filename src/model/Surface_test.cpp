#include "model/Surface.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

constexpr std::int64_t MiB = 1'048'576;

TEST(Surface, RegionsAreWholeChunksAboutAThousandAcross)
{
    struct Case {
        std::int64_t total;
        std::int64_t regionBytes;
        std::size_t count;
    };
    for (const Case& c : {Case{64 * MiB, MiB, 64}, Case{1000 * MiB, MiB, 1000},
                          Case{1001 * MiB, 2 * MiB, 501},
                          Case{1'000'000'000'000, 954 * MiB, 1000}, Case{1, MiB, 1},
                          Case{0, MiB, 0}}) {
        SCOPED_TRACE(c.total);
        EXPECT_EQ(surfaceRegionBytes(c.total, MiB), c.regionBytes);
        EXPECT_EQ(SurfaceMap(c.total, c.regionBytes).regions.size(), c.count);
    }
}

// The speeds sum up the readable regions measured so far: unreadable regions and regions not
// read yet count for nothing; the slowest come first; one outside the drive is dropped.
TEST(Surface, SummaryOverReadableRegionsOnly)
{
    SurfaceMap map(10 * MiB, MiB);
    EXPECT_FALSE(map.summary());
    for (const RegionSample& sample :
         {RegionSample{0, 100, false}, RegionSample{1, 40, false}, RegionSample{2, 5, true},
          RegionSample{3, 90, false}, RegionSample{4, 60, false}, RegionSample{10, 1, false}}) {
        map.add(sample);
    }
    const std::optional<SurfaceMap::Summary> summary = map.summary(2);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->measured, 4u);
    EXPECT_EQ(summary->minimum, 40);
    EXPECT_EQ(summary->median, 75);
    EXPECT_EQ(summary->maximum, 100);
    EXPECT_EQ(summary->slowest,
              (std::vector<RegionSample>{{1, 40, false}, {4, 60, false}}));
    EXPECT_EQ(map.regionStart(4), 4 * MiB);
    EXPECT_EQ(speedText(132'000'000), "132 MB/s");
}

}  // namespace
}  // namespace tarnwell
