#include "model/CapacityFindings.h"

#include <algorithm>
#include <string_view>

#include "model/ScanFindings.h"

namespace tarnwell {

namespace {

constexpr std::string_view kDot = " \u00B7 ";

std::string percentOf(std::int64_t part, std::int64_t whole)
{
    // Rounded down: a check stopped just before the end never reads as 100 %.
    const std::int64_t percent =
        whole > 0 ? std::clamp<std::int64_t>(
                        static_cast<std::int64_t>(static_cast<double>(part) * 100.0 /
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
    if (found.realBytes) {
        lines.push_back("Real capacity about " + diskSize(*found.realBytes) + " of " +
                        diskSize(claimedBytes) + " claimed");
        lines.push_back("This drive claims more than it holds: whatever is written past its real "
                        "capacity is lost or overwrites what it already holds.");
        lines.push_back("The new volume covers only the part that keeps what is written to it; the "
                        "rest of the drive is left unpartitioned, so nothing written to the volume "
                        "is lost.");
    } else if (found.full) {
        lines.push_back("All " + diskSize(claimedBytes) +
                        " written and read back: no sign of a counterfeit");
    } else {
        lines.push_back("All " + diskSize(claimedBytes) + " checked at " +
                        std::to_string(found.positions) +
                        (found.positions == 1 ? " position" : " positions") +
                        ": no sign of a counterfeit");
    }
    if (result.stoppedAt) {
        const std::int64_t checked = found.realBytes.value_or(claimedBytes);
        lines.push_back("Full check stopped at " + percentOf(*result.stoppedAt, checked) +
                        std::string(kDot) + diskSize(*result.stoppedAt) +
                        " read back; the drive was erased and has a fresh volume");
    }
    if (result.scanSeconds) {
        lines.push_back("Checked in " + durationText(*result.scanSeconds));
    }
    return lines;
}

}  // namespace tarnwell
