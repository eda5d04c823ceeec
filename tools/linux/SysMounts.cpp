// The mount table, and which device each mount stands on.
#include <libmount/libmount.h>
#include <sys/sysmacros.h>

#include <memory>

#include "linux/SysTreeParts.h"

namespace tarnwell::linuxtool {

namespace fs = std::filesystem;

namespace detail {

std::vector<MountEntry> readMounts(const fs::path& path)
{
    std::unique_ptr<libmnt_table, decltype(&mnt_unref_table)> table(
        mnt_new_table_from_file(path.c_str()), &mnt_unref_table);
    if (!table) {
        throw ToolError("could not read the mount table");
    }
    std::vector<MountEntry> mounts;
    libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
    libmnt_fs* entry = nullptr;
    while (mnt_table_next_fs(table.get(), iter, &entry) == 0) {
        MountEntry m;
        auto text = [](const char* value) { return value ? std::string(value) : std::string(); };
        m.target = text(mnt_fs_get_target(entry));
        m.source = text(mnt_fs_get_source(entry));
        m.fstype = text(mnt_fs_get_fstype(entry));
        m.options = text(mnt_fs_get_options(entry));
        const dev_t number = mnt_fs_get_devno(entry);
        m.major = major(number);
        m.minor = minor(number);
        mounts.push_back(std::move(m));
    }
    mnt_free_iter(iter);
    return mounts;
}

// The value of one option in a comma-separated list ("lowerdir=/a:/b,upperdir=/u").
std::optional<std::string> optionValue(const std::string& options, std::string_view key)
{
    std::size_t start = 0;
    while (start <= options.size()) {
        std::size_t end = options.find(',', start);
        if (end == std::string::npos) {
            end = options.size();
        }
        const std::string_view item(options.data() + start, end - start);
        if (item.size() > key.size() && item.starts_with(key) && item[key.size()] == '=') {
            return std::string(item.substr(key.size() + 1));
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

bool isWithin(std::string_view path, std::string_view directory)
{
    if (directory == "/") {
        return path.starts_with("/");
    }
    return path.starts_with(directory) &&
           (path.size() == directory.size() || path[directory.size()] == '/');
}

}  // namespace

const BlockInfo* SysTree::deviceOfMount(const MountEntry& mount) const
{
    if (mount.major != 0) {
        return byNumber(mount.major, mount.minor);
    }
    const bool fuse = mount.fstype == "fuse" || mount.fstype == "fuseblk" ||
                      mount.fstype.starts_with("fuse.") || mount.fstype.starts_with("fuseblk.");
    if (!fuse) {
        // Only root makes these (btrfs, say): the kernel took the source as the device it opened.
        return deviceOfNode(mount.source);
    }
    // A FUSE driver holds its device open; its connection is the minor number of the mount.
    for (const FuseServer& server : fuseServers) {
        if (server.connection != mount.minor) {
            continue;
        }
        for (const auto& [major, minor] : server.devices) {
            if (const BlockInfo* device = byNumber(major, minor)) {
                return device;
            }
        }
    }
    // A FUSE mount's source is free text its maker chose ("fsname=/dev/sdb1"): it names the
    // device only when root made the mount. The kernel records the maker as user_id; fusermount3
    // writes it itself and refuses one given by the user.
    if (detail::optionValue(mount.options, "user_id") == "0") {
        return deviceOfNode(mount.source);
    }
    return nullptr;
}

const MountEntry* SysTree::mountContaining(std::string_view path) const
{
    const MountEntry* best = nullptr;
    for (const MountEntry& m : mounts) {
        if (isWithin(path, m.target) &&
            (best == nullptr || m.target.size() >= best->target.size())) {
            best = &m;
        }
    }
    return best;
}

std::vector<const MountEntry*> SysTree::mountsOf(const BlockInfo& device) const
{
    std::vector<const MountEntry*> found;
    for (const MountEntry& m : mounts) {
        if (deviceOfMount(m) == &device) {
            found.push_back(&m);
        }
    }
    return found;
}

}  // namespace tarnwell::linuxtool
