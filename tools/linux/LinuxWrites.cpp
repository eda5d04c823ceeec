#include "linux/LinuxWrites.h"

#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <libmount/libmount.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "model/Text.h"
#include "platform/VerifiedIDs.h"

namespace tarnwell::linuxtool {

namespace fs = std::filesystem;

namespace {

// ---- Which devices may be written at all ----

std::string nodeOf(const BlockInfo& device)
{
    std::string node = "/dev/" + device.kernel;
    std::replace(node.begin() + 5, node.end(), '!', '/');
    return node;
}

enum class Shape { disk, partition };

// The device a name denotes now, refused unless it is an external physical drive (or a partition
// of one) that holds nothing of the running system. The survey must succeed: when the system
// storage cannot be established, nothing is written.
const BlockInfo& writableDevice(const SysTree& tree, const std::string& bsd, Shape shape)
{
    const BlockInfo* device = tree.byName(bsd);
    if (device == nullptr || (shape == Shape::disk) == device->partition.has_value()) {
        throw ToolError("Could not find disk: " + bsd);
    }
    const BlockInfo* disk = device->partition ? tree.byKernel(device->parent) : device;
    if (disk == nullptr || !tree.isExternal(*disk) || !tree.isPhysical(*disk)) {
        throw ToolError(bsd + " is not an external physical drive; refusing to change it");
    }
    const SystemStorage system = systemStorage(tree);
    for (const std::string& kernel : system.devices) {
        if (kernel == disk->kernel || kernel == device->kernel) {
            throw ToolError(bsd + " holds system storage; refusing to change it");
        }
        const BlockInfo* held = tree.byKernel(kernel);
        if (held != nullptr && held->parent == disk->kernel) {
            throw ToolError(bsd + " holds system storage; refusing to change it");
        }
    }
    return *device;
}

std::string errorText(int error)
{
    return std::strerror(error);
}

// A device open for writing, proven to be the device its name denotes.
class VerifiedTarget {
public:
    VerifiedTarget(std::string bsd, BlockInfo device, int fd)
        : bsd_(std::move(bsd)), device_(std::move(device)), fd_(fd)
    {
    }
    ~VerifiedTarget()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    VerifiedTarget(const VerifiedTarget&) = delete;
    VerifiedTarget& operator=(const VerifiedTarget&) = delete;

    int fd() const { return fd_; }
    const std::string& bsd() const { return bsd_; }
    const BlockInfo& device() const { return device_; }
    std::string node() const { return nodeOf(device_); }

private:
    std::string bsd_;
    BlockInfo device_;
    int fd_;
};

// Proves that `fd` is the device `bsd` denotes right now: the descriptor is a block device with
// the device number sysfs gives for the name, the kernel's disk sequence number of the open disk
// is the one in the name, and the name still resolves to the same sysfs object with the same
// start and size. Gives the whole disk as it stands now (for a whole disk, the device itself):
// its disk sequence number is the one of the open descriptor.
BlockInfo verifyDescriptor(int fd, const std::string& bsd, const BlockInfo& expected)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode) ||
        info.st_rdev != makedev(expected.major, expected.minor)) {
        throw ToolError("the device " + bsd + " changed while it was being opened");
    }
    std::uint64_t diskseq = 0;
    if (::ioctl(fd, BLKGETDISKSEQ, &diskseq) != 0) {
        throw ToolError("could not read the disk sequence number of " + bsd + ": " +
                        errorText(errno));
    }
    std::uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0 ||
        static_cast<std::int64_t>(bytes) != expected.bytes) {
        throw ToolError("the size of " + bsd + " changed");
    }
    const SysTree now = readTree(Roots{});
    const BlockInfo* current = now.byName(bsd);
    const BlockInfo* disk = current == nullptr
                                ? nullptr
                                : (current->partition ? now.byKernel(current->parent) : current);
    if (current == nullptr || disk == nullptr || !disk->diskseq) {
        throw ToolError("Could not find disk: " + bsd);
    }
    if (*disk->diskseq != diskseq || current->kernel != expected.kernel ||
        current->registryID != expected.registryID || current->startBytes != expected.startBytes ||
        current->bytes != expected.bytes || current->major != expected.major ||
        current->minor != expected.minor) {
        throw ToolError("the device " + bsd + " changed");
    }
    return *disk;
}

// Which recorded IDs a write must match. A partition that this run's own eraseDisk has just made
// is not in the worker's record (it did not exist when the worker checked); its disk is.
enum class Recorded { deviceAndDisk, diskOnly };

// The worker records the registry IDs it has just verified before it starts a writing tool. The
// device the descriptor was proven to be (and its disk) must carry those IDs still: a device
// re-attached after the worker's check has new ones and is refused as a device that is not there,
// before a byte is written. A tool run by hand has no record and is not held to one.
void checkWriteRecord(pid_t starter, const std::string& bsd, const BlockInfo& device,
                      const std::string& diskName, const BlockInfo& disk, Recorded recorded)
{
    const verified::Read record =
        verified::readStarter(std::string(verified::kLinuxDirectory), starter);
    const bool deviceAllowed =
        recorded == Recorded::diskOnly || verified::permits(record, bsd, device.registryID);
    const bool diskAllowed =
        disk.kernel == device.kernel || verified::permits(record, diskName, disk.registryID);
    if (!deviceAllowed || !diskAllowed) {
        throw ToolError("Could not find disk: " + bsd);
    }
}

// The one place where a writing tool opens a device for writing. `starter` is the process that
// started the tool, whose record of verified IDs the device must match once its descriptor is
// proven.
std::unique_ptr<VerifiedTarget> openForWriting(const std::string& bsd, Shape shape, bool exclusive,
                                               pid_t starter,
                                               Recorded recorded = Recorded::deviceAndDisk)
{
    const SysTree tree = readTree(Roots{});
    const BlockInfo device = writableDevice(tree, bsd, shape);
    const BlockInfo* disk = device.partition ? tree.byKernel(device.parent) : &device;
    if (device.readOnly || disk == nullptr || disk->readOnly) {
        // The phrases the worker reads as a write-protected medium.
        throw ToolError(bsd + " is write-protected: the medium is read-only");
    }
    const std::string diskName = tree.nameOf(*disk).value_or(disk->kernel);
    const std::string node = nodeOf(device);
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : 0));
    if (fd < 0) {
        // strerror gives the English phrases the worker matches: "Read-only file system",
        // "Permission denied", "Operation not permitted", "Device or resource busy".
        throw ToolError("could not open " + node + " (" + bsd + "): " + errorText(errno));
    }
    auto target = std::make_unique<VerifiedTarget>(bsd, device, fd);
    const BlockInfo openDisk = verifyDescriptor(fd, bsd, device);
    // On the object now held open: the record check and the writes concern the same device.
    checkWriteRecord(starter, bsd, device, diskName, openDisk, recorded);
    return target;
}

// Checks again, after another program wrote to the device, that the name still denotes the
// device held open.
void verifyStill(const VerifiedTarget& target)
{
    (void)verifyDescriptor(target.fd(), target.bsd(), target.device());
}

// ---- Running the file-system programs ----

struct ChildResult {
    int status = 0;  // exit status, or 128 + signal
    int signal = 0;
    std::string output;
};

// Runs a program by absolute path with a fixed environment; standard output and error go to an
// anonymous file, so that a program that leaves a daemon behind (the FUSE drivers) cannot hold
// our own output open.
ChildResult runProgram(const std::vector<std::string>& argv)
{
    const int capture = ::memfd_create("tool-output", MFD_CLOEXEC);
    if (capture < 0) {
        throw ToolError("could not capture the output of " + argv.front());
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, capture, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, capture, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    char locale[] = "LC_ALL=C";
    char* environment[] = {path, locale, nullptr};
    pid_t pid = 0;
    const int started =
        ::posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        ::close(capture);
        throw ToolError("could not start " + argv.front() + ": " + errorText(started));
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    ChildResult result;
    if (WIFEXITED(raw)) {
        result.status = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        result.signal = WTERMSIG(raw);
        result.status = 128 + result.signal;
    }
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(capture, buffer, sizeof buffer, offset);
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    ::close(capture);
    return result;
}

// A failed program becomes our answer: interrupted programs give 2 or 15 as the caller expects,
// every other failure 1, with the program's own words.
ToolAnswer programFailure(const std::string& what, const ChildResult& child)
{
    const int status = child.signal == SIGINT ? 2 : child.signal == SIGTERM ? 15 : 1;
    return {status, "", what + "\n" + child.output};
}

// ---- Mounts ----

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name = "root";
};

// The person the worker acts for. The worker is started by pkexec, which records the caller's
// uid in the worker's environment; the tools' own environment is fixed, so it is read from the
// parent process, and only when that process is our own worker executable.
Account callerAccount()
{
    Account account;
    const std::string parent = "/proc/" + std::to_string(::getppid());
    std::error_code error;
    const fs::path executable = fs::read_symlink(parent + "/exe", error);
    std::optional<uid_t> uid;
    if (!error && executable == fs::path(TARNWELL_WORKER_EXECUTABLE)) {
        std::ifstream environ(parent + "/environ", std::ios::binary);
        std::string entry;
        while (std::getline(environ, entry, '\0')) {
            if (entry.starts_with("PKEXEC_UID=")) {
                const std::string digits = entry.substr(11);
                if (!digits.empty() && digits.size() < 10 &&
                    std::all_of(digits.begin(), digits.end(),
                                [](char c) { return c >= '0' && c <= '9'; })) {
                    uid = static_cast<uid_t>(std::stoul(digits));
                }
            }
        }
    }
    if (!uid) {
        return account;
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return account;
    }
    return Account{found->pw_uid, found->pw_gid, found->pw_name};
}

bool kernelHas(std::string_view fstype)
{
    std::ifstream list("/proc/filesystems");
    std::string line;
    while (std::getline(list, line)) {
        const std::size_t tab = line.rfind('\t');
        if (tab != std::string::npos && line.substr(tab + 1) == fstype) {
            return true;
        }
    }
    return false;
}

// "/media/<user>/<label>", the first free one, as desktop automounters name them.
fs::path mountPointFor(const Account& account, const std::string& label, const std::string& bsd)
{
    const fs::path base = fs::path("/media") / account.name;
    fs::create_directories(base);
    // The user may enter the folder; nobody else may look into it.
    if (::chown(base.c_str(), 0, account.gid) != 0 || ::chmod(base.c_str(), 0750) != 0) {
        throw ToolError("could not prepare " + base.string() + ": " + errorText(errno));
    }
    // A label that is not UTF-8 (a Windows code page's) is named by its displayable spelling:
    // its raw bytes never become a path.
    std::string name = label.empty() ? bsd : lossyUTF8(label);
    for (char& c : name) {
        if (c == '/' || c == '\0') {
            c = '_';
        }
    }
    if (name == "." || name == "..") {
        name = bsd;
    }
    for (int n = 0; n < 100; ++n) {
        const fs::path candidate = base / (n == 0 ? name : name + " " + std::to_string(n));
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            return candidate;
        }
        if (errno != EEXIST) {
            throw ToolError("could not create " + candidate.string() + ": " + errorText(errno));
        }
    }
    throw ToolError("could not find a free mount point under " + base.string());
}

void removeMountPoint(const std::string& target)
{
    // Only the folders made for a mount under /media go; rmdir leaves anything that is not empty.
    if (target.starts_with("/media/")) {
        ::rmdir(target.c_str());
    }
}

// Unmounts every mount of the device, topmost first.
void unmountAll(const SysTree& tree, const BlockInfo& device, const std::string& bsd)
{
    const auto mounts = tree.mountsOf(device);
    bool fuse = false;
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        const MountEntry& mount = **it;
        fuse = fuse || mount.fstype.starts_with("fuse");
        std::unique_ptr<libmnt_context, decltype(&mnt_free_context)> context(mnt_new_context(),
                                                                             &mnt_free_context);
        mnt_context_set_target(context.get(), mount.target.c_str());
        mnt_context_disable_helpers(context.get(), 1);
        const int rc = mnt_context_umount(context.get());
        if (rc != 0 || mnt_context_get_status(context.get()) != 1) {
            const int error = mnt_context_get_syscall_errno(context.get());
            throw ToolError("Volume " + bsd + " on " + mount.target + " failed to unmount: " +
                            (error != 0 ? errorText(error) : "unmount refused"));
        }
        removeMountPoint(mount.target);
    }
    if (fuse) {
        // A FUSE driver lets go of the device only when its daemon has ended.
        const std::string node = nodeOf(device);
        for (int i = 0; i < 100; ++i) {
            const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

// Mounts the volume for the person who asked; the caller has checked that it is not mounted.
std::string mountFor(const BlockInfo& device, const std::string& bsd)
{
    const Probe found = probeDevice(nodeOf(device), device.major, device.minor, "", std::nullopt);
    if (found.fsType != "vfat" && found.fsType != "exfat") {
        throw ToolError("Volume " + bsd + " failed to mount: no FAT32 or exFAT file system");
    }
    const Account account = callerAccount();
    const fs::path target = mountPointFor(account, found.label, bsd);
    const std::string node = nodeOf(device);
    const std::string owner =
        "uid=" + std::to_string(account.uid) + ",gid=" + std::to_string(account.gid);
    try {
        if (kernelHas(found.fsType)) {
            std::unique_ptr<libmnt_context, decltype(&mnt_free_context)> context(mnt_new_context(),
                                                                                 &mnt_free_context);
            mnt_context_set_source(context.get(), node.c_str());
            mnt_context_set_target(context.get(), target.c_str());
            mnt_context_set_fstype(context.get(), found.fsType.c_str());
            const std::string options = "nodev,nosuid," + owner + ",fmask=0133,dmask=0022" +
                                        (found.fsType == "vfat" ? ",shortname=mixed,utf8" : "");
            mnt_context_set_options(context.get(), options.c_str());
            mnt_context_disable_helpers(context.get(), 1);
            if (mnt_context_mount(context.get()) != 0 ||
                mnt_context_get_status(context.get()) != 1) {
                const int error = mnt_context_get_syscall_errno(context.get());
                throw ToolError("Volume " + bsd + " failed to mount: " +
                                (error != 0 ? errorText(error) : "mount refused"));
            }
        } else {
            // No driver in this kernel: the FUSE drivers, with the device as the mount's source.
            std::vector<std::string> argv;
            if (found.fsType == "vfat") {
                argv = {"/usr/bin/fusefat", "-o",
                        "rw+,allow_other,nodev,nosuid,fsname=" + node + "," + owner + ",umask=0022",
                        node, target.string()};
            } else {
                argv = {"/usr/sbin/mount.exfat-fuse", node, target.string(), "-o",
                        "allow_other,nodev,nosuid," + owner + ",fmask=0133,dmask=0022"};
            }
            const ChildResult child = runProgram(argv);
            if (child.status != 0) {
                throw ToolError("Volume " + bsd + " failed to mount: " + child.output);
            }
        }
    } catch (...) {
        ::rmdir(target.c_str());
        throw;
    }
    // The mount table must now name the device at the new mount point.
    const SysTree after = readTree(Roots{});
    const BlockInfo* now = after.byName(bsd);
    bool mounted = false;
    if (now != nullptr) {
        for (const MountEntry* m : after.mountsOf(*now)) {
            mounted = mounted || m->target == target.string();
        }
    }
    if (!mounted) {
        ::umount2(target.c_str(), MNT_DETACH);
        ::rmdir(target.c_str());
        throw ToolError("Volume " + bsd + " failed to mount: the mount table does not show it");
    }
    return target.string();
}

// ---- Writing file systems ----

ToolAnswer makeFileSystem(const std::string& fileSystem, std::optional<std::int64_t> clusterBytes,
                          const std::string& label, const std::string& bsd, pid_t starter,
                          Recorded recorded = Recorded::deviceAndDisk)
{
    // Right before the program starts, as the program gets the node's path and not our descriptor.
    const auto target = openForWriting(bsd, Shape::partition, false, starter, recorded);
    std::vector<std::string> argv;
    const std::string node = target->node();
    if (fileSystem == "FAT32") {
        argv = {"/usr/sbin/mkfs.fat", "-F", "32"};
        if (clusterBytes) {
            const std::int64_t sector = target->device().logicalBlock;
            if (*clusterBytes % sector != 0) {
                return {1, "",
                        "newfs_msdos: the cluster size " + std::to_string(*clusterBytes) +
                            " is not a multiple of the sector size\n"};
            }
            argv.insert(argv.end(), {"-S", std::to_string(sector), "-s",
                                     std::to_string(*clusterBytes / sector)});
        }
        if (!label.empty()) {
            argv.insert(argv.end(), {"-n", label});
        }
    } else {
        argv = {"/usr/sbin/mkfs.exfat"};
        if (clusterBytes) {
            argv.insert(argv.end(), {"-c", std::to_string(*clusterBytes)});
        }
        if (!label.empty()) {
            argv.insert(argv.end(), {"-L", label});
        }
    }
    argv.push_back(node);
    // The node was proven to be the named device just now and is proven again right after the
    // program; the descriptor held meanwhile keeps the kernel from handing out its number anew.
    const ChildResult child = runProgram(argv);
    verifyStill(*target);
    if (child.status != 0) {
        return programFailure("could not write the file system on " + bsd, child);
    }
    ::fsync(target->fd());
    return {0, "Finished erase on " + bsd + "\n", ""};
}

// ---- Partition maps ----

void blkpg(int fd, int op, int number, std::int64_t start, std::int64_t length)
{
    blkpg_partition partition{};
    partition.start = start;
    partition.length = length;
    partition.pno = number;
    blkpg_ioctl_arg arg{};
    arg.op = op;
    arg.datalen = sizeof partition;
    arg.data = &partition;
    if (::ioctl(fd, BLKPG, &arg) != 0) {
        throw ToolError(
            std::string(op == BLKPG_ADD_PARTITION ? "could not add" : "could not remove") +
            " partition " + std::to_string(number) + ": " + errorText(errno));
    }
}

struct NewPartition {
    std::int64_t start = 0;
    std::int64_t bytes = 0;
};

// Writes a new map with one data partition over the whole disk through the verified descriptor.
NewPartition writeMap(const VerifiedTarget& disk, const std::string& fileSystem,
                      const std::string& scheme)
{
    std::unique_ptr<fdisk_context, decltype(&fdisk_unref_context)> context(fdisk_new_context(),
                                                                           &fdisk_unref_context);
    if (!context ||
        fdisk_assign_device_by_fd(context.get(), disk.fd(), disk.node().c_str(), 0) != 0) {
        throw ToolError("could not read the partition map of " + disk.bsd());
    }
    // Old signatures in the area of the new map would make the disk look like two things.
    fdisk_enable_wipe(context.get(), 1);
    const char* labelName = scheme == "GPT" ? "gpt" : "dos";
    if (fdisk_create_disklabel(context.get(), labelName) != 0) {
        throw ToolError("could not create the partition map on " + disk.bsd());
    }
    fdisk_label* label = fdisk_get_label(context.get(), labelName);
    fdisk_parttype* type =
        scheme == "GPT"
            ? fdisk_label_get_parttype_from_string(label, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")
            : fdisk_label_get_parttype_from_code(label, fileSystem == "FAT32" ? 0x0C : 0x07);
    std::unique_ptr<fdisk_partition, decltype(&fdisk_unref_partition)> partition(
        fdisk_new_partition(), &fdisk_unref_partition);
    if (type == nullptr || !partition) {
        throw ToolError("could not describe the new partition");
    }
    fdisk_partition_set_type(partition.get(), type);
    fdisk_unref_parttype(type);
    fdisk_partition_start_follow_default(partition.get(), 1);
    fdisk_partition_end_follow_default(partition.get(), 1);
    // The number given, so that an MBR does not ask whether the partition is primary.
    fdisk_partition_set_partno(partition.get(), 0);
    std::size_t number = 0;
    if (fdisk_add_partition(context.get(), partition.get(), &number) != 0 || number != 0) {
        throw ToolError("could not add the data partition on " + disk.bsd());
    }
    if (fdisk_write_disklabel(context.get()) != 0) {
        throw ToolError("could not write the partition map on " + disk.bsd() + ": " +
                        errorText(errno));
    }
    fdisk_partition* written = nullptr;
    if (fdisk_get_partition(context.get(), 0, &written) != 0 || written == nullptr) {
        throw ToolError("could not read back the new partition on " + disk.bsd());
    }
    const std::int64_t sector = static_cast<std::int64_t>(fdisk_get_sector_size(context.get()));
    NewPartition made{static_cast<std::int64_t>(fdisk_partition_get_start(written)) * sector,
                      static_cast<std::int64_t>(fdisk_partition_get_size(written)) * sector};
    fdisk_unref_partition(written);
    // The descriptor stays ours; libfdisk only lets go of it.
    fdisk_deassign_device(context.get(), 1);
    if (::fsync(disk.fd()) != 0) {
        throw ToolError("could not write the partition map on " + disk.bsd() + ": " +
                        errorText(errno));
    }
    return made;
}

}  // namespace

ToolAnswer unmountVolume(const std::string& volume)
{
    const SysTree tree = readTree(Roots{});
    const BlockInfo& device = writableDevice(tree, volume, Shape::partition);
    unmountAll(tree, device, volume);
    return {0, "Volume " + volume + " unmounted\n", ""};
}

ToolAnswer unmountDisk(const std::string& disk)
{
    const SysTree tree = readTree(Roots{});
    const BlockInfo& device = writableDevice(tree, disk, Shape::disk);
    for (const BlockInfo* partition : tree.partitionsOf(device)) {
        unmountAll(tree, *partition, tree.nameOf(*partition).value_or(partition->kernel));
    }
    unmountAll(tree, device, disk);
    return {0, "Unmount of all volumes on " + disk + " was successful\n", ""};
}

ToolAnswer mountVolume(const std::string& volume)
{
    const SysTree tree = readTree(Roots{});
    const BlockInfo& device = writableDevice(tree, volume, Shape::partition);
    const auto mounts = tree.mountsOf(device);
    if (!mounts.empty()) {
        return {0, "Volume " + volume + " is already mounted at " + mounts.front()->target + "\n",
                ""};
    }
    const std::string target = mountFor(device, volume);
    return {0, "Volume " + volume + " mounted at " + target + "\n", ""};
}

ToolAnswer eraseVolume(const std::string& fileSystem, const std::string& name,
                       const std::string& volume, pid_t starter)
{
    if (name == "%noformat%") {
        // Left for a formatting tool; still proven writable and unmounted here.
        const auto target = openForWriting(volume, Shape::partition, true, starter);
        return {0, "Finished erase on " + volume + "\n", ""};
    }
    {
        // Exclusive open: a mounted volume is refused before anything is written.
        const auto target = openForWriting(volume, Shape::partition, true, starter);
    }
    return makeFileSystem(fileSystem, std::nullopt, name, volume, starter);
}

ToolAnswer eraseDisk(const std::string& fileSystem, const std::string& name,
                     const std::string& scheme, const std::string& disk, pid_t starter)
{
    NewPartition made;
    {
        const auto target = openForWriting(disk, Shape::disk, true, starter);
        const SysTree tree = readTree(Roots{});
        const BlockInfo* current = tree.byName(disk);
        if (current == nullptr) {
            throw ToolError("Could not find disk: " + disk);
        }
        // The kernel learns of each changed partition from us; no partition parser is needed.
        for (const BlockInfo* partition : tree.partitionsOf(*current)) {
            blkpg(target->fd(), BLKPG_DEL_PARTITION, static_cast<int>(*partition->partition), 0, 0);
        }
        made = writeMap(*target, fileSystem, scheme);
        verifyStill(*target);
        try {
            blkpg(target->fd(), BLKPG_ADD_PARTITION, 1, made.start, made.bytes);
        } catch (const ToolError&) {
            // A kernel that re-read the new map itself already has the partition.
            const SysTree again = readTree(Roots{});
            const BlockInfo* first = again.byName(disk + "s1");
            if (first == nullptr || first->startBytes != made.start || first->bytes != made.bytes) {
                throw;
            }
        }
    }
    const std::string partition = disk + "s1";
    if (name == "%noformat%") {
        return {0, "Finished partitioning on " + disk + "\n", ""};
    }
    // The partition is this run's own, made on the disk just taken; the disk's recorded ID still
    // has to hold.
    return makeFileSystem(fileSystem, std::nullopt, name, partition, starter, Recorded::diskOnly);
}

ToolAnswer repairVolume(const std::string& volume, pid_t starter)
{
    const SysTree tree = readTree(Roots{});
    const BlockInfo& device = writableDevice(tree, volume, Shape::partition);
    const Probe found = probeDevice(nodeOf(device), device.major, device.minor, "", std::nullopt);
    if (found.fsType != "vfat") {
        return {1, "", "repairVolume: " + volume + " holds no FAT file system\n"};
    }
    const bool wasMounted = !tree.mountsOf(device).empty();
    unmountAll(tree, device, volume);
    ChildResult check;
    {
        const auto target = openForWriting(volume, Shape::partition, false, starter);
        const std::string node = target->node();
        // fsck.fat ends with 1 after it has corrected errors; a second, read-only pass decides.
        const ChildResult repair = runProgram({"/usr/sbin/fsck.fat", "-a", "-w", node});
        verifyStill(*target);
        if (repair.signal != 0 || (repair.status != 0 && repair.status != 1)) {
            return programFailure("File system check exit code is " + std::to_string(repair.status),
                                  repair);
        }
        check = runProgram({"/usr/sbin/fsck.fat", "-n", node});
        verifyStill(*target);
        if (check.status != 0) {
            return programFailure("File system verify or repair failed", check);
        }
    }
    std::string answer = "File system check exit code is 0\nRepaired " + volume + "\n";
    if (wasMounted) {
        answer += "Volume " + volume + " mounted at " + mountFor(device, volume) + "\n";
    }
    return {0, answer, ""};
}

ToolAnswer newfs(const std::string& fileSystem, std::int64_t clusterBytes, const std::string& label,
                 const std::string& rawPath, pid_t starter)
{
    constexpr std::string_view kRaw = "/dev/r";
    if (!rawPath.starts_with(kRaw)) {
        return {1, "", "newfs: " + rawPath + " is not a raw device path\n"};
    }
    return makeFileSystem(fileSystem, clusterBytes, label, rawPath.substr(kRaw.size()), starter);
}

}  // namespace tarnwell::linuxtool
