#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "linux/SysTree.h"
#include "linux/VolumeProbe.h"

// The linux disk tools: "diskutil", "newfs_msdos" and "newfs_exfat" answering the argument
// vectors the program uses, filled from sysfs, libblkid and libmount, with property lists on
// standard output and the English failure phrases the worker matches.
namespace tarnwell::linuxtool {

struct ToolAnswer {
    int status = 0;
    std::string out;
    std::string err;
};

// Reads what is written on one device (the real one probes the device or the udev database).
using ProbeFn = std::function<Probe(const SysTree&, const BlockInfo&)>;
// Reads one device node (probeNode on the machine).
// `diskseq` is the sequence number of the device's disk, which the open node must carry.
using NodeProbeFn = std::function<Probe(const std::string& node, unsigned major, unsigned minor,
                                        bool wholeDisk, std::optional<std::uint64_t> diskseq)>;
// The probe for one answer: each device read once through `read` however often the answer asks
// about it, and a partition's content taken from its disk's map entry.
ProbeFn oncePerDevice(NodeProbeFn read);
ProbeFn machineProbe();

// Whether the kernel's partition is one the disk's map holds: it fits the disk and, where the
// disk could be read, its number, start and size are an entry of the map on the disk. A kernel
// keeps the partitions it was told about until the map is read again, so a node may stand for
// a partition of an earlier medium or of a map rewritten since.
bool inDiskMap(const SysTree& tree, const BlockInfo& partition, const ProbeFn& probe);

// "list -plist external physical": every external physical whole disk and the partitions of its
// map. With `only`, just that disk (when it is an external physical disk).
nlohmann::json listExternal(const SysTree& tree, const ProbeFn& probe,
                            const std::optional<std::string>& only = std::nullopt);

// "survey -plist [DISK]": the listing in one pass. "AllDisksAndPartitions" as the list gives it,
// "Devices" the "info" answer of every disk and partition in it by name, and "System" the "info"
// answer for "/" (absent when "/" cannot be traced; the whole "System" is left out when no disk
// is listed). One read of sysfs and the mount table, each device probed once.
nlohmann::json survey(const SysTree& tree, const ProbeFn& probe,
                      const std::optional<std::string>& only = std::nullopt);

// "info -plist NAME" for a device.
nlohmann::json deviceInfo(const SysTree& tree, const BlockInfo& device, const ProbeFn& probe);

// "info -plist PATH" for the mounted file system that holds PATH. For "/" it carries the devices
// of the running system as well ("ParentWholeDisk" the physical disk, "APFSPhysicalStores" every
// device under the system paths). Throws ToolError when the path or "/" cannot be traced.
nlohmann::json pathInfo(const SysTree& tree, const std::string& path, const ProbeFn& probe);

// Runs one tool ("diskutil", "newfs_msdos", "newfs_exfat") with its arguments on this machine.
// `starter` is the process that started the tool, whose record of verified registry IDs the
// writing verbs check (0: none).
ToolAnswer runTool(const std::string& tool, const std::vector<std::string>& args, pid_t starter);

}  // namespace tarnwell::linuxtool
