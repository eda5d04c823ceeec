#pragma once

#include <functional>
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
Probe probeOnMachine(const SysTree& tree, const BlockInfo& device);

// "list -plist external physical": every external physical whole disk and its partitions.
nlohmann::json listExternal(const SysTree& tree, const ProbeFn& probe);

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
