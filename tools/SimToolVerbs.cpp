// The stand-in disk tools' verbs that change the world: unmounting and mounting, and the writes
// (erasing a volume or a disk, repairing, writing a file system), each logged in writes.log.

#include "SimToolParts.h"

#include <algorithm>

#include "model/BsdName.h"
#include "model/Records.h"
#include "PlistOutput.h"
#include "platform/Platform.h"
#include "platform/VerifiedIDs.h"

namespace tarnwell::simtool {

namespace {

using nlohmann::json;
using sim::ApfsVolume;
using sim::DeviceKind;
using sim::DeviceRef;
using sim::Disk;
using sim::FileSystemState;
using sim::Partition;
using sim::State;
using sim::World;

// Serves twice in eraseDisk: as the offset of the data partition under a scheme other than GPT,
// and as the smallest data partition it will create.
constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kEfiOffset = 20480;
// Together with kEfiOffset this places the GPT data partition at byte 20480 + 209715200 =
// 209735680.
constexpr std::int64_t kEfiBytes = 209715200;
// Bytes kept free at the end of a GPT disk, where the backup copy of the partition table lives.
constexpr std::int64_t kGptBackup = 20480;
// The largest value of a 32-bit field, which is how an MBR entry stores a start and a length in
// sectors.
constexpr std::int64_t kMbrMaxSectors = 4294967295;
// Given in place of a volume name, this asks for a partition without a file system. The label
// check and the mount are then skipped.
constexpr std::string_view kNoFormat = "%noformat%";

std::string readOnlyMessage(const std::string& what)
{
    return what + ": The disk is read-only";
}

// Returns the reason a label cannot be used, or nothing when it fits; callers put the name of
// their tool or target in front. The FAT32 limit counts bytes and the exFAT limit counts code
// points.
std::optional<std::string> labelProblem(std::string_view fsType, const std::string& label)
{
    if (fsType == "FAT32" && label.size() > 11) {
        return "the name \"" + label + "\" is too long for FAT32 (at most 11 characters)";
    }
    // In UTF-8 each byte after the first of a character has the form 10xxxxxx, so leaving those
    // out counts characters. For "é", stored as C3 A9, the first byte masks to C0 and counts, the
    // second masks to 80 and does not.
    const auto codePoints = std::count_if(label.begin(), label.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    if (fsType == "exFAT" && codePoints > 15) {
        return "the name \"" + label + "\" is too long for exFAT (at most 15 characters)";
    }
    return std::nullopt;
}

// A GPT gives both file systems the same partition type. In an MBR they differ, and exFAT shares
// its type with NTFS, hence the name returned for it.
std::string erasedContent(std::string_view fsType, std::string_view scheme)
{
    if (scheme == "GPT") {
        return "Microsoft Basic Data";
    }
    return fsType == "FAT32" ? "DOS_FAT_32" : "Windows_NTFS";
}

// A fresh file system as an erase leaves it: empty, unmounted, no pinned mount point.
FileSystemState freshFileSystem(const std::string& fsType, const std::string& name,
                                std::int64_t bytes, std::int64_t sectorBytes)
{
    FileSystemState fs;
    if (name == kNoFormat) {
        // The empty type of a default state is how the rest of the code recognises a partition
        // without a file system: erases do not mount it, and mount and repairVolume refuse it.
        return fs;
    }
    fs.type = fsType;
    fs.name = name.empty() ? (fsType == "FAT32" ? "UNTITLED" : "Untitled") : name;
    fs.clusterBytes = sim::defaultCluster(fsType, bytes, sectorBytes);
    return fs;
}

// Covers the three places a disk can hold a file system: the disk itself, its partitions, and the
// APFS volumes inside them. The containers remain, so a caller that replaces the partitions must
// drop those itself.
void unmountAll(const World& world, Disk& disk)
{
    if (disk.wholeDisk) {
        world.unmount(*disk.wholeDisk);
    }
    for (Partition& p : disk.partitions) {
        world.unmount(p.fs);
        for (ApfsVolume& v : p.apfsVolumes) {
            world.unmount(v.fs);
        }
    }
}

std::string mountedName(const FileSystemState& fs)
{
    return fs.name.empty() ? "Untitled" : fs.name;
}

// Whether the starting worker's record lets this run write to the device (and its disk) as they
// are now. Checked under the world's lock as the device is taken, before a byte is written.
bool mayWrite(const verified::Read& record, const DeviceRef& dev)
{
    // A partition or APFS volume needs its disk permitted as well, so a partition with a matching
    // ID is still refused when the disk under it is not the recorded one. For a whole disk the
    // first check already covers the disk.
    return verified::permits(record, dev.bsd(), dev.registryID()) &&
           (dev.kind == DeviceKind::wholeDisk ||
            verified::permits(record, dev.disk->bsd, dev.disk->registryID));
}

// A power of two has a single bit set, and subtracting 1 clears it: 4096 & 4095 is 0, while 6 & 5
// is 4. The test for n > 0 is needed because 0 would pass the bit test.
bool isPowerOfTwo(std::int64_t n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

}  // namespace

ToolResult unmount(const World& world, State& state, const std::string& target,
                   const verified::Read& record, bool& changed)
{
    const auto dev = sim::findDevice(state, target);
    // A device the record does not permit gets the same answer as a missing one, so the caller
    // cannot tell the two apart from the message.
    if (!dev || !mayWrite(record, *dev)) {
        return notFound(target, false);
    }
    FileSystemState* fs = dev->fileSystem();
    // Unmounting twice is a success, and so is unmounting a device that has no file system.
    // changed keeps its value, so this path does not ask for a save.
    if (fs == nullptr || !fs->mounted) {
        return success("Volume on " + target + " was already unmounted");
    }
    const std::string name = mountedName(*fs);
    world.unmount(*fs);
    changed = true;
    return success("Volume " + name + " on " + target + " unmounted");
}

ToolResult unmountDisk(const World& world, State& state, const std::string& target,
                       const verified::Read& record, bool& changed)
{
    const auto dev = sim::findDevice(state, target);
    if (!dev || !mayWrite(record, *dev)) {
        return notFound(target, false);
    }
    if (dev->kind != DeviceKind::wholeDisk) {
        return failure("Unmount of " + target + " failed: " + target + " is not a whole disk");
    }
    // Succeeds with nothing mounted as well, and marks the state as changed either way.
    unmountAll(world, *dev->disk);
    changed = true;
    return success("Unmount of all volumes on " + target + " was successful");
}

// Needs no record of verified IDs because it only reads. It stops at the first mounted file
// system, looking at the disk itself before its partitions.
ToolResult verifyUnmounted(State& state, const std::string& target)
{
    const auto dev = sim::findDevice(state, target);
    if (!dev) {
        return notFound(target, false);
    }
    if (dev->kind != DeviceKind::wholeDisk) {
        return failure("could not unmount " + target + ": it is not a whole disk");
    }
    const sim::Disk& disk = *dev->disk;
    if (disk.wholeDisk && disk.wholeDisk->mounted) {
        return failure("could not unmount " + target + ": it is mounted");
    }
    for (std::size_t i = 0; i < disk.partitions.size(); ++i) {
        if (disk.partitions[i].fs.mounted) {
            return failure("could not unmount " + target + "s" + std::to_string(i + 1) +
                           ": it is mounted");
        }
    }
    return success("No volume of " + target + " is mounted");
}

ToolResult eject(const World& world, State& state, const std::string& target,
                 const verified::Read& record, bool& changed)
{
    const auto dev = sim::findDevice(state, target);
    if (!dev) {
        return notFound(target, false);
    }
    // The kind is tested before the record, so a partition is told that it is not a whole disk
    // even when the record would not permit it.
    if (dev->kind != DeviceKind::wholeDisk) {
        return failure("Eject of " + target + " failed: " + target + " is not a whole disk");
    }
    // Powering a drive off takes it away like a write would: only the drive the worker proved.
    if (!mayWrite(record, *dev)) {
        return notFound(target, false);
    }
    // A simulated drive can always be powered off: it leaves the registry as if unplugged, and
    // a replug brings it back.
    unmountAll(world, *dev->disk);
    // The volumes have to be unmounted first, or the disk would leave the registry with file
    // systems still marked as mounted.
    world.detach(*dev->disk);
    changed = true;
    // The key comes from the platform header rather than being spelled out here, so the answer and
    // the code that shares that constant use the same name.
    return {0, toXmlPlist(nlohmann::json{{std::string(platform::kEjectPoweredOffKey), true}}), "", 0};
}

ToolResult mount(const World& world, State& state, const std::string& target,
                 const verified::Read& record, bool& changed)
{
    // A mount of a volume made since the worker's check (a drive swapped in under the name) is
    // refused as the writes are: mounting writes to the volume too.
    const auto dev = sim::findDevice(state, target);
    if (!dev || !mayWrite(record, *dev)) {
        return notFound(target, false);
    }
    FileSystemState* fs = dev->fileSystem();
    // Also reached for a device that can hold no file system of its own, where fileSystem() gives
    // null.
    if (fs == nullptr || fs->type.empty()) {
        return failure("Volume on " + target + " failed to mount: it holds no file system");
    }
    // A volume that is already mounted gives the same success message, but adds nothing to the
    // write log and leaves changed alone.
    if (!fs->mounted) {
        // Mounting a volume read-write writes to it (its in-use flag), so it is logged as one.
        world.appendWrite("diskutil", "mount", dev->bsd(), dev->registryID(),
                          dev->disk->registryID);
        world.mount(state, *fs);
        changed = true;
    }
    return success("Volume " + mountedName(*fs) + " on " + target + " mounted");
}

// Reads the file system type, name and target from a[1] to a[3] without checking the length, so
// the argument vector must have been validated before. Every refusal comes before the write is
// logged; a refused erase leaves the log and the state as they were.
ToolResult eraseVolume(const World& world, State& state, const std::vector<std::string>& a,
                       const verified::Read& record, bool& changed)
{
    const std::string& fsType = a[1];
    const std::string& name = a[2];
    const std::string& target = a[3];
    const auto dev = sim::findDevice(state, target);
    if (!dev || !mayWrite(record, *dev)) {
        return notFound(target, false);
    }
    // Containers and APFS volumes are refused along with whole disks: only an entry in a partition
    // map can be erased in place.
    if (dev->kind != DeviceKind::partition) {
        return failure("Could not erase " + target + ": it is not a partition of a partition map");
    }
    Disk& d = *dev->disk;
    Partition& p = *dev->partition;
    if (!diskWritable(d)) {
        return failure(readOnlyMessage("Could not erase " + target));
    }
    if (name != kNoFormat) {
        if (const auto problem = labelProblem(fsType, name)) {
            return failure("Could not erase " + target + ": " + *problem);
        }
    }
    // Must precede the new registry ID below, so that the log names the partition by the ID it had
    // when the erase was permitted. A record that holds the old ID no longer matches the partition
    // afterwards.
    world.appendWrite("diskutil", "eraseVolume", p.bsd, p.registryID, d.registryID);
    world.unmount(p.fs);
    world.dropContainer(p);
    // The erase re-creates the partition's media object: same place, new registry ID.
    p.registryID = world.freshRegistryID(state);
    p.content = erasedContent(fsType, d.scheme);
    // The partition keeps its offset and size; the default cluster is worked out again from that
    // size and the disk's sector size.
    p.fs = freshFileSystem(fsType, name, p.bytes, d.sectorBytes);
    std::string text = "Started erase on " + target + "\nUnmounting disk\nErasing\n";
    // With %noformat% the type is empty, so the text about formatting and the mount are both left
    // out and the erase still succeeds.
    if (!p.fs.type.empty()) {
        text += "Initialized /dev/r" + target + " as a " + decimalSize(p.bytes) + " " + fsType +
                " volume with a " + std::to_string(p.fs.clusterBytes / 1024) +
                "k cluster allocation\nMounting disk\n";
        world.mount(state, p.fs);
    }
    changed = true;
    return success(text + "Finished erase on " + target);
}

// The arguments are type, name, scheme, target and an optional size in a[5], already validated by
// the caller. The new layout is built in local variables and put into the disk only after the last
// refusal, so an erase that does not fit leaves the old partitions untouched.
ToolResult eraseDisk(const World& world, State& state, const std::vector<std::string>& a,
                     const verified::Read& record, bool& changed)
{
    const std::string& fsType = a[1];
    const std::string& name = a[2];
    const std::string& scheme = a[3];
    const std::string& target = a[4];
    const auto dev = sim::findDevice(state, target);
    if (!dev || !mayWrite(record, *dev)) {
        return notFound(target, false);
    }
    if (dev->kind != DeviceKind::wholeDisk) {
        return failure("Could not erase " + target + ": it is not a whole disk");
    }
    Disk& d = *dev->disk;
    if (!diskWritable(d)) {
        return failure(readOnlyMessage("Could not erase " + target));
    }
    if (name != kNoFormat) {
        if (const auto problem = labelProblem(fsType, name)) {
            return failure("Could not erase " + target + ": " + *problem);
        }
    }
    const std::int64_t sector = d.sectorBytes > 0 ? d.sectorBytes : 512;
    std::vector<Partition> layout;
    Partition data;
    // GPT puts an EFI partition first, which makes the data partition s2. Any other scheme is laid
    // out as an MBR with the data partition alone as s1.
    data.bsd = d.bsd + (scheme == "GPT" ? "s2" : "s1");
    data.content = erasedContent(fsType, scheme);
    if (scheme == "GPT") {
        Partition efi;
        efi.bsd = d.bsd + "s1";
        efi.content = "EFI";
        efi.offset = kEfiOffset;
        efi.bytes = kEfiBytes;
        // The EFI partition is formatted but not mounted; only the data partition is mounted at
        // the end.
        efi.fs = freshFileSystem("FAT32", "EFI", kEfiBytes, sector);
        layout.push_back(efi);
        data.offset = kEfiOffset + kEfiBytes;
        // Rounds down to whole sectors. A disk of 16000000000 bytes with 512-byte sectors gives
        // 16000000000 - 209735680 - 20480 = 15790243840 bytes, or 30840320 sectors. On a very
        // small disk the result is negative, which the kMiB test below catches.
        data.bytes = ((d.bytes - data.offset - kGptBackup) / sector) * sector;
    } else {
        data.offset = kMiB;
        // The second bound keeps start plus length within 32 bits. With 512-byte sectors the start
        // is sector 2048, so the length can be at most 4294967295 - 2048 = 4294965247 sectors, and
        // the rest of a larger disk stays unused.
        data.bytes = std::min(((d.bytes - data.offset) / sector) * sector,
                              (kMbrMaxSectors - data.offset / sector) * sector);
    }
    // A size limits the data partition to the disk's first bytes; the rest stays unpartitioned.
    if (a.size() == 6) {
        // The dereference has no check of its own, so a size that does not parse must have been
        // turned away before this verb runs.
        const std::int64_t limit = *sizeFromArgument(a[5]);
        if (limit > d.bytes) {
            return failure("Could not erase " + target + ": the size is larger than the disk");
        }
        // The limit counts from the start of the disk, so the offset is taken off: 1000000000
        // bytes on an MBR disk leave 998951424 for data, and the partition ends exactly at the
        // limit. The minimum keeps a limit near the disk's size from reaching into the space
        // reserved above.
        data.bytes = std::min(data.bytes, ((limit - data.offset) / sector) * sector);
    }
    // Also catches a size argument that ends before the data partition would begin, since
    // data.bytes is then negative.
    if (data.bytes < kMiB) {
        return failure("Could not erase " + target + ": the disk is too small for " + scheme);
    }
    // The disk is both the device written and its own parent, so its ID appears twice. The disk
    // keeps that ID through the erase; its partitions get new ones.
    world.appendWrite("diskutil", "eraseDisk", d.bsd, d.registryID, d.registryID);
    // Unmounting and dropping containers both work on the old partitions, so they must run before
    // the new layout replaces the vector.
    unmountAll(world, d);
    for (Partition& old : d.partitions) {
        world.dropContainer(old);
    }
    // Waits until the size is final, because the default cluster depends on it.
    data.fs = freshFileSystem(fsType, name, data.bytes, sector);
    layout.push_back(data);
    for (Partition& p : layout) {
        p.registryID = world.freshRegistryID(state);
    }
    d.scheme = scheme;
    // A file system left here would hide the new partitions, since the external list looks at
    // wholeDisk before the partition map.
    d.wholeDisk.reset();
    d.partitions = std::move(layout);
    // The data partition was added last under both schemes, so back() finds it with or without an
    // EFI partition. The reference is taken after the move because the earlier vector's elements
    // are gone.
    Partition& placed = d.partitions.back();
    std::string text = "Started erase on " + target +
                       "\nUnmounting disk\nCreating the partition map\n"
                       "Waiting for partitions to activate\n";
    if (!placed.fs.type.empty()) {
        text += "Formatting " + placed.bsd + " as " + fsType + " with name " + placed.fs.name +
                "\nMounting disk\n";
        world.mount(state, placed.fs);
    }
    changed = true;
    return success(text + "Finished erase on " + target);
}

// Works on any device that has a file system, APFS volumes included, mounted or not. The repair
// finds nothing wrong in this world: once the checks pass it reports exit code 0.
ToolResult repairVolume(const World& world, State& state, const std::string& target,
                        const verified::Read& record, bool& changed)
{
    const auto dev = sim::findDevice(state, target);
    if (!dev || !mayWrite(record, *dev)) {
        return notFound(target, false);
    }
    FileSystemState* fs = dev->fileSystem();
    if (fs == nullptr || fs->type.empty()) {
        return failure("Could not repair " + target +
                       ": it does not appear to hold a valid file system");
    }
    if (!diskWritable(*dev->disk)) {
        return failure(readOnlyMessage("Could not repair " + target));
    }
    world.appendWrite("diskutil", "repairVolume", target, dev->registryID(), dev->disk->registryID);
    changed = true;  // the write log holds the run; the state itself is unchanged
    return success("Started file system repair on " + target + " " + fs->name +
                   "\nChecking file system and repairing if necessary\nFile system check exit "
                   "code is 0\nFinished file system repair on " +
                   target + " " + fs->name);
}

// Failures follow the pattern "tool: device: reason" and not the wording of notFound, because the
// newfs tools report in their own way. All checks run before the write is logged, so a refused
// format changes nothing.
ToolResult newfs(const World& world, State& state, const std::string& tool, std::int64_t cluster,
                 const std::string& label, const std::string& raw, const verified::Read& record,
                 bool& changed)
{
    const std::string fsType = tool == "newfs_msdos" ? "FAT32" : "exFAT";
    // Only the raw device form is accepted. "/dev/rdisk4s1" loses its first six characters and
    // becomes "disk4s1", while "/dev/disk4s1" leaves no name and fails as a missing file.
    const std::string name = raw.rfind("/dev/r", 0) == 0 ? raw.substr(6) : std::string();
    const auto dev = validBSD(name, false) ? sim::findDevice(state, name) : std::nullopt;
    if (!dev || !mayWrite(record, *dev)) {
        return failure(tool + ": " + raw + ": No such file or directory");
    }
    if (dev->kind != DeviceKind::partition) {
        return failure(tool + ": " + raw + ": not a partition of a partition map");
    }
    Disk& d = *dev->disk;
    Partition& p = *dev->partition;
    if (!diskWritable(d)) {
        return failure(tool + ": " + raw + ": Read-only file system");
    }
    // Unlike eraseVolume, this does not unmount the volume itself; the caller has to do so first.
    if (p.fs.mounted) {
        return failure(tool + ": " + raw + ": Resource busy");
    }
    const std::int64_t largest = fsType == "FAT32" ? 65536 : 33554432;
    // The power-of-two test also rejects 0 and negative sizes, so the division below is defined. A
    // cluster must hold at least one sector, which keeps the sectors per cluster reported at the
    // end from being 0.
    if (!isPowerOfTwo(cluster) || cluster < 512 || cluster < d.sectorBytes || cluster > largest) {
        return failure(tool + ": " + std::to_string(cluster) + ": invalid bytes per cluster");
    }
    // Counts over the whole partition, with nothing taken off for the file system's own tables.
    // For FAT32 with 4096-byte clusters the partition must therefore hold at least 65525 * 4096 =
    // 268390400 bytes.
    const std::int64_t clusters = p.bytes / cluster;
    if (fsType == "FAT32" && clusters < 65525) {
        return failure(tool + ": " + std::to_string(clusters) +
                       " clusters too few clusters for FAT32, need 65525");
    }
    if (fsType == "FAT32" && clusters > 268435445) {
        return failure(tool + ": " + std::to_string(clusters) +
                       " clusters too many clusters for FAT32");
    }
    if (fsType == "exFAT" && (clusters < 1 || clusters > 4294967285)) {
        return failure(tool + ": " + std::to_string(clusters) + " clusters do not fit exFAT");
    }
    if (const auto problem = labelProblem(fsType, label)) {
        return failure(tool + ": " + *problem);
    }
    world.appendWrite(tool, tool, p.bsd, p.registryID, d.registryID);
    world.dropContainer(p);
    // Starting from an empty state also discards the files and any mount point of the previous
    // volume. The registry ID and the partition type stay, so a record that permitted this format
    // still matches the partition afterwards.
    p.fs = FileSystemState{};
    p.fs.type = fsType;
    // Stored as given: an empty label stays empty here, while an erase would put in a default
    // name.
    p.fs.name = label;
    p.fs.clusterBytes = cluster;
    changed = true;
    const std::int64_t sector = d.sectorBytes > 0 ? d.sectorBytes : 512;
    if (fsType == "FAT32") {
        // The figures follow from the sizes. With 512-byte sectors a 32768-byte cluster gives
        // spc=64, and a partition at byte 1048576 gives hid=2048.
        return success(raw + ": " + std::to_string(p.bytes / sector) + " sectors in " +
                       std::to_string(clusters) + " FAT32 clusters (" + std::to_string(cluster) +
                       " bytes/cluster)\nbps=" + std::to_string(sector) +
                       " spc=" + std::to_string(cluster / sector) +
                       " res=32 nft=2 mid=0xf8 hid=" + std::to_string(p.offset / sector) +
                       " bsec=" + std::to_string(p.bytes / sector));
    }
    return success("Creating exFAT file system on " + raw + ": " + std::to_string(clusters) +
                   " clusters of " + std::to_string(cluster) + " bytes, label \"" + label + "\"");
}

}  // namespace tarnwell::simtool
