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

// A whole disk that holds a FAT or exFAT file system and a DOS "map" without entries holds the
// file system alone: libblkid 2.38 takes an exFAT boot sector's signature for an MBR (it makes
// that exception only for FAT), and the kernel finds no partition in it either. Where the map's
// entries are not known (a probe from udev's database), a disk whose partitions the kernel shows
// keeps its map.
void settleWholeDiskFileSystem(Probe& probe, bool kernelHasPartitions);

// The udev database record of a device ("E:ID_FS_TYPE=vfat" lines).
Probe parseUdevRecord(std::string_view text);
// The serial number a whole disk's udev record gives: ID_SERIAL_SHORT (a USB stick's own serial,
// a disk's), else ID_SERIAL (what an SD card reports); absent when neither is there.
std::optional<std::string> udevSerial(std::string_view text);
// The udev database record of the block device MAJ:MIN, which any user may read; empty when
// there is none.
std::string udevRecord(unsigned major, unsigned minor);

// A partition's place as the kernel has it: its number, start and size in bytes.
struct TableSlot {
    std::uint32_t number = 0;
    std::int64_t startBytes = 0;
    std::int64_t bytes = 0;
};

// The file-system types looked for: those the catalog and its rules read (FAT, exFAT, NTFS),
// those shown by name, and those that mark a device as part of a system (encrypted, LVM, RAID
// members, Linux file systems, installer images). Probing only these keeps a listing from reading
// the signatures of every type libblkid knows on every device.
extern const char* const kProbedTypes[];

// One open of one device node: its file system (limited to kProbedTypes) and, for a whole disk,
// its partition map's type and entries, all from the one probe. Falls back to the udev database
// record of MAJ:MIN when the node cannot be opened (an unprivileged listing). Once open, the node
// must be the device MAJ:MIN (and, with `diskseq`, on the disk with that sequence number), or
// ToolError: what is read is the device the caller named, never one that took its node since.
Probe probeNode(const std::string& node, unsigned major, unsigned minor, bool wholeDisk,
                std::optional<std::uint64_t> diskseq = std::nullopt);
// The same read on a descriptor the caller holds and has proven.
Probe probeDescriptor(int fd, bool wholeDisk);
// Whether the open descriptor is the block device MAJ:MIN and, with `diskseq`, on the disk with
// that sequence number.
bool readsDevice(int fd, unsigned major, unsigned minor, std::optional<std::uint64_t> diskseq);

// The map entry that is the kernel's partition `slot` (same number, start and size); nullptr when
// the map has no such entry.
const TableEntry* findEntry(const std::vector<TableEntry>& entries, const TableSlot& slot);

}  // namespace tarnwell::linuxtool
