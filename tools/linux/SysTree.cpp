#include "linux/SysTree.h"

#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "platform/linux/DeviceNames.h"

namespace tarnwell::linuxtool {

namespace fs = std::filesystem;

namespace {

using platform::linuxdev::readAttribute;

template <typename Number>
std::optional<Number> number(const std::optional<std::string>& text)
{
    if (!text || text->empty()) {
        return std::nullopt;
    }
    Number value{};
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) {
        return std::nullopt;
    }
    return value;
}

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes)
{
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return text.starts_with(p); });
}

// The transport as people name it, from the device's place in the sysfs device hierarchy
// (…/usb2/2-1/…/block/sdb, …/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0, …/fw1/fw1.0/…).
std::string busOf(const std::string& kernel, const std::string& devicePath)
{
    auto has = [&](std::string_view segment) {
        return devicePath.find(segment) != std::string::npos;
    };
    if (kernel.starts_with("loop")) {
        return "Loop";
    }
    if (has("/usb")) {
        return "USB";
    }
    if (has("/mmc_host/") || kernel.starts_with("mmcblk")) {
        return "SD Card";
    }
    if (has("/firewire") || has("/fw")) {
        return "FireWire";
    }
    if (has("/thunderbolt") || has("/domain")) {
        return "Thunderbolt";
    }
    if (has("/nvme")) {
        return "PCI-Express";
    }
    if (has("/ata")) {
        return "SATA";
    }
    if (has("/virtio")) {
        return "Virtual Interface";
    }
    return "";
}

void readDevice(const fs::path& sys, const fs::directory_entry& entry, BlockInfo& d)
{
    const fs::path dir = entry.path();
    d.kernel = dir.filename().string();
    std::error_code error;
    const fs::path real = fs::canonical(dir, error);
    if (auto dev = readAttribute(dir / "dev")) {
        const auto colon = dev->find(':');
        if (colon != std::string::npos) {
            d.major = number<unsigned>(dev->substr(0, colon)).value_or(0);
            d.minor = number<unsigned>(dev->substr(colon + 1)).value_or(0);
        }
    }
    d.bytes = number<std::int64_t>(readAttribute(dir / "size")).value_or(0) * 512;
    d.partition = number<std::uint32_t>(readAttribute(dir / "partition"));
    if (d.partition && !error) {
        d.parent = real.parent_path().filename().string();
        d.startBytes = number<std::int64_t>(readAttribute(dir / "start")).value_or(0) * 512;
    } else {
        d.diskseq = number<std::uint64_t>(readAttribute(dir / "diskseq"));
    }
    d.removable = readAttribute(dir / "removable") == "1";
    d.readOnly = readAttribute(dir / "ro") == "1";
    for (const auto& slave : fs::directory_iterator(dir / "slaves", error)) {
        d.slaves.push_back(slave.path().filename().string());
    }
    std::sort(d.slaves.begin(), d.slaves.end());
    if (auto backing = readAttribute(dir / "loop/backing_file")) {
        constexpr std::string_view kDeleted = " (deleted)";
        if (backing->ends_with(kDeleted)) {
            backing->resize(backing->size() - kDeleted.size());
        }
        d.backingFile = *backing;
    }
    d.dmName = readAttribute(dir / "dm/name").value_or("");
    std::string vendor = readAttribute(dir / "device/vendor").value_or("");
    std::string model = readAttribute(dir / "device/model").value_or("");
    if (model.empty()) {
        model = readAttribute(dir / "device/name").value_or("");  // MMC cards
    }
    d.model = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) {
        d.registryID = static_cast<std::uint64_t>(info.st_ino);
    }
    const fs::path device = fs::canonical(dir / "device", error);
    const std::string devicePath = error ? real.string() : device.string();
    d.bus = busOf(d.kernel, devicePath);
    // A hot-plug port (USB, Thunderbolt) marks the devices behind it "removable".
    if (!error) {
        for (fs::path p = device; p.has_relative_path() && p != sys / "devices" && p != sys;
             p = p.parent_path()) {
            if (readAttribute(p / "removable") == "removable") {
                d.hotplug = true;
                break;
            }
            if (p == p.parent_path()) {
                break;
            }
        }
    }
}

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

bool isWithin(std::string_view path, std::string_view directory)
{
    if (directory == "/") {
        return path.starts_with("/");
    }
    return path.starts_with(directory) &&
           (path.size() == directory.size() || path[directory.size()] == '/');
}

std::optional<unsigned> fuseConnection(const fs::path& fdinfo)
{
    // "fuse_connection:\t41": the connection a /dev/fuse descriptor serves (Linux 6.x fdinfo).
    std::ifstream file(fdinfo);
    constexpr std::string_view kKey = "fuse_connection:";
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with(kKey)) {
            std::string_view value = std::string_view(line).substr(kKey.size());
            while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) {
                value.remove_prefix(1);
            }
            return number<unsigned>(std::string(value));
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<FuseServer> readFuseServers(const fs::path& proc)
{
    std::vector<FuseServer> servers;
    std::error_code error;
    for (fs::directory_iterator process(proc, error), end; !error && process != end;
         process.increment(error)) {
        const std::string name = process->path().filename().string();
        const auto pid = number<pid_t>(name);
        if (!pid) {
            continue;
        }
        FuseServer server;
        server.pid = *pid;
        bool servesFuse = false;
        std::error_code fdError;
        const fs::path fds = process->path() / "fd";
        for (fs::directory_iterator fd(fds, fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            // Only what lies under /dev is looked at: stat on a file of a FUSE mount would ask
            // its driver, which may not answer.
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd->path(), linkError);
            if (linkError || !target.string().starts_with("/dev/")) {
                continue;
            }
            struct stat info {};
            if (::stat(fd->path().c_str(), &info) != 0) {
                continue;
            }
            if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(10, 229)) {
                servesFuse = true;
                if (!server.connection) {
                    server.connection =
                        fuseConnection(process->path() / "fdinfo" / fd->path().filename());
                }
            } else if (S_ISBLK(info.st_mode)) {
                server.devices.emplace_back(major(info.st_rdev), minor(info.st_rdev));
            }
        }
        if (servesFuse && !server.devices.empty()) {
            servers.push_back(std::move(server));
        }
    }
    return servers;
}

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
    std::sort(found.begin(), found.end(),
              [](const BlockInfo* a, const BlockInfo* b) { return *a->partition < *b->partition; });
    return found;
}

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
            if (!d.dmName.empty() && d.dmName == name) {
                return &d;
            }
        }
        return nullptr;
    }
    const std::optional<std::string> kernel = platform::linuxdev::kernelNameOfNode(path);
    return kernel ? byKernel(*kernel) : nullptr;
}

const BlockInfo* SysTree::deviceOfMount(const MountEntry& mount) const
{
    if (mount.major != 0) {
        return byNumber(mount.major, mount.minor);
    }
    if (const BlockInfo* device = deviceOfNode(mount.source)) {
        return device;
    }
    if (mount.fstype == "fuse" || mount.fstype.starts_with("fuse.")) {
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

bool SysTree::isExternal(const BlockInfo& disk) const
{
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

std::vector<SwapEntry> parseSwaps(std::string_view text)
{
    std::vector<SwapEntry> swaps;
    std::istringstream lines{std::string(text)};
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (header) {  // "Filename  Type  Size  Used  Priority"
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string path;
        std::string type;
        if (!(fields >> path >> type)) {
            continue;
        }
        // Paths with blanks are written with octal escapes ("\040").
        std::string unescaped;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (path[i] == '\\' && i + 3 < path.size()) {
                const std::string digits = path.substr(i + 1, 3);
                if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) {
                        return c >= '0' && c <= '7';
                    })) {
                    unescaped.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                    i += 3;
                    continue;
                }
            }
            unescaped.push_back(path[i]);
        }
        swaps.push_back({unescaped, type == "partition"});
    }
    return swaps;
}

std::set<std::string> readLoopAllowList(const fs::path& path, uid_t trustedOwner)
{
    struct stat info {};
    // Only a plain file that nobody but its trusted owner can change counts; anything else is
    // ignored, so an unprivileged user cannot make a loop device look like a drive.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != trustedOwner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    struct stat folder {};
    if (::lstat(path.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        folder.st_uid != trustedOwner || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    std::set<std::string> names;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
            line.pop_back();
        }
        const bool wellFormed =
            line.size() > 4 && line.starts_with("loop") &&
            std::all_of(line.begin() + 4, line.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (wellFormed) {
            names.insert(line);
        }
    }
    return names;
}

SysTree readTree(const Roots& roots)
{
    SysTree tree;
    tree.sys = roots.sys;
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(roots.sys / "class/block", error)) {
        entries.push_back(entry);
    }
    if (error) {
        throw ToolError("could not read the block devices");
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
        BlockInfo d;
        readDevice(roots.sys, entry, d);
        tree.devices.push_back(std::move(d));
    }
    // A partition's sector size is its disk's.
    for (BlockInfo& d : tree.devices) {
        const fs::path disk = roots.sys / "class/block" / (d.partition ? d.parent : d.kernel);
        d.logicalBlock =
            number<int>(readAttribute(disk / "queue/logical_block_size")).value_or(512);
    }
    std::stable_partition(tree.devices.begin(), tree.devices.end(),
                          [](const BlockInfo& d) { return !d.partition; });
    tree.mounts = readMounts(roots.mountinfo);
    std::ifstream swaps(roots.swaps);
    tree.swaps = parseSwaps(std::string{std::istreambuf_iterator<char>(swaps), {}});
    tree.allowedLoops = readLoopAllowList(roots.loopAllowList, roots.trustedOwner);
    if (!roots.proc.empty()) {
        tree.fuseServers = readFuseServers(roots.proc);
    }
    return tree;
}

// ---- System storage ----

namespace {

// File systems that stand on no local device: nothing to protect beneath them.
bool standsOnNoDevice(std::string_view fstype)
{
    constexpr std::array<std::string_view, 11> kNoDevice{"tmpfs", "ramfs", "devtmpfs", "proc",
                                                         "sysfs", "nfs",   "nfs4",     "cifs",
                                                         "smb3",  "9p",    "virtiofs"};
    return std::find(kNoDevice.begin(), kNoDevice.end(), fstype) != kNoDevice.end() ||
           fstype.starts_with("fuse.sshfs");
}

class Tracer {
public:
    explicit Tracer(const SysTree& tree) : tree_(tree) {}

    // Adds the device and everything it stands on.
    void addDevice(const BlockInfo& device, int depth)
    {
        guard(depth);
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
        if (!device.backingFile.empty()) {
            const MountEntry* holder = tree_.mountContaining(device.backingFile);
            if (holder == nullptr) {
                throw ToolError("could not find the file system that holds " + device.backingFile);
            }
            traceMount(*holder, depth + 1);
        }
        // Every device of a multi-device btrfs holds the same file system.
        std::error_code error;
        for (const auto& filesystem : fs::directory_iterator(tree_.sys / "fs/btrfs", error)) {
            if (!fs::exists(filesystem.path() / "devices" / device.kernel, error)) {
                continue;
            }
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
                    const std::size_t end = std::min(value->find(':', start), value->size());
                    if (end > start) {
                        layers.push_back(value->substr(start, end - start));
                    }
                    start = end + 1;
                }
            }
            for (const std::string& layer : layers) {
                const MountEntry* holder = tree_.mountContaining(layer);
                if (holder == nullptr || holder == &mount) {
                    throw ToolError("could not find the file system that holds " + layer);
                }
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
    if (const BlockInfo* device = tree.deviceOfMount(*root)) {
        storage.rootDevice = device->kernel;
    }
    // The physical disk under "/": the first whole disk found that stacks on nothing else.
    const BlockInfo* whole = nullptr;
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

    for (const char* path : {"/boot", "/boot/efi", "/usr", "/var"}) {
        if (const MountEntry* mount = topmostAt(tree, path)) {
            tracer.traceMount(*mount, 0);
        }
    }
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
