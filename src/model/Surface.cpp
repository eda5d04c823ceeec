/*
 * Cuts a drive into equal regions, keeps the latest sample of each and condenses them into speed
 * figures. The size from surfaceRegionBytes goes to the SurfaceMap constructor, which fixes the
 * number of slots; add then fills them by index, and summary works on a sorted copy, leaving the
 * map unchanged.
 */
#include "model/Surface.h"

#include <algorithm>

namespace tarnwell {

std::int64_t surfaceRegionBytes(std::int64_t total, std::int64_t chunk)
{
    if (chunk < 1) {
        chunk = 1;
    }
    const std::int64_t even = total > 0 ? (total + kSurfaceRegions - 1) / kSurfaceRegions : 0;
    // Both divisions round up: 1001 MiB in 1 MiB chunks gives an even share just over 1 MiB, hence
    // 2 chunks per region and 501 regions.
    const std::int64_t chunks = std::max<std::int64_t>(1, (even + chunk - 1) / chunk);
    return chunks * chunk;
}

SurfaceMap::SurfaceMap(std::int64_t total, std::int64_t bytes) : totalBytes(total), regionBytes(bytes)
{
    if (total > 0 && bytes > 0) {
        regions.resize(static_cast<std::size_t>((total + bytes - 1) / bytes));
    }
}

void SurfaceMap::add(const RegionSample& sample)
{
    // The sign is tested first, because a negative index cast to std::size_t would become huge.
    if (sample.index >= 0 && static_cast<std::size_t>(sample.index) < regions.size()) {
        regions[static_cast<std::size_t>(sample.index)] = sample;
    }
}

std::optional<SurfaceMap::Summary> SurfaceMap::summary(std::size_t slowestCount) const
{
    std::vector<RegionSample> readable;
    for (const std::optional<RegionSample>& region : regions) {
        if (region && !region->unreadable) {
            readable.push_back(*region);
        }
    }
    if (readable.empty()) {
        return std::nullopt;
    }
    // Stable, so equally slow regions stay in drive order.
    std::stable_sort(readable.begin(), readable.end(), [](const auto& a, const auto& b) {
        return a.bytesPerSecond < b.bytesPerSecond;
    });
    Summary summary;
    summary.measured = readable.size();
    summary.minimum = readable.front().bytesPerSecond;
    summary.maximum = readable.back().bytesPerSecond;
    const std::size_t middle = readable.size() / 2;
    summary.median = readable.size() % 2 == 1
                         ? readable[middle].bytesPerSecond
                         : (readable[middle - 1].bytesPerSecond + readable[middle].bytesPerSecond) / 2;
    readable.resize(std::min(readable.size(), slowestCount));
    summary.slowest = std::move(readable);
    return summary;
}

std::string speedText(std::int64_t bytesPerSecond)
{
    return diskSize(bytesPerSecond) + "/s";
}

}  // namespace tarnwell
