#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "platform/CapacityRecord.h"
#include "catalog/PlistValues.h"
#include "platform/Platform.h"

namespace tarnwell::DiskCatalog {

namespace {

constexpr std::array<std::int64_t, 4> kSectorSizes{512, 4096, 1024, 2048};

struct HealthRow {
    std::string_view key;
    std::string_view label;
    std::string_view suffix;
};

// The SMART values shown as health lines, in display order.
constexpr std::array<HealthRow, 4> kHealthRows{{
    {"PERCENTAGE_USED", "Life used", " %"},
    {"AVAILABLE_SPARE", "Available spare", " %"},
    {"POWER_ON_HOURS_0", "Power-on time", " h"},
    {"MEDIA_ERRORS_0", "Media errors", ""},
}};

struct SchemeName {
    std::string_view content;
    std::string_view name;
};

// Partition-map content types as the disk list reports them, and the names shown for them.
constexpr std::array<SchemeName, 3> kSchemeNames{{
    {"FDisk_partition_scheme", "MBR"},
    {"GUID_partition_scheme", "GPT"},
    {"Apple_partition_scheme", "APM"},
}};

// `first` when present, else what `next` gives.
template <typename T, typename Next>
std::optional<T> firstOf(std::optional<T> first, Next next)
{
    return first ? first : next();
}

std::vector<std::string> healthLines(const Dict& diskInfo)
{
    const Dict smart =
        detail::dictionary(diskInfo.get("SMARTDeviceSpecificKeysMayVaryNotGuaranteed"))
            .value_or(Dict());
    std::vector<std::string> lines;
    for (const HealthRow& row : kHealthRows) {
        if (const auto value = int64(smart, row.key)) {
            lines.push_back(std::string(row.label) + " " + std::to_string(*value) +
                            std::string(row.suffix));
        }
    }
    return lines;
}

std::string schemeName(const std::string& content)
{
    for (const SchemeName& scheme : kSchemeNames) {
        if (content == scheme.content) {
            return std::string(scheme.name);
        }
    }
    return content.empty() ? std::string("None detected") : content;
}

bool hasVolume(const std::vector<Volume>& volumes, const std::string& id)
{
    return std::any_of(volumes.begin(), volumes.end(),
                       [&](const Volume& volume) { return volume.id == id; });
}

// "Internal" must be a boolean false: a missing or mistyped value refuses the drive.
bool reportsExternal(const Dict& diskInfo)
{
    const plist_t node = diskInfo.get("Internal");
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) {
        return false;
    }
    return !flag(diskInfo, "Internal");
}

}  // namespace

Volume makeVolume(const std::string& bsd, const Dict& info, const Dict& found,
                  const SystemProtection& protection)
{
    const bool partition = flag(info, "PartitionMapPartition");
    Volume volume;
    volume.id = bsd;
    if (partition) {
        volume.registryID = registryID(bsd);
        volume.offset = int64(info, "PartitionMapPartitionOffset");
    }
    volume.name = firstOf(firstString(info, {"VolumeName"}), [&] {
                      return firstString(found, {"Name", "VolumeName"});
                  }).value_or(bsd);
    volume.fileSystem =
        firstString(info, {"FilesystemUserVisibleName", "FilesystemName", "FilesystemType"})
            .value_or("—");
    volume.content = firstString(info, {"Content"}).value_or(string(found, "Content"));
    volume.bytes = int64(info, "IOKitSize").value_or(int64(found, "Size", 0));
    volume.usableBytes = int64(info, "VolumeSize");
    volume.clusterBytes = int64(info, "VolumeAllocationBlockSize");
    volume.mountPoint = firstString(info, {"MountPoint"});
    // "MountPoints" is our tools' own key for a volume mounted in several places; the list always
    // starts with `mountPoint`, and holds nothing else when the key is absent.
    if (volume.mountPoint) {
        volume.mountPoints.push_back(*volume.mountPoint);
    }
    for (const std::string& path :
         detail::texts(info.get("MountPoints")).value_or(std::vector<std::string>{})) {
        if (!path.empty() && std::find(volume.mountPoints.begin(), volume.mountPoints.end(),
                                       path) == volume.mountPoints.end()) {
            volume.mountPoints.push_back(path);
        }
    }
    volume.writableMedia = flag(info, "WritableMedia");
    if (protection.devices.contains(bsd)) {
        volume.protectionReason = std::string(kSystemStorageReason);
    } else {
        volume.protectionReason = protectionReason(info, volume.content);
    }
    volume.isProtected = volume.protectionReason.has_value();
    return volume;
}

Drive inspect(const Dict& entry, const SystemProtection& protection)
{
    return inspect(entry, protection, [](const std::string& name) { return info(name); });
}

Drive inspect(const Dict& entry, const SystemProtection& protection, const InfoSource& infoOf)
{
    const std::string bsd = string(entry, "DeviceIdentifier");
    if (!validBSD(bsd, true)) {
        raise(DiskIssue::invalidDevice);
    }
    const auto diskID = registryID(bsd);
    if (!diskID) {
        raise(DiskIssue::invalidDevice);
    }

    const Dict diskInfo = infoOf(bsd);
    const std::int64_t bytes = firstOf(int64(diskInfo, "IOKitSize"), [&] {
                                   return int64(entry, "Size");
                               }).value_or(int64(diskInfo, "TotalSize", 0));
    const std::int64_t sectorBytes = int64(diskInfo, "DeviceBlockSize", 0);

    if (string(diskInfo, "DeviceIdentifier") != bsd || !flag(diskInfo, "WholeDisk") ||
        !reportsExternal(diskInfo) || string(diskInfo, "VirtualOrPhysical") != "Physical" ||
        bytes < 1 ||
        std::find(kSectorSizes.begin(), kSectorSizes.end(), sectorBytes) == kSectorSizes.end()) {
        raise(DiskIssue::invalidDevice);
    }

    std::vector<Volume> volumes;
    const std::string partitionPrefix = bsd + "s";
    for (const Dict& partition :
         detail::dictionaries(entry.get("Partitions")).value_or(std::vector<Dict>{})) {
        const std::string name = string(partition, "DeviceIdentifier");
        if (!validBSD(name, false) || !name.starts_with(partitionPrefix)) {
            raise(DiskIssue::invalidDevice);
        }
        const Dict partitionInfo = infoOf(name);
        if (string(partitionInfo, "ParentWholeDisk") != bsd) {
            raise(DiskIssue::changed);
        }
        volumes.push_back(makeVolume(name, partitionInfo, partition, protection));

        // An APFS container's volumes follow the partition that stores it, each once.
        const auto stored = protection.volumesByStore.find(name);
        if (stored == protection.volumesByStore.end()) {
            continue;
        }
        for (const Dict& apfsVolume : stored->second) {
            const std::string volumeName = string(apfsVolume, "DeviceIdentifier");
            if (!validBSD(volumeName, false) || hasVolume(volumes, volumeName)) {
                continue;
            }
            Dict volumeInfo;
            try {
                volumeInfo = infoOf(volumeName);
            } catch (const std::exception&) {
                // Built from the container's own entry alone.
            }
            volumes.push_back(makeVolume(volumeName, volumeInfo, apfsVolume, protection));
        }
    }
    if (volumes.empty() && !string(diskInfo, "FilesystemType").empty()) {
        // A file system written straight onto the disk, without a partition map.
        volumes.push_back(makeVolume(bsd, diskInfo, entry, protection));
    }

    // A disk replaced while we read it answers under the same name with another media object.
    const auto diskIDAfter = registryID(bsd);
    if (!diskIDAfter || *diskIDAfter != *diskID) {
        raise(DiskIssue::changed);
    }

    const std::string content = string(entry, "Content");
    Drive drive;
    drive.identity = DiskIdentity{bsd, *diskID, bytes, sectorBytes};
    drive.model = firstString(diskInfo, {"DeviceModel", "MediaName", "IORegistryEntryName"})
                      .value_or("External drive");
    drive.connection = firstString(diskInfo, {"BusProtocol"}).value_or("External");
    drive.devicePath = firstString(diskInfo, {"DeviceNode"});
    drive.gptReserveBytes = platform::current().gptReserveBytes();
    drive.scheme = schemeName(content);
    drive.smart = firstString(diskInfo, {"SMARTStatus"});
    drive.health = healthLines(diskInfo);
    drive.writable = flag(diskInfo, "WritableMedia") && flag(diskInfo, "Writable");
    drive.mapNeedsRefresh = flag(diskInfo, "PartitionMapNeedsRefresh");
    drive.keepsBytes = capacityrecord::keeps(platform::current().verifiedIDsDirectory(), bsd,
                                             *diskID, bytes);
    drive.serial = firstString(diskInfo, {"SerialNumber"});
    // The first that protects it, in the order of the rules: the disk as part of the system, the
    // disk's own information, then each volume in the drive's order; each names its device.
    if (protection.devices.contains(bsd)) {
        drive.protectionReason = bsd + " " + std::string(kSystemStorageReason);
    } else if (const std::optional<std::string> own = protectionReason(diskInfo, content)) {
        drive.protectionReason = bsd + " " + *own;
    } else {
        for (const Volume& volume : volumes) {
            if (volume.protectionReason) {
                drive.protectionReason = volume.id + " " + *volume.protectionReason;
                break;
            }
        }
    }
    drive.isProtected = drive.protectionReason.has_value();
    drive.volumes = std::move(volumes);
    return drive;
}

namespace {

// Each device's information from the one-pass answer; a device it does not hold is one whose
// information call failed.
InfoSource fromSurvey(const Survey& answer)
{
    return [&answer](const std::string& name) {
        const auto found = answer.devices.find(name);
        if (found == answer.devices.end()) {
            raise(DiskIssue::invalidDevice);
        }
        return found->second;
    };
}

SystemProtection protectionOf(const Survey& answer)
{
    if (!answer.root) {
        // The tool could not say what the system storage is: fail closed.
        raise(DiskIssue::invalidDevice);
    }
    return systemProtection(*answer.root);
}

std::vector<Drive> inspectAll(const std::vector<Dict>& entries, const SystemProtection& protection,
                              const InfoSource& infoOf)
{
    std::vector<Drive> drives;
    for (const Dict& entry : entries) {
        try {
            drives.push_back(inspect(entry, protection, infoOf));
        } catch (const std::exception&) {
            // A drive that cannot be confirmed is simply not listed.
        }
    }
    // By disk number, so that disk52 follows disk41 whatever order the tool answered in.
    std::stable_sort(drives.begin(), drives.end(), [](const Drive& a, const Drive& b) {
        return diskNumberLess(a.identity.bsd, b.identity.bsd);
    });
    return drives;
}

const Dict* entryNamed(const std::vector<Dict>& entries, const std::string& bsd)
{
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const Dict& candidate) {
        return string(candidate, "DeviceIdentifier") == bsd;
    });
    return entry == entries.end() ? nullptr : &*entry;
}

Drive inspectAgain(const DiskIdentity& identity)
{
    if (platform::current().surveysInOnePass()) {
        // The plan's drive alone, read fresh.
        const Survey answer = survey(identity.bsd);
        const Dict* entry = entryNamed(answer.entries, identity.bsd);
        if (entry == nullptr) {
            // No longer an external physical disk.
            raise(DiskIssue::invalidDevice);
        }
        return inspect(*entry, protectionOf(answer), fromSurvey(answer));
    }
    const std::vector<Dict> entries = externalEntries();
    const Dict* entry = entryNamed(entries, identity.bsd);
    if (entry == nullptr) {
        raise(DiskIssue::invalidDevice);
    }
    const SystemProtection protection = systemProtection();
    return inspect(*entry, protection);
}

}  // namespace

std::vector<Drive> list()
{
    if (platform::current().surveysInOnePass()) {
        const Survey answer = survey(std::nullopt);
        if (answer.entries.empty()) {
            return {};
        }
        return inspectAll(answer.entries, protectionOf(answer), fromSurvey(answer));
    }
    const std::vector<Dict> entries = externalEntries();
    if (entries.empty()) {
        return {};
    }
    const SystemProtection protection = systemProtection();
    return inspectAll(entries, protection, [](const std::string& name) { return info(name); });
}

Drive drive(const DiskIdentity& identity)
{
    assertIdentity(identity, std::nullopt);
    Drive inspected;
    try {
        inspected = inspectAgain(identity);
    } catch (const std::exception&) {
        // A drive unplugged or replaced while it was read fails as what happened to it, not as
        // whatever step of the reading noticed first.
        assertIdentity(identity, std::nullopt);
        throw;
    }
    if (inspected.identity != identity) {
        raise(DiskIssue::changed);
    }
    return inspected;
}

}  // namespace tarnwell::DiskCatalog
