#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// How the linux backend names block devices: a whole disk is "diskN" with N the kernel's diskseq
// of the device (unique per attach), a partition "diskNsM" with M its partition number. These
// helpers resolve such a name through sysfs; the sysfs root is a parameter so that they can be
// exercised on a small directory tree.
namespace tarnwell::platform::linuxdev {

struct DeviceName {
    std::uint64_t diskseq = 0;
    std::optional<std::uint32_t> partition;
    bool operator==(const DeviceName&) const = default;
};

// "disk12" or "disk12s3"; decimal numbers without leading zeros, partition numbers from 1.
std::optional<DeviceName> parseDeviceName(std::string_view bsd);

struct BlockDevice {
    std::string kernelName;           // "sdb", "sdb1", "nvme0n1p2"
    std::filesystem::path directory;  // its entry in the class directory (a symbolic link there)
};

// The block device carrying `name`, looked up in `classBlock` (normally /sys/class/block): the
// whole disk whose diskseq is N, or its partition M.
std::optional<BlockDevice> findBlockDevice(const std::filesystem::path& classBlock,
                                           const DeviceName& name);

// The device node of a kernel name: "/dev/" + the name, a "!" standing for a "/".
std::string deviceNode(std::string_view kernelName);

// The PRETTY_NAME value of an os-release text, unquoted; absent when missing or empty.
std::optional<std::string> prettyName(std::string_view osRelease);

}  // namespace tarnwell::platform::linuxdev
