#pragma once

#include <string>

#include "linux/SysTree.h"

// Mounting and unmounting for the linux disk tools: libmount with the kernel's vfat or exfat
// driver, or the FUSE drivers where the kernel has none; a volume is mounted for the person the
// worker acts for under /media/<user>/<label>, as desktop automounters do.
namespace tarnwell::linuxtool {

// Unmounts every mount of the device, topmost first, and removes the mount points made for them.
// Throws ToolError naming the mount that could not be unmounted.
void unmountAll(const SysTree& tree, const BlockInfo& device, const std::string& bsd);

// Mounts the FAT32 or exFAT volume on the device for the person who asked and gives its mount
// point; the caller has checked that it is not mounted. Throws ToolError.
std::string mountFor(const BlockInfo& device, const std::string& bsd);

}  // namespace tarnwell::linuxtool
