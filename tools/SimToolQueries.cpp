// The stand-in disk tools' read-only answers: "diskutil list", "info" and "apfs list" as property
// lists, built from the world's state.

#include "SimToolParts.h"

#include <algorithm>
#include <cstdio>

#include "PlistOutput.h"
#include "model/BsdName.h"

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

// Together with the next constant, this is what infoOf reports as Content for the two APFS kinds;
// it overrides nothing, since deviceKeys sets no Content.
constexpr std::string_view kApfsVolumeContent = "41504653-0000-11AA-AA11-00306543ECAC";
constexpr std::string_view kApfsContainerContent = "EF57347C-0000-11AA-AA11-00306543ECAC";

// Adding a constant, xoring with a right shift and multiplying by an odd number can each be
// undone, so two different inputs never give the same output. Unsigned arithmetic wraps by
// definition, and nothing here depends on time or chance, so a device keeps its UUIDs from run to
// run for as long as it keeps its registry ID.
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// A stable UUID text for a device (salt tells the disk UUID from the volume UUID).
std::string uuidFor(std::uint64_t id, std::uint64_t salt)
{
    // Multiplying by 8 leaves the three low bits for the salt, so neighbouring IDs cannot meet: ID
    // 5 with salts 1 and 2 gives 41 and 42, ID 6 with salt 1 gives 49. The salts in use are 1 for
    // a partition's DiskUUID, 2 for VolumeUUID, 3 for APFSVolumeUUID and 4 for APFSContainerUUID;
    // a new kind of UUID needs a salt of its own below 8.
    const std::uint64_t a = mix(id * 8 + salt);
    const std::uint64_t b = mix(a);
    char text[40];
    // The first three groups use up the 64 bits of a (32, 16 and 16) and the last two those of b
    // (16 and 48). The text is 36 characters long, so it fits the buffer with its terminator.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return text;
}

// The fallback also keeps the remainder in usableBytes from dividing by zero when no cluster size
// is recorded.
std::int64_t clusterOf(const FileSystemState& fs)
{
    return fs.clusterBytes > 0 ? fs.clusterBytes : 4096;
}

// The size of the file system: the whole clusters that fit in its device.
std::int64_t usableBytes(const FileSystemState& fs, std::int64_t bytes)
{
    // With 4096-byte clusters a device of 10000 bytes gives 10000 - 1808 = 8192, which is two
    // whole clusters.
    return bytes - bytes % clusterOf(fs);
}

// Runs after deviceKeys and adds to its object. The mount point keys are set for whatever is
// passed in, the volume keys only for a file system type that sim::fileSystemNames knows. The id
// seeds VolumeUUID, so it must be the same registry ID that listExternalPhysical uses for the
// device, or the two answers would disagree about one volume.
void addFileSystemKeys(json& j, const FileSystemState& fs, std::int64_t bytes, bool writable,
                       std::uint64_t id)
{
    j["MountPoint"] = fs.mountedAt;  // "" while not mounted, as the real tool reports
    // Every mount point, for callers that show them all; a simulated volume has at most one.
    j["MountPoints"] =
        fs.mounted && !fs.mountedAt.empty() ? json::array({fs.mountedAt}) : json::array();
    if (!fs.mounted && !fs.files.empty()) {
        // The files an unmounted volume holds, as the real tool reads its boot markers from the
        // volume itself; a mounted one has them under its mount point instead.
        j["BootMarkers"] = fs.files;
    }
    // An unformatted or unknown type ends here, so its answer has no FilesystemType, VolumeName or
    // VolumeUUID at all rather than blank ones.
    const auto names = sim::fileSystemNames(fs.type);
    if (!names) {
        return;
    }
    const std::int64_t usable = usableBytes(fs, bytes);
    j["FilesystemType"] = names->type;
    j["FilesystemName"] = names->name;
    j["FilesystemUserVisibleName"] = names->userVisible;
    j["VolumeName"] = fs.name;
    j["VolumeSize"] = usable;
    // One cluster counts as used, whatever files the volume holds. The lower bound matters for a
    // device smaller than one cluster, where usable is 0 and the difference would be negative.
    j["FreeSpace"] = std::max<std::int64_t>(0, usable - clusterOf(fs));
    j["VolumeAllocationBlockSize"] = fs.clusterBytes;
    j["VolumeUUID"] = uuidFor(id, 2);
    // An unmounted volume reports false here even on a writable disk; the Writable and
    // WritableMedia keys from deviceKeys tell about the disk itself.
    j["WritableVolume"] = writable && fs.mounted;
    j["GlobalPermissionsEnabled"] = false;
}

// The keys that every kind of device shares. Name, registry ID and size belong to the device asked
// about, while bus, sector size, SMART data and the internal and writable flags come from the disk
// beneath it. infoOf assigns its own keys afterwards and may replace some of these, as it does
// with DeviceBlockSize for APFS.
json deviceKeys(const Disk& d, const std::string& bsd, std::uint64_t id, std::int64_t bytes)
{
    json j = {
        {"Bootable", false},
        {"BusProtocol", d.bus},
        {"CanBeMadeBootable", false},
        {"DeviceBlockSize", d.sectorBytes},
        {"DeviceIdentifier", bsd},
        {"DeviceNode", "/dev/" + bsd},
        {"Ejectable", !d.internal},
        {"EjectableOnly", !d.internal},
        {"IOKitSize", bytes},
        {"Internal", d.internal},
        {"MediaType", "Generic"},
        {"OSInternalMedia", false},
        {"RegistryEntryID", id},
        {"Removable", !d.internal},
        {"RemovableMedia", !d.internal},
        {"RemovableMediaOrExternalDevice", !d.internal},
        {"Size", bytes},
        {"SupportsGlobalPermissionsDisable", false},
        {"SystemImage", false},
        {"TotalSize", bytes},
        {"Writable", d.writable},
        {"WritableMedia", d.writableMedia},
    };
    // The status moves to a key of its own and the remaining entries stay together in the details
    // dictionary. The work is done on a copy because d belongs to the world's state, which a query
    // must leave as it is. A disk without SMART data gets neither key.
    if (!d.smart.is_null()) {
        json details = d.smart;
        if (details.contains("status")) {
            j["SMARTStatus"] = details["status"];
            details.erase("status");
        }
        j["SMARTDeviceSpecificKeysMayVaryNotGuaranteed"] = details;
    }
    return j;
}

// Each kind is built in layers: the shared device keys, the keys of the kind, the file system's
// keys, and last the overrides stored in the state. The DeviceRef must have the members its kind
// needs: the disk for all four, the partition for all but a whole disk, and apfs for an APFS
// volume.
json infoOf(const DeviceRef& dev)
{
    const Disk& d = *dev.disk;
    json j;
    switch (dev.kind) {
        case DeviceKind::wholeDisk:
            j = deviceKeys(d, d.bsd, d.registryID, d.bytes);
            // A file system laid directly on the disk means there is no partition map to name, so
            // Content is left blank.
            j["Content"] = d.wholeDisk ? std::string() : sim::schemeContent(d.scheme);
            j["IORegistryEntryName"] = d.model + " Media";
            j["MediaName"] = d.model;
            j["ParentWholeDisk"] = d.bsd;
            j["PartitionMapPartition"] = false;
            j["VirtualOrPhysical"] = d.physical ? "Physical" : "Virtual";
            j["WholeDisk"] = true;
            if (d.wholeDisk) {
                addFileSystemKeys(j, *d.wholeDisk, d.bytes, diskWritable(d), d.registryID);
            }
            // merge_patch follows JSON Merge Patch: a null removes a key, objects are merged, and
            // other values, arrays included, replace what is there. It has to be the last step, or
            // the keys computed above would overwrite the overrides.
            j.merge_patch(d.info);
            break;
        case DeviceKind::partition: {
            const Partition& p = *dev.partition;
            j = deviceKeys(d, p.bsd, p.registryID, p.bytes);
            j["Content"] = p.content;
            j["DiskUUID"] = uuidFor(p.registryID, 1);
            j["IORegistryEntryName"] = p.fs.name.empty() ? "Untitled" : p.fs.name;
            j["MediaName"] = "";
            j["ParentWholeDisk"] = d.bsd;
            j["PartitionMapPartition"] = true;
            j["PartitionMapPartitionOffset"] = p.offset;
            j["WholeDisk"] = false;
            addFileSystemKeys(j, p.fs, p.bytes, diskWritable(d), p.registryID);
            j.merge_patch(p.info);
            break;
        }
        case DeviceKind::container: {
            const Partition& p = *dev.partition;
            // A container and its volumes have no size of their own in the state, so both report
            // the bytes of the partition that stores them.
            j = deviceKeys(d, p.container, p.containerRegistryID, p.bytes);
            // This is the link from the container back to the real partition; ParentWholeDisk
            // cannot serve for it, since it names the container itself.
            j["APFSPhysicalStores"] = json::array({{{"APFSPhysicalStore", p.bsd}}});
            j["Content"] = kApfsContainerContent;
            j["DeviceBlockSize"] = 4096;
            j["IORegistryEntryName"] = "AppleAPFSMedia";
            j["MediaName"] = "AppleAPFSMedia";
            j["ParentWholeDisk"] = p.container;
            j["PartitionMapPartition"] = false;
            j["VirtualOrPhysical"] = "Virtual";
            j["WholeDisk"] = true;
            break;
        }
        case DeviceKind::apfsVolume: {
            const Partition& p = *dev.partition;
            const ApfsVolume& v = *dev.apfs;
            j = deviceKeys(d, v.bsd, v.registryID, p.bytes);
            j["APFSContainerReference"] = p.container;
            j["APFSPhysicalStores"] = json::array({{{"APFSPhysicalStore", p.bsd}}});
            j["Content"] = kApfsVolumeContent;
            j["DeviceBlockSize"] = 4096;
            j["IORegistryEntryName"] = v.fs.name;
            j["MediaName"] = "";
            // The parent is the container's virtual disk and not the drive. The drive is reached
            // through the physical store above.
            j["ParentWholeDisk"] = p.container;
            j["PartitionMapPartition"] = false;
            j["WholeDisk"] = false;
            addFileSystemKeys(j, v.fs, p.bytes, diskWritable(d), v.registryID);
            j.merge_patch(v.info);
            break;
        }
    }
    return j;
}

// Answers for an exact path only: a file or folder below a mount point matches nothing unless
// systemPaths lists it. With customSystem set, the stored answers for "/" and for listed paths win
// over any simulated volume mounted there.
std::optional<json> infoOfPath(State& state, const std::string& path)
{
    if (state.customSystem) {
        if (path == "/") {
            return state.systemRoot;
        }
        if (const auto it = state.systemPaths.find(path); it != state.systemPaths.end()) {
            return *it;
        }
    }
    for (const sim::MountedRef& m : sim::fileSystems(state)) {
        if (m.fs->mounted && m.fs->mountedAt == path) {
            // The dereference relies on each name that sim::fileSystems lists being one that
            // sim::findDevice resolves in the same state.
            return infoOf(*sim::findDevice(state, m.bsd));
        }
    }
    return std::nullopt;
}

}  // namespace

std::string decimalSize(std::int64_t bytes)
{
    const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // The bound of 5 is the index of the last unit, so larger sizes stay in PB instead of reading
    // past the array.
    while (value >= 1000 && unit < 5) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// Either flag alone is enough to block writing. The erasing, repairing and formatting verbs refuse
// on the same test that WritableVolume is computed from, so the answers and the verbs agree.
bool diskWritable(const Disk& d)
{
    return d.writable && d.writableMedia;
}

ToolResult notFound(const std::string& what, bool plist)
{
    const std::string message = "Could not find disk: " + what;
    ToolResult result = failure(message);
    if (plist) {
        // The error dictionary goes to standard output while the plain message stays on standard
        // error; ExitCode repeats the status that failure set.
        result.out = toXmlPlist({{"Error", true}, {"ErrorMessage", message}, {"ExitCode", 1}});
    }
    return result;
}

// Takes a device name, the same with "/dev/" in front, or an absolute path. A well-formed device
// name that is not in the world fails at once and is not tried as a path.
ToolResult info(const sim::World& world, State& state, const std::string& target)
{
    std::optional<json> answer;
    std::string name = target;
    if (name.rfind("/dev/", 0) == 0) {
        name = name.substr(5);
    }
    if (validBSD(name, false)) {
        if (const auto dev = sim::findDevice(state, name)) {
            answer = infoOf(*dev);
        }
    } else if (!target.empty() && target.front() == '/') {
        // The lookup uses the target as it was given, not the shortened name, because mount points
        // are stored as full paths.
        answer = infoOfPath(state, target);
    }
    if (!answer) {
        return notFound(target, true);
    }
    // The default of false covers answers stored in the state, which need not have the key. One
    // that does say WholeDisk must also have a textual DeviceIdentifier, or the conversion below
    // throws.
    if (answer->value("WholeDisk", false)) {
        // The node a person can look at: the image file that stands for the disk on this machine.
        (*answer)["DeviceNode"] =
            world.imagePath((*answer)["DeviceIdentifier"].get<std::string>()).string();
    }
    return {0, toXmlPlist(*answer), "", 0};
}

ToolResult listExternalPhysical(State& state)
{
    std::vector<const Disk*> disks;
    for (const Disk& d : state.disks) {
        if (d.attached && !d.internal && d.physical) {
            disks.push_back(&d);
        }
    }
    // Compares the disk numbers, because as text "disk10" would sort before "disk9". The output
    // order thus does not depend on the order of disks in the state.
    std::sort(disks.begin(), disks.end(), [](const Disk* a, const Disk* b) {
        return sim::diskNumber(a->bsd) < sim::diskNumber(b->bsd);
    });
    json all = json::array();
    json entries = json::array();
    json volumes = json::array();
    json wholeDisks = json::array();
    for (const Disk* d : disks) {
        all.push_back(d->bsd);
        wholeDisks.push_back(d->bsd);
        json entry = {{"Content", d->wholeDisk ? std::string() : sim::schemeContent(d->scheme)},
                      {"DeviceIdentifier", d->bsd},
                      {"OSInternal", false},
                      {"Size", d->bytes}};
        // A disk with a file system of its own carries the volume keys in its own entry and gets
        // no Partitions key.
        if (d->wholeDisk) {
            entry["VolumeName"] = d->wholeDisk->name;
            entry["VolumeUUID"] = uuidFor(d->registryID, 2);
            if (d->wholeDisk->mounted) {
                entry["MountPoint"] = d->wholeDisk->mountedAt;
                volumes.push_back(d->wholeDisk->name);
            }
        } else if (d->scheme != "none") {
            // A disk with a partition map but no partitions still gets an empty array, which tells
            // it apart from a disk whose scheme is "none".
            json partitions = json::array();
            for (const Partition& p : d->partitions) {
                all.push_back(p.bsd);
                json part = {{"Content", p.content},
                             {"DeviceIdentifier", p.bsd},
                             {"DiskUUID", uuidFor(p.registryID, 1)},
                             {"Size", p.bytes}};
                // An unformatted partition is still listed, only without volume keys.
                // VolumesFromDisks is stricter and takes mounted volumes alone.
                if (!p.fs.type.empty()) {
                    part["VolumeName"] = p.fs.name;
                    part["VolumeUUID"] = uuidFor(p.registryID, 2);
                    if (p.fs.mounted) {
                        part["MountPoint"] = p.fs.mountedAt;
                        volumes.push_back(p.fs.name);
                    }
                }
                // The patch must come before push_back, which stores a copy. It changes this entry
                // only: AllDisks and VolumesFromDisks keep what the state says.
                part.merge_patch(p.list);
                partitions.push_back(part);
            }
            entry["Partitions"] = partitions;
        }
        // As merge_patch replaces arrays whole, an override that has Partitions discards the list
        // built above.
        entry.merge_patch(d->list);
        entries.push_back(entry);
    }
    const json answer = {{"AllDisks", all},
                         {"AllDisksAndPartitions", entries},
                         {"VolumesFromDisks", volumes},
                         {"WholeDisks", wholeDisks}};
    return {0, toXmlPlist(answer), "", 0};
}

// Unlike the external list, this covers internal and virtual disks too, as long as they are
// attached. A world without containers gives an empty array and status 0, not a failure.
ToolResult apfsList(State& state)
{
    json containers = json::array();
    for (const Disk& d : state.disks) {
        if (!d.attached) {
            continue;
        }
        for (const Partition& p : d.partitions) {
            // A container name is what marks a partition as an APFS store; all others are passed
            // over.
            if (p.container.empty()) {
                continue;
            }
            json volumes = json::array();
            for (const ApfsVolume& v : p.apfsVolumes) {
                volumes.push_back({{"APFSVolumeUUID", uuidFor(v.registryID, 3)},
                                   {"CapacityInUse", 0},
                                   {"CapacityQuota", 0},
                                   {"CapacityReserve", 0},
                                   {"CryptoMigrationOn", false},
                                   {"DeviceIdentifier", v.bsd},
                                   {"Encryption", false},
                                   {"FileVault", false},
                                   {"Locked", false},
                                   {"Name", v.fs.name},
                                   {"Roles", v.roles}});
            }
            containers.push_back(
                {{"APFSContainerUUID", uuidFor(p.containerRegistryID, 4)},
                 {"CapacityCeiling", p.bytes},
                 {"CapacityFree", p.bytes},
                 {"ContainerReference", p.container},
                 {"DesignatedPhysicalStore", p.bsd},
                 {"Fusion", false},
                 {"PhysicalStores", json::array({{{"DeviceIdentifier", p.bsd},
                                                  {"DiskUUID", uuidFor(p.registryID, 1)},
                                                  {"Size", p.bytes}}})},
                 {"Volumes", volumes}});
        }
    }
    return {0, toXmlPlist({{"Containers", containers}}), "", 0};
}

}  // namespace tarnwell::simtool
