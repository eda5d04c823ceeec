/*
 * Finds out what a block device holds, either by reading it through an open descriptor or, when
 * its node cannot be opened, from the text udev keeps about it. On the reading path the descriptor
 * is first proven to be the expected device, then libblkid supplies the signatures and the
 * partition map, and for FAT and exFAT the first sector is decoded for cluster geometry. Both
 * paths fill the same `Probe`, whose `read` flag tells them apart. The remaining functions are
 * pure translations from type codes, GUIDs and libblkid names to the names used elsewhere, or
 * comparisons on a finished `Probe`.
 */
#include "linux/VolumeProbe.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "linux/SysTree.h"

namespace tarnwell::linuxtool {

namespace {

// Reads a little-endian number, lowest byte first: the bytes 00 02 give 0x0200, or 512. `size` may
// be at most 4, and the caller must have checked that the span reaches `offset + size`.
std::uint32_t le(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
}

bool powerOfTwo(std::uint64_t value)
{
    // Zero needs its own test, since 0 & (0 - 1) is 0 and would pass as a power of two.
    return value != 0 && (value & (value - 1)) == 0;
}

std::string upper(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return result;
}

}  // namespace

// The length check comes first because every later offset relies on 512 bytes being there. exFAT
// is tried before FAT, since it keeps its sizes as shifts near the end of the sector and leaves
// the FAT fields zero.
std::optional<FatGeometry> parseBootSector(std::span<const std::uint8_t> s)
{
    if (s.size() < 512 || s[510] != 0x55 || s[511] != 0xAA) {
        return std::nullopt;
    }
    if (std::string_view(reinterpret_cast<const char*>(s.data()) + 3, 8) == "EXFAT   ") {
        const unsigned sectorShift = s[108];
        const unsigned clusterShift = s[109];
        const std::uint32_t clusters = le(s, 92, 4);
        // Sectors of 512 to 4096 bytes, clusters of at most 32 MiB.
        if (sectorShift < 9 || sectorShift > 12 || sectorShift + clusterShift > 25 ||
            clusters == 0) {
            return std::nullopt;
        }
        // With shifts 9 and 3 a cluster is 1 << 12 = 4096 bytes. The limit of 25 on the sum keeps
        // the product with a 32-bit cluster count below 2^57, well inside a signed 64-bit value.
        const std::int64_t cluster = std::int64_t{1} << (sectorShift + clusterShift);
        return FatGeometry{"exFAT", cluster, cluster * clusters};
    }
    const std::uint32_t sectorBytes = le(s, 11, 2);
    const std::uint32_t perCluster = s[13];
    const std::uint32_t reserved = le(s, 14, 2);
    const std::uint32_t fats = s[16];
    const std::uint32_t rootEntries = le(s, 17, 2);
    const std::uint32_t total16 = le(s, 19, 2);
    const std::uint32_t fat16 = le(s, 22, 2);
    const std::uint32_t total32 = le(s, 32, 4);
    const std::uint32_t fat32 = le(s, 36, 4);
    // FAT stores the sector total and the FAT size in a 16-bit field or a 32-bit one; a zero in
    // the short field means the long one holds the value.
    const std::uint64_t total = total16 != 0 ? total16 : total32;
    const std::uint64_t fatSectors = fat16 != 0 ? fat16 : fat32;
    if (sectorBytes < 512 || sectorBytes > 4096 || !powerOfTwo(sectorBytes) ||
        !powerOfTwo(perCluster) || reserved == 0 || fats == 0 || fatSectors == 0 || total == 0) {
        return std::nullopt;
    }
    // Root directory entries take 32 bytes each, rounded up to whole sectors: 224 entries are 7168
    // bytes, or 14 sectors of 512. FAT32 has no fixed root directory, so its count of 0 gives 0
    // sectors.
    const std::uint64_t rootSectors = (rootEntries * 32ULL + sectorBytes - 1) / sectorBytes;
    const std::uint64_t meta = reserved + fats * fatSectors + rootSectors;
    // The subtraction below is unsigned, so metadata larger than the volume would wrap round to a
    // huge cluster count.
    if (meta >= total) {
        return std::nullopt;
    }
    // A floppy with 2880 sectors, 1 reserved, two FATs of 9 and 14 root sectors has 33 sectors of
    // metadata, leaving 2847 one-sector clusters: FAT12 with 1,457,664 usable bytes. The division
    // drops a tail shorter than one cluster.
    const std::uint64_t clusters = (total - meta) / perCluster;
    const std::int64_t cluster = static_cast<std::int64_t>(sectorBytes) * perCluster;
    // As Linux decides it (and blkid and fsck.fat with it): a boot sector whose 16-bit FAT size
    // is zero describes FAT32, however few clusters it has (mkfs.fat -F 32 makes such volumes on
    // small media); otherwise the cluster count tells FAT12 from FAT16.
    const std::string kind = fat16 == 0 ? "FAT32" : clusters < 4085 ? "FAT12" : "FAT16";
    return FatGeometry{kind, cluster, static_cast<std::int64_t>(clusters) * cluster};
}

std::string mbrContent(unsigned type)
{
    switch (type) {
        case 0x01:
            return "DOS_FAT_12";
        case 0x04:
        case 0x06:
            return "DOS_FAT_16";
        case 0x0E:
            return "Windows_FAT_16";
        case 0x0B:
            return "DOS_FAT_32";
        case 0x0C:
            return "Windows_FAT_32";
        case 0x07:
            return "Windows_NTFS";
        case 0x05:
        case 0x0F:
            return "DOS_Extended";
        case 0x82:
            return "Linux_Swap";
        case 0x83:
            return "Linux";
        case 0x8E:
            return "Linux_LVM";
        case 0xFD:
            return "Linux_RAID";
        case 0xEF:
            return "EFI";
        case 0xEE:
            return "GUID_partition_scheme";
        default:
            break;
    }
    // A type without a name is shown as its number in two upper-case digits, so 0xA5 becomes
    // "0xA5".
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", type & 0xFFu);
    return text;
}

std::string gptContent(std::string_view guid)
{
    struct Known {
        std::string_view guid;
        std::string_view content;
    };
    constexpr std::array<Known, 6> kKnown{{
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft Basic Data"},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI"},
        {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft Reserved"},
        {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows Recovery"},
        {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux_Swap"},
        {"21686148-6449-6E6F-744E-656564454649", "BIOS_Boot"},
    }};
    // The table is in upper case and the comparison is exact, so the GUID is raised first. An
    // unlisted GUID is therefore also returned in upper case, whichever case it came in.
    const std::string wanted = upper(guid);
    for (const Known& k : kKnown) {
        if (k.guid == wanted) {
            return std::string(k.content);
        }
    }
    // Linux data and every other type: the GUID itself, as the rules list them.
    return wanted;
}

std::string schemeContent(std::string_view tableType)
{
    if (tableType == "dos") {
        return "FDisk_partition_scheme";
    }
    if (tableType == "gpt") {
        return "GUID_partition_scheme";
    }
    return "";
}

// Only the table type is cleared; the file system fields stay as probed. Since `parseUdevRecord`
// never fills `entries`, `kernelHasPartitions` is what protects a real map in a probe that came
// from udev.
void settleWholeDiskFileSystem(Probe& probe, bool kernelHasPartitions)
{
    if (probe.tableType == "dos" && probe.entries.empty() && !kernelHasPartitions &&
        (probe.fsType == "vfat" || probe.fsType == "exfat")) {
        probe.tableType.clear();
    }
}

std::optional<FileSystemNames> fileSystemNames(std::string_view type, std::string_view version)
{
    if (type.empty()) {
        return std::nullopt;
    }
    // The kind key ("msdos", "exfat") is what the write path and the rules' tests of a file
    // system's kind look at; the name is the one Linux users know the file system by.
    if (type == "vfat" || type == "msdos") {
        // Any version other than the two smaller kinds, including an empty one, is reported as
        // FAT32.
        const std::string kind =
            version == "FAT12" || version == "FAT16" ? std::string(version) : "FAT32";
        return FileSystemNames{"msdos", kind, kind};
    }
    struct Known {
        std::string_view type;  // libblkid TYPE
        std::string_view kind;
        std::string_view name;
    };
    constexpr std::array<Known, 18> kKnown{{
        {"exfat", "exfat", "exFAT"},
        {"ntfs", "ntfs", "NTFS"},
        {"ext4", "ext4", "ext4"},
        {"ext3", "ext3", "ext3"},
        {"ext2", "ext2", "ext2"},
        {"btrfs", "btrfs", "Btrfs"},
        {"xfs", "xfs", "XFS"},
        {"f2fs", "f2fs", "F2FS"},
        {"swap", "swap", "Linux swap"},
        {"crypto_LUKS", "crypto_LUKS", "Encrypted (LUKS)"},
        {"LVM2_member", "LVM2_member", "LVM physical volume"},
        {"linux_raid_member", "linux_raid_member", "Linux RAID member"},
        {"iso9660", "iso9660", "ISO 9660"},
        {"udf", "udf", "UDF"},
        {"squashfs", "squashfs", "SquashFS"},
        {"hfsplus", "hfs", "HFS+"},
        {"apfs", "apfs", "APFS"},
        {"BitLocker", "BitLocker", "Encrypted (BitLocker)"},
    }};
    for (const Known& k : kKnown) {
        if (k.type == type) {
            return FileSystemNames{std::string(k.kind), std::string(k.name), std::string(k.name)};
        }
    }
    // A type missing from the table is still a file system, so it is passed on under its own name
    // instead of being reported as absent.
    const std::string name(type);
    return FileSystemNames{name, name, name};
}

// Collects the wanted properties in one pass and decodes the label and the partition type
// afterwards, because the type can only be read once its scheme is known and the two lines may
// come in either order. `read` stays false and `entries` empty, which marks the result as not
// taken from the device.
Probe parseUdevRecord(std::string_view text)
{
    Probe probe;
    std::istringstream lines{std::string(text)};
    std::string line;
    std::string labelEncoded;
    std::string entryType;
    std::string entryScheme;
    while (std::getline(lines, line)) {
        if (!line.starts_with("E:")) {
            continue;
        }
        // The first equals sign ends the key, so a value may contain others. In
        // "E:ID_FS_TYPE=vfat" it is at index 12, and the ten characters from index 2 are the key.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(2, equals - 2);
        const std::string value = line.substr(equals + 1);
        if (key == "ID_FS_TYPE") {
            probe.fsType = value;
        } else if (key == "ID_FS_VERSION") {
            probe.version = value;
        } else if (key == "ID_FS_LABEL_ENC") {
            labelEncoded = value;
        } else if (key == "ID_FS_UUID") {
            probe.uuid = value;
        } else if (key == "ID_PART_TABLE_TYPE") {
            probe.tableType = value;
        } else if (key == "ID_PART_ENTRY_TYPE") {
            entryType = value;
        } else if (key == "ID_PART_ENTRY_SCHEME") {
            entryScheme = value;
        }
    }
    // The encoded label keeps every byte; "\x20" stands for a blank.
    for (std::size_t i = 0; i < labelEncoded.size(); ++i) {
        // An escape is decoded only when all four characters are present and both digits are
        // hexadecimal, so `std::stoi` always gets a valid number. Anything else, such as a label
        // ending in "\x2", is copied as it stands.
        if (labelEncoded[i] == '\\' && i + 3 < labelEncoded.size() && labelEncoded[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(labelEncoded[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(labelEncoded[i + 3]))) {
            probe.label.push_back(
                static_cast<char>(std::stoi(labelEncoded.substr(i + 2, 2), nullptr, 16)));
            // Together with the loop's own increment this steps over the four characters of the
            // escape.
            i += 3;
        } else {
            probe.label.push_back(labelEncoded[i]);
        }
    }
    // The record is anyone's to read but not to trust: a type that is not one hex byte ("0xc")
    // names no content, where std::stoul would have thrown out of the listing.
    unsigned mbrType = 0;
    std::string_view hex(entryType);
    if (hex.starts_with("0x") || hex.starts_with("0X")) {
        hex.remove_prefix(2);
    }
    // `std::from_chars` does not accept a "0x" prefix, hence its removal above. "0xc" gives 12 and
    // so "Windows_FAT_32"; comparing `end` below rejects trailing characters. A GPT GUID also
    // passes through here, but its result is ignored because the scheme is not "dos".
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), mbrType, 16);
    if (entryScheme == "dos" && !hex.empty() && error == std::errc() &&
        end == hex.data() + hex.size() && mbrType <= 0xFF) {
        probe.partitionContent = mbrContent(mbrType);
    } else if (entryScheme == "gpt" && !entryType.empty()) {
        probe.partitionContent = gptContent(entryType);
    }
    return probe;
}

namespace {

using ProbeHandle = std::unique_ptr<blkid_struct_probe, decltype(&blkid_free_probe)>;

std::string lookup(blkid_probe probe, const char* name)
{
    const char* value = nullptr;
    std::size_t length = 0;
    if (blkid_probe_lookup_value(probe, name, &value, &length) != 0 || value == nullptr) {
        return {};
    }
    // `strnlen` stops at the terminating zero if `length` counts it, so no zero byte ends up
    // inside the string. A value that was not found comes back as an empty string too.
    return std::string(value, strnlen(value, length));
}

void lookupFileSystem(blkid_probe handle, Probe& probe)
{
    probe.fsType = lookup(handle, "TYPE");
    probe.version = lookup(handle, "VERSION");
    probe.label = lookup(handle, "LABEL");
    probe.uuid = lookup(handle, "UUID");
}

// Appends the numbered partitions of the map the probe found. The list and its entries belong to
// the probe handle, so everything needed is copied into `TableEntry` before the handle is freed.
void readEntries(blkid_probe handle, Probe& probe)
{
    blkid_partlist list = blkid_probe_get_partitions(handle);
    blkid_parttable table = list != nullptr ? blkid_partlist_get_table(list) : nullptr;
    if (table == nullptr) {
        return;
    }
    const bool gpt = std::string_view(blkid_parttable_get_type(table)) == "gpt";
    const int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition entry = blkid_partlist_get_partition(list, i);
        if (entry == nullptr || blkid_partition_get_partno(entry) <= 0) {
            continue;
        }
        TableEntry e;
        e.number = static_cast<std::uint32_t>(blkid_partition_get_partno(entry));
        // libblkid counts in 512-byte sectors whatever the device's sector size.
        e.startBytes = static_cast<std::int64_t>(blkid_partition_get_start(entry)) * 512;
        // A start of 2048 units is byte 1,048,576, even on a disk with 4096-byte sectors, where
        // that is sector 256.
        e.bytes = static_cast<std::int64_t>(blkid_partition_get_size(entry)) * 512;
        if (gpt) {
            const char* guid = blkid_partition_get_type_string(entry);
            e.content = guid != nullptr ? gptContent(guid) : "";
        } else {
            e.content = mbrContent(static_cast<unsigned>(blkid_partition_get_type(entry)));
        }
        probe.entries.push_back(std::move(e));
    }
}

}  // namespace

// Asks the descriptor and not the path, so the answer stays true of whatever is read through it
// later. The block-device test matters because a character device can carry the same major and
// minor numbers.
bool readsDevice(int fd, unsigned major, unsigned minor, std::optional<std::uint64_t> diskseq)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode) ||
        info.st_rdev != makedev(major, minor)) {
        return false;
    }
    if (!diskseq) {
        return true;
    }
    // A partition answers with its disk's number.
    std::uint64_t open = 0;
    // A failing request counts as a mismatch: a caller that passes a sequence number gets true
    // only when it was confirmed.
    return ::ioctl(fd, BLKGETDISKSEQ, &open) == 0 && open == *diskseq;
}

// The closing nullptr ends the list for libblkid, which is given no count. The spellings must be
// libblkid's own, and a type added here without an entry in `fileSystemNames` is shown under that
// raw name.
const char* const kProbedTypes[] = {
    "vfat",     "exfat",       "ntfs",        "ext2",         "ext3",
    "ext4",     "btrfs",       "xfs",         "f2fs",         "swap",
    "crypto_LUKS", "BitLocker", "LVM2_member", "linux_raid_member", "iso9660",
    "hfsplus",  "apfs",        "squashfs",    nullptr,
};

std::optional<std::string> udevSerial(std::string_view text)
{
    std::optional<std::string> serial;
    std::optional<std::string> shortSerial;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        for (const auto& [prefix, target] :
             {std::pair{"E:ID_SERIAL_SHORT=", &shortSerial}, std::pair{"E:ID_SERIAL=", &serial}}) {
            const std::string_view key = prefix;
            // An empty value is skipped, so a blank ID_SERIAL_SHORT does not hide a usable
            // ID_SERIAL. The equals sign in each prefix keeps "E:ID_SERIAL=" from matching the
            // short key's line.
            if (line.starts_with(key) && line.size() > key.size()) {
                *target = line.substr(key.size());
            }
        }
    }
    return shortSerial ? shortSerial : serial;
}

std::string udevRecord(unsigned major, unsigned minor)
{
    // Device 8:1 is looked up as "b8:1". If the file cannot be opened, the iterators yield nothing
    // and the result is empty.
    std::ifstream record("/run/udev/data/b" + std::to_string(major) + ":" + std::to_string(minor));
    return std::string{std::istreambuf_iterator<char>(record), {}};
}

// The caller must have checked the descriptor with `readsDevice` or in some other way, and still
// owns it afterwards. `read` is set before probing, so it is true even when no signature is found
// or the probe fails.
Probe probeDescriptor(int fd, bool wholeDisk)
{
    Probe probe;
    probe.read = true;
    ProbeHandle handle(blkid_new_probe(), &blkid_free_probe);
    if (handle && blkid_probe_set_device(handle.get(), fd, 0, 0) == 0) {
        blkid_probe_enable_superblocks(handle.get(), 1);
        blkid_probe_set_superblocks_flags(handle.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL |
                                                            BLKID_SUBLKS_UUID |
                                                            BLKID_SUBLKS_VERSION);
        blkid_probe_filter_superblocks_type(handle.get(), BLKID_FLTR_ONLYIN,
                                            const_cast<char**>(kProbedTypes));
        // A partition's own entry is read from its disk's map, probed once with the disk.
        blkid_probe_enable_partitions(handle.get(), wholeDisk ? 1 : 0);
        int probed = blkid_do_safeprobe(handle.get());
        // A negative result is an error or signatures that contradict each other. The second
        // attempt looks for the partition map alone, so after it the file system fields stay
        // empty; for a partition there would be nothing left to look for.
        if (probed < 0 && wholeDisk) {
            // Some signatures sit at the disk's end; a drive that fails reads past its real size
            // (a counterfeit) fails the whole probe there. Its map is at its start.
            blkid_probe_enable_superblocks(handle.get(), 0);
            blkid_reset_probe(handle.get());
            probed = blkid_do_safeprobe(handle.get());
        }
        if (probed == 0) {
            lookupFileSystem(handle.get(), probe);
            if (wholeDisk) {
                probe.tableType = lookup(handle.get(), "PTTYPE");
            }
        }
        if (wholeDisk && !probe.tableType.empty()) {
            // From the buffers this probe has read already.
            readEntries(handle.get(), probe);
        }
    }
    if (probe.fsType == "vfat" || probe.fsType == "exfat") {
        std::array<std::uint8_t, 512> sector{};
        // `pread` leaves the descriptor's file offset alone. A failed or short read leaves
        // `geometry` absent while the rest of the probe is kept.
        if (::pread(fd, sector.data(), sector.size(), 0) == static_cast<ssize_t>(sector.size())) {
            probe.geometry = parseBootSector(sector);
        }
    }
    return probe;
}

Probe probeNode(const std::string& node, unsigned major, unsigned minor, bool wholeDisk,
                std::optional<std::uint64_t> diskseq)
{
    // `O_NONBLOCK` keeps the open from waiting if the path has become something like a FIFO, which
    // the identity check then rejects.
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return parseUdevRecord(udevRecord(major, minor));
    }
    // What is read must be the device the answer names: the node may have been handed to another
    // device (or a loop device bound to another file) since the machine was read.
    if (!readsDevice(fd, major, minor, diskseq)) {
        ::close(fd);
        throw ToolError("the device at " + node + " changed while it was being read");
    }
    Probe probe;
    // Building strings and vectors can throw, and the plain descriptor has no owner to close it,
    // so it is closed here before the exception goes on.
    try {
        probe = probeDescriptor(fd, wholeDisk);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return probe;
}

// The first entry with the slot's number decides. If the disk's map starts partition 1 at byte
// 1,048,576 and the kernel has it at 32,256, the result is nullptr. The pointer refers into
// `entries` and is valid only while that vector is unchanged.
const TableEntry* findEntry(const std::vector<TableEntry>& entries, const TableSlot& slot)
{
    for (const TableEntry& entry : entries) {
        if (entry.number == slot.number) {
            return entry.startBytes == slot.startBytes && entry.bytes == slot.bytes ? &entry
                                                                                   : nullptr;
        }
    }
    return nullptr;
}


}  // namespace tarnwell::linuxtool
