#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/Records.h"

namespace tarnwell {

// Allowed allocation-unit sizes in bytes, ascending; may be empty.
std::vector<std::int64_t> clusters(FileSystem fs, std::int64_t bytes, std::int64_t sectorBytes);
// The recommended allocation unit; not checked against clusters().
std::int64_t recommendedCluster(FileSystem fs, std::int64_t bytes, std::int64_t sectorBytes);
// Whether a volume of `bytes` can take the file system at all: some allocation unit suits it,
// and FAT32 is at most 2 TiB.
bool fitsFileSystem(FileSystem fs, std::int64_t bytes, std::int64_t sectorBytes);
// Whether a file-system name reported by the disk tool denotes this file system.
bool matches(FileSystem fs, std::string_view name);

}  // namespace tarnwell
