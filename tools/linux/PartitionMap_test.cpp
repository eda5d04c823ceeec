/*
 * Runs placeDataPartition over a table of disk sizes, sector sizes, schemes, limits and
 * alignments; the function is pure, so no device is needed. An accepted row is checked against its
 * exact expected place and then against bounds worked out from its inputs, so a mistaken table
 * entry can still be caught. A refused row must throw.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "linux/PartitionMap.h"
#include "linux/SysTree.h"

namespace tarnwell::linuxtool {
namespace {

constexpr std::int64_t kMiB = 1'048'576;

struct Placed {
    const char* name;
    std::int64_t diskBytes;
    std::int64_t sector;
    const char* scheme;
    std::optional<std::int64_t> limit;
    std::int64_t grain;
    std::int64_t start;  // -1: refused
    // Exclusive, in bytes from the disk's start; not read for a refused row.
    std::int64_t end;
};

// Start and end are placed together: whatever alignment the device suggests (an 8 MiB optimal
// I/O size), the partition ends within the limit and the disk, and keeps all but 2 MiB of them.
TEST(PartitionPlacement, StartAndEndFitTheDiskAndTheLimit)
{
    // An alignment above 1 MiB is taken only while all but 2 MiB remain: of 1024 MiB, a start at 2
    // MiB leaves exactly the 1022 needed, but of 15,267 MiB, a start at 8 MiB leaves 15,259, short
    // of 15,265, so the start stays at 1 MiB.
    const Placed cases[] = {
        {"reset, MBR", 16'008'609'792, 512, "MBR", std::nullopt, kMiB, kMiB, 15'267 * kMiB},
        {"reset, GPT", 1024 * kMiB, 512, "GPT", std::nullopt, kMiB, kMiB, 1023 * kMiB},
        {"reset, GPT, 4 KiB sectors", 1024 * kMiB, 4096, "GPT", std::nullopt, kMiB, kMiB,
         1023 * kMiB},
        {"reset, 8 MiB alignment", 16'008'609'792, 512, "MBR", std::nullopt, 8 * kMiB, kMiB,
         15'267 * kMiB},
        {"check, 8 MiB alignment", 1024 * kMiB, 512, "MBR", 128 * kMiB, 8 * kMiB, kMiB, 128 * kMiB},
        {"2 MiB alignment that still fits", 1024 * kMiB, 512, "MBR", std::nullopt, 2 * kMiB,
         2 * kMiB, 1024 * kMiB},
        {"limit past the disk", 64 * kMiB, 512, "MBR", 99'999'999'999'999, kMiB, kMiB, 64 * kMiB},
        {"limit inside a MiB", 64 * kMiB, 512, "MBR", 20 * kMiB + 4096, kMiB, kMiB, 20 * kMiB},
        {"smallest", 64 * kMiB, 512, "MBR", 2 * kMiB, kMiB, kMiB, 2 * kMiB},
        {"limit under 2 MiB", 64 * kMiB, 512, "MBR", 2 * kMiB - 512, kMiB, -1, 0},
        {"disk of 1.5 MiB", kMiB + kMiB / 2, 512, "MBR", std::nullopt, kMiB, -1, 0},
        {"GPT on 2 MiB: no room before the backup", 2 * kMiB, 512, "GPT", std::nullopt, kMiB, -1,
         0},
    };
    for (const Placed& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.start < 0) {
            EXPECT_THROW(placeDataPartition(c.diskBytes, c.sector, c.scheme, c.limit, c.grain),
                         ToolError);
            continue;
        }
        const NewPartition placed =
            placeDataPartition(c.diskBytes, c.sector, c.scheme, c.limit, c.grain);
        EXPECT_EQ(placed.start, c.start);
        EXPECT_EQ(placed.start + placed.bytes, c.end);
        const std::int64_t reach = c.limit ? std::min(*c.limit, c.diskBytes) : c.diskBytes;
        EXPECT_LE(placed.start + placed.bytes, reach);
        // 16,896 is the GPT backup at 512-byte sectors: one header sector plus 16,384 bytes of
        // entries.
        EXPECT_GE(placed.bytes, reach - 2 * kMiB - (std::string(c.scheme) == "GPT" ? 16'896 : 0));
    }
}

}  // namespace
}  // namespace tarnwell::linuxtool
