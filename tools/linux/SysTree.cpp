/*
 * Gathers what the readers find into one SysTree and answers questions about it. readTree fills
 * the tree once, and the lookups then scan its vectors in order and give the first match or null.
 * Names are built by nameOf, which finds a partition's disk through byKernel, so they follow the
 * disk sequence number and not the kernel's letters. The pointers handed out point into `devices`
 * and hold only while that vector is left unchanged.
 */
#include "linux/SysTree.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "linux/SysTreeParts.h"
#include "platform/linux/DeviceNames.h"

namespace tarnwell::linuxtool {

namespace fs = std::filesystem;

using detail::startsWithAny;

const BlockInfo* SysTree::byKernel(std::string_view kernel) const
{
    for (const BlockInfo& d : devices) {
        if (d.kernel == kernel) {
            return &d;
        }
    }
    return nullptr;
}

const BlockInfo* SysTree::byNumber(unsigned major, unsigned minor) const
{
    for (const BlockInfo& d : devices) {
        if (d.major == major && d.minor == minor) {
            return &d;
        }
    }
    return nullptr;
}

const BlockInfo* SysTree::byName(std::string_view bsd) const
{
    for (const BlockInfo& d : devices) {
        // A disk without media (a detached loop device, an empty card reader) has size 0: its
        // name denotes nothing until media arrive under a new disk sequence number.
        const BlockInfo* disk = d.partition ? byKernel(d.parent) : &d;
        if (disk == nullptr || disk->bytes == 0) {
            continue;
        }
        // A device without a name gives an empty optional here, which equals no text, so it is
        // passed over.
        if (nameOf(d) == bsd) {
            return &d;
        }
    }
    return nullptr;
}

std::vector<const BlockInfo*> SysTree::partitionsOf(const BlockInfo& disk) const
{
    std::vector<const BlockInfo*> found;
    for (const BlockInfo& d : devices) {
        if (d.partition && d.parent == disk.kernel) {
            found.push_back(&d);
        }
    }
    // Kernel-name order would put sdb10 before sdb2; the partition number gives the order people
    // expect.
    std::sort(found.begin(), found.end(),
              [](const BlockInfo* a, const BlockInfo* b) { return *a->partition < *b->partition; });
    return found;
}

// A partition has no sequence number of its own and borrows its disk's: disk number 7 and
// partition 1 give "disk7s1". A partition whose disk is not in the tree, or whose number is 0, has
// no name.
std::optional<std::string> SysTree::nameOf(const BlockInfo& device) const
{
    if (!device.partition) {
        if (!device.diskseq) {
            return std::nullopt;
        }
        return platform::linuxdev::deviceName(*device.diskseq);
    }
    const BlockInfo* disk = byKernel(device.parent);
    if (disk == nullptr || !disk->diskseq || *device.partition == 0) {
        return std::nullopt;
    }
    return platform::linuxdev::deviceName(*disk->diskseq, *device.partition);
}

const BlockInfo* SysTree::deviceOfNode(std::string_view node) const
{
    std::string path(node);
    // Links such as /dev/disk/by-uuid/… name their device by where they point.
    if (path.starts_with("/dev/disk/")) {
        std::error_code error;
        const fs::path real = fs::canonical(path, error);
        if (error) {
            return nullptr;
        }
        path = real.string();
    }
    constexpr std::string_view kMapper = "/dev/mapper/";
    if (path.starts_with(kMapper)) {
        const std::string name = path.substr(kMapper.size());
        for (const BlockInfo& d : devices) {
            // Devices that are not device-mapper ones have an empty `dmName`, so a bare
            // "/dev/mapper/" must not match them.
            if (!d.dmName.empty() && d.dmName == name) {
                return &d;
            }
        }
        return nullptr;
    }
    const std::optional<std::string> kernel = platform::linuxdev::kernelNameOfNode(path);
    return kernel ? byKernel(*kernel) : nullptr;
}

bool SysTree::isExternal(const BlockInfo& disk) const
{
    // For a loop device the allow-list alone decides; its removable flag and its bus are not
    // looked at.
    if (disk.kernel.starts_with("loop")) {
        return allowedLoops.contains(disk.kernel);
    }
    return disk.removable || disk.hotplug || disk.bus == "USB" || disk.bus == "SD Card" ||
           disk.bus == "FireWire" || disk.bus == "Thunderbolt";
}

bool SysTree::isPhysical(const BlockInfo& disk) const
{
    if (disk.kernel.starts_with("loop")) {
        return allowedLoops.contains(disk.kernel);
    }
    return !startsWithAny(disk.kernel, {"ram", "zram", "dm-", "md", "nbd"});
}

// ToolError from the device or mount reader passes through to the caller. Without `roots.proc` the
// list of FUSE servers stays empty, and deviceOfMount then relies on the mount's options and
// source.
SysTree readTree(const Roots& roots)
{
    SysTree tree;
    tree.sys = roots.sys;
    tree.devices = detail::readBlockDevices(roots.sys);
    tree.mounts = detail::readMounts(roots.mountinfo);
    std::ifstream swaps(roots.swaps);
    tree.swaps = parseSwaps(std::string{std::istreambuf_iterator<char>(swaps), {}});
    tree.allowedLoops = readLoopAllowList(roots.loopAllowList, roots.trustedOwner);
    if (!roots.proc.empty()) {
        tree.fuseServers = readFuseServers(roots.proc);
    }
    return tree;
}

}  // namespace tarnwell::linuxtool
