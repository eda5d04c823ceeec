#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "linux/SysTree.h"

// Mounting and unmounting for the linux disk tools: libmount with the kernel's vfat or exfat
// driver, or the FUSE drivers where the kernel has none; a volume is mounted for the person the
// worker acts for under /media/<user>/<label>, as desktop automounters do.
namespace tarnwell::linuxtool {

// Whose a mount is: when the worker started this tool (`startedByWorker`), the uid that pkexec
// recorded in the worker's environment (PKEXEC_UID; `workerEnvironment` is that environment,
// NUL-separated, absent when unreadable); otherwise the tool's own user (run by hand). Absent when
// the worker's environment holds no plain number there: then nobody can say who asked, and
// nothing is mounted (never silently for root).
std::optional<uid_t> mountOwner(bool startedByWorker,
                                const std::optional<std::string>& workerEnvironment, uid_t ownUid);

// The record of mount points this program made (/run/tarnwell/mount-points) without the folders
// that are gone: one removed by hand, or left by a run that ended early, is dropped whenever the
// record changes.
std::vector<std::string> withoutGoneFolders(std::vector<std::string> paths);

// Unmounts every mount of the device, topmost first, and removes the mount points made for them.
// Throws ToolError naming the mount that could not be unmounted.
void unmountAll(const SysTree& tree, const BlockInfo& device, const std::string& bsd);

// Mounts the FAT32 or exFAT volume on the device for the person who asked and gives its mount
// point; the caller has checked that it is not mounted. The mount point is made under
// /media/<user>, which only root and that user may enter. Throws ToolError ("could not determine
// which user to mount the volume for" when mountOwner has no answer or the uid has no account).
std::string mountFor(const BlockInfo& device, const std::string& bsd);

}  // namespace tarnwell::linuxtool
