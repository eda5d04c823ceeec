/*
 * Answers diskutil-style commands and two format commands on Linux. runTool picks the tool and
 * turns exceptions into status 1 answers; diskutil matches the arguments to a verb. The reading
 * verbs take one snapshot of the devices as a SysTree, build JSON from it and print that as an XML
 * property list, while the verbs that act on a disk are handed on. What a device contains comes
 * through a ProbeFn that caches by kernel name, so the listing, the partition map check and the
 * device details share one reading.
 */
#include "linux/LinuxDiskutil.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "PlistOutput.h"
#include "linux/ChildRun.h"
#include "linux/LinuxWrites.h"
#include "model/Records.h"
#include "platform/linux/DeviceNames.h"

namespace tarnwell::linuxtool {

using nlohmann::json;

namespace {

std::string nodeOf(const BlockInfo& device)
{
    return platform::linuxdev::deviceNode(device.kernel);
}

// A whole disk is its own disk; a partition is looked up through its parent's kernel name. A
// missing parent throws, so callers use the reference unchecked. It refers to the caller's device
// or to the tree's, and must not outlive them.
const BlockInfo& diskOf(const SysTree& tree, const BlockInfo& device)
{
    if (!device.partition) {
        return device;
    }
    const BlockInfo* disk = tree.byKernel(device.parent);
    if (disk == nullptr) {
        throw ToolError("could not find the disk of " + device.kernel);
    }
    return *disk;
}

// For places where an entry cannot go out without an identifier. listExternal passes over nameless
// devices itself, so that one of them does not cost the whole list.
std::string requireName(const SysTree& tree, const BlockInfo& device)
{
    auto name = tree.nameOf(device);
    if (!name) {
        // Without a diskseq the kernel gives no name that cannot be reused by another device.
        throw ToolError("the kernel reports no disk sequence number for " + device.kernel);
    }
    return *name;
}

// Compares whole comma-separated items, so "ro" is not found in "errors=remount-ro". With "rw,ro"
// the first item spans 0 to 2, the next starts at 3 and ends at the string's length, 5, and
// matches. After the last item start is past the size and the loop ends.
bool hasOption(const std::string& options, std::string_view option)
{
    std::size_t start = 0;
    while (start <= options.size()) {
        const std::size_t end = std::min(options.find(',', start), options.size());
        if (std::string_view(options).substr(start, end - start) == option) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The boot markers whose presence on a volume protects it, as the catalog names them.
constexpr const char* kBootMarkers[] = {
    "/System/Library/CoreServices/boot.efi",
    "/Windows/System32/winload.efi",
    "/Recovery/WindowsRE/Winre.wim",
};

// The boot markers an unmounted NTFS volume holds, read from the volume itself, read-only, with
// ntfs-3g's ntfsinfo (which opens it read-only and mounts nothing). Only a process that may read
// the device (the privileged worker) finds any: the catalog then decides as it does for the same
// file under a mount point, so that unmounting a Windows system volume does not make it erasable.
// ntfsinfo exits 0 whether or not the file is there; a found file's inode is dumped.
json ntfsMarkers(const std::string& node)
{
    json found = json::array();
    // Tested before a child is started. An empty result therefore means either that no marker is
    // there or that the volume could not be looked at.
    if (::access(node.c_str(), R_OK) != 0 || ::access("/usr/bin/ntfsinfo", X_OK) != 0) {
        return found;
    }
    for (const char* marker : kBootMarkers) {
        try {
            const ChildResult child = runProgram({"/usr/bin/ntfsinfo", "-F", marker, node});
            if (child.status == 0 && child.output.starts_with("Dumping Inode")) {
                found.push_back(marker);
            }
        } catch (const ToolError&) {
            // runProgram throws when it cannot capture output or start the program. The markers
            // found so far are kept, and the device's other details still go out.
            return found;
        }
    }
    return found;
}

}  // namespace

// Each call starts with an empty cache, so a new command reads the devices afresh.
ProbeFn machineProbe()
{
    return oncePerDevice(probeNode);
}

// Wraps a reader so that a device is read once and later calls get the stored answer, including
// one that says the device could not be read. The key is the kernel name alone, so a returned
// function belongs with one tree: in a later tree the same name may be another disk. The cache has
// no lock.
ProbeFn oncePerDevice(NodeProbeFn read)
{
    auto seen = std::make_shared<std::map<std::string, Probe>>();
    auto probe = std::make_shared<ProbeFn>();
    // The function refers to itself through a weak pointer: a partition asks for its disk.
    std::weak_ptr<ProbeFn> self = probe;
    *probe = [seen, self, read](const SysTree& tree, const BlockInfo& device) -> Probe {
        if (const auto found = seen->find(device.kernel); found != seen->end()) {
            return found->second;
        }
        // If the reader or diskOf throws, nothing is stored and the next call tries again.
        Probe probed = read(nodeOf(device), device.major, device.minor, !device.partition,
                            diskOf(tree, device).diskseq);
        if (!device.partition) {
            settleWholeDiskFileSystem(probed, !tree.partitionsOf(device).empty());
        }
        if (device.partition && probed.read) {
            // This goes through the cache too, so a disk with three partitions is read once, not
            // three times. lock() gives a valid pointer because the outer function now running
            // holds the shared one. A shared pointer inside the lambda would make it own itself
            // and never be freed.
            const Probe disk = (*self.lock())(tree, diskOf(tree, device));
            const TableEntry* entry = findEntry(
                disk.entries, TableSlot{*device.partition, device.startBytes, device.bytes});
            // The table entry must fit the partition's number, start and size; without such an
            // entry the content stays empty.
            probed.partitionContent = entry != nullptr ? entry->content : "";
        }
        return seen->emplace(device.kernel, std::move(probed)).first->second;
    };
    // The outer function keeps the inner one alive.
    return [probe](const SysTree& tree, const BlockInfo& device) { return (*probe)(tree, device); };
}

// Tells whether a partition the kernel shows is also in the map on the disk. The bounds are
// checked first, so a partition reaching past the end of the disk is refused even when the map
// cannot be read.
bool inDiskMap(const SysTree& tree, const BlockInfo& partition, const ProbeFn& probe)
{
    const BlockInfo& disk = diskOf(tree, partition);
    // Subtracting avoids the overflow that start plus size could give. On a disk of 1000 bytes, a
    // partition of 200 may start at 800 at the latest. A partition larger than the disk makes the
    // right side negative, and any start is then too large.
    if (!partition.partition || partition.startBytes < 0 || partition.bytes < 0 ||
        partition.startBytes > disk.bytes - partition.bytes) {
        return false;
    }
    const Probe found = probe(tree, disk);
    if (!found.read) {
        // An unprivileged listing cannot read the map; the kernel's view is all there is.
        return true;
    }
    return findEntry(found.entries,
                     TableSlot{*partition.partition, partition.startBytes, partition.bytes}) !=
           nullptr;
}

// Builds the details of one whole disk or partition. Bus, removable and external come from the
// whole disk, sizes from the device itself, and a read-only flag on either makes both unwritable
// here. Throws ToolError when the device or its disk has no name.
json deviceInfo(const SysTree& tree, const BlockInfo& device, const ProbeFn& probe)
{
    const BlockInfo& disk = diskOf(tree, device);
    const bool external = tree.isExternal(disk);
    const bool writable = !disk.readOnly && !device.readOnly;
    json j = {
        {"DeviceIdentifier", requireName(tree, device)},
        {"DeviceNode", nodeOf(device)},
        {"ParentWholeDisk", requireName(tree, disk)},
        {"WholeDisk", !device.partition.has_value()},
        {"Internal", !external},
        {"Removable", disk.removable},
        {"RemovableMedia", disk.removable},
        {"Ejectable", external},
        {"RemovableMediaOrExternalDevice", external},
        {"VirtualOrPhysical", tree.isPhysical(disk) ? "Physical" : "Virtual"},
        {"IOKitSize", device.bytes},
        {"Size", device.bytes},
        {"TotalSize", device.bytes},
        {"DeviceBlockSize", device.logicalBlock},
        {"WritableMedia", writable},
        {"Writable", writable},
        {"OSInternalMedia", false},
        {"SystemImage", false},
        {"RegistryEntryID", device.registryID},
        {"PartitionMapPartition", device.partition.has_value()},
        {"MediaType", "Generic"},
    };
    if (!disk.bus.empty()) {
        j["BusProtocol"] = disk.bus;
    }
    // The key is set to true or left out. Where the map cannot be read, inDiskMap accepts
    // partitions that lie within the disk, so an unprivileged listing does not ask for a refresh
    // on their account.
    if (!device.partition) {
        const auto partitions = tree.partitionsOf(device);
        if (std::any_of(partitions.begin(), partitions.end(), [&](const BlockInfo* partition) {
                return !inDiskMap(tree, *partition, probe);
            })) {
            // The kernel shows partitions that the map on the disk does not hold.
            j["PartitionMapNeedsRefresh"] = true;
        }
    }
    if (device.partition) {
        j["PartitionMapPartitionOffset"] = device.startBytes;
        j["MediaName"] = "";
    } else {
        j["MediaName"] = disk.model;
        j["DeviceModel"] = disk.model;
        if (const auto serial = udevSerial(udevRecord(disk.major, disk.minor))) {
            j["SerialNumber"] = *serial;
        }
        j["IORegistryEntryName"] = disk.model.empty() ? "" : disk.model + " Media";
        // SMART data needs commands that only a privileged process may send to the drive, and
        // the listing runs unprivileged: it says nothing about SMART rather than "Not Supported".
        // The worker reads it (a read scan, or a SMART reading when the drive is selected).
    }

    // For a partition, partitionContent was filled in by oncePerDevice from the table of its disk,
    // and is empty if the partition could not be read.
    const Probe found = probe(tree, device);
    j["Content"] = device.partition ? found.partitionContent : schemeContent(found.tableType);
    const auto mounts = tree.mountsOf(device);
    const MountEntry* mount = mounts.empty() ? nullptr : mounts.front();
    j["MountPoint"] = mount != nullptr ? mount->target : "";
    // Every mount of the device, the one above first: a volume can be mounted in several places.
    json targets = json::array();
    for (const MountEntry* each : mounts) {
        targets.push_back(each->target);
    }
    j["MountPoints"] = std::move(targets);
    // The kind found with the geometry goes before the plain version. When the type has no known
    // names, all the volume keys below are left out, WritableVolume among them.
    const std::string version = found.geometry ? found.geometry->kind : found.version;
    if (const auto names = fileSystemNames(found.fsType, version)) {
        j["FilesystemType"] = names->type;
        j["FilesystemName"] = names->name;
        j["FilesystemUserVisibleName"] = names->userVisible;
        j["VolumeName"] = found.label;
        if (!found.uuid.empty()) {
            j["VolumeUUID"] = found.uuid;
        }
        // An unmounted volume counts as not writable, and so does one mounted "ro,nosuid" on a
        // writable stick.
        j["WritableVolume"] = mount != nullptr && writable && !hasOption(mount->options, "ro");
        if (mount == nullptr && found.read && found.fsType == "ntfs") {
            // The key appears when a marker was found; its absence does not prove that the volume
            // holds none.
            if (json markers = ntfsMarkers(nodeOf(device)); !markers.empty()) {
                j["BootMarkers"] = std::move(markers);
            }
        }
        // Geometry read from the device is preferred. The mounted file system is asked otherwise,
        // and if statvfs fails both sizes are left out.
        if (found.geometry) {
            j["VolumeAllocationBlockSize"] = found.geometry->clusterBytes;
            j["VolumeSize"] = found.geometry->usableBytes;
        } else if (mount != nullptr && (found.fsType == "vfat" || found.fsType == "exfat")) {
            // Both FAT drivers report the cluster as the block size of the mounted file system.
            struct statvfs stats {};
            if (::statvfs(mount->target.c_str(), &stats) == 0 && stats.f_bsize > 0) {
                j["VolumeAllocationBlockSize"] = static_cast<std::int64_t>(stats.f_bsize);
                // f_blocks counts units of f_frsize, not of f_bsize: 1000 blocks with an f_frsize
                // of 4096 make 4096000 bytes.
                j["VolumeSize"] = static_cast<std::int64_t>(stats.f_blocks * stats.f_frsize);
            }
        }
    }
    return j;
}

// Lists the external physical disks with their partitions; AllDisks holds a disk's name followed
// by those of its partitions. `only` is compared with whole disk names, so a partition's name
// gives empty lists.
json listExternal(const SysTree& tree, const ProbeFn& probe, const std::optional<std::string>& only)
{
    json all = json::array();
    json entries = json::array();
    json volumes = json::array();
    json wholeDisks = json::array();
    for (const BlockInfo& disk : tree.devices) {
        // Disks without a diskseq are dropped here because requireName would throw for them and
        // end the listing.
        if (disk.partition || !disk.diskseq || !tree.isExternal(disk) || !tree.isPhysical(disk)) {
            continue;
        }
        const std::string name = requireName(tree, disk);
        if (only && name != *only) {
            continue;
        }
        all.push_back(name);
        wholeDisks.push_back(name);
        const Probe found = probe(tree, disk);
        json entry = {{"DeviceIdentifier", name},
                      {"Size", disk.bytes},
                      {"Content", schemeContent(found.tableType)},
                      {"OSInternal", false}};
        // Without a partition table, a file system found on the disk is the disk's own volume, and
        // its label goes on the disk entry.
        if (found.tableType.empty() && !found.fsType.empty()) {
            entry["VolumeName"] = found.label;
        }
        json partitions = json::array();
        for (const BlockInfo* part : tree.partitionsOf(disk)) {
            const auto partName = tree.nameOf(*part);
            // A partition that the map does not hold is left out here, and deviceInfo marks its
            // disk with PartitionMapNeedsRefresh.
            if (!partName || !inDiskMap(tree, *part, probe)) {
                continue;
            }
            all.push_back(*partName);
            const Probe inner = probe(tree, *part);
            json p = {{"DeviceIdentifier", *partName},
                      {"Size", part->bytes},
                      {"Content", inner.partitionContent}};
            // An unmounted volume still shows its label, but just the mounted ones add it to
            // VolumesFromDisks.
            if (!inner.fsType.empty()) {
                p["VolumeName"] = inner.label;
                const auto mounts = tree.mountsOf(*part);
                if (!mounts.empty()) {
                    p["MountPoint"] = mounts.front()->target;
                    volumes.push_back(inner.label);
                }
            }
            partitions.push_back(std::move(p));
        }
        if (!partitions.empty()) {
            entry["Partitions"] = std::move(partitions);
        }
        entries.push_back(std::move(entry));
    }
    return {{"AllDisks", all},
            {"AllDisksAndPartitions", entries},
            {"VolumesFromDisks", volumes},
            {"WholeDisks", wholeDisks}};
}

// Puts the listing, the details of the listed devices and those of the system disk in one answer.
// All three use the same tree and probe, so they agree with one another and a device is not read
// twice.
json survey(const SysTree& tree, const ProbeFn& probe, const std::optional<std::string>& only)
{
    json list = listExternal(tree, probe, only);
    json devices = json::object();
    for (const std::string name : list["AllDisks"]) {
        if (const BlockInfo* device = tree.byName(name)) {
            devices[name] = deviceInfo(tree, *device, probe);
        }
    }
    json answer = {{"AllDisksAndPartitions", std::move(list["AllDisksAndPartitions"])},
                   {"Devices", std::move(devices)}};
    // With no disk listed, the system disk is not looked up. A ToolError from that lookup costs
    // just the System key; one from the device details above ends the whole survey.
    if (!answer["AllDisksAndPartitions"].empty()) {
        try {
            answer["System"] = pathInfo(tree, "/", probe);
        } catch (const ToolError&) {
            // Left out: the catalog refuses to list anything without it.
        }
    }
    return answer;
}

// Describes the device that holds a path. The root goes its own way, through systemStorage, which
// names the root device, its whole disk and the devices beneath it. Throws ToolError when the
// mount or a needed device is not found.
json pathInfo(const SysTree& tree, const std::string& path, const ProbeFn& probe)
{
    const MountEntry* mount = tree.mountContaining(path);
    if (mount == nullptr) {
        throw ToolError("could not find the file system that holds " + path);
    }
    if (path != "/") {
        const BlockInfo* device = tree.deviceOfMount(*mount);
        if (device == nullptr) {
            throw ToolError("could not find the device mounted at " + mount->target);
        }
        json j = deviceInfo(tree, *device, probe);
        // deviceInfo reports the device's first mount, which may be another one. For a device
        // mounted at /a and /b, the path /b/x must give /b.
        j["MountPoint"] = mount->target;
        return j;
    }
    const SystemStorage storage = systemStorage(tree);
    const BlockInfo* device = tree.byKernel(storage.rootDevice);
    const BlockInfo* whole = tree.byKernel(storage.rootWholeDisk);
    if (device == nullptr || whole == nullptr) {
        throw ToolError("could not find the disk that holds /");
    }
    json j = deviceInfo(tree, *device, probe);
    j["MountPoint"] = "/";
    // Replaces the disk that deviceInfo derived from the root device with the one systemStorage
    // names.
    j["ParentWholeDisk"] = requireName(tree, *whole);
    json stores = json::array();
    for (const std::string& kernel : storage.devices) {
        const BlockInfo* d = tree.byKernel(kernel);
        if (d == nullptr) {
            continue;
        }
        if (auto name = tree.nameOf(*d)) {
            stores.push_back(*name);
        }
    }
    // The catalog takes every name listed here as a device of the running system.
    j["APFSPhysicalStores"] = std::move(stores);
    return j;
}

// ---- The command line ----

namespace {

constexpr const char* kDiskutilUsage =
    "Usage: diskutil list -plist external physical | survey -plist [disk] | info -plist "
    "<disk|path> | apfs list -plist "
    "| unmount <volume> | unmountDisk <disk> | verifyUnmounted <disk> | mount <volume> | eject "
    "<disk> | eraseVolume <FAT32|exFAT> "
    "<name> <volume> | eraseDisk <FAT32|exFAT> <name> <MBR|GPT> <disk> [<bytes>B] | repairVolume "
    "<volume>";

ToolAnswer plistAnswer(const json& value)
{
    return {0, simtool::toXmlPlist(value), ""};
}

ToolAnswer failure(const std::string& message)
{
    return {1, "", message + "\n"};
}

// Takes a device node, an absolute path or a device name. Nodes are tested first: as a plain path,
// /dev/sdb1 would give the file system that holds the node, not the device it stands for.
ToolAnswer info(const std::string& target)
{
    const SysTree tree = readTree(Roots{});
    if (target.starts_with("/dev/")) {
        if (const BlockInfo* device = tree.deviceOfNode(target)) {
            return plistAnswer(deviceInfo(tree, *device, machineProbe()));
        }
        return failure("Could not find disk: " + target);
    }
    if (target.starts_with("/")) {
        std::error_code error;
        // Resolves symbolic links, so a link into another volume reports the volume its target is
        // on. The path must exist.
        const std::filesystem::path real = std::filesystem::canonical(target, error);
        if (error) {
            return failure("Could not find disk: " + target);
        }
        return plistAnswer(pathInfo(tree, real.string(), machineProbe()));
    }
    const BlockInfo* device = tree.byName(target);
    if (device == nullptr) {
        return failure("Could not find disk: " + target);
    }
    return plistAnswer(deviceInfo(tree, *device, machineProbe()));
}

// A verb counts only with its exact number and order of arguments; whatever does not fit ends in
// the usage text with status 1. So eraseVolume without a volume erases nothing. The size test
// comes first in each condition and keeps the indexes in range.
ToolAnswer diskutil(const std::vector<std::string>& a, pid_t starter)
{
    if (a.size() == 4 && a[0] == "list" && a[1] == "-plist" && a[2] == "external" &&
        a[3] == "physical") {
        return plistAnswer(listExternal(readTree(Roots{}), machineProbe()));
    }
    if ((a.size() == 2 || a.size() == 3) && a[0] == "survey" && a[1] == "-plist") {
        const SysTree tree = readTree(Roots{});
        return plistAnswer(survey(tree, machineProbe(),
                                  a.size() == 3 ? std::optional<std::string>(a[2]) : std::nullopt));
    }
    if (a.size() == 3 && a[0] == "info" && a[1] == "-plist" && !a[2].empty()) {
        return info(a[2]);
    }
    if (a.size() == 3 && a[0] == "apfs" && a[1] == "list" && a[2] == "-plist") {
        // A fixed answer with no containers, given without reading the device tree.
        return plistAnswer({{"Containers", json::array()}});
    }
    if (a.size() == 2 && a[0] == "unmount") {
        return unmountVolume(a[1], starter);
    }
    if (a.size() == 2 && a[0] == "unmountDisk") {
        return unmountDisk(a[1], starter);
    }
    if (a.size() == 2 && a[0] == "verifyUnmounted") {
        return verifyUnmounted(a[1]);
    }
    if (a.size() == 2 && a[0] == "mount") {
        return mountVolume(a[1], starter);
    }
    if (a.size() == 2 && a[0] == "eject") {
        return ejectDisk(a[1], starter);
    }
    if (a.size() == 4 && a[0] == "eraseVolume" && (a[1] == "FAT32" || a[1] == "exFAT")) {
        return eraseVolume(a[1], a[2], a[3], starter);
    }
    // A sixth argument must parse as a size. One that does not leads to the usage text rather than
    // to an erase that ignores it.
    if ((a.size() == 5 || (a.size() == 6 && sizeFromArgument(a[5]))) && a[0] == "eraseDisk" &&
        (a[1] == "FAT32" || a[1] == "exFAT") && (a[3] == "MBR" || a[3] == "GPT")) {
        return eraseDisk(a[1], a[2], a[3], a[4], starter,
                         a.size() == 6 ? sizeFromArgument(a[5]) : std::nullopt);
    }
    if (a.size() == 2 && a[0] == "repairVolume") {
        return repairVolume(a[1], starter);
    }
    return failure(kDiskutilUsage);
}

// Accepts one to nine digits and no sign or space, so the std::stol calls in runTool cannot throw:
// the largest value, 999999999, fits even a 32-bit long.
bool decimal(const std::string& text)
{
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Standard exceptions end here as status 1 with the tool's name in front, as in "diskutil: could
// not find the disk of sdb1".
ToolAnswer runTool(const std::string& tool, const std::vector<std::string>& a, pid_t starter)
{
    try {
        if (tool == "diskutil") {
            return diskutil(a, starter);
        }
        if (tool == "newfs_msdos") {
            // With "-F 32 -b 4096 -v STICK" and a device, 4096 is the cluster size, a[5] the label
            // and a[6] the device. In newfs_exfat a single -R replaces "-F 32", so these places
            // move down by one.
            if (a.size() == 7 && a[0] == "-F" && a[1] == "32" && a[2] == "-b" && decimal(a[3]) &&
                a[4] == "-v") {
                return newfs("FAT32", std::stol(a[3]), a[5], a[6], starter);
            }
            return failure("Usage: newfs_msdos -F 32 -b <bytes per cluster> -v <label> <device>");
        }
        if (tool == "newfs_exfat") {
            if (a.size() == 6 && a[0] == "-R" && a[1] == "-b" && decimal(a[2]) && a[3] == "-v") {
                return newfs("exFAT", std::stol(a[2]), a[4], a[5], starter);
            }
            return failure("Usage: newfs_exfat -R -b <bytes per cluster> -v <label> <device>");
        }
        return failure("unknown tool \"" + tool + "\" (diskutil, newfs_msdos or newfs_exfat)");
    } catch (const std::exception& e) {
        return failure(tool + ": " + e.what());
    }
}

}  // namespace tarnwell::linuxtool
