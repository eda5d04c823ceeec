// A volume's first sector as the worker and the linux tool read it to decide the FAT type and the
// allocation geometry (cluster size, usable bytes) of a FAT12/16/32 or exFAT file system.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "FuzzCheck.h"
#include "linux/VolumeProbe.h"

using namespace tarnwell::linuxtool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto geometry = parseBootSector(std::span<const std::uint8_t>(data, size));
    if (!geometry) {
        return 0;
    }
    FUZZ_CHECK(geometry->kind == "FAT12" || geometry->kind == "FAT16" ||
               geometry->kind == "FAT32" || geometry->kind == "exFAT");
    // A cluster is a power of two from one 512-byte sector to 32 MiB; the data area holds whole
    // clusters.
    const std::int64_t cluster = geometry->clusterBytes;
    FUZZ_CHECK(cluster >= 512 && cluster <= (32 << 20) && (cluster & (cluster - 1)) == 0);
    FUZZ_CHECK(geometry->usableBytes >= 0 && geometry->usableBytes % cluster == 0);
    // FAT12 and FAT16 follow from the cluster count (FAT12 below 4085 clusters); FAT32 is what a
    // boot sector without a 16-bit FAT size describes, however few clusters it has.
    const std::int64_t clusters = geometry->usableBytes / cluster;
    if (geometry->kind == "FAT12") {
        FUZZ_CHECK(clusters < 4085);
    } else if (geometry->kind == "FAT16") {
        FUZZ_CHECK(clusters >= 4085);
    }
    return 0;
}
