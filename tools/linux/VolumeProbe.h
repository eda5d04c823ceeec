#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What is written on a device: the partition table, the file system, its label and geometry.
// Read with libblkid and the boot sector where the device can be opened (the privileged worker),
// otherwise from the udev database, which any user may read.
namespace tarnwell::linuxtool {

// The allocation geometry of a FAT or exFAT file system, from its boot sector.
struct FatGeometry {
    std::string kind;  // "FAT12", "FAT16", "FAT32" or "exFAT"
    std::int64_t clusterBytes = 0;
    std::int64_t usableBytes = 0;  // data clusters × cluster size
    bool operator==(const FatGeometry&) const = default;
};

// Absent when the sector holds no FAT or exFAT boot sector, or one whose fields make no sense.
std::optional<FatGeometry> parseBootSector(std::span<const std::uint8_t> sector);

// The content names the rules use for partition types: MBR type bytes and GPT type GUIDs.
std::string mbrContent(unsigned type);
std::string gptContent(std::string_view guid);
// "FDisk_partition_scheme", "GUID_partition_scheme" or "" for libblkid's table type.
std::string schemeContent(std::string_view tableType);

struct FileSystemNames {
    std::string type;         // the kind: "msdos", "exfat", "ext4", …
    std::string name;         // the name Linux users know: "FAT32", "exFAT", "ext4", …
    std::string userVisible;  // the same name: the catalog shows this one
};
// From libblkid's TYPE and VERSION ("vfat", "FAT32"); absent when there is no file system.
std::optional<FileSystemNames> fileSystemNames(std::string_view type, std::string_view version);

// One entry of a whole disk's partition map as written on the disk.
struct TableEntry {
    std::uint32_t number = 0;
    std::int64_t startBytes = 0;
    std::int64_t bytes = 0;
    std::string content;  // the content name of its type
    bool operator==(const TableEntry&) const = default;
};

struct Probe {
    std::string fsType;   // libblkid TYPE: "vfat", "exfat", "ntfs", "ext4", … or empty
    std::string version;  // libblkid VERSION: "FAT32", …
    std::string label;
    std::string uuid;
    std::string tableType;         // whole disks: "dos", "gpt" or empty
    std::string partitionContent;  // partitions: the content name of its table entry
    std::optional<FatGeometry> geometry;
    // Whether the device itself was read (else what is known comes from the udev database).
    bool read = false;
    // Whole disks that were read: the entries of the map on the disk (none without a map).
    std::vector<TableEntry> entries;
};

// The udev database record of a device ("E:ID_FS_TYPE=vfat" lines).
Probe parseUdevRecord(std::string_view text);
// The serial number a whole disk's udev record gives: ID_SERIAL_SHORT (a USB stick's own serial,
// a disk's), else ID_SERIAL (what an SD card reports); absent when neither is there.
std::optional<std::string> udevSerial(std::string_view text);
// The udev database record of the block device MAJ:MIN, which any user may read; empty when
// there is none.
std::string udevRecord(unsigned major, unsigned minor);

// Probes a device node: libblkid and the boot sector when it can be opened, otherwise the udev
// database record of MAJ:MIN. For a partition, `slot` names its entry in the table of `diskNode`:
// the kernel's partition (number, start and size in bytes) must match that entry, or the
// partition gets no content name (a partition the kernel kept from an earlier medium, or one
// that no longer matches the map, is never taken for a data partition). Without a slot, `node`
// is probed as a whole disk when it is `diskNode`, else as a partition. Opens the disk again for
// each partition: a listing uses probeNode once per device instead.
struct TableSlot {
    std::uint32_t number = 0;
    std::int64_t startBytes = 0;
    std::int64_t bytes = 0;
};
Probe probeDevice(const std::string& node, unsigned major, unsigned minor,
                  const std::string& diskNode, std::optional<TableSlot> slot);

// The file-system types looked for: those the catalog and its rules read (FAT, exFAT, NTFS),
// those shown by name, and those that mark a device as part of a system (encrypted, LVM, RAID
// members, Linux file systems, installer images). Probing only these keeps a listing from reading
// the signatures of every type libblkid knows on every device.
extern const char* const kProbedTypes[];

// One open of one device node: its file system (limited to kProbedTypes) and, for a whole disk,
// its partition map's type and entries, all from the one probe. Falls back to the udev database
// record of MAJ:MIN when the node cannot be opened (an unprivileged listing).
Probe probeNode(const std::string& node, unsigned major, unsigned minor, bool wholeDisk);

// The map entry that is the kernel's partition `slot` (same number, start and size); nullptr when
// the map has no such entry.
const TableEntry* findEntry(const std::vector<TableEntry>& entries, const TableSlot& slot);

}  // namespace tarnwell::linuxtool
