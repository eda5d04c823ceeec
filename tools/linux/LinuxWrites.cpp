#include "linux/LinuxWrites.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "linux/ChildRun.h"
#include "linux/LinuxMounts.h"
#include "linux/PartitionMap.h"
#include "linux/TestHooks.h"
#include "linux/VolumeProbe.h"
#include "linux/PowerOff.h"
#include "PlistOutput.h"
#include "platform/Platform.h"
#include "platform/VerifiedIDs.h"
#include "platform/linux/DeviceNames.h"

namespace tarnwell::linuxtool {

namespace {

// ---- Which devices may be written at all ----

std::string nodeOf(const BlockInfo& device)
{
    return platform::linuxdev::deviceNode(device.kernel);
}

enum class Shape { disk, partition };

// The machine as the verbs that unmount or write see it: with the FUSE drivers that hold block
// devices, so that a FUSE mount whose source is not the device is still found.
SysTree readWithFuse()
{
    Roots roots;
    roots.proc = "/proc";
    return readTree(roots);
}

// Refuses a device that is mounted, or whose disk or partitions are: a write under a mounted
// file system corrupts it. An exclusive open cannot tell every case: a FUSE driver such as
// fusefat holds the device without claiming it, so the mount table decides (with the FUSE drivers
// that hold the devices, see readWithFuse).
void refuseMounted(const SysTree& tree, const BlockInfo& device)
{
    const BlockInfo* disk = device.partition ? tree.byKernel(device.parent) : &device;
    std::vector<const BlockInfo*> held{&device};
    if (disk != nullptr && disk != &device) {
        held.push_back(disk);
    }
    if (!device.partition) {
        const auto partitions = tree.partitionsOf(device);
        held.insert(held.end(), partitions.begin(), partitions.end());
    }
    for (const BlockInfo* d : held) {
        const std::string name = tree.nameOf(*d).value_or(d->kernel);
        const auto mounts = tree.mountsOf(*d);
        if (!mounts.empty()) {
            throw ToolError("could not unmount " + name + ": it is mounted at " +
                            mounts.front()->target + " (" + mounts.front()->fstype + ")");
        }
        // A driver whose connection the kernel does not name cannot be matched to its mount;
        // that it holds the device is enough.
        for (const FuseServer& server : tree.fuseServers) {
            for (const auto& [major, minor] : server.devices) {
                if (!server.connection && major == d->major && minor == d->minor) {
                    throw ToolError("could not unmount " + name + ": the FUSE driver " +
                                    std::to_string(server.pid) + " holds it");
                }
            }
        }
    }
}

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
    // A path to the device held here, for a program that opens the device itself: it can only
    // lead to this very device, never to one that took the node since.
    std::string heldPath() const
    {
        return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
    }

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

// Opens the node of `device` (what `bsd` denoted when the machine was read) with `flags` and
// proves that the descriptor is that device; `openDisk` is then its disk as the descriptor has it.
std::unique_ptr<VerifiedTarget> openVerified(const std::string& bsd, const BlockInfo& device,
                                             int flags, BlockInfo& openDisk)
{
    const std::string node = nodeOf(device);
    const int fd = ::open(node.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // strerror gives the English phrases the worker matches: "Read-only file system",
        // "Permission denied", "Operation not permitted", "Device or resource busy".
        throw ToolError("could not open " + node + " (" + bsd + "): " + errorText(errno));
    }
    auto target = std::make_unique<VerifiedTarget>(bsd, device, fd);
    openDisk = verifyDescriptor(fd, bsd, device);
    return target;
}

// The name of a device's disk as the machine was read.
std::string diskNameOf(const SysTree& tree, const BlockInfo& device)
{
    const BlockInfo* disk = device.partition ? tree.byKernel(device.parent) : &device;
    if (disk == nullptr) {
        throw ToolError("Could not find disk: " + tree.nameOf(device).value_or(device.kernel));
    }
    return tree.nameOf(*disk).value_or(disk->kernel);
}

// The record check of a verb that only unmounts: on the device and its disk as the machine was
// read.
void checkRecordOf(const SysTree& tree, pid_t starter, const std::string& bsd,
                   const BlockInfo& device)
{
    const BlockInfo* disk = device.partition ? tree.byKernel(device.parent) : &device;
    if (disk == nullptr) {
        throw ToolError("Could not find disk: " + bsd);
    }
    checkWriteRecord(starter, bsd, device, tree.nameOf(*disk).value_or(disk->kernel), *disk,
                     Recorded::deviceAndDisk);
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
    const std::string diskName = diskNameOf(tree, device);
    BlockInfo openDisk;
    auto target = openVerified(bsd, device, O_RDWR | (exclusive ? O_EXCL : 0), openDisk);
    // Looked at with the device held, so that a mount made before the open is seen.
    {
        const SysTree now = readWithFuse();
        const BlockInfo* current = now.byName(bsd);
        if (current == nullptr) {
            throw ToolError("Could not find disk: " + bsd);
        }
        refuseMounted(now, *current);
    }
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

// udev's lock, as its documentation asks of programs that write block devices: an exclusive
// flock() on the whole-disk node. While it is held, systemd-udevd neither probes the disk nor
// re-reads its partition table when a writer closes it (its "watch" rule), so it never sees a
// half-written map or file system. Each writing verb takes it before its first write and keeps it
// until its last check. udev's own probes hold the shared lock for a moment; a holder that does
// not let go within the limit fails the verb before anything is written.
class UdevLock {
public:
    explicit UdevLock(const std::string& bsd)
    {
        const SysTree tree = readTree(Roots{});
        const BlockInfo* device = tree.byName(bsd);
        const BlockInfo* disk =
            device == nullptr ? nullptr : device->partition ? tree.byKernel(device->parent) : device;
        if (disk == nullptr || !disk->diskseq) {
            throw ToolError("Could not find disk: " + bsd);
        }
        const std::string node = nodeOf(*disk);
        // Read-only: closing it again is no write that udev would answer with a new probe.
        fd_ = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0) {
            throw ToolError("could not open " + node + " (" + bsd + "): " + errorText(errno));
        }
        struct stat info {};
        std::uint64_t diskseq = 0;
        if (::fstat(fd_, &info) != 0 || !S_ISBLK(info.st_mode) ||
            info.st_rdev != makedev(disk->major, disk->minor) ||
            ::ioctl(fd_, BLKGETDISKSEQ, &diskseq) != 0 || diskseq != *disk->diskseq) {
            ::close(fd_);
            throw ToolError("the device " + bsd + " changed while it was being opened");
        }
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if ((error != EWOULDBLOCK && error != EINTR) ||
                std::chrono::steady_clock::now() >= end) {
                ::close(fd_);
                throw ToolError("could not lock " + node + " (" + bsd +
                                "): another program holds it: " + errorText(error));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~UdevLock() { ::close(fd_); }
    UdevLock(const UdevLock&) = delete;
    UdevLock& operator=(const UdevLock&) = delete;

private:
    static constexpr auto kWait = std::chrono::seconds(10);
    int fd_ = -1;
};

// The name of the first partition of a whole disk's name.
std::string firstPartition(const std::string& disk)
{
    const auto name = platform::linuxdev::parseDeviceName(disk);
    if (!name || name->partition) {
        throw ToolError("Could not find disk: " + disk);
    }
    return platform::linuxdev::deviceName(name->diskseq, 1);
}

// ---- Writing file systems ----

ToolAnswer makeFileSystem(const std::string& fileSystem, std::optional<std::int64_t> clusterBytes,
                          const std::string& label, const std::string& bsd, pid_t starter,
                          Recorded recorded = Recorded::deviceAndDisk)
{
    // Right before the program starts, as the program gets the node's path and not our descriptor.
    const auto target = openForWriting(bsd, Shape::partition, false, starter, recorded);
    std::vector<std::string> argv;
    const std::string node = target->heldPath();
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
    // The program opens the descriptor proven just now, held meanwhile; the name is proven again
    // right after the program.
    const ChildResult child = runProgram(argv);
    verifyStill(*target);
    if (child.status != 0) {
        return programFailure("could not write the file system on " + bsd, child);
    }
    ::fsync(target->fd());
    if (recorded == Recorded::deviceAndDisk) {
        // In place, the map still carries the type of what was there before (a FAT32 volume
        // turned exFAT would stay typed 0x0C). A map this run wrote is typed already.
        const SysTree tree = readTree(Roots{});
        const BlockInfo* disk = tree.byKernel(target->device().parent);
        const auto diskName = disk != nullptr ? tree.nameOf(*disk) : std::nullopt;
        if (!diskName) {
            throw ToolError("Could not find disk: " + bsd);
        }
        const auto whole = openForWriting(*diskName, Shape::disk, false, starter);
        setDataType({whole->fd(), whole->node(), *diskName}, *target->device().partition,
                    fileSystem);
        verifyStill(*whole);
        verifyStill(*target);
    }
    return {0, "Finished erase on " + bsd + "\n", ""};
}

}  // namespace

ToolAnswer unmountVolume(const std::string& volume, pid_t starter)
{
    const SysTree tree = readWithFuse();
    const BlockInfo& device = writableDevice(tree, volume, Shape::partition);
    // Only the volume the worker has just verified is unmounted, not one made since under its
    // name.
    checkRecordOf(tree, starter, volume, device);
    unmountAll(tree, device, volume);
    return {0, "Volume " + volume + " unmounted\n", ""};
}

ToolAnswer unmountDisk(const std::string& disk, pid_t starter)
{
    const SysTree tree = readWithFuse();
    const BlockInfo& device = writableDevice(tree, disk, Shape::disk);
    checkRecordOf(tree, starter, disk, device);
    for (const BlockInfo* partition : tree.partitionsOf(device)) {
        unmountAll(tree, *partition, tree.nameOf(*partition).value_or(partition->kernel));
    }
    unmountAll(tree, device, disk);
    return {0, "Unmount of all volumes on " + disk + " was successful\n", ""};
}

ToolAnswer verifyUnmounted(const std::string& disk)
{
    const SysTree tree = readWithFuse();
    refuseMounted(tree, writableDevice(tree, disk, Shape::disk));
    return {0, "No volume of " + disk + " is mounted\n", ""};
}

ToolAnswer mountVolume(const std::string& volume, pid_t starter)
{
    const SysTree tree = readWithFuse();
    const BlockInfo device = writableDevice(tree, volume, Shape::partition);
    const std::string diskName = diskNameOf(tree, device);
    pauseAt("mount-resolved");
    // The device is held from here until the mount is proven: while it is open the kernel cannot
    // give its device number or its loop binding to another drive, so what is proven now is what
    // gets mounted. Read-only: the mount opens the device for itself, and a descriptor opened for
    // writing would make udev re-read the partition map when it closes.
    BlockInfo openDisk;
    const auto held = openVerified(volume, device, O_RDONLY, openDisk);
    checkWriteRecord(starter, volume, device, diskName, openDisk, Recorded::deviceAndDisk);
    {
        const SysTree now = readWithFuse();
        const BlockInfo* current = now.byName(volume);
        const auto mounts = current != nullptr ? now.mountsOf(*current)
                                               : std::vector<const MountEntry*>{};
        if (!mounts.empty()) {
            return {0,
                    "Volume " + volume + " is already mounted at " + mounts.front()->target + "\n",
                    ""};
        }
    }
    const std::string target =
        mountFor(held->fd(), held->device(), volume, [&] { verifyStill(*held); });
    return {0, "Volume " + volume + " mounted at " + target + "\n", ""};
}

ToolAnswer eraseVolume(const std::string& fileSystem, const std::string& name,
                       const std::string& volume, pid_t starter)
{
    const UdevLock lock(volume);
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
                     const std::string& scheme, const std::string& disk, pid_t starter,
                     std::optional<std::int64_t> limit)
{
    const UdevLock lock(disk);
    NewPartition made;
    {
        const auto target = openForWriting(disk, Shape::disk, true, starter);
        // A size the disk cannot hold is refused before the old map is touched.
        if (limit && (*limit <= 0 || *limit > target->device().bytes)) {
            throw ToolError("could not describe the new partition within " +
                            std::to_string(*limit) + " bytes of " + disk + ": the disk holds " +
                            std::to_string(target->device().bytes) + " bytes");
        }
        const SysTree tree = readTree(Roots{});
        const BlockInfo* current = tree.byName(disk);
        if (current == nullptr) {
            throw ToolError("Could not find disk: " + disk);
        }
        // The kernel learns of each changed partition from us; no partition parser is needed.
        for (const BlockInfo* partition : tree.partitionsOf(*current)) {
            removeKernelPartition(target->fd(), static_cast<int>(*partition->partition));
        }
        made = writeMap({target->fd(), target->node(), disk}, fileSystem, scheme, limit);
        verifyStill(*target);
        try {
            addKernelPartition(target->fd(), 1, made.start, made.bytes);
        } catch (const ToolError&) {
            // A kernel that re-read the new map itself already has the partition.
            const SysTree again = readTree(Roots{});
            const BlockInfo* first = again.byName(firstPartition(disk));
            if (first == nullptr || first->startBytes != made.start || first->bytes != made.bytes) {
                throw;
            }
        }
    }
    const std::string partition = firstPartition(disk);
    if (name == "%noformat%") {
        return {0, "Finished partitioning on " + disk + "\n", ""};
    }
    // The partition is this run's own, made on the disk just taken; the disk's recorded ID still
    // has to hold.
    return makeFileSystem(fileSystem, std::nullopt, name, partition, starter, Recorded::diskOnly);
}

namespace {

std::string printable(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte > 0x7E) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// The labels fsck.fat reports as invalid and then removes, in its words:
//   Volume label '../../root' stored in root directory is not valid.
//     Auto-removing label.
// A label may hold any byte, quotes and line feeds included, so the text around it is matched
// whole.
void removedLabels(std::string_view output, std::string_view head, std::string_view tail,
                   std::vector<std::string>& labels)
{
    std::size_t at = 0;
    while ((at = output.find(head, at)) != std::string_view::npos) {
        const std::size_t start = at + head.size();
        const std::size_t end = output.find(tail, start);
        if (end == std::string_view::npos) {
            return;
        }
        const std::string label(output.substr(start, end - start));
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
            labels.push_back(label);
        }
        at = end + tail.size();
    }
}

}  // namespace

std::vector<std::string> repairNotes(std::string_view output)
{
    std::vector<std::string> labels;
    removedLabels(output, "Volume label '",
                  "' stored in root directory is not valid.\n  Auto-removing label.", labels);
    removedLabels(output, "Label '",
                  "' stored in boot sector is not valid.\n  Auto-removing label from boot sector.",
                  labels);
    std::vector<std::string> notes;
    for (const std::string& label : labels) {
        notes.push_back("Removed the volume label '" + printable(label) +
                        "', which a FAT32 volume cannot keep");
    }
    // "Reclaimed 3 unused clusters (1536 bytes) in 1 chain." In its repairing mode fsck.fat
    // saves each lost chain as a file FSCKnnnn.REC in the top folder.
    constexpr std::string_view kReclaimed = "Reclaimed ";
    for (std::size_t at = output.find(kReclaimed); at != std::string_view::npos;
         at = output.find(kReclaimed, at + 1)) {
        if (at != 0 && output[at - 1] != '\n') {
            continue;
        }
        const std::size_t open = output.find(" (", at);
        const std::size_t bytesEnd = output.find(" bytes) in ", at);
        const std::size_t lineEnd = std::min(output.find('\n', at), output.size());
        if (open == std::string_view::npos || bytesEnd == std::string_view::npos ||
            bytesEnd > lineEnd || open > bytesEnd) {
            continue;
        }
        const std::string bytes(output.substr(open + 2, bytesEnd - open - 2));
        std::string chains(output.substr(bytesEnd + 11, lineEnd - bytesEnd - 11));
        if (!chains.empty() && chains.back() == '.') {
            chains.pop_back();
        }
        notes.push_back("Saved " + bytes + " bytes of lost data from " + chains +
                        " into FSCKnnnn.REC files in the volume's top folder");
    }
    return notes;
}

ToolAnswer repairVolume(const std::string& volume, pid_t starter)
{
    const SysTree tree = readWithFuse();
    const BlockInfo& device = writableDevice(tree, volume, Shape::partition);
    {
        BlockInfo openDisk;
        const auto looked = openVerified(volume, device, O_RDONLY, openDisk);
        if (probeDescriptor(looked->fd(), false).fsType != "vfat") {
            return {1, "", "repairVolume: " + volume + " holds no FAT file system\n"};
        }
    }
    const bool wasMounted = !tree.mountsOf(device).empty();
    // Only the volume the worker has just verified is unmounted.
    checkRecordOf(tree, starter, volume, device);
    unmountAll(tree, device, volume);
    ChildResult check;
    std::vector<std::string> notes;
    std::string answer;
    {
        const UdevLock lock(volume);
        const auto target = openForWriting(volume, Shape::partition, false, starter);
        const std::string node = target->heldPath();
        // fsck.fat ends with 1 after it has corrected errors; a second, read-only pass decides.
        const ChildResult repair = runProgram({"/usr/sbin/fsck.fat", "-a", "-w", node});
        verifyStill(*target);
        if (repair.signal != 0 || (repair.status != 0 && repair.status != 1)) {
            return programFailure("File system check exit code is " + std::to_string(repair.status),
                                  repair);
        }
        notes = repairNotes(repair.output);
        check = runProgram({"/usr/sbin/fsck.fat", "-n", node});
        verifyStill(*target);
        if (check.status != 0) {
            return programFailure("File system verify or repair failed", check);
        }
        answer = "File system check exit code is 0\nRepaired " + volume + "\n";
        for (const std::string& note : notes) {
            answer += "Note: " + note + "\n";
        }
        if (wasMounted) {
            // Put back where it was, while the repaired device is still held and proven.
            answer += "Volume " + volume + " mounted at " +
                      mountFor(target->fd(), target->device(), volume,
                               [&] { verifyStill(*target); }) +
                      "\n";
        }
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
    const std::string volume = rawPath.substr(kRaw.size());
    const UdevLock lock(volume);
    return makeFileSystem(fileSystem, clusterBytes, label, volume, starter);
}

}  // namespace tarnwell::linuxtool

// ---- Eject ----

namespace tarnwell::linuxtool {

ToolAnswer ejectDisk(const std::string& disk, pid_t starter)
{
    // Every volume unmounted first, as unmountDisk does; a volume that stays mounted stops here.
    {
        const SysTree tree = readWithFuse();
        const BlockInfo& device = writableDevice(tree, disk, Shape::disk);
        for (const BlockInfo* partition : tree.partitionsOf(device)) {
            unmountAll(tree, *partition, tree.nameOf(*partition).value_or(partition->kernel));
        }
        unmountAll(tree, device, disk);
    }

    // The disk held exclusively and proven to be the one named, as before a write: no volume of
    // it may be mounted again meanwhile, and a drive re-attached since the worker's check is not
    // the one to switch off. Read-only, so that write-protected media can be ejected too.
    const SysTree tree = readTree(Roots{});
    const BlockInfo device = writableDevice(tree, disk, Shape::disk);
    const std::string node = nodeOf(device);
    const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        throw ToolError("could not unmount " + disk + ": could not open " + node + ": " +
                        errorText(errno));
    }
    VerifiedTarget target(disk, device, fd);
    verifyDescriptor(fd, disk, device);
    {
        const SysTree now = readWithFuse();
        const BlockInfo* current = now.byName(disk);
        if (current == nullptr) {
            throw ToolError("Could not find disk: " + disk);
        }
        refuseMounted(now, *current);
    }
    checkWriteRecord(starter, disk, device, disk, device, Recorded::deviceAndDisk);

    // What the system still holds for the drive goes out to it before it loses power.
    ::fsync(fd);
    ::ioctl(fd, BLKFLSBUF, 0);

    std::error_code error;
    const std::filesystem::path sysDevice = std::filesystem::canonical(
        std::filesystem::path("/sys/class/block") / device.kernel / "device", error);
    const std::optional<std::filesystem::path> remove =
        error ? std::nullopt : usbRemoveAttribute(sysDevice);
    bool poweredOff = false;
    if (remove) {
        // The drive writes out its own cache and stops before its port goes dark; a bridge that
        // refuses the commands is still switched off, as the desktop does.
        (void)stopScsiUnit(fd);
        verifyDescriptor(fd, disk, device);
        poweredOff = writeOne(*remove);
    }
    nlohmann::json answer;
    answer[std::string(platform::kEjectPoweredOffKey)] = poweredOff;
    return {0, simtool::toXmlPlist(answer), ""};
}

}  // namespace tarnwell::linuxtool
