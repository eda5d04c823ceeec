// Block devices as sysfs describes them: numbers, sizes, partitions, stacking, transport.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "linux/SysTreeParts.h"
#include "platform/linux/DeviceNames.h"

namespace tarnwell::linuxtool::detail {

namespace fs = std::filesystem;

namespace {

using platform::linuxdev::readAttribute;

// The transport as people name it, from the device's place in the sysfs device hierarchy
// (…/usb2/2-1/…/block/sdb, …/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0, …/fw1/fw1.0/…).
std::string busOf(const std::string& kernel, const std::string& devicePath)
{
    // A segment matches from its slash on, so "/usb" finds "/usb2/" whatever the number. The first
    // match decides: a card reader whose path holds both "/usb2" and "/mmc_host/" is "USB".
    auto has = [&](std::string_view segment) {
        return devicePath.find(segment) != std::string::npos;
    };
    if (kernel.starts_with("loop")) {
        return "Loop";
    }
    if (has("/usb")) {
        return "USB";
    }
    if (has("/mmc_host/") || kernel.starts_with("mmcblk")) {
        return "SD Card";
    }
    if (has("/firewire") || has("/fw")) {
        return "FireWire";
    }
    if (has("/thunderbolt") || has("/domain")) {
        return "Thunderbolt";
    }
    if (has("/nvme")) {
        return "PCI-Express";
    }
    if (has("/ata")) {
        return "SATA";
    }
    if (has("/virtio")) {
        return "Virtual Interface";
    }
    return "";
}

// A count of 512-byte sectors (sysfs "size", "start") in bytes; 0 for one that is not a count or
// whose bytes do not fit in 63 bits, so that nothing past it overflows.
std::int64_t sectorBytes(const std::optional<std::string>& text)
{
    const auto sectors = number<std::uint64_t>(text).value_or(0);
    // The largest count let through is 18014398509481983, which gives 9223372036854775296 bytes;
    // one sector more would be 2^63 and gives 0.
    return sectors <= static_cast<std::uint64_t>(INT64_MAX) / 512
               ? static_cast<std::int64_t>(sectors) * 512
               : 0;
}

void readDevice(const fs::path& sys, const fs::directory_entry& entry, BlockInfo& d)
{
    const fs::path dir = entry.path();
    d.kernel = dir.filename().string();
    std::error_code error;
    // The entries of class/block are links side by side in one folder; only the resolved path
    // shows a partition inside its disk's directory, which is where `parent` comes from.
    const fs::path real = fs::canonical(dir, error);
    if (auto dev = readAttribute(dir / "dev")) {
        const auto colon = dev->find(':');
        if (colon != std::string::npos) {
            d.major = number<unsigned>(dev->substr(0, colon)).value_or(0);
            d.minor = number<unsigned>(dev->substr(colon + 1)).value_or(0);
        }
    }
    d.bytes = sectorBytes(readAttribute(dir / "size"));
    d.partition = number<std::uint32_t>(readAttribute(dir / "partition"));
    if (d.partition && !error) {
        d.parent = real.parent_path().filename().string();
        d.startBytes = sectorBytes(readAttribute(dir / "start"));
    } else {
        d.diskseq = number<std::uint64_t>(readAttribute(dir / "diskseq"));
    }
    d.removable = readAttribute(dir / "removable") == "1";
    d.readOnly = readAttribute(dir / "ro") == "1";
    // Given an error code, a missing "slaves" directory makes an empty loop instead of an
    // exception.
    for (const auto& slave : fs::directory_iterator(dir / "slaves", error)) {
        d.slaves.push_back(slave.path().filename().string());
    }
    std::sort(d.slaves.begin(), d.slaves.end());
    if (auto backing = readAttribute(dir / "loop/backing_file")) {
        // The kernel adds this ending to the path once the backing file has been unlinked; it is
        // not part of the name.
        constexpr std::string_view kDeleted = " (deleted)";
        if (backing->ends_with(kDeleted)) {
            backing->resize(backing->size() - kDeleted.size());
        }
        d.backingFile = *backing;
    }
    d.dmName = readAttribute(dir / "dm/name").value_or("");
    std::string vendor = readAttribute(dir / "device/vendor").value_or("");
    std::string model = readAttribute(dir / "device/model").value_or("");
    if (model.empty()) {
        model = readAttribute(dir / "device/name").value_or("");  // MMC cards
    }
    d.model = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) {
        d.registryID = static_cast<std::uint64_t>(info.st_ino);
    }
    // This call sets `error` afresh, so a missing "slaves" directory above does not count here.
    // Virtual devices have no "device" link: their transport is judged by their own resolved path,
    // and the search for a hot-plug port is left out.
    const fs::path device = fs::canonical(dir / "device", error);
    const std::string devicePath = error ? real.string() : device.string();
    d.bus = busOf(d.kernel, devicePath);
    // A hot-plug port (USB, Thunderbolt) marks the devices behind it "removable".
    if (!error) {
        // The mark may sit several levels up, on the port's device rather than on the disk, so
        // each ancestor is asked until one has it or the top of the device tree is reached.
        for (fs::path p = device; p.has_relative_path() && p != sys / "devices" && p != sys;
             p = p.parent_path()) {
            if (readAttribute(p / "removable") == "removable") {
                d.hotplug = true;
                break;
            }
            if (p == p.parent_path()) {
                break;
            }
        }
    }
}

}  // namespace

// Throws ToolError when class/block cannot be listed. The block size is filled in by a second
// pass, since a partition takes it from its parent's queue directory.
std::vector<BlockInfo> readBlockDevices(const fs::path& sys)
{
    std::vector<BlockInfo> devices;
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(sys / "class/block", error)) {
        entries.push_back(entry);
    }
    if (error) {
        throw ToolError("could not read the block devices");
    }
    // Directory order is arbitrary. Sorting by path here and keeping that order in the stable
    // partition below turns sda, sda1, sdb into sda, sdb, sda1 on each run.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
        BlockInfo d;
        readDevice(sys, entry, d);
        devices.push_back(std::move(d));
    }
    // A partition's sector size is its disk's.
    for (BlockInfo& d : devices) {
        const fs::path disk = sys / "class/block" / (d.partition ? d.parent : d.kernel);
        d.logicalBlock =
            number<int>(readAttribute(disk / "queue/logical_block_size")).value_or(512);
    }
    std::stable_partition(devices.begin(), devices.end(),
                          [](const BlockInfo& d) { return !d.partition; });
    return devices;
}

}  // namespace tarnwell::linuxtool::detail
