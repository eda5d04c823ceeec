/*
 * Turns the byte ranges, timings and progress events of a read scan into lines of text. For an
 * unreadable range, unreadableRangeLine() calls placeRange(), which intersects the range with the
 * volumes drivePlaces() keeps, and then joins the places found into one sentence. Pace lines go
 * through durationText(), while liveScanText() formats an event on its own. Ranges are half-open
 * inside, and their ends saturate instead of overflowing.
 */
#include "model/ScanFindings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "model/Presentation.h"

namespace tarnwell {

namespace {

// The spaces are part of the separator, so code that joins with it adds none.
constexpr std::string_view kDot = " \u00B7 ";

// A volume's stretch as a half-open interval. The pointer refers into the caller's vector, so a
// Span must not outlive that vector or survive a change to it.
struct Span {
    const Volume* volume;
    std::int64_t begin;
    std::int64_t end;  // one past the last byte, saturated
};

// Gives the end of a stretch without signed overflow: the limit is compared with max - bytes
// before anything is added. A zero or negative length yields begin, which makes the stretch empty.
std::int64_t saturatedEnd(std::int64_t begin, std::int64_t bytes)
{
    if (bytes <= 0) {
        return begin;
    }
    return begin > std::numeric_limits<std::int64_t>::max() - bytes
               ? std::numeric_limits<std::int64_t>::max()
               : begin + bytes;
}

// The volumes that occupy their own stretch of the drive, in order of position. A volume lying
// wholly inside another listed one (a container's volumes) is left out so that a range is not
// named twice for the same bytes.
std::vector<Span> drivePlaces(const std::vector<Volume>& volumes)
{
    std::vector<Span> spans;
    for (const Volume& v : volumes) {
        // An unknown or negative offset, or an empty size, gives no usable stretch, so such a
        // volume never appears in a result.
        if (v.offset && *v.offset >= 0 && v.bytes > 0) {
            spans.push_back({&v, *v.offset, saturatedEnd(*v.offset, v.bytes)});
        }
    }
    std::vector<Span> outer;
    for (const Span& s : spans) {
        // Each span is tested against the full list, so the listing order of container and content
        // does not matter. Two identical spans contain each other; the address comparison lets the
        // earlier one win, whereas without it both would be dropped.
        const bool nested = std::any_of(spans.begin(), spans.end(), [&](const Span& other) {
            return &other != &s && other.begin <= s.begin && s.end <= other.end &&
                   (other.begin != s.begin || other.end != s.end || &other < &s);
        });
        if (!nested) {
            outer.push_back(s);
        }
    }
    std::sort(outer.begin(), outer.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    return outer;
}

std::string volumeName(const RangeInVolume& place)
{
    return place.name.empty() ? place.id : place.name + " (" + place.id + ")";
}

}  // namespace

RangePlace placeRange(const UnreadableRange& range, const std::vector<Volume>& volumes)
{
    RangePlace place;
    const std::int64_t begin = range.offset;
    // One past the range's last byte, like Span::end, so the two can be intersected directly.
    const std::int64_t end = saturatedEnd(range.offset, range.length);
    std::int64_t covered = 0;
    for (const Span& s : drivePlaces(volumes)) {
        const std::int64_t from = std::max(begin, s.begin);
        const std::int64_t to = std::min(end, s.end);
        // Stretches that merely touch give from == to and are skipped. A 128 KiB range starting 64
        // KiB before a volume boundary gives 64 KiB to each side, and covered reaches the full 128
        // KiB.
        if (from < to) {
            place.volumes.push_back({s.volume->name, s.volume->id, from - s.begin, to - from});
            covered += to - from;
        }
    }
    // The second condition matters for an empty range: 0 < 0 is false, yet no volume was found.
    // With it, a place has at least one volume or this flag, so the line built from it never ends
    // in a bare separator.
    place.outsideAnyVolume = covered < end - begin || place.volumes.empty();
    return place;
}

std::string binarySize(std::int64_t bytes)
{
    if (bytes < 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    constexpr std::array<std::string_view, 6> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t index = 0;
    double value = static_cast<double>(bytes) / 1024.0;
    // The value is already in KiB at index 0, and the bound keeps the index on EiB, the last unit.
    while (index + 1 < kUnits.size() && value >= 1024.0) {
        value /= 1024.0;
        ++index;
    }
    // Hundredths, rounded down: 2047 MiB reads as "1.99 GiB", never as a round "2 GiB" that
    // would put the place past where it is.
    const auto hundredths = static_cast<std::int64_t>(std::floor(value * 100.0));
    std::string text = std::to_string(hundredths / 100);
    // Trailing zeros are dropped digit by digit: 150 hundredths gives "1.5", 105 gives "1.05" and
    // 200 gives "2".
    if (const std::int64_t fraction = hundredths % 100; fraction != 0) {
        text += '.';
        text += static_cast<char>('0' + fraction / 10);
        if (fraction % 10 != 0) {
            text += static_cast<char>('0' + fraction % 10);
        }
    }
    return text + " " + std::string(kUnits[index]);
}

std::string unreadableRangeLine(const UnreadableRange& range, std::int64_t sectorBytes,
                                const std::vector<Volume>& volumes)
{
    std::string line = "Unreadable from byte " + std::to_string(range.offset) + std::string(kDot) +
                       std::to_string(range.length) + " bytes";
    // Guards the divisions: a sector size of zero would divide by zero, and a negative offset or
    // empty range has no sectors to name.
    if (sectorBytes > 0 && range.offset >= 0 && range.length > 0) {
        const std::int64_t first = range.offset / sectorBytes;
        // The end is one past the last byte, hence the - 1. For 65536 bytes from 1048576 with
        // 512-byte sectors this gives 2048 to 2175; without it, sector 2176 would be named too.
        const std::int64_t last = (saturatedEnd(range.offset, range.length) - 1) / sectorBytes;
        line += std::string(kDot) +
                (first == last ? "sector " + std::to_string(first)
                               : "sectors " + std::to_string(first) + " to " + std::to_string(last));
    }
    const RangePlace place = placeRange(range, volumes);
    std::vector<std::string> parts;
    for (const RangeInVolume& in : place.volumes) {
        parts.push_back("in " + volumeName(in) + ", " +
                        (in.fromStart == 0 ? std::string("at its start")
                                           : binarySize(in.fromStart) + " from its start"));
    }
    if (place.outsideAnyVolume) {
        parts.emplace_back("outside any volume");
    }
    line += std::string(kDot);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Three parts read as "a, b and c", two as "a and b".
        line += (i == 0 ? "" : (i + 1 == parts.size() ? " and " : ", ")) + parts[i];
    }
    return line;
}

std::string durationText(double seconds)
{
    // NaN and infinity also end up here, so a caller that must tell them from a short time has to
    // check first, as scanPaceLine() does.
    if (!std::isfinite(seconds) || seconds < 1) {
        return "less than 1 sec";
    }
    // The cast drops fractions, so 42.9 becomes 42. The clamp comes first because converting a
    // double outside the integer's range is undefined.
    return secondsText(static_cast<std::int64_t>(
        std::min(seconds, static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2))));
}

std::optional<std::string> scanPaceLine(std::int64_t bytes, std::optional<double> seconds)
{
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) {
        return std::nullopt;
    }
    std::string line = "Read in " + durationText(*seconds);
    // Below a millisecond the clock's granularity, not the drive, sets the figure.
    if (*seconds >= 0.001 && bytes > 0) {
        const double rate = static_cast<double>(bytes) / *seconds;
        // The limit itself rounds up to 2^63 as a double, which does not fit, so the comparison is
        // strict. A larger rate leaves only the duration in the line.
        if (rate < static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
            line += std::string(kDot) + diskSize(static_cast<std::int64_t>(rate)) + "/s on average";
        }
    }
    return line;
}

std::string liveScanText(const OperationEvent& event)
{
    std::vector<std::string> parts;
    // The finite and range checks must precede the cast. A speed of 0 passes and is shown as "0
    // bytes/s", which differs from an event carrying no speed.
    if (event.bytesPerSecond && std::isfinite(*event.bytesPerSecond) && *event.bytesPerSecond >= 0 &&
        *event.bytesPerSecond < static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        parts.push_back(diskSize(static_cast<std::int64_t>(*event.bytesPerSecond)) + "/s");
    }
    if (event.unreadableAreas && *event.unreadableAreas > 0) {
        parts.push_back(std::to_string(*event.unreadableAreas) +
                        (*event.unreadableAreas == 1 ? " unreadable area" : " unreadable areas"));
    }
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : std::string(kDot)) + part;
    }
    return text;
}

}  // namespace tarnwell
