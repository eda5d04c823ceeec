#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Records.h"

// What a read scan's numbers mean to the person holding the drive: which volume holds each
// unreadable range, how long the reading took and how fast it went, and what to do next. Every
// front end (the activity log, the command line's result lines, the support report) takes its
// texts from here. Pure functions.
namespace tarnwell {

// The part of an unreadable range that lies in one volume.
struct RangeInVolume {
    std::string name;            // the volume's name; empty when it has none
    std::string id;              // its BSD name
    std::int64_t fromStart = 0;  // where the overlap begins, counted from the volume's first byte
    std::int64_t bytes = 0;      // how much of the range lies in the volume
    bool operator==(const RangeInVolume&) const = default;
};

struct RangePlace {
    std::vector<RangeInVolume> volumes;  // in the order of their position on the drive
    bool outsideAnyVolume = false;       // some of the range lies in no volume at all
    bool operator==(const RangePlace&) const = default;
};

// Where `range` lies among `volumes`. Volumes without a known offset, and volumes nested in
// another one listed (a container's own volumes share its space), are not placed on the drive.
RangePlace placeRange(const UnreadableRange& range, const std::vector<Volume>& volumes);

// "1.5 GiB", "512 MiB", "300 bytes": a size in binary units, at most two decimals, no trailing
// zeros. Positions inside a volume are shown this way: they count the same units a volume's
// layout does.
std::string binarySize(std::int64_t bytes);

// One line per unreadable range, e.g. "Unreadable from byte 536870912 · 131072 bytes · sectors
// 1048576 to 1048831 · in KESTREL (disk4s1), 511 MiB from its start". The sector span is left out
// when the sector size is not positive.
std::string unreadableRangeLine(const UnreadableRange& range, std::int64_t sectorBytes,
                                const std::vector<Volume>& volumes);

// "2 hr, 5 min", "42 sec", "less than 1 sec": the two largest non-zero units of whole seconds.
std::string durationText(double seconds);

// "Read in 2 min, 14 sec · 132.5 MB/s on average" for `bytes` read in `seconds`; absent when the
// time is unknown, not finite or negative.
std::optional<std::string> scanPaceLine(std::int64_t bytes, std::optional<double> seconds);

// A scan's live figures from one progress event, e.g. "132 MB/s · 1 unreadable area"; the speed
// when the event carries one, the areas when there are any. Empty for an event without them.
std::string liveScanText(const OperationEvent& event);

// The closing advice of a scan that met unreadable areas.
inline constexpr std::string_view kUnreadableAdvice =
    "Copy what you need off this drive now. A drive with unreadable areas can lose more at any "
    "time: it should not hold the only copy of anything.";

}  // namespace tarnwell
