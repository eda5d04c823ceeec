/*
 * Pins the exact wording and order of the lines capacityLines gives for a drive claiming 256 GB.
 * Each table row builds a DiskResult by hand through two small lambdas and lists the full text
 * expected, and one loop compares them. No drive or worker is involved, so a failure points at the
 * texts, at the choice between them, or at the helpers that word sizes and speeds.
 */
#include "model/CapacityFindings.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// What a person reads after a check: the real size of a counterfeit and what became of the rest,
// or how many positions found nothing; a stopped full check says how far it came.
TEST(CapacityLines, EachFinding)
{
    // Starts from a default finding, so a row names just the fields it is about. Optional fields
    // it leaves out stay empty, and their lines must then be absent.
    const auto made = [](auto fill) {
        CapacityFinding finding;
        fill(finding);
        return finding;
    };
    // Leaving out stoppedAt means the check ran to its end, which differs from passing 0, a stop
    // before anything was read back.
    const auto result = [](CapacityFinding finding, std::optional<std::int64_t> stoppedAt = {}) {
        DiskResult r;
        r.capacity = finding;
        r.stoppedAt = stoppedAt;
        return r;
    };
    struct Row {
        const char* name;
        DiskResult result;
        // The complete list, compared as a whole: an extra, missing or reordered line fails the
        // row.
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"quick, genuine",
         result(made([](CapacityFinding& f) {
             f.full = false;
             f.positions = 97;
         })),
         {"All 256 GB checked at 97 positions: no sign of a counterfeit"}},
        {"full, genuine",
         result(made([](CapacityFinding& f) {
             f.full = true;
             // Has no effect on the text here, because a full check speaks of all bytes instead of
             // positions.
             f.positions = 97;
         })),
         {"All 256 GB written and read back: no sign of a counterfeit"}},
        {"counterfeit",
         result(made([](CapacityFinding& f) {
             f.full = false;
             f.positions = 97;
             f.realBytes = 7'800'000'000;
         })),
         {"Real capacity about 7.8 GB of 256 GB claimed",
          "This drive claims more than it holds: whatever is written past its real capacity is "
          "lost or overwrites what it already holds.",
          "The new volume covers only the part that keeps what is written to it; the rest of the "
          "drive is left unpartitioned, so nothing written to the volume is lost."}},
        {"full check stopped on a counterfeit",
         result(made([](CapacityFinding& f) {
                    f.full = false;
                    f.positions = 97;
                    f.realBytes = 8'000'000'000;
                    f.writtenBytes = 8'000'000'000;
                    // One byte short of half of 8 GB, to show the two roundings apart. Written
                    // plus read back is 11,999,999,999 of 16,000,000,000, just under 75, and is
                    // cut to 74 %, while the size itself is shown as 4 GB. The text takes this
                    // amount from stoppedAt, given below with the same value.
                    f.readBackBytes = 3'999'999'999;
                }),
                3'999'999'999),
         {"Real capacity about 8 GB of 256 GB claimed",
          "This drive claims more than it holds: whatever is written past its real capacity is "
          "lost or overwrites what it already holds.",
          "The new volume covers only the part that keeps what is written to it; the rest of the "
          "drive is left unpartitioned, so nothing written to the volume is lost.",
          "Full check stopped at 74 % \u00B7 8 GB written, 4 GB read back; the drive was erased "
          "and has a fresh volume"}},
        {"full check stopped while writing",
         result(made([](CapacityFinding& f) {
                    f.full = false;
                    f.positions = 94;
                    // With no real size set, the goal is the claimed 256 GB written and read:
                    // 33.28 of 512 GB is 6.5 %, shown as 6 %.
                    f.writtenBytes = 33'280'000'000;
                    f.readBackBytes = 0;
                }),
                0),
         {"All 256 GB checked at 94 positions: no sign of a counterfeit",
          "Full check stopped at 6 % \u00B7 33.3 GB written, none read back yet; the drive was "
          "erased and has a fresh volume"}},
        {"full, with speeds",
         result(made([](CapacityFinding& f) {
             f.full = true;
             f.positions = 97;
             // Without stoppedAt these two counts add no line of their own; just the speeds do.
             f.writtenBytes = 256'000'000'000;
             f.readBackBytes = 256'000'000'000;
             f.writeBytesPerSecond = 23'400'000.0;
             f.readBytesPerSecond = 31'200'000.0;
         })),
         {"All 256 GB written and read back: no sign of a counterfeit",
          "Wrote at 23.4 MB/s \u00B7 read back at 31.2 MB/s"}},
        {"too small for FAT32, exFAT fits",
         result(made([](CapacityFinding& f) {
             f.full = false;
             f.positions = 40;
             f.realBytes = 5'242'880;
             // Being set, this also removes the sentence about the new volume, since none was
             // laid.
             f.tooSmallFor = FileSystem::fat32;
             f.wouldFit = FileSystem::exfat;
         })),
         {"Real capacity about 5.2 MB of 256 GB claimed",
          "This drive claims more than it holds: whatever is written past its real capacity is "
          "lost or overwrites what it already holds.",
          "Too small for a FAT32 volume: an exFAT volume would fit. Check the drive again with "
          "exFAT to get one."}},
        {"too small for any volume",
         result(made([](CapacityFinding& f) {
             f.full = false;
             f.positions = 40;
             f.realBytes = 4096;
             // With wouldFit left empty, the text offers no other file system and does not name
             // this one either.
             f.tooSmallFor = FileSystem::exfat;
         })),
         {"Real capacity about 4.1 KB of 256 GB claimed",
          "This drive claims more than it holds: whatever is written past its real capacity is "
          "lost or overwrites what it already holds.",
          "Too small for a volume: no file system fits in what the drive keeps. Nothing was laid "
          "on it."}},
        {"not a check", DiskResult{}, {}},
    };
    for (const Row& row : rows) {
        // The row's name is printed on a mismatch, as the loop would otherwise not tell which case
        // failed. The last row, an empty DiskResult, expects no lines at all.
        EXPECT_EQ(capacityLines(row.result, 256'000'000'000), row.lines) << row.name;
    }
}

}  // namespace
}  // namespace tarnwell
