#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/LinuxDiskutil.h"

// The verbs of the linux disk tools that change a drive. Each resolves its device name afresh
// through the kernel's disk sequence number, refuses anything that is not an external physical
// drive outside the system storage, and opens a device for writing only through one function
// that proves the open descriptor is that device. `starter` is the process that started the tool
// (platform/VerifiedIDs.h: taken first thing in main; 0 for none): when it left a record of the
// registry IDs it verified, the writing verbs take only a device that still carries them.
namespace tarnwell::linuxtool {

// Unmounting and mounting take only the devices the starter's record names with the IDs they
// carry now, as the writes do; a mount is made only of the device held and proven throughout.
ToolAnswer unmountVolume(const std::string& volume, pid_t starter);
ToolAnswer unmountDisk(const std::string& disk, pid_t starter);
ToolAnswer mountVolume(const std::string& volume, pid_t starter);
// Unmounts every volume of the disk, writes out its caches and powers it off where its bus can
// (linux/PowerOff.h); answers a property list whose PoweredOff says whether it was.
ToolAnswer ejectDisk(const std::string& disk, pid_t starter);
// Refuses a disk any of whose volumes is mounted, FUSE mounts included; writes nothing.
ToolAnswer verifyUnmounted(const std::string& disk);
ToolAnswer eraseVolume(const std::string& fileSystem, const std::string& name,
                       const std::string& volume, pid_t starter);
// `limit`: the data partition ends within the disk's first `limit` bytes; the rest stays
// unpartitioned.
ToolAnswer eraseDisk(const std::string& fileSystem, const std::string& name,
                     const std::string& scheme, const std::string& disk, pid_t starter,
                     std::optional<std::int64_t> limit = std::nullopt);
// Answers "Note: " lines (repairNotes) besides the outcome.
ToolAnswer repairVolume(const std::string& volume, pid_t starter);
// What fsck.fat's repairing pass changed besides mending the structures, from its output, one
// sentence each: a label it removed as invalid, lost chains it saved into FSCKnnnn.REC files.
// A label's bytes outside printable ASCII are written as \t or \xNN.
std::vector<std::string> repairNotes(std::string_view fsckOutput);
// newfs_msdos / newfs_exfat on a raw partition path ("/dev/r" + partition name).
ToolAnswer newfs(const std::string& fileSystem, std::int64_t clusterBytes, const std::string& label,
                 const std::string& rawPath, pid_t starter);

}  // namespace tarnwell::linuxtool
