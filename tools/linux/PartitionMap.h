#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Partition maps of the linux disk tools: a new MBR or GPT map with one data partition written
// through libfdisk, and the kernel told of each partition that changed (BLKPG), so that no
// partition parser of the kernel is needed.
namespace tarnwell::linuxtool {

// A whole disk held open for writing, proven to be the disk its name denotes.
struct OpenDisk {
    int fd = -1;
    std::string node;  // "/dev/sdb"
    std::string bsd;   // "disk4", for messages
};

struct NewPartition {
    std::int64_t start = 0;
    std::int64_t bytes = 0;
};

// Where the one data partition of a new map ("MBR" or "GPT") on a disk of `diskBytes` goes,
// start and end together: from 1 MiB (or from `grain`, the alignment the device suggests, where
// that still leaves the partition all but the map's reserve of the disk) to the last whole MiB
// before the disk's end, its backup map and `limit`. Checked against all three before anything is
// written; throws ToolError when no partition of at least 1 MiB fits. Pure.
NewPartition placeDataPartition(std::int64_t diskBytes, std::int64_t sectorBytes,
                                const std::string& scheme, std::optional<std::int64_t> limit,
                                std::int64_t grain);

// Writes a new map ("MBR" or "GPT") with one data partition over the whole disk, typed for the
// file system ("FAT32" or "exFAT"), through the disk's descriptor; gives the new partition's
// place (placeDataPartition's). Throws ToolError.
NewPartition writeMap(const OpenDisk& disk, const std::string& fileSystem,
                      const std::string& scheme,
                      std::optional<std::int64_t> limit = std::nullopt);

// Gives partition `number` of an MBR map the type of the file system just written on it (0x0C
// FAT32 with LBA, 0x07 exFAT), so that the map names what the partition holds; writes the map only
// when the type differs. A GPT map is left as it is: basic data stands for both. Throws ToolError.
void setDataType(const OpenDisk& disk, std::uint32_t number, const std::string& fileSystem);

// Tells the kernel that partition `number` of the open disk is gone / is there. Throw ToolError.
void removeKernelPartition(int fd, int number);
void addKernelPartition(int fd, int number, std::int64_t start, std::int64_t bytes);

}  // namespace tarnwell::linuxtool
