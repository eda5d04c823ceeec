// Which devices hold the running system, traced down to the physical disks.
#include <algorithm>
#include <array>
#include <utility>

#include "linux/SysTreeParts.h"

namespace tarnwell::linuxtool {

namespace fs = std::filesystem;

using detail::optionValue;
using detail::startsWithAny;

namespace {


// File systems that stand on no local device: nothing to protect beneath them.
bool standsOnNoDevice(std::string_view fstype)
{
    // The size is spelled out, so keep it equal to the number of names: a larger size would add
    // empty entries, and a mount with an empty type would then match.
    constexpr std::array<std::string_view, 11> kNoDevice{"tmpfs", "ramfs", "devtmpfs", "proc",
                                                         "sysfs", "nfs",   "nfs4",     "cifs",
                                                         "smb3",  "9p",    "virtiofs"};
    // The listed names must match in full, while anything that begins with "fuse.sshfs" counts.
    // Other FUSE types return false and go on to the device lookup.
    return std::find(kNoDevice.begin(), kNoDevice.end(), fstype) != kNoDevice.end() ||
           fstype.starts_with("fuse.sshfs");
}

// Walks depth first: addDevice and traceMount call each other, since a device can rest on a file
// and a file rests on a mount. The results gather in found_ across calls, so one Tracer can start
// from several mounts without listing a device twice. It keeps only a reference, so the tree must
// outlive it.
class Tracer {
public:
    explicit Tracer(const SysTree& tree) : tree_(tree) {}

    // Adds the device and everything it stands on.
    void addDevice(const BlockInfo& device, int depth)
    {
        guard(depth);
        // Recording the name before going deeper is what ends cycles, such as btrfs members that
        // lead back to each other.
        if (std::find(found_.begin(), found_.end(), device.kernel) != found_.end()) {
            return;
        }
        found_.push_back(device.kernel);
        if (!device.parent.empty()) {
            addDevice(require(tree_.byKernel(device.parent), device.parent), depth + 1);
        }
        for (const std::string& slave : device.slaves) {
            addDevice(require(tree_.byKernel(slave), slave), depth + 1);
        }
        // A device backed by a file stands on whatever holds that file. The result of traceMount
        // is dropped, so a file on nfs adds no device and is no error.
        if (!device.backingFile.empty()) {
            const MountEntry* holder = tree_.mountContaining(device.backingFile);
            if (holder == nullptr) {
                throw ToolError("could not find the file system that holds " + device.backingFile);
            }
            traceMount(*holder, depth + 1);
        }
        // Every device of a multi-device btrfs holds the same file system.
        std::error_code error;
        // Without a btrfs directory the error code is set and the range is empty, so the loop is
        // skipped instead of throwing.
        for (const auto& filesystem : fs::directory_iterator(tree_.sys / "fs/btrfs", error)) {
            if (!fs::exists(filesystem.path() / "devices" / device.kernel, error)) {
                continue;
            }
            // The device itself is among these members; its call returns at once because it is
            // already in found_.
            for (const auto& member :
                 fs::directory_iterator(filesystem.path() / "devices", error)) {
                const std::string kernel = member.path().filename().string();
                addDevice(require(tree_.byKernel(kernel), kernel), depth + 1);
            }
        }
    }

    // False when the mount stands on no local device at all.
    bool traceMount(const MountEntry& mount, int depth)
    {
        guard(depth);
        if (standsOnNoDevice(mount.fstype)) {
            return false;
        }
        // An overlay has no device of its own, so its layer directories are traced instead.
        if (mount.fstype == "overlay") {
            bool traced = false;
            std::vector<std::string> layers;
            for (const char* key : {"lowerdir", "upperdir"}) {
                const auto value = optionValue(mount.options, key);
                if (!value) {
                    continue;
                }
                std::size_t start = 0;
                while (start <= value->size()) {
                    // The clamp turns "not found" into the end of the string. For "/a:/b", start 0
                    // and end 2 give "/a", start 3 and end 5 give "/b", then start 6 ends the
                    // loop. Empty pieces are dropped.
                    const std::size_t end = std::min(value->find(':', start), value->size());
                    if (end > start) {
                        layers.push_back(value->substr(start, end - start));
                    }
                    start = end + 1;
                }
            }
            for (const std::string& layer : layers) {
                const MountEntry* holder = tree_.mountContaining(layer);
                // A layer that resolves to this same overlay would recurse without getting any
                // nearer to a device.
                if (holder == nullptr || holder == &mount) {
                    throw ToolError("could not find the file system that holds " + layer);
                }
                // The call must stay left of the ||, or the layers after the first traced one
                // would be skipped.
                traced = traceMount(*holder, depth + 1) || traced;
            }
            return traced;
        }
        const BlockInfo* device = tree_.deviceOfMount(mount);
        if (device == nullptr) {
            throw ToolError("could not find the device mounted at " + mount.target);
        }
        addDevice(*device, depth + 1);
        return true;
    }

    std::vector<std::string> take() { return std::exchange(found_, {}); }
    const std::vector<std::string>& found() const { return found_; }

private:
    static void guard(int depth)
    {
        // Depths 0 to 32 pass and 33 throws. This also stops loops made of mounts alone, which
        // found_ can't catch.
        if (depth > 32) {
            throw ToolError("the storage under the system is stacked too deep to follow");
        }
    }

    static const BlockInfo& require(const BlockInfo* device, const std::string& kernel)
    {
        if (device == nullptr) {
            throw ToolError("could not find the block device " + kernel);
        }
        return *device;
    }

    const SysTree& tree_;
    std::vector<std::string> found_;
};

// The last match wins, because a later mount on the same target covers the earlier one. This
// relies on tree.mounts being in mount order. Null means nothing is mounted exactly there.
const MountEntry* topmostAt(const SysTree& tree, std::string_view target)
{
    const MountEntry* found = nullptr;
    for (const MountEntry& m : tree.mounts) {
        if (m.target == target) {
            found = &m;
        }
    }
    return found;
}

}  // namespace

// The root is traced first, and its whole disk is picked before other mounts and swap are added,
// so that disk can only come from beneath "/".
SystemStorage systemStorage(const SysTree& tree)
{
    SystemStorage storage;
    const MountEntry* root = topmostAt(tree, "/");
    if (root == nullptr) {
        throw ToolError("could not find the file system mounted at /");
    }
    Tracer tracer(tree);
    if (!tracer.traceMount(*root, 0)) {
        throw ToolError("could not find the disk that holds /");
    }
    // May find nothing for an overlay root; rootDevice then stays empty and falls back to the
    // whole disk below.
    if (const BlockInfo* device = tree.deviceOfMount(*root)) {
        storage.rootDevice = device->kernel;
    }
    // The physical disk under "/": the first whole disk found that stacks on nothing else.
    const BlockInfo* whole = nullptr;
    // Names come in the order they were reached. For md0 built on sda1 and sdb1, that is md0,
    // sda1, sda, sdb1, sdb, so sda is chosen.
    for (const std::string& kernel : tracer.found()) {
        const BlockInfo* d = tree.byKernel(kernel);
        if (d != nullptr && d->parent.empty() && d->slaves.empty() && d->backingFile.empty() &&
            d->diskseq && !startsWithAny(d->kernel, {"loop", "dm-", "md"})) {
            whole = d;
            break;
        }
    }
    if (whole == nullptr) {
        throw ToolError("could not find the disk that holds /");
    }
    storage.rootWholeDisk = whole->kernel;
    if (storage.rootDevice.empty()) {
        storage.rootDevice = whole->kernel;
    }

    // A path with no mount of its own is skipped, as it lies on a mount above it. One on a network
    // file system adds nothing.
    for (const char* path : {"/boot", "/boot/efi", "/usr", "/var"}) {
        if (const MountEntry* mount = topmostAt(tree, path)) {
            tracer.traceMount(*mount, 0);
        }
    }
    // A swap partition is traced as a device, a swap file through the mount that holds it. Either
    // one failing to resolve throws, so the list is never returned with a swap area silently left
    // out.
    for (const SwapEntry& swap : tree.swaps) {
        if (swap.partition) {
            const BlockInfo* device = tree.deviceOfNode(swap.path);
            if (device == nullptr) {
                throw ToolError("could not find the swap device " + swap.path);
            }
            tracer.addDevice(*device, 0);
        } else if (const MountEntry* holder = tree.mountContaining(swap.path)) {
            tracer.traceMount(*holder, 0);
        } else {
            throw ToolError("could not find the file system that holds " + swap.path);
        }
    }
    storage.devices = tracer.take();
    return storage;
}

}  // namespace tarnwell::linuxtool
