#include "SimTool.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include "PlistOutput.h"
#include "model/BsdName.h"
#include "platform/VerifiedIDs.h"

namespace tarnwell::simtool {

namespace {

using nlohmann::json;
using sim::ApfsVolume;
using sim::DeviceKind;
using sim::DeviceRef;
using sim::Disk;
using sim::Fault;
using sim::FaultKind;
using sim::FileSystemState;
using sim::Partition;
using sim::State;
using sim::World;

constexpr std::string_view kApfsVolumeContent = "41504653-0000-11AA-AA11-00306543ECAC";
constexpr std::string_view kApfsContainerContent = "EF57347C-0000-11AA-AA11-00306543ECAC";
constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kEfiOffset = 20480;
constexpr std::int64_t kEfiBytes = 209715200;
constexpr std::int64_t kGptBackup = 20480;
constexpr std::int64_t kMbrMaxSectors = 4294967295;
constexpr std::string_view kNoFormat = "%noformat%";

ToolResult failure(const std::string& message)
{
    return {1, "", message + "\n", 0};
}

ToolResult success(const std::string& message)
{
    return {0, message + "\n", "", 0};
}

std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args) {
        text += (text.empty() ? "" : " ") + a;
    }
    return text;
}

// ---- Argument vectors ----

std::optional<std::int64_t> decimal(const std::string& text)
{
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoll(text);
}

bool isFileSystemArg(const std::string& text)
{
    return text == "FAT32" || text == "exFAT";
}

constexpr std::string_view kDiskutilUsage =
    "Usage: diskutil list -plist external physical\n"
    "       diskutil info -plist <disk, volume or path>\n"
    "       diskutil apfs list -plist\n"
    "       diskutil unmount <volume> | unmountDisk <disk> | mount <volume>\n"
    "       diskutil eraseVolume FAT32|exFAT <name> <volume>\n"
    "       diskutil eraseDisk FAT32|exFAT <name> MBR|GPT <disk>\n"
    "       diskutil repairVolume <volume>";

// The usage message when the argument vector is not one the stand-in accepts, else nothing.
std::optional<std::string> malformed(std::string_view tool, const std::vector<std::string>& a)
{
    if (tool == "diskutil") {
        const std::string verb = a.empty() ? std::string() : a[0];
        const bool ok =
            (verb == "list" &&
             a == std::vector<std::string>{"list", "-plist", "external", "physical"}) ||
            (verb == "info" && a.size() == 3 && a[1] == "-plist" && !a[2].empty()) ||
            (verb == "apfs" && a == std::vector<std::string>{"apfs", "list", "-plist"}) ||
            ((verb == "unmount" || verb == "unmountDisk" || verb == "mount" ||
              verb == "repairVolume") &&
             a.size() == 2 && !a[1].empty()) ||
            (verb == "eraseVolume" && a.size() == 4 && isFileSystemArg(a[1]) && !a[3].empty()) ||
            (verb == "eraseDisk" && a.size() == 5 && isFileSystemArg(a[1]) &&
             (a[3] == "MBR" || a[3] == "GPT") && !a[4].empty());
        if (ok) {
            return std::nullopt;
        }
        return "diskutil: unsupported arguments \"" + joined(a) + "\"\n" +
               std::string(kDiskutilUsage);
    }
    if (tool == "newfs_msdos") {
        if (a.size() == 7 && a[0] == "-F" && a[1] == "32" && a[2] == "-b" && decimal(a[3]) &&
            a[4] == "-v") {
            return std::nullopt;
        }
        return "newfs_msdos: unsupported arguments \"" + joined(a) +
               "\"\nUsage: newfs_msdos -F 32 -b <bytes per cluster> -v <label> <raw device>";
    }
    if (tool == "newfs_exfat") {
        if (a.size() == 6 && a[0] == "-R" && a[1] == "-b" && decimal(a[2]) && a[3] == "-v") {
            return std::nullopt;
        }
        return "newfs_exfat: unsupported arguments \"" + joined(a) +
               "\"\nUsage: newfs_exfat -R -b <bytes per cluster> -v <label> <raw device>";
    }
    return "unknown stand-in tool \"" + std::string(tool) +
           "\" (diskutil, newfs_msdos or newfs_exfat)";
}

// ---- Answers ----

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
    const std::uint64_t a = mix(id * 8 + salt);
    const std::uint64_t b = mix(a);
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return text;
}

std::string decimalSize(std::int64_t bytes)
{
    const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1000 && unit < 5) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

std::int64_t clusterOf(const FileSystemState& fs)
{
    return fs.clusterBytes > 0 ? fs.clusterBytes : 4096;
}

// The size of the file system: the whole clusters that fit in its device.
std::int64_t usableBytes(const FileSystemState& fs, std::int64_t bytes)
{
    return bytes - bytes % clusterOf(fs);
}

void addFileSystemKeys(json& j, const FileSystemState& fs, std::int64_t bytes, bool writable,
                       std::uint64_t id)
{
    j["MountPoint"] = fs.mountedAt;  // "" while not mounted, as the real tool reports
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
    j["FreeSpace"] = std::max<std::int64_t>(0, usable - clusterOf(fs));
    j["VolumeAllocationBlockSize"] = fs.clusterBytes;
    j["VolumeUUID"] = uuidFor(id, 2);
    j["WritableVolume"] = writable && fs.mounted;
    j["GlobalPermissionsEnabled"] = false;
}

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

bool diskWritable(const Disk& d)
{
    return d.writable && d.writableMedia;
}

json infoOf(const DeviceRef& dev)
{
    const Disk& d = *dev.disk;
    json j;
    switch (dev.kind) {
        case DeviceKind::wholeDisk:
            j = deviceKeys(d, d.bsd, d.registryID, d.bytes);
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
            j = deviceKeys(d, p.container, p.containerRegistryID, p.bytes);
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
            return infoOf(*sim::findDevice(state, m.bsd));
        }
    }
    return std::nullopt;
}

ToolResult notFound(const std::string& what, bool plist)
{
    const std::string message = "Could not find disk: " + what;
    ToolResult result = failure(message);
    if (plist) {
        result.out = toXmlPlist({{"Error", true}, {"ErrorMessage", message}, {"ExitCode", 1}});
    }
    return result;
}

ToolResult info(State& state, const std::string& target)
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
        answer = infoOfPath(state, target);
    }
    if (!answer) {
        return notFound(target, true);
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
        if (d->wholeDisk) {
            entry["VolumeName"] = d->wholeDisk->name;
            entry["VolumeUUID"] = uuidFor(d->registryID, 2);
            if (d->wholeDisk->mounted) {
                entry["MountPoint"] = d->wholeDisk->mountedAt;
                volumes.push_back(d->wholeDisk->name);
            }
        } else if (d->scheme != "none") {
            json partitions = json::array();
            for (const Partition& p : d->partitions) {
                all.push_back(p.bsd);
                json part = {{"Content", p.content},
                             {"DeviceIdentifier", p.bsd},
                             {"DiskUUID", uuidFor(p.registryID, 1)},
                             {"Size", p.bytes}};
                if (!p.fs.type.empty()) {
                    part["VolumeName"] = p.fs.name;
                    part["VolumeUUID"] = uuidFor(p.registryID, 2);
                    if (p.fs.mounted) {
                        part["MountPoint"] = p.fs.mountedAt;
                        volumes.push_back(p.fs.name);
                    }
                }
                part.merge_patch(p.list);
                partitions.push_back(part);
            }
            entry["Partitions"] = partitions;
        }
        entry.merge_patch(d->list);
        entries.push_back(entry);
    }
    const json answer = {{"AllDisks", all},
                         {"AllDisksAndPartitions", entries},
                         {"VolumesFromDisks", volumes},
                         {"WholeDisks", wholeDisks}};
    return {0, toXmlPlist(answer), "", 0};
}

ToolResult apfsList(State& state)
{
    json containers = json::array();
    for (const Disk& d : state.disks) {
        if (!d.attached) {
            continue;
        }
        for (const Partition& p : d.partitions) {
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

// ---- Changing verbs ----

std::string readOnlyMessage(const std::string& what)
{
    return what + ": The disk is read-only";
}

std::optional<std::string> labelProblem(std::string_view fsType, const std::string& label)
{
    if (fsType == "FAT32" && label.size() > 11) {
        return "the name \"" + label + "\" is too long for FAT32 (at most 11 characters)";
    }
    const auto codePoints = std::count_if(label.begin(), label.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    if (fsType == "exFAT" && codePoints > 15) {
        return "the name \"" + label + "\" is too long for exFAT (at most 15 characters)";
    }
    return std::nullopt;
}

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
        return fs;
    }
    fs.type = fsType;
    fs.name = name.empty() ? (fsType == "FAT32" ? "UNTITLED" : "Untitled") : name;
    fs.clusterBytes = sim::defaultCluster(fsType, bytes, sectorBytes);
    return fs;
}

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

ToolResult unmount(const World& world, State& state, const std::string& target, bool& changed)
{
    const auto dev = sim::findDevice(state, target);
    if (!dev) {
        return notFound(target, false);
    }
    FileSystemState* fs = dev->fileSystem();
    if (fs == nullptr || !fs->mounted) {
        return success("Volume on " + target + " was already unmounted");
    }
    const std::string name = mountedName(*fs);
    world.unmount(*fs);
    changed = true;
    return success("Volume " + name + " on " + target + " unmounted");
}

ToolResult unmountDisk(const World& world, State& state, const std::string& target, bool& changed)
{
    const auto dev = sim::findDevice(state, target);
    if (!dev) {
        return notFound(target, false);
    }
    if (dev->kind != DeviceKind::wholeDisk) {
        return failure("Unmount of " + target + " failed: " + target + " is not a whole disk");
    }
    unmountAll(world, *dev->disk);
    changed = true;
    return success("Unmount of all volumes on " + target + " was successful");
}

ToolResult mount(const World& world, State& state, const std::string& target, bool& changed)
{
    const auto dev = sim::findDevice(state, target);
    if (!dev) {
        return notFound(target, false);
    }
    FileSystemState* fs = dev->fileSystem();
    if (fs == nullptr || fs->type.empty()) {
        return failure("Volume on " + target + " failed to mount: it holds no file system");
    }
    if (!fs->mounted) {
        world.mount(state, *fs);
        changed = true;
    }
    return success("Volume " + mountedName(*fs) + " on " + target + " mounted");
}

// Whether the starting worker's record lets this run write to the device (and its disk) as they
// are now. Checked under the world's lock as the device is taken, before a byte is written.
bool mayWrite(const verified::Read& record, const DeviceRef& dev)
{
    return verified::permits(record, dev.bsd(), dev.registryID()) &&
           (dev.kind == DeviceKind::wholeDisk ||
            verified::permits(record, dev.disk->bsd, dev.disk->registryID));
}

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
    world.appendWrite("diskutil", "eraseVolume", p.bsd, p.registryID, d.registryID);
    world.unmount(p.fs);
    world.dropContainer(p);
    // The erase re-creates the partition's media object: same place, new registry ID.
    p.registryID = world.freshRegistryID(state);
    p.content = erasedContent(fsType, d.scheme);
    p.fs = freshFileSystem(fsType, name, p.bytes, d.sectorBytes);
    std::string text = "Started erase on " + target + "\nUnmounting disk\nErasing\n";
    if (!p.fs.type.empty()) {
        text += "Initialized /dev/r" + target + " as a " + decimalSize(p.bytes) + " " + fsType +
                " volume with a " + std::to_string(p.fs.clusterBytes / 1024) +
                "k cluster allocation\nMounting disk\n";
        world.mount(state, p.fs);
    }
    changed = true;
    return success(text + "Finished erase on " + target);
}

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
    data.bsd = d.bsd + (scheme == "GPT" ? "s2" : "s1");
    data.content = erasedContent(fsType, scheme);
    if (scheme == "GPT") {
        Partition efi;
        efi.bsd = d.bsd + "s1";
        efi.content = "EFI";
        efi.offset = kEfiOffset;
        efi.bytes = kEfiBytes;
        efi.fs = freshFileSystem("FAT32", "EFI", kEfiBytes, sector);
        layout.push_back(efi);
        data.offset = kEfiOffset + kEfiBytes;
        data.bytes = ((d.bytes - data.offset - kGptBackup) / sector) * sector;
    } else {
        data.offset = kMiB;
        data.bytes = std::min(((d.bytes - data.offset) / sector) * sector,
                              (kMbrMaxSectors - data.offset / sector) * sector);
    }
    if (data.bytes < kMiB) {
        return failure("Could not erase " + target + ": the disk is too small for " + scheme);
    }
    world.appendWrite("diskutil", "eraseDisk", d.bsd, d.registryID, d.registryID);
    unmountAll(world, d);
    for (Partition& old : d.partitions) {
        world.dropContainer(old);
    }
    data.fs = freshFileSystem(fsType, name, data.bytes, sector);
    layout.push_back(data);
    for (Partition& p : layout) {
        p.registryID = world.freshRegistryID(state);
    }
    d.scheme = scheme;
    d.wholeDisk.reset();
    d.partitions = std::move(layout);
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

bool isPowerOfTwo(std::int64_t n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

ToolResult newfs(const World& world, State& state, const std::string& tool, std::int64_t cluster,
                 const std::string& label, const std::string& raw, const verified::Read& record,
                 bool& changed)
{
    const std::string fsType = tool == "newfs_msdos" ? "FAT32" : "exFAT";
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
    if (p.fs.mounted) {
        return failure(tool + ": " + raw + ": Resource busy");
    }
    const std::int64_t largest = fsType == "FAT32" ? 65536 : 33554432;
    if (!isPowerOfTwo(cluster) || cluster < 512 || cluster < d.sectorBytes || cluster > largest) {
        return failure(tool + ": " + std::to_string(cluster) + ": invalid bytes per cluster");
    }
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
    p.fs = FileSystemState{};
    p.fs.type = fsType;
    p.fs.name = label;
    p.fs.clusterBytes = cluster;
    changed = true;
    const std::int64_t sector = d.sectorBytes > 0 ? d.sectorBytes : 512;
    if (fsType == "FAT32") {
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

ToolResult perform(const World& world, State& state, std::string_view tool,
                   const std::vector<std::string>& a, const verified::Read& record, bool& changed)
{
    if (tool == "newfs_msdos") {
        return newfs(world, state, "newfs_msdos", *decimal(a[3]), a[5], a[6], record, changed);
    }
    if (tool == "newfs_exfat") {
        return newfs(world, state, "newfs_exfat", *decimal(a[2]), a[4], a[5], record, changed);
    }
    const std::string& verb = a[0];
    if (verb == "list") {
        return listExternalPhysical(state);
    }
    if (verb == "info") {
        return info(state, a[2]);
    }
    if (verb == "apfs") {
        return apfsList(state);
    }
    if (verb == "unmount") {
        return unmount(world, state, a[1], changed);
    }
    if (verb == "unmountDisk") {
        return unmountDisk(world, state, a[1], changed);
    }
    if (verb == "mount") {
        return mount(world, state, a[1], changed);
    }
    if (verb == "eraseVolume") {
        return eraseVolume(world, state, a, record, changed);
    }
    if (verb == "eraseDisk") {
        return eraseDisk(world, state, a, record, changed);
    }
    return repairVolume(world, state, a[1], record, changed);
}

// Counts this run against the tool faults that match it; the one that fires, if any.
std::optional<Fault> dueToolFault(State& state, std::string_view tool, std::string_view verb,
                                  bool& changed)
{
    std::optional<Fault> fired;
    for (auto it = state.faults.begin(); it != state.faults.end();) {
        if (it->kind != FaultKind::tool || it->tool != tool ||
            (!it->verb.empty() && it->verb != verb)) {
            ++it;
            continue;
        }
        changed = true;
        ++it->seen;
        if (!fired && (it->seen == it->nth || (it->repeat && it->seen > it->nth))) {
            fired = *it;
        }
        if (!it->repeat && it->seen >= it->nth) {
            it = state.faults.erase(it);
            continue;
        }
        ++it;
    }
    return fired;
}

}  // namespace

ToolResult runStandIn(const World& world, std::string_view tool,
                      const std::vector<std::string>& args, pid_t starter)
{
    if (const auto message = malformed(tool, args)) {
        return failure(*message);
    }
    const std::string verb = tool == "diskutil" ? args[0] : std::string(tool);
    ToolResult result;
    try {
        world.transact([&](State& state) {
            bool changed = world.startToolRun(state, verb);
            if (const auto fault = dueToolFault(state, tool, verb, changed)) {
                result = {fault->status, fault->out, fault->err, fault->signal};
            } else {
                const verified::Read record =
                    starter > 0 ? verified::read(world.verifiedIDsDirectory().string(), starter)
                                : verified::Read{};
                result = perform(world, state, tool, args, record, changed);
            }
            changed = world.countToolRun(state) || changed;
            return changed;
        });
    } catch (const sim::WorldError& e) {
        return failure(std::string(tool) + ": " + e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        return failure(std::string(tool) + ": " + e.what());
    }
    return result;
}

}  // namespace tarnwell::simtool
