#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// What the linux disk tools know about the machine's block devices and mounts, read from sysfs,
// the mount table and the swap list. Every reader takes its roots as parameters, so the rules
// (which disks are external physical drives, which devices hold the running system) are pure
// functions over a directory tree and can be checked on small fixture trees.
namespace tarnwell::linuxtool {

// The one failure of these readers: what could not be established, in English.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Roots {
    std::filesystem::path sys = "/sys";
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path swaps = "/proc/swaps";
    std::filesystem::path loopAllowList = "/run/tarnwell/external-loop-devices";
    // The owner the allow-list must have (root on a real system).
    uid_t trustedOwner = 0;
    // Where the FUSE drivers that hold block devices are looked for (normally /proc); empty: not
    // looked for. Only root sees every process, so only the writing verbs ask.
    std::filesystem::path proc;
};

struct BlockInfo {
    std::string kernel;                    // "sdb", "sdb1", "nvme0n1p2", "dm-0"
    std::string parent;                    // a partition's whole disk; empty for a whole disk
    std::optional<std::uint64_t> diskseq;  // whole disks only
    std::optional<std::uint32_t> partition;
    unsigned major = 0;
    unsigned minor = 0;
    std::int64_t bytes = 0;
    std::int64_t startBytes = 0;  // partitions: offset from the start of the disk
    int logicalBlock = 512;
    bool removable = false;
    bool readOnly = false;
    std::string bus;       // "USB", "SD Card", "FireWire", "Thunderbolt", "SATA", … or empty
    bool hotplug = false;  // an ancestor device is marked removable (a hot-plug port)
    std::vector<std::string> slaves;
    std::string backingFile;  // loop devices
    std::string dmName;       // device-mapper devices: the name under /dev/mapper
    std::string model;
    std::uint64_t registryID = 0;  // inode of the device's sysfs directory
};

struct MountEntry {
    std::string target;
    std::string source;
    std::string fstype;
    std::string options;  // per-mount and super-block options, comma separated
    unsigned major = 0;
    unsigned minor = 0;
};

// A process serving a FUSE connection (it holds /dev/fuse open) that holds block devices open: a
// FUSE driver reading a volume. fusefat started by hand records its own name ("fusefat") as its
// mount's source, so the mount table alone does not say which device such a mount stands on; the
// driver's connection does: it is the minor number of the mount's device.
struct FuseServer {
    pid_t pid = 0;
    std::optional<unsigned> connection;  // absent where the kernel's fdinfo does not tell
    std::vector<std::pair<unsigned, unsigned>> devices;  // major, minor
};

struct SwapEntry {
    std::string path;
    bool partition = false;
};

class SysTree {
public:
    std::vector<BlockInfo> devices;  // whole disks first in sysfs order, then their partitions
    std::vector<MountEntry> mounts;  // in mount-table order
    std::vector<SwapEntry> swaps;
    std::set<std::string> allowedLoops;
    std::vector<FuseServer> fuseServers;  // read only when Roots::proc is given
    std::filesystem::path sys;

    const BlockInfo* byKernel(std::string_view kernel) const;
    const BlockInfo* byNumber(unsigned major, unsigned minor) const;
    const BlockInfo* byName(std::string_view bsd) const;  // "diskN" / "diskNsM"
    std::vector<const BlockInfo*> partitionsOf(const BlockInfo& disk) const;

    // "diskN" or "diskNsM"; absent for a device without a diskseq.
    std::optional<std::string> nameOf(const BlockInfo& device) const;

    // The device a mount stands on: its device number, or for file systems whose device number
    // is anonymous, like btrfs, its source node. A FUSE mount stands on a block device its driver
    // holds (found through the driver's connection), or on its source node only when root made
    // the mount: anyone may give a FUSE mount any source text.
    const BlockInfo* deviceOfMount(const MountEntry& mount) const;
    // A "/dev/…" path by its kernel name ("/dev/mapper/x" through the device-mapper name).
    const BlockInfo* deviceOfNode(std::string_view node) const;
    // The topmost mount whose target contains `path`.
    const MountEntry* mountContaining(std::string_view path) const;
    // Every mount of the device, topmost last.
    std::vector<const MountEntry*> mountsOf(const BlockInfo& device) const;

    // Removable or hot-pluggable media, or a USB/FireWire/Thunderbolt/MMC transport; an allowed
    // loop device counts too.
    bool isExternal(const BlockInfo& disk) const;
    // Not loop (unless allowed), ram, zram, device-mapper, md or nbd.
    bool isPhysical(const BlockInfo& disk) const;
};

SysTree readTree(const Roots& roots);

// Every FUSE driver under `proc` that holds a block device open.
std::vector<FuseServer> readFuseServers(const std::filesystem::path& proc);

// Parsers of the two text tables, exposed for tests.
std::vector<SwapEntry> parseSwaps(std::string_view text);
std::set<std::string> readLoopAllowList(const std::filesystem::path& path, uid_t trustedOwner);

// The devices that hold the running system: everything under "/", "/boot", "/boot/efi", "/usr",
// "/var" and active swap, followed down through device-mapper, md, loop backing files, overlay
// layers and multi-device btrfs to the physical disks.
struct SystemStorage {
    std::string rootDevice;     // kernel name of the device mounted at "/" (possibly stacked)
    std::string rootWholeDisk;  // kernel name of the physical whole disk under "/"
    std::vector<std::string> devices;  // kernel names, whole disks and partitions, in found order
};

// Throws ToolError when "/" cannot be traced to a whole disk, or when a system path stands on a
// device that cannot be traced: the survey fails closed.
SystemStorage systemStorage(const SysTree& tree);

}  // namespace tarnwell::linuxtool
