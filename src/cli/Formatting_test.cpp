/*
 * Compares the drive table and the progress line with exact expected strings, so a change in
 * spacing, rounding or wording shows up. The table test joins two drives of unequal column widths;
 * the progress test runs one stage name through a range of values and terminal widths.
 */
#include "cli/Formatting.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnwell::cli {
namespace {

// A FAT32 volume without a mount point; a test that wants it shown as mounted sets one afterwards.
Volume volume(std::string id, std::string name, std::int64_t bytes)
{
    Volume v;
    v.id = std::move(id);
    v.registryID = 100;
    v.name = std::move(name);
    v.fileSystem = "FAT32";
    v.content = "DOS_FAT_32";
    v.bytes = bytes;
    v.offset = 1'048'576;
    v.writableMedia = true;
    return v;
}

TEST(ListText, ColumnsAlignedAcrossDrivesWithVolumesIndented)
{
    Drive a;
    a.identity = {"disk4", 1, 16'008'609'792, 512};
    a.model = "Kestrel Flash";
    a.devicePath = "/dev/sdb";
    a.connection = "USB";
    a.scheme = "MBR";
    a.writable = true;
    a.volumes = {volume("disk4s1", "KESTREL", 16'007'561'216)};
    a.volumes[0].mountPoint = "/Volumes/KESTREL";
    Drive b;
    b.identity = {"disk12", 2, 7'948'206'080, 512};
    b.model = "Wren SD Card";
    b.devicePath = "/dev/mmcblk0";
    b.connection = "Secure Digital";
    b.scheme = "MBR";
    b.writable = false;
    b.isProtected = true;
    b.volumes = {volume("disk12s1", "WR\u00C9N", 7'947'157'504)};  // one column, two bytes

    // The volume columns are shared across drives: "WRÉN" has four columns and is padded to the
    // seven of "KESTREL", plus two. disk4 has an empty state, so its line must end right after
    // "MBR".
    EXPECT_EQ(listText({a, b}),
              "NAME    DEVICE        MODEL          SIZE    CONNECTION      SCHEME  STATE\n"
              "disk4   /dev/sdb      Kestrel Flash  16 GB   USB             MBR\n"
              "  disk4s1   KESTREL  FAT32 \u00B7 16 GB \u00B7 Mounted\n"
              "disk12  /dev/mmcblk0  Wren SD Card   7.9 GB  Secure Digital  MBR     protected, "
              "write-protected\n"
              "  disk12s1  WR\u00C9N     FAT32 \u00B7 7.9 GB \u00B7 Unmounted\n");
    EXPECT_EQ(listText({}), "No external drives found.\n");
}

TEST(ProgressLine, BarFitsTheWidthAndFallsBackWhenNarrow)
{
    struct Row {
        std::optional<double> progress;
        std::optional<double> eta;
        std::size_t width;
        std::string expected;
        std::string live = {};
    };
    // At width 90 the fixed parts take 61 columns, leaving 29 cells, and 0.46 of them is 13.34,
    // cut down to 13. At width 200 the bar stops at 40. Progress of 1.5 fills the bar and NaN
    // leaves it empty, and the estimates in those two rows add no text.
    const Row rows[] = {
        {std::nullopt, 12, 80, "Scan"},
        {0.5, 42, 40, "Scan  50 %  42 sec remaining"},
        {0.5, 42, 60, "Scan  [##############--------------]  50 %  42 sec remaining"},
        {0.5, std::nullopt, 200, "Scan  [####################--------------------]  50 %"},
        {1.5, 1e9, 30, "Scan  [###############]  100 %"},
        {std::numeric_limits<double>::quiet_NaN(), -1, 30, "Scan  [-----------------]  0 %"},
        {0.25, 3900, 20, "Scan  25 %  1 hr, 5 "},
        {0.25, 3900, 0, ""},
        {0.46, 240, 90,
         "Scan  [#############----------------]  46 %  132 MB/s · 1 unreadable area  4 min "
         "remaining",
         "132 MB/s · 1 unreadable area"},
        {0.46, 240, 40, "Scan  46 %  132 MB/s · 1 unreadable area",
         "132 MB/s · 1 unreadable area"},
    };
    for (const Row& row : rows) {
        const std::string line = progressLine("Scan", row.progress, row.eta, row.width, row.live);
        EXPECT_EQ(line, row.expected) << row.width;
        // Checked apart from the text, so a new row whose expected string is itself too wide fails
        // as well.
        EXPECT_LE(displayWidth(line), row.width);
    }
}

}  // namespace
}  // namespace tarnwell::cli
