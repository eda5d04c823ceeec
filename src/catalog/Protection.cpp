#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "catalog/PlistValues.h"
#include "platform/Platform.h"

namespace tarnwell::DiskCatalog {

namespace {

// Volumes whose devices belong to the running system besides "/"; any of them may be missing.
constexpr std::array<std::string_view, 3> kExtraSystemPaths{
    "/System/Volumes/Data",
    "/System/Volumes/Preboot",
    "/System/Volumes/Recovery",
};

// Keys of a surveyed volume's information that name devices of the running system.
constexpr std::array<std::string_view, 4> kSystemDeviceKeys{
    "DeviceIdentifier",
    "ParentWholeDisk",
    "BooterDeviceIdentifier",
    "RecoveryDeviceIdentifier",
};

// APFS roles (lower case) that make a whole container system storage.
constexpr std::array<std::string_view, 7> kSystemRoles{
    "system", "preboot", "recovery", "boot", "installer", "xart", "hardware",
};

// Partition content types (upper case) of boot, recovery and system-container partitions.
constexpr std::array<std::string_view, 6> kProtectedContents{
    "APPLE_BOOT",
    "APPLE_APFS_ISC",
    "APPLE_APFS_RECOVERY",
    "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC",
    "426F6F74-0000-11AA-AA11-00306543ECAC",
    "69646961-6700-11AA-AA11-00306543ECAC",
};

// Files that only a system, boot-loader or recovery volume carries, relative to its mount point,
// and what each one is.
struct BootMarker {
    std::string_view path;
    std::string_view what;
};
constexpr std::array<BootMarker, 3> kBootMarkers{{
    {"/System/Library/CoreServices/boot.efi", "a macOS boot loader"},
    {"/Windows/System32/winload.efi", "a Windows boot loader"},
    {"/Recovery/WindowsRE/Winre.wim", "a Windows recovery image"},
}};

std::string markerReason(const BootMarker& marker)
{
    return "holds " + std::string(marker.what) + " (" + std::string(marker.path) + ")";
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

// ASCII case mapping: the texts compared here are ASCII, and bytes of other characters are kept.
std::string upper(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return result;
}

std::string lower(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

void collectDevices(const Dict& volume, std::set<std::string>& devices)
{
    const plist_t stores = volume.get("APFSPhysicalStores");
    // Older systems list the stores as texts, newer ones as dictionaries.
    if (auto names = detail::texts(stores)) {
        devices.insert(names->begin(), names->end());
    } else if (auto entries = detail::dictionaries(stores)) {
        for (const Dict& entry : *entries) {
            if (auto name = firstString(entry, {"APFSPhysicalStore", "DeviceIdentifier"})) {
                devices.insert(*name);
            }
        }
    }
    for (const auto key : kSystemDeviceKeys) {
        if (auto name = detail::text(volume.get(key))) {
            devices.insert(*name);
        }
    }
}

bool hasSystemRole(const Dict& volume)
{
    const auto roles = detail::texts(volume.get("Roles"));
    if (!roles) {
        return false;
    }
    return std::any_of(roles->begin(), roles->end(),
                       [](const std::string& role) { return contains(kSystemRoles, lower(role)); });
}

// Starts the record with the root's parent whole disk, which must be of the whole-disk form.
SystemProtection rootDisk(const Dict& root)
{
    SystemProtection protection;
    const auto parent = detail::text(root.get("ParentWholeDisk"));
    if (!parent || !validBSD(*parent, true)) {
        raise(DiskIssue::invalidDevice);
    }
    protection.devices.insert(*parent);
    return protection;
}

}  // namespace

SystemProtection systemProtection(const Dict& root)
{
    SystemProtection protection = rootDisk(root);
    collectDevices(root, protection.devices);
    return protection;
}

SystemProtection systemProtection()
{
    const Dict root = info("/");
    SystemProtection protection = rootDisk(root);

    std::vector<Dict> surveyed;
    surveyed.push_back(root);
    for (const auto path : kExtraSystemPaths) {
        try {
            surveyed.push_back(info(std::string(path)));
        } catch (const std::exception&) {
            // Not every system has every one of these volumes.
        }
    }
    for (const Dict& volume : surveyed) {
        collectDevices(volume, protection.devices);
    }

    const Dict apfs = plist({"apfs", "list", "-plist"});
    const auto containers = detail::dictionaries(apfs.get("Containers"));
    if (!containers) {
        raise(DiskIssue::invalidDevice);
    }
    for (const Dict& container : *containers) {
        const std::vector<Dict> volumes =
            detail::dictionaries(container.get("Volumes")).value_or(std::vector<Dict>{});
        std::vector<std::string> stores;
        for (const Dict& store :
             detail::dictionaries(container.get("PhysicalStores")).value_or(std::vector<Dict>{})) {
            if (auto name = detail::text(store.get("DeviceIdentifier"))) {
                stores.push_back(*name);
            }
        }
        if (std::any_of(volumes.begin(), volumes.end(), hasSystemRole)) {
            protection.devices.insert(stores.begin(), stores.end());
        }
        for (const std::string& store : stores) {
            protection.volumesByStore[store] = volumes;
        }
    }
    return protection;
}

bool isProtected(const Dict& info, const std::string& content)
{
    return protectionReason(info, content).has_value();
}

std::optional<std::string> protectionReason(const Dict& info, const std::string& content)
{
    if (flag(info, "OSInternalMedia")) {
        return "is the system's internal media";
    }
    if (flag(info, "SystemImage")) {
        return "is a system image";
    }
    if (firstString(info, {"BooterDeviceIdentifier", "RecoveryDeviceIdentifier"})) {
        return "has a system's boot or recovery volume";
    }
    const std::string upperContent = upper(content);
    if (upperContent.find("RECOVERY") != std::string::npos ||
        contains(kProtectedContents, upperContent)) {
        return "is a boot or recovery partition (type " + content + ")";
    }
    // Markers the tool read from the volume itself while it is not mounted: the same files decide
    // whether the volume is mounted or not.
    for (const std::string& found :
         detail::texts(info.get("BootMarkers")).value_or(std::vector<std::string>{})) {
        for (const BootMarker& marker : kBootMarkers) {
            if (found == marker.path) {
                return markerReason(marker);
            }
        }
    }
    // The mount point as the tool reported it: a folder whose name is not UTF-8 is probed where
    // it is, not at its displayable spelling, which names no folder.
    auto mountPoint = detail::bytes(info.get("MountPoint"));
    if (!mountPoint || mountPoint->empty()) {
        return std::nullopt;
    }
    if (*mountPoint == "/" || mountPoint->starts_with("/System/Volumes/")) {
        return "is mounted at " + *mountPoint;
    }
    // Plain concatenation: a volume at /Volumes/USB is probed at /Volumes/USB/System/Library/...
    const platform::Platform& system = platform::current();
    for (const BootMarker& marker : kBootMarkers) {
        if (system.fileExists(*mountPoint + std::string(marker.path))) {
            return markerReason(marker);
        }
    }
    return std::nullopt;
}

}  // namespace tarnwell::DiskCatalog
