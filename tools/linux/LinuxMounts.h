#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// Mounts the FAT32 or exFAT volume on the device held open as `held` (proven by the caller to be
// `device`, which `bsd` names) for the person who asked and gives its mount point; the caller has
// checked that it is not mounted. What is mounted is the held device itself, never whatever its
// node leads to by then: the kernel's drivers mount it read-only first and only go read-write
// once the new superblock is proven to stand on it, the FUSE drivers open the held descriptor.
// `stillProven` proves the held device again (throws ToolError when it is not the device any
// more); it runs before the mount goes read-write and after it is attached. A mount that does not
// stand on the device afterwards is taken away at once and the call fails. The mount point is
// made under /media/<user>, which only root and that user may enter. Throws ToolError ("could not
// determine which user to mount the volume for" when mountOwner has no answer or the uid has no
// account).
std::string mountFor(int held, const BlockInfo& device, const std::string& bsd,
                     const std::function<void()>& stillProven);

// Whether the (topmost) mount at `target` stands on the device: by its device number for the
// kernel's file systems, through the FUSE connection for a FUSE driver (which must hold this
// device and no other; `tree` must have been read with its FUSE servers).
bool mountStandsOn(const SysTree& tree, const std::string& target, const BlockInfo& device);

// The kernel's half of mountFor, for any file system type with options as key and value (an
// empty value: a flag): creates the mount read-only from `node`, checks that its superblock is
// `device`, runs `stillProven`, makes it read-write and attaches it at `target`.
void mountThroughKernel(const std::string& node, const BlockInfo& device,
                        const std::string& fsType,
                        const std::vector<std::pair<std::string, std::string>>& options,
                        const std::string& target, const std::function<void()>& stillProven);

}  // namespace tarnwell::linuxtool
