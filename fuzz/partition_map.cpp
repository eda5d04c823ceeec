// A whole disk's first bytes (up to the fuzzer's length) as the linux tool reads a disk it holds
// open: libblkid's probe of the partition map (MBR or GPT) and of the file system, limited to the
// types the tool asks for, the map's entries turned into numbers and content names, and the boot
// sector of a FAT or exFAT volume.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "linux/VolumeProbe.h"

using namespace tarnwell::linuxtool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const tarnwell::fuzz::MemoryFile disk(data, size);
    Probe probe = probeDescriptor(disk.fd(), true);
    FUZZ_CHECK(probe.read);
    // Only a disk with a map has entries, each a numbered place on the disk, numbers unique.
    FUZZ_CHECK(probe.entries.empty() || !probe.tableType.empty());
    std::set<std::uint32_t> numbers;
    for (const TableEntry& entry : probe.entries) {
        FUZZ_CHECK(entry.number > 0);
        FUZZ_CHECK(entry.startBytes >= 0 && entry.bytes >= 0);
        FUZZ_CHECK(numbers.insert(entry.number).second);
        // The kernel's partition with the entry's number and place is found as this entry.
        FUZZ_CHECK(findEntry(probe.entries, {entry.number, entry.startBytes, entry.bytes}) ==
                   &entry);
    }
    if (probe.geometry) {
        FUZZ_CHECK(probe.fsType == "vfat" || probe.fsType == "exfat");
    }
    if (!probe.fsType.empty()) {
        bool asked = false;
        for (const char* const* type = kProbedTypes; *type != nullptr; ++type) {
            asked = asked || probe.fsType == *type;
        }
        FUZZ_CHECK(asked);
    }
    (void)schemeContent(probe.tableType);
    (void)fileSystemNames(probe.fsType, probe.version);
    settleWholeDiskFileSystem(probe, false);
    return 0;
}
