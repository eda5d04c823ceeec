#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/DeviceNames.h"

// Resolving the linux backend's device names (platform/linux/DeviceNames.h) through sysfs; the
// sysfs root is a parameter so that this can be exercised on a small directory tree.
namespace tarnwell::platform::linuxdev {

struct BlockDevice {
    std::string kernelName;           // "sdb", "sdb1", "nvme0n1p2"
    std::filesystem::path directory;  // its entry in the class directory (a symbolic link there)
};

// The block device carrying `name`, looked up in `classBlock` (normally /sys/class/block): the
// whole disk whose diskseq is N, or its partition M.
std::optional<BlockDevice> findBlockDevice(const std::filesystem::path& classBlock,
                                           const DeviceName& name);

// The PRETTY_NAME value of an os-release text, unquoted; absent when missing or empty.
std::optional<std::string> prettyName(std::string_view osRelease);

}  // namespace tarnwell::platform::linuxdev
