#pragma once

#include <cstdint>
#include <string>

#include "linux/LinuxDiskutil.h"

// The verbs of the linux disk tools that change a drive. Each resolves its device name afresh
// through the kernel's disk sequence number, refuses anything that is not an external physical
// drive outside the system storage, and opens a device for writing only through one function
// that proves the open descriptor is that device.
namespace tarnwell::linuxtool {

ToolAnswer unmountVolume(const std::string& volume);
ToolAnswer unmountDisk(const std::string& disk);
ToolAnswer mountVolume(const std::string& volume);
ToolAnswer eraseVolume(const std::string& fileSystem, const std::string& name,
                       const std::string& volume);
ToolAnswer eraseDisk(const std::string& fileSystem, const std::string& name,
                     const std::string& scheme, const std::string& disk);
ToolAnswer repairVolume(const std::string& volume);
// newfs_msdos / newfs_exfat on a raw partition path ("/dev/r" + partition name).
ToolAnswer newfs(const std::string& fileSystem, std::int64_t clusterBytes, const std::string& label,
                 const std::string& rawPath);

}  // namespace tarnwell::linuxtool
