#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Records.h"

// The surface map of a read scan: the drive cut into about a thousand regions along its length,
// each with the read speed it had and whether any of it was unreadable. The worker measures
// regions as it reads; the window keeps them here and draws them; the report sums them up.
// Qt-free.
namespace tarnwell {

inline constexpr std::int64_t kSurfaceRegions = 1000;

// The size of one region of a drive of `total` bytes read in chunks of `chunk` bytes: about
// `total / kSurfaceRegions`, never less than one chunk and a whole number of chunks, so that a read
// never spans more than one region boundary.
std::int64_t surfaceRegionBytes(std::int64_t total, std::int64_t chunk);

struct SurfaceMap {
    std::int64_t totalBytes = 0;
    std::int64_t regionBytes = 0;
    // By region index; absent: not read yet.
    std::vector<std::optional<RegionSample>> regions;
    // The drive's volumes as they were listed when the scan started, marked along the map.
    struct Mark {
        std::string name;
        std::int64_t offset = 0;
        std::int64_t bytes = 0;
        bool operator==(const Mark&) const = default;
    };
    std::vector<Mark> volumes;

    SurfaceMap() = default;
    SurfaceMap(std::int64_t total, std::int64_t regionBytes);

    // Records a measured region; one outside the drive is ignored.
    void add(const RegionSample& sample);
    // Where region `index` starts, in bytes from the start of the drive.
    std::int64_t regionStart(std::int64_t index) const { return index * regionBytes; }

    struct Summary {
        std::int64_t minimum = 0;  // bytes per second, over the readable regions measured
        std::int64_t median = 0;
        std::int64_t maximum = 0;
        std::vector<RegionSample> slowest;  // slowest first
        std::size_t measured = 0;
    };
    // Absent until a readable region has been measured.
    std::optional<Summary> summary(std::size_t slowestCount = 5) const;

    bool operator==(const SurfaceMap&) const = default;
};

// "132 MB/s", in the decimal units of diskSize.
std::string speedText(std::int64_t bytesPerSecond);

}  // namespace tarnwell
