/*
 * Turns the numbers of a capacity check into the sentences a person reads, without touching a
 * drive or keeping anything between calls. The lines come in a fixed order: what the drive really
 * holds, a file system that did not fit, how far a stopped full check came, the speeds, the
 * duration. Optional fields decide which of them appear, so a result shows just the lines its data
 * supports. Sizes, speeds and times are worded by shared helpers, which keeps them alike across
 * front ends.
 */
#include "model/CapacityFindings.h"

#include <algorithm>
#include <string_view>

#include "model/ScanFindings.h"
#include "model/Surface.h"

namespace tarnwell {

namespace {

constexpr std::string_view kDot = " \u00B7 ";

// The product is formed as a double, so a large byte count times 100 cannot overflow an integer.
// The cast then cuts the fraction: 999 of 1000 is 99.9 and gives 99. A whole of zero or less gives
// 0 instead of a division.
std::string percentOf(std::int64_t part, std::int64_t whole)
{
    // Rounded down: a check stopped just before the end never reads as 100 %.
    const std::int64_t percent =
        whole > 0
            ? std::clamp<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(part) * 100.0 /
                                                                 static_cast<double>(whole)),
                                       0, 100)
            : 0;
    return std::to_string(percent) + " %";
}

}  // namespace

std::vector<std::string> capacityLines(const DiskResult& result, std::int64_t claimedBytes)
{
    std::vector<std::string> lines;
    if (!result.capacity) {
        return lines;
    }
    const CapacityFinding& found = *result.capacity;
    // An unset tooSmallFor is read as "a volume was laid". It steers both the sentence about the
    // new volume and the ending of the stopped line.
    const bool volume = !found.tooSmallFor;
    // A real size takes precedence over `full`, so a counterfeit is never also given a "no sign of
    // a counterfeit" line.
    if (found.realBytes) {
        lines.push_back("Real capacity about " + diskSize(*found.realBytes) + " of " +
                        diskSize(claimedBytes) + " claimed");
        lines.push_back(
            "This drive claims more than it holds: whatever is written past its real "
            "capacity is lost or overwrites what it already holds.");
        if (volume) {
            lines.push_back(
                "The new volume covers only the part that keeps what is written to it; "
                "the rest of the drive is left unpartitioned, so nothing written to the "
                "volume is lost.");
        }
    } else if (found.full) {
        lines.push_back("All " + diskSize(claimedBytes) +
                        " written and read back: no sign of a counterfeit");
    } else {
        lines.push_back(
            "All " + diskSize(claimedBytes) + " checked at " + std::to_string(found.positions) +
            (found.positions == 1 ? " position" : " positions") + ": no sign of a counterfeit");
    }
    if (found.tooSmallFor) {
        const auto named = [](FileSystem fs) {
            return std::string(fs == FileSystem::fat32 ? "a " : "an ") + std::string(rawValue(fs));
        };
        if (found.wouldFit) {
            lines.push_back("Too small for " + named(*found.tooSmallFor) +
                            " volume: " + named(*found.wouldFit) +
                            " volume would fit. Check the drive again "
                            "with " +
                            std::string(rawValue(*found.wouldFit)) + " to get one.");
        } else {
            lines.push_back(
                "Too small for a volume: no file system fits in what the drive keeps. "
                "Nothing was laid on it.");
        }
    }
    // Tests for presence, not for a non-zero value: a stop at 0 still gets its line. The position
    // counts bytes read back, and the goal is the real capacity when one was found, else the
    // claimed size.
    if (result.stoppedAt) {
        // The full check writes what it covers, then reads it back: both halves count.
        const std::int64_t target = found.realBytes.value_or(claimedBytes);
        const std::int64_t readBack = *result.stoppedAt;
        const std::string end = std::string("; the drive was erased and ") +
                                (volume ? "has a fresh volume" : "has no volume");
        if (const auto written = found.writtenBytes) {
            // Twice the target is the whole job. With an 8 GB target, 8 GB written and 4 GB read
            // back make 12 of 16, or 75 %.
            lines.push_back(
                "Full check stopped at " + percentOf(*written + readBack, 2 * target) +
                std::string(kDot) + diskSize(*written) + " written, " +
                (readBack > 0 ? diskSize(readBack) + " read back" : "none read back yet") + end);
        } else {
            // A worker that does not say what it wrote: what it read back is all there is.
            lines.push_back("Full check stopped at " + percentOf(readBack, target) +
                            std::string(kDot) + diskSize(readBack) + " read back" + end);
        }
    }
    if (found.writeBytesPerSecond || found.readBytesPerSecond) {
        std::string speeds;
        if (found.writeBytesPerSecond) {
            speeds = "Wrote at " + speedText(static_cast<std::int64_t>(*found.writeBytesPerSecond));
        }
        if (found.readBytesPerSecond) {
            // Without a write speed this part opens the line and needs its capital letter;
            // otherwise it continues after the dot.
            speeds += (speeds.empty() ? "Read back at " : std::string(kDot) + "read back at ") +
                      speedText(static_cast<std::int64_t>(*found.readBytesPerSecond));
        }
        lines.push_back(speeds);
    }
    if (result.scanSeconds) {
        lines.push_back("Checked in " + durationText(*result.scanSeconds));
    }
    return lines;
}

// Uses the same size rounding as capacityLines, so the mark and the result's first line agree for
// one drive.
std::string keepsText(std::int64_t realBytes, std::int64_t claimedBytes)
{
    return "Keeps about " + diskSize(realBytes) + " of " + diskSize(claimedBytes);
}

}  // namespace tarnwell
