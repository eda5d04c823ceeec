/*
 * Checks the readers, and the rules that stand on them, without touching a real disk. A Machine
 * lays out a directory tree, tree() reads it through readTree, and systemStorage, listExternal,
 * pathInfo and survey answer from that snapshot; whatever a test adds to the machine afterwards
 * shows only in a newly read tree. What a device holds is supplied by probe functions passed in.
 * The later tests work on bytes and text alone: boot sectors, partition types, fdinfo, mount ids
 * and udev records. One of them makes real images and compares the result with blkid.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "linux/LinuxDiskutil.h"
#include "linux/SysTree.h"
#include "linux/SysTreeParts.h"
#include "linux/VolumeProbe.h"
#include "model/PlanRules.h"

namespace tarnwell::linuxtool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A miniature machine: sysfs devices laid out as the kernel lays them out (device directories
// under devices/, class/block links to them), a mount table in mountinfo form and a swap list.
class Machine {
public:
    // The process id and the counter give each machine a folder of its own, even when several live
    // in one test or test programs run side by side. Leftovers of an earlier run with the same
    // process id are cleared first.
    Machine()
    {
        root_ = fs::path(::testing::TempDir()) /
                ("machine-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(root_);
        fs::create_directories(root_ / "sys/class/block");
        fs::create_directories(root_ / "run/tarnwell");
        ::chmod((root_ / "run/tarnwell").c_str(), 0755);
        // parseSwaps drops the first line as the header, so without this one the first swap a test
        // adds would be lost.
        write(root_ / "swaps", "Filename\tType\tSize\tUsed\tPriority\n");
        // Tests that mount nothing still read this table, so the file has to exist.
        write(root_ / "mountinfo", "");
    }
    ~Machine() { fs::remove_all(root_); }

    // A whole disk at `parentPath` (below devices/), e.g. "pci0/usb1/1-1/1-1:1.0/host0/0:0:0:0".
    void disk(const std::string& kernel, int seq, unsigned major, unsigned minor,
              const std::string& parentPath, std::map<std::string, std::string> attributes = {})
    {
        // The "block" level between the device and the disk is what the kernel has too; busOf
        // looks for its segments in this path.
        const fs::path dir = root_ / "sys/devices" / parentPath / "block" / kernel;
        fs::create_directories(dir);
        // try_emplace keeps a value the test passed in, so these are defaults only. 2097152
        // sectors of 512 bytes make a disk of 1 GiB.
        attributes.try_emplace("size", "2097152");
        attributes.try_emplace("removable", "0");
        attributes.try_emplace("ro", "0");
        // A negative number leaves the file out, which makes a disk that nameOf cannot name.
        if (seq >= 0) {
            attributes["diskseq"] = std::to_string(seq);
        }
        attributes["dev"] = std::to_string(major) + ":" + std::to_string(minor);
        // Must come before the attributes are written: "device/model" then goes through this link
        // into the device's directory. Written first, it would create a real "device" folder and
        // the link could not be made. Virtual disks have no such link, as in sysfs.
        if (!parentPath.starts_with("virtual")) {
            fs::create_directory_symlink(root_ / "sys/devices" / parentPath, dir / "device");
        }
        for (const auto& [name, value] : attributes) {
            // Names such as "loop/backing_file" or "dm/name" need their folder first.
            fs::create_directories((dir / name).parent_path());
            write(dir / name, value + "\n");
        }
        link(kernel, dir);
        disks_[kernel] = dir;
    }

    void partition(const std::string& disk, const std::string& kernel, int number, unsigned major,
                   unsigned minor, long startSectors = 2048)
    {
        // The partition lies inside its disk's directory, because readDevice takes the parent's
        // name from there. The disk has to be declared first, or at() throws.
        const fs::path dir = disks_.at(disk) / kernel;
        fs::create_directories(dir);
        write(dir / "partition", std::to_string(number) + "\n");
        write(dir / "start", std::to_string(startSectors) + "\n");
        // A fixed length of 1000000 sectors, so with the default start of 2048 a partition ends at
        // sector 1002048.
        write(dir / "size", "1000000\n");
        write(dir / "dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
        link(kernel, dir);
        disks_[kernel] = dir;
    }

    // A device stacked on others (device-mapper, md).
    void stacked(const std::string& kernel, int seq, unsigned major, unsigned minor,
                 const std::vector<std::string>& slaves, const std::string& dmName = "")
    {
        std::map<std::string, std::string> attributes;
        if (!dmName.empty()) {
            attributes["dm/name"] = dmName;
        }
        disk(kernel, seq, major, minor, "virtual", attributes);
        fs::create_directories(disks_.at(kernel) / "slaves");
        for (const std::string& slave : slaves) {
            // The devices below must have been declared already. The reader uses just the link's
            // name, which is why it is the kernel name.
            fs::create_directory_symlink(disks_.at(slave), disks_.at(kernel) / "slaves" / slave);
        }
    }

    void mount(const std::string& line)
    {
        // The caller's line starts at the device number; the mount id and a parent id go in front.
        // The first mount of a machine becomes "21 1 254:1 / / rw …".
        std::ofstream(root_ / "mountinfo", std::ios::app) << ++mountId_ << " 1 " << line << "\n";
    }
    void swap(const std::string& path, const std::string& type)
    {
        std::ofstream(root_ / "swaps", std::ios::app) << path << "\t" << type << "\t1024\t0\t-2\n";
    }
    void btrfs(const std::string& uuid, const std::vector<std::string>& members)
    {
        // One link for each member in a folder named by the file system's UUID: this is how the
        // kernel shows which devices a btrfs spans, which a mount's single source does not tell.
        for (const std::string& m : members) {
            fs::create_directories(root_ / "sys/fs/btrfs" / uuid / "devices");
            fs::create_directory_symlink(disks_.at(m),
                                         root_ / "sys/fs/btrfs" / uuid / "devices" / m);
        }
    }
    // The mode is set by chmod after writing, because the mode of a newly created file depends on
    // the umask of whoever runs the tests.
    void allowLoops(const std::string& text, mode_t mode = 0644)
    {
        write(root_ / "run/tarnwell/external-loop-devices", text);
        ::chmod((root_ / "run/tarnwell/external-loop-devices").c_str(), mode);
    }

    Roots roots() const
    {
        Roots r;
        r.sys = root_ / "sys";
        r.mountinfo = root_ / "mountinfo";
        r.swaps = root_ / "swaps";
        r.loopAllowList = root_ / "run/tarnwell/external-loop-devices";
        // The files belong to whoever runs the tests, so that user stands where root stands on a
        // real system. `proc` is left empty: no FUSE drivers are looked for, and a test that needs
        // some fills in `fuseServers` itself.
        r.trustedOwner = ::getuid();
        return r;
    }
    SysTree tree() const { return readTree(roots()); }

private:
    static void write(const fs::path& path, const std::string& text)
    {
        std::ofstream(path) << text;
    }
    // The link is relative, as in sysfs ("../../devices/…"), and so is computed from the folder
    // that holds it.
    void link(const std::string& kernel, const fs::path& dir)
    {
        fs::create_directory_symlink(fs::relative(dir, root_ / "sys/class/block"),
                                     root_ / "sys/class/block" / kernel);
    }

    inline static int counter_ = 0;
    fs::path root_;
    int mountId_ = 20;
    // Kernel name to device directory, for partitions, stacked devices and btrfs members that
    // refer to a device by name.
    std::map<std::string, fs::path> disks_;
};

// The transport follows from these paths: "/usb1" reads as USB, "/nvme" as PCI-Express and "/ata1"
// as SATA. Several disks of one machine may share a path, since each has its own folder under
// "block".
constexpr const char* kUsbPort = "pci0000:00/0000:00:14.0/usb1/1-1";
const std::string kUsbDisk = std::string(kUsbPort) + "/1-1:1.0/host6/target6:0:0/6:0:0:0";
const std::string kNvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
const std::string kSata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";

// An ordinary encrypted laptop: EFI and /boot on the NVMe drive, LUKS holding LVM with root and
// swap, and a USB stick with one FAT32 partition mounted by the desktop.
void laptop(Machine& m)
{
    // The second argument is the sequence number that names the disk: the drive is disk1, the
    // three device-mapper devices disk2 to disk4, and the stick disk7 with partition disk7s1.
    m.disk("nvme0n1", 1, 259, 0, kNvme);
    m.partition("nvme0n1", "nvme0n1p1", 1, 259, 1);
    m.partition("nvme0n1", "nvme0n1p2", 2, 259, 2);
    m.partition("nvme0n1", "nvme0n1p3", 3, 259, 3);
    m.stacked("dm-0", 2, 254, 0, {"nvme0n1p3"}, "nvme0n1p3_crypt");
    m.stacked("dm-1", 3, 254, 1, {"dm-0"}, "vg-root");
    m.stacked("dm-2", 4, 254, 2, {"dm-0"}, "vg-swap");
    m.disk("sdb", 7, 8, 16, kUsbDisk, {{"removable", "1"}, {"device/model", "Flash Disk"}});
    m.partition("sdb", "sdb1", 1, 8, 17);
    m.mount("254:1 / / rw,relatime - ext4 /dev/mapper/vg-root rw");
    m.mount("259:2 / /boot rw,relatime - ext4 /dev/nvme0n1p2 rw");
    m.mount("259:1 / /boot/efi rw,relatime - vfat /dev/nvme0n1p1 rw,fmask=0077");
    // Major number 0 and a source that is no device: a mount that stands on nothing, which the
    // survey has to pass over because no system path is mounted there.
    m.mount("0:25 / /run rw - tmpfs tmpfs rw");
    m.mount("8:17 / /media/ann/STICK rw,nosuid,nodev - vfat /dev/sdb1 rw,uid=1000");
    m.swap("/dev/dm-2", "partition");
}

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// Tells nothing about any device, so that what a listing says comes from the tree alone.
Probe noProbe(const SysTree&, const BlockInfo&)
{
    return {};
}

TEST(SystemStorage, EncryptedLaptopTracesRootBootAndSwapDownToTheDriveButNotTheStick)
{
    Machine m;
    laptop(m);
    const SysTree tree = m.tree();
    const SystemStorage storage = systemStorage(tree);
    EXPECT_EQ(storage.rootWholeDisk, "nvme0n1");
    EXPECT_EQ(storage.rootDevice, "dm-1");
    // "/" leads from dm-1 over dm-0 and nvme0n1p3 to nvme0n1; the two boot mounts add nvme0n1p1
    // and nvme0n1p2, and swap adds dm-2. The order in which they are found is not under test,
    // hence the sorting.
    EXPECT_EQ(sorted(storage.devices),
              (std::vector<std::string>{"dm-0", "dm-1", "dm-2", "nvme0n1", "nvme0n1p1", "nvme0n1p2",
                                        "nvme0n1p3"}));

    // The stick is still listed, and "/" names the drive and every system device by diskseq.
    const json list = listExternal(tree, noProbe);
    ASSERT_EQ(list["AllDisksAndPartitions"].size(), 1u);
    EXPECT_EQ(list["AllDisksAndPartitions"][0]["DeviceIdentifier"], "disk7");
    EXPECT_EQ(list["AllDisksAndPartitions"][0]["Partitions"][0]["DeviceIdentifier"], "disk7s1");
    const json root = pathInfo(tree, "/", noProbe);
    // The whole disk is the drive at the bottom of the stack, sequence number 1, while the device
    // itself is the mapped one mounted at "/", dm-1 with number 3.
    EXPECT_EQ(root["ParentWholeDisk"], "disk1");
    EXPECT_EQ(root["DeviceIdentifier"], "disk3");
    EXPECT_EQ(root["MountPoint"], "/");
    const auto stores = root["APFSPhysicalStores"].get<std::vector<std::string>>();
    // disk3 is not asked for, since it is already the DeviceIdentifier above.
    for (const char* name : {"disk1", "disk1s1", "disk1s2", "disk1s3", "disk2", "disk4"}) {
        EXPECT_NE(std::find(stores.begin(), stores.end(), name), stores.end()) << name;
    }
    EXPECT_EQ(std::find(stores.begin(), stores.end(), "disk7"), stores.end());
    EXPECT_EQ(std::find(stores.begin(), stores.end(), "disk7s1"), stores.end());
}

TEST(SystemStorage, LiveSystemMediumOnAStickIsSystemStorage)
{
    Machine m;
    m.disk("sda", 1, 8, 0, kSata);
    m.disk("sdb", 5, 8, 16, kUsbDisk, {{"removable", "1"}});
    m.partition("sdb", "sdb1", 1, 8, 17);
    // The image lies on the stick: its path is inside the mount at /run/live/medium, and that is
    // the one link from the loop device to sdb1.
    m.disk("loop0", 9, 7, 0, "virtual",
           {{"loop/backing_file", "/run/live/medium/live/fs.squashfs"}});
    // The overlay has no device of its own. Its lower layer is the squashfs mount on loop0, whose
    // backing file leads to sdb1 and so to sdb; the upper layer is in memory and adds no device.
    m.mount(
        "0:30 / / rw - overlay overlay rw,lowerdir=/run/live/rootfs/fs.squashfs/,"
        "upperdir=/run/live/overlay/rw,workdir=/run/live/overlay/work");
    m.mount("0:25 / /run rw - tmpfs tmpfs rw");
    m.mount("8:17 / /run/live/medium ro - iso9660 /dev/sdb1 ro");
    m.mount("7:0 / /run/live/rootfs/fs.squashfs ro - squashfs /dev/loop0 ro");
    m.mount("0:26 / /run/live/overlay rw - tmpfs tmpfs rw");
    const SysTree tree = m.tree();
    const SystemStorage storage = systemStorage(tree);
    EXPECT_EQ(storage.rootWholeDisk, "sdb");
    // The built-in disk sda is present but holds nothing of the running system, so it must not
    // appear.
    EXPECT_EQ(sorted(storage.devices), (std::vector<std::string>{"loop0", "sdb", "sdb1"}));
    EXPECT_EQ(pathInfo(tree, "/", noProbe)["ParentWholeDisk"], "disk5");
}

TEST(SystemStorage, EveryDiskUnderRaidAndMultiDeviceBtrfsAndSwapCounts)
{
    Machine m;
    m.disk("sda", 1, 8, 0, kSata);
    m.partition("sda", "sda1", 1, 8, 1);
    m.partition("sda", "sda2", 2, 8, 2);
    m.disk("sdb", 2, 8, 16, kSata);
    m.partition("sdb", "sdb1", 1, 8, 17);
    m.disk("sdc", 3, 8, 32, kUsbDisk);  // second btrfs device, attached by USB
    // The one disk here that nothing uses: it must be missing from the result, which shows that
    // being attached by USB beside the others is not enough.
    m.disk("sdd", 4, 8, 48, kUsbDisk);
    m.partition("sdd", "sdd1", 1, 8, 49);
    m.disk("sde", 6, 8, 64, kUsbDisk);  // holds a swap file
    m.partition("sde", "sde1", 1, 8, 65);
    // Both halves of the mirror count. rootWholeDisk names a single disk, sda, but sdb and sdb1
    // must still be among the devices.
    m.stacked("md0", 5, 9, 0, {"sda1", "sdb1"});
    m.mount("9:0 / / rw - ext4 /dev/md0 rw");
    // btrfs mounts have major number 0, so the device comes from the source, /dev/sda2. The other
    // member, sdc, is known only from the btrfs folder made below.
    m.mount("0:40 / /var rw - btrfs /dev/sda2 rw,subvol=/var");
    m.mount("8:65 / /mnt/swapdisk rw - ext4 /dev/sde1 rw");
    m.btrfs("0d7c", {"sda2", "sdc"});
    // The escaped blank has to be decoded before the path can be placed: "/mnt/swapdisk/swap file"
    // lies in the mount of sde1, which brings in sde1 and sde.
    m.swap("/mnt/swapdisk/swap\\040file", "file");
    const SystemStorage storage = systemStorage(m.tree());
    EXPECT_EQ(storage.rootWholeDisk, "sda");
    EXPECT_EQ(sorted(storage.devices),
              (std::vector<std::string>{"md0", "sda", "sda1", "sda2", "sdb", "sdb1", "sdc", "sde",
                                        "sde1"}));
}

TEST(SystemStorage, FailsClosedWhenTheRootCannotBeTraced)
{
    struct Case {
        const char* what;
        std::vector<std::string> mounts;
    };
    // In each case some step of the trace has no answer: a source that is no device, a missing
    // "/", a device number without an entry, layers that lead back to the overlay itself, or
    // memory. The last one has a sound root and fails by /usr alone.
    const std::vector<Case> cases{
        {"root on a pool with no block device", {"0:33 / / rw - zfs rpool/ROOT/debian rw"}},
        {"no root in the mount table", {"8:1 / /home rw - ext4 /dev/sda1 rw"}},
        {"root on a device sysfs does not know", {"8:99 / / rw - ext4 /dev/sdz9 rw"}},
        {"overlay whose layers lie inside itself",
         {"0:30 / / rw - overlay overlay rw,lowerdir=/lower,upperdir=/upper"}},
        {"root in memory only", {"0:30 / / rw - tmpfs tmpfs rw"}},
        {"root fine, /usr untraceable",
         {"8:1 / / rw - ext4 /dev/sda1 rw", "0:34 / /usr rw - zfs rpool/usr rw"}},
    };
    for (const Case& c : cases) {
        // A new machine for each case, since mount lines are appended and would otherwise pile up.
        Machine m;
        m.disk("sda", 1, 8, 0, kSata);
        m.partition("sda", "sda1", 1, 8, 1);
        for (const std::string& line : c.mounts) {
            m.mount(line);
        }
        const SysTree tree = m.tree();
        EXPECT_THROW(systemStorage(tree), ToolError) << c.what;
        // The answer for "/" must fail too, and not come back with the system devices left out.
        EXPECT_THROW(pathInfo(tree, "/", noProbe), ToolError) << c.what;
    }
}

TEST(SysTree, ExternalAndPhysicalFollowTransportRemovabilityAndKind)
{
    Machine m;
    m.disk("sda", 1, 8, 0, kSata);
    m.disk("sdb", 2, 8, 16, kUsbDisk);
    m.disk("mmcblk0", 3, 179, 0, "pci0000:00/0000:00:1c.0/mmc_host/mmc0/mmc0:aaaa");
    m.disk("sdc", 4, 8, 32, kSata, {{"removable", "1"}});  // a card reader on SATA
    // Nothing in this path or in the drive's own flags says external. It counts as such only
    // through the mark written on the PCI device below, which readDevice finds one or more levels
    // up and records as `hotplug`.
    m.disk("nvme1n1", 5, 259, 9, "pci0000:00/0000:00:1d.4/0000:05:00.0/nvme/nvme1");
    m.disk("zram0", 6, 252, 0, "virtual");
    m.disk("md127", 7, 9, 127, "virtual");
    m.disk("nbd0", 8, 43, 0, "virtual");
    m.disk("loop3", 10, 7, 3, "virtual");
    m.disk("loop4", 11, 7, 4, "virtual");
    // USB, and so external by the rule, but it has no name and is missing from the list checked at
    // the end.
    m.disk("sdf", -1, 8, 80, kUsbDisk);  // no diskseq: cannot be named safely
    // A Thunderbolt enclosure: the PCI device behind a hot-plug port is marked removable.
    std::ofstream(m.roots().sys / "devices/pci0000:00/0000:00:1d.4/0000:05:00.0/removable")
        << "removable\n";
    // One good name and two that are not loop devices. The table below expects sda to stay
    // internal although the last line mentions it, and loop4, which is not listed, to be neither
    // external nor physical.
    m.allowLoops("loop3\nloop30x\n../sda\n");
    const SysTree tree = m.tree();
    struct Case {
        const char* kernel;
        bool external;
        bool physical;
        const char* bus;
    };
    const std::vector<Case> cases{
        {"sda", false, true, "SATA"},
        {"sdb", true, true, "USB"},
        {"mmcblk0", true, true, "SD Card"},
        {"sdc", true, true, "SATA"},
        {"nvme1n1", true, true, "PCI-Express"},
        {"zram0", false, false, ""},
        {"md127", false, false, ""},
        {"nbd0", false, false, ""},
        {"loop3", true, true, "Loop"},
        {"loop4", false, false, "Loop"},
    };
    for (const Case& c : cases) {
        const BlockInfo* d = tree.byKernel(c.kernel);
        ASSERT_NE(d, nullptr) << c.kernel;
        EXPECT_EQ(tree.isExternal(*d), c.external) << c.kernel;
        EXPECT_EQ(tree.isPhysical(*d), c.physical) << c.kernel;
        EXPECT_EQ(d->bus, c.bus) << c.kernel;
    }
    // Added after `tree` was read, so the listing below takes a new one.
    m.mount("8:0 / / rw - ext4 /dev/sda rw");
    const json list = listExternal(m.tree(), noProbe);
    std::vector<std::string> listed;
    for (const json& entry : list["AllDisksAndPartitions"]) {
        listed.push_back(entry["DeviceIdentifier"]);
    }
    // Disks come in the order of their kernel names, not of their numbers: loop3, mmcblk0,
    // nvme1n1, sdb, sdc.
    EXPECT_EQ(listed, (std::vector<std::string>{"disk10", "disk3", "disk5", "disk2", "disk4"}));
}

TEST(SysTree, LoopAllowListCountsOnlyWhenNobodyElseCouldHaveWrittenIt)
{
    Machine m;
    // Writable by the group, then by everyone, then by the owner alone: only the last is accepted,
    // for the same text and the same owner.
    m.allowLoops("loop3\n", 0664);
    EXPECT_TRUE(readLoopAllowList(m.roots().loopAllowList, ::getuid()).empty());
    m.allowLoops("loop3\n", 0646);
    EXPECT_TRUE(readLoopAllowList(m.roots().loopAllowList, ::getuid()).empty());
    m.allowLoops("loop3\n", 0644);
    EXPECT_EQ(readLoopAllowList(m.roots().loopAllowList, ::getuid()),
              (std::set<std::string>{"loop3"}));
    // Owned by someone other than the trusted owner: ignored.
    EXPECT_TRUE(readLoopAllowList(m.roots().loopAllowList, ::getuid() + 1).empty());
    // A writable folder lets anyone replace the file.
    ::chmod(m.roots().loopAllowList.parent_path().c_str(), 0777);
    // The file itself still has mode 0644 and the right owner here, so the folder alone makes the
    // difference.
    EXPECT_TRUE(readLoopAllowList(m.roots().loopAllowList, ::getuid()).empty());
}

TEST(SysTree, NamesFollowDiskseqAndMountsAreFoundByDeviceOrSource)
{
    Machine m;
    laptop(m);
    // The device number 0:60 says nothing, and no driver is known. The source is believed because
    // user_id is 0, so the mount counts as one of sdb1.
    m.mount("0:60 / /media/ann/EXF rw,nosuid,nodev - fuseblk /dev/sdb1 rw,user_id=0");
    const SysTree tree = m.tree();
    const BlockInfo* part = tree.byName("disk7s1");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->kernel, "sdb1");
    EXPECT_EQ(part->startBytes, 2048 * 512);
    // The disk exists but has no second partition; in the next line no disk has the number 8. Both
    // give null rather than the nearest match.
    EXPECT_EQ(tree.byName("disk7s2"), nullptr);
    EXPECT_EQ(tree.byName("disk8"), nullptr);
    std::vector<std::string> targets;
    for (const MountEntry* mount : tree.mountsOf(*part)) {
        targets.push_back(mount->target);
    }
    // The order is that of the mount table, so the mount made last comes last.
    EXPECT_EQ(targets, (std::vector<std::string>{"/media/ann/STICK", "/media/ann/EXF"}));
}

TEST(SysTree, FuseMountsStandOnADeviceThroughTheirDriverOrARootMadeSource)
{
    Machine m;
    laptop(m);
    // A user's mounts that name the stick's volume as their source, one with the option text
    // spelled to look like root's; root's fusefat mount whose source says nothing; a user's
    // mount of another kind.
    m.mount("0:61 / /home/eve/fake rw,nosuid,nodev - fuse.evil /dev/sdb1 rw,user_id=1000");
    // Options are compared from the start of each item, so "fsname=user_id=0" is the value of
    // fsname and the owner read is 1000.
    m.mount("0:62 / /home/eve/fake2 rw - fuse /dev/sdb1 rw,user_id=1000,fsname=user_id=0");
    // The mount is root's, but "fusefat" names no device, so it can be placed only through its
    // driver, whose connection number is the mount's minor number 63.
    m.mount("0:63 / /media/ann/FAT rw,nosuid,nodev - fuse fusefat rw,user_id=0,group_id=0");
    // With user_id 1000 the source is not even looked at, so it does not matter that this link
    // does not exist.
    m.mount("0:64 / /home/eve/disk rw - fuseblk /dev/disk/by-id/x rw,user_id=1000");
    SysTree tree = m.tree();
    const BlockInfo* part = tree.byName("disk7s1");
    ASSERT_NE(part, nullptr);
    // Asks anew at each call, since the answer changes once the drivers are filled in. `part`
    // stays valid meanwhile because the devices are left alone.
    auto targets = [&] {
        std::vector<std::string> found;
        for (const MountEntry* mount : tree.mountsOf(*part)) {
            found.push_back(mount->target);
        }
        return found;
    };
    EXPECT_EQ(targets(), (std::vector<std::string>{"/media/ann/STICK"}));
    // With the drivers known: fusefat's connection 63 holds the volume; a driver of the user's
    // mount 61 that holds nothing of it does not make it the volume's.
    tree.fuseServers = {{4711, 63, {{8, 17}}}, {4712, 61, {{8, 99}}}};
    // Connection 63 holds 8:17, which is sdb1. Connection 61 holds 8:99, which is no known device,
    // so that mount falls back to its owner, 1000, and is refused.
    EXPECT_EQ(targets(), (std::vector<std::string>{"/media/ann/STICK", "/media/ann/FAT"}));
    // A common beginning is not enough: after "/media/ann/STICK" a slash or the end must follow,
    // so "STICKER" belongs to "/".
    EXPECT_EQ(tree.mountContaining("/media/ann/STICKER")->target, "/");
    EXPECT_EQ(tree.mountContaining("/media/ann/STICK/a/b")->target, "/media/ann/STICK");
    const json info = pathInfo(tree, "/media/ann/STICK", noProbe);
    EXPECT_EQ(info["DeviceIdentifier"], "disk7s1");
    EXPECT_EQ(info["ParentWholeDisk"], "disk7");
    EXPECT_EQ(info["PartitionMapPartitionOffset"], 2048 * 512);
    EXPECT_EQ(info["Internal"], false);
    EXPECT_EQ(info["VirtualOrPhysical"], "Physical");
    EXPECT_EQ(info["RegistryEntryID"], part->registryID);
}

// Sizes and starts are counts of 512-byte sectors; one whose bytes would not fit in 63 bits
// (the multiplication overflowed) or that is not a count reads as 0.
TEST(SysTree, SectorCountsThatDoNotFitReadAsZero)
{
    // One more sector than the largest would be 2^63 bytes. A minus sign is not accepted for an
    // unsigned number, and "12 sectors" has text left over after the digits, so both read as no
    // count.
    const struct {
        const char* size;
        std::int64_t bytes;
    } rows[] = {{"2097152", 1073741824},
                {"18014398509481983", 9223372036854775296},  // the largest that fits
                {"18014398509481984", 0},
                {"151655555555555558", 0},
                {"-8", 0},
                {"12 sectors", 0}};
    for (const auto& row : rows) {
        Machine m;
        m.disk("sdb", 7, 8, 16, kUsbDisk, {{"size", row.size}});
        m.partition("sdb", "sdb1", 1, 8, 17, 1);
        const SysTree tree = m.tree();
        EXPECT_EQ(tree.byKernel("sdb")->bytes, row.bytes) << row.size;
    }
    Machine m;
    m.disk("sdb", 7, 8, 16, kUsbDisk);
    // The start goes through the same conversion as the size, so an offset that is too large also
    // becomes 0.
    m.partition("sdb", "sdb1", 1, 8, 17, 151655555555555558);
    EXPECT_EQ(m.tree().byKernel("sdb1")->startBytes, 0);
}

TEST(SysTree, SwapListUnescapesPaths)
{
    // The first line mixes blanks and tabs and the second has blanks only: fields may be split by
    // either.
    const auto swaps = parseSwaps(
        "Filename\tType\tSize\tUsed\tPriority\n/dev/dm-2  partition\t1\t0\t-2\n"
        "/swap\\040file file 1 0 -3\n");
    ASSERT_EQ(swaps.size(), 2u);
    EXPECT_EQ(swaps[0].path, "/dev/dm-2");
    EXPECT_TRUE(swaps[0].partition);
    EXPECT_EQ(swaps[1].path, "/swap file");
    EXPECT_FALSE(swaps[1].partition);
}

// ---- What is written on a device ----

std::vector<std::uint8_t> fatSector(unsigned sectorBytes, unsigned perCluster, unsigned reserved,
                                    unsigned fatSectors, std::uint32_t total, bool fat32)
{
    std::vector<std::uint8_t> s(512, 0);
    // Low byte first, as FAT stores its numbers: 512 put at 11 in two bytes becomes 0x00, 0x02.
    auto put = [&](std::size_t at, std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            s[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    put(11, sectorBytes, 2);
    s[13] = static_cast<std::uint8_t>(perCluster);
    put(14, reserved, 2);
    s[16] = 2;
    // FAT32 keeps its root directory in clusters and has 0 entries here; the older kinds have a
    // fixed table, 512 entries in these tests.
    put(17, fat32 ? 0 : 512, 2);
    put(32, total, 4);
    // The length of one FAT is a 4-byte number at 36 for FAT32 and a 2-byte number at 22 for the
    // others.
    put(fat32 ? 36 : 22, fatSectors, fat32 ? 4 : 2);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// The one-pass answer: the same per-device answers as "info", each device read once, and only
// the partitions that the map on the disk holds. The stick's map has one entry; the kernel also
// shows a partition past the end of the disk and one the map no longer holds.
TEST(Survey, AnswersEveryDeviceOnceWithTheInfoOfEachAndOnlyPartitionsOfTheMap)
{
    Machine m;
    laptop(m);
    // 2000000 plus its 1000000 sectors is 3000000.
    m.partition("sdb", "sdb2", 2, 8, 18, 2000000);  // ends past the disk's 2097152 sectors
    // Starts exactly where sdb1 ends, 2048 + 1000000, and ends at 2002048, inside the disk. Only
    // the map can tell that it is gone.
    m.partition("sdb", "sdb3", 3, 8, 19, 1002048);  // fits, but is not in the map
    const SysTree tree = m.tree();

    // Counts how often each node is read, so that the test can tell one read from two.
    std::map<std::string, int> reads;
    const NodeProbeFn read = [&](const std::string& node, unsigned, unsigned, bool wholeDisk,
                                 std::optional<std::uint64_t>) {
        ++reads[node];
        Probe p;
        p.read = true;
        if (node == "/dev/sdb") {
            EXPECT_TRUE(wholeDisk);
            p.tableType = "dos";
            // The entry matches sdb1 in number, start and length. Like sysfs it counts in bytes
            // here, not in sectors.
            p.entries = {{1, 2048 * 512, 1000000LL * 512, "Windows_FAT_32"}};
        } else if (node == "/dev/sdb1") {
            EXPECT_FALSE(wholeDisk);
            p.fsType = "vfat";
            p.version = "FAT32";
            p.label = "STICK";
        }
        return p;
    };
    // oncePerDevice wraps the function so that a device asked for again is answered from the first
    // read; the counts checked further down rest on that.
    const json answer = survey(tree, oncePerDevice(read));

    ASSERT_EQ(answer["AllDisksAndPartitions"].size(), 1u);
    const json& stick = answer["AllDisksAndPartitions"][0];
    EXPECT_EQ(stick["DeviceIdentifier"], "disk7");
    ASSERT_EQ(stick["Partitions"].size(), 1u);
    EXPECT_EQ(stick["Partitions"][0]["DeviceIdentifier"], "disk7s1");
    EXPECT_EQ(stick["Partitions"][0]["Content"], "Windows_FAT_32");

    // Each "info" answer as a separate run gives it, read with a probe of its own.
    const auto infoOf = [&](const char* kernel) {
        // A new wrapper for each call, so that no answer is carried over from the survey or from
        // another "info".
        return deviceInfo(tree, *tree.byKernel(kernel), oncePerDevice(read));
    };
    EXPECT_EQ(answer["Devices"].size(), 2u);
    EXPECT_EQ(answer["Devices"]["disk7"], infoOf("sdb"));
    EXPECT_EQ(answer["Devices"]["disk7s1"], infoOf("sdb1"));
    // The kernel shows three partitions where the map holds one.
    EXPECT_EQ(answer["Devices"]["disk7"]["PartitionMapNeedsRefresh"], true);
    EXPECT_EQ(answer["Devices"]["disk7s1"]["VolumeName"], "STICK");
    EXPECT_EQ(answer["System"], pathInfo(tree, "/", oncePerDevice(read)));

    // The answer above read the stick, its partition and the root device once each; the
    // partitions left out were never opened.
    reads.clear();
    (void)survey(tree, oncePerDevice(read));
    // Counts from the calls before were cleared, so these belong to one survey. /dev/dm-1 is there
    // because the system answer describes the device mounted at "/"; sdb2 and sdb3 must be absent.
    EXPECT_EQ(reads, (std::map<std::string, int>{{"/dev/dm-1", 1}, {"/dev/sdb", 1},
                                                  {"/dev/sdb1", 1}}));

    // One disk asked for by name; an internal disk or no disk at all gives no entries and no
    // system answer.
    EXPECT_EQ(survey(tree, oncePerDevice(read), "disk7")["AllDisksAndPartitions"], answer["AllDisksAndPartitions"]);
    const json internal = survey(tree, oncePerDevice(read), "disk1");
    EXPECT_TRUE(internal["AllDisksAndPartitions"].empty());
    EXPECT_FALSE(internal.contains("System"));

    // Where the disk cannot be read (an unprivileged listing), only the partition that does not
    // fit the disk is left out.
    const json unread = survey(
        tree, oncePerDevice([](const std::string&, unsigned, unsigned, bool,
                               std::optional<std::uint64_t>) { return Probe{}; }));
    std::vector<std::string> partitions;
    for (const json& p : unread["AllDisksAndPartitions"][0]["Partitions"]) {
        partitions.push_back(p["DeviceIdentifier"]);
    }
    // disk7s3 is back, since without the map nothing speaks against it.
    EXPECT_EQ(partitions, (std::vector<std::string>{"disk7s1", "disk7s3"}));
}

TEST(VolumeProbe, BootSectorGivesClusterSizeUsableBytesAndKind)
{
    // 1 GiB FAT32 with 4 KiB clusters: 2097152 sectors, 32 reserved, two FATs of 2042 sectors.
    const auto fat32 = fatSector(512, 8, 32, 2042, 2097152, true);
    // Whole clusters only: 2097152 - 32 - 4084 leaves 2093036 sectors, which is 261629 clusters of
    // 8 with half a cluster over, so 1071632384 usable bytes.
    const std::uint64_t clusters = (2097152 - 32 - 2 * 2042) / 8;
    EXPECT_EQ(parseBootSector(fat32),
              (FatGeometry{"FAT32", 4096, static_cast<std::int64_t>(clusters * 4096)}));
    // The reserved sector, two FATs of 200 and 32 sectors of root directory leave 199567 sectors,
    // or 49891 clusters: too many for FAT12 and too few for FAT32.
    const auto fat16 = fatSector(512, 4, 1, 200, 200000, false);
    EXPECT_EQ(parseBootSector(fat16)->kind, "FAT16");

    std::vector<std::uint8_t> exfat(512, 0);
    std::copy_n("EXFAT   ", 8, exfat.begin() + 3);
    // Both sizes are stored as powers of two: 2^9 bytes a sector and 2^8 sectors a cluster.
    exfat[108] = 9;    // 512-byte sectors
    exfat[109] = 8;    // 256 sectors a cluster: 128 KiB
    exfat[92] = 0x10;  // 16 clusters
    exfat[510] = 0x55;
    exfat[511] = 0xAA;
    EXPECT_EQ(parseBootSector(exfat), (FatGeometry{"exFAT", 131072, 16 * 131072}));

    // What makes no sense is no file system: never a guess.
    auto broken = fat32;
    broken[13] = 3;  // not a power of two
    EXPECT_EQ(parseBootSector(broken), std::nullopt);
    broken = fat32;
    // Without the second byte of the signature the sector is refused, however sensible the rest.
    broken[511] = 0;
    EXPECT_EQ(parseBootSector(broken), std::nullopt);
    // 2^13 would be sectors of 8192 bytes, and exFAT ends at 4096. The buffer in the last check is
    // shorter than a sector and must be refused without being read past its end.
    exfat[108] = 13;
    EXPECT_EQ(parseBootSector(exfat), std::nullopt);
    EXPECT_EQ(parseBootSector(std::vector<std::uint8_t>(100, 0)), std::nullopt);
}

// Images made by the real programs, read back as the listing reads them and compared with what
// blkid says of the same image.
TEST(VolumeProbe, RealImagesGetTheFatTypeAndSchemeThatLinuxGivesThem)
{
    const fs::path dir = fs::path(::testing::TempDir()) / ("images-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Starts the program directly, without a shell, and gives its exit status. A program that
    // could not be started gives 127 and one ended by a signal -1, so neither passes for success.
    auto run = [](std::vector<std::string> argv) {
        std::vector<char*> raw;
        for (std::string& a : argv) {
            raw.push_back(a.data());
        }
        // execv finds the end of the arguments by this null pointer.
        raw.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The answer goes through a file, which is emptied at each call so that an earlier value
    // cannot be taken for this one. When blkid cannot be run the value is empty, and the
    // comparison fails.
    auto blkidValue = [&](const fs::path& image, const char* tag) {
        const fs::path out = dir / "blkid.out";
        const pid_t child = ::fork();
        if (child == 0) {
            const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(file, STDOUT_FILENO);
            ::execl("/usr/sbin/blkid", "blkid", "-p", "-o", "value", "-s", tag, image.c_str(),
                    nullptr);
            ::_exit(127);
        }
        ::waitpid(child, nullptr, 0);
        std::ifstream in(out);
        std::string value;
        std::getline(in, value);
        return value;
    };
    struct Case {
        const char* what;
        std::int64_t mib;
        std::vector<std::string> mkfs;  // the image's path is added at the end
        std::string kind;               // empty: not FAT
    };
    const std::vector<Case> cases{
        // 40 MiB with 4 KiB clusters: about 10,000 clusters, far below 65,525, and FAT32 still.
        {"small FAT32", 40, {"/usr/sbin/mkfs.fat", "-F", "32", "-s", "8"}, "FAT32"},
        {"FAT32", 300, {"/usr/sbin/mkfs.fat", "-F", "32", "-s", "8"}, "FAT32"},
        {"FAT16", 40, {"/usr/sbin/mkfs.fat", "-F", "16"}, "FAT16"},
        {"FAT12", 4, {"/usr/sbin/mkfs.fat", "-F", "12"}, "FAT12"},
        {"exFAT", 40, {"/usr/sbin/mkfs.exfat"}, "exFAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = dir / "image";
        // Resizing alone would keep the bytes of the case before; a new file reads as zeros
        // throughout, so what is found is what this mkfs wrote.
        fs::remove(image);
        std::ofstream(image).close();
        fs::resize_file(image, c.mib * 1024 * 1024);
        std::vector<std::string> argv = c.mkfs;
        argv.push_back(image.string());
        if (::access(argv.front().c_str(), X_OK) != 0) {
            continue;  // dosfstools or exfatprogs missing: nothing to compare with
        }
        ASSERT_EQ(run(argv), 0);
        std::vector<std::uint8_t> sector(512);
        std::ifstream(image, std::ios::binary)
            .read(reinterpret_cast<char*>(sector.data()), static_cast<std::streamsize>(sector.size()));
        const auto geometry = parseBootSector(sector);
        ASSERT_TRUE(geometry.has_value());
        EXPECT_EQ(geometry->kind, c.kind);
        // For exFAT, blkid's VERSION is a number such as "1.0" and not the kind, so there is
        // nothing to compare.
        if (c.kind != "exFAT") {
            EXPECT_EQ(blkidValue(image, "VERSION"), c.kind) << "blkid says otherwise";
        }
        // As a whole disk: the file system alone, no partition map ("None detected").
        const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Probe probe = probeDescriptor(fd, true);
        ::close(fd);
        // Copied before the next call changes `probe`, so that both ways of settling start from
        // the same read.
        Probe fromUdev = probe;
        settleWholeDiskFileSystem(probe, false);
        EXPECT_EQ(probe.tableType, "");
        // Known from udev's database alone, a disk with partitions keeps whatever map it has.
        fromUdev.entries.clear();
        // Whatever table type was read is what must remain. The entries were cleared because
        // udev's database does not list them, and the second argument says that the disk has
        // partitions.
        const std::string before = fromUdev.tableType;
        settleWholeDiskFileSystem(fromUdev, true);
        EXPECT_EQ(fromUdev.tableType, before);
        EXPECT_EQ(probe.geometry ? probe.geometry->kind : "", c.kind);
    }
    fs::remove_all(dir);
}

TEST(VolumeProbe, PartitionTypesMapToTheContentNamesTheRulesUse)
{
    EXPECT_EQ(mbrContent(0x0B), "DOS_FAT_32");
    EXPECT_EQ(mbrContent(0x0C), "Windows_FAT_32");
    EXPECT_EQ(mbrContent(0x07), "Windows_NTFS");
    EXPECT_EQ(mbrContent(0x06), "DOS_FAT_16");
    EXPECT_EQ(mbrContent(0x83), "Linux");
    EXPECT_EQ(mbrContent(0xEF), "EFI");
    // A type without a name of its own is shown as its hex byte, so it can still be told apart.
    EXPECT_EQ(mbrContent(0x27), "0x27");
    EXPECT_EQ(gptContent("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"), "Microsoft Basic Data");
    EXPECT_EQ(gptContent("c12a7328-f81f-11d2-ba4b-00a0c93ec93b"), "EFI");
    EXPECT_EQ(gptContent("0fc63daf-8483-4772-8e79-3d69d8477de4"),
              "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    EXPECT_EQ(gptContent("de94bba4-06d1-4d40-a16a-bfd50179d6ac"), "Windows Recovery");
    EXPECT_EQ(schemeContent("dos"), "FDisk_partition_scheme");
    EXPECT_EQ(schemeContent("gpt"), "GUID_partition_scheme");
    EXPECT_EQ(schemeContent(""), "");
    // No file system type at all gives no names, which differs from an unknown type: that one
    // keeps its own name, as "zonefs" in the next test.
    EXPECT_EQ(fileSystemNames("", ""), std::nullopt);
}

// Names as Linux users know them; the rules still recognise FAT32 and exFAT by them, and nothing
// else passes for either.
TEST(VolumeProbe, FileSystemsHaveTheirLinuxNamesAndKinds)
{
    struct Row {
        const char* type;
        const char* version;
        const char* kind;
        const char* shown;
        bool fat32;
        bool exfat;
    };
    const Row rows[] = {
        {"vfat", "FAT32", "msdos", "FAT32", true, false},
        {"vfat", "FAT16", "msdos", "FAT16", false, false},
        {"vfat", "FAT12", "msdos", "FAT12", false, false},
        {"exfat", "1.0", "exfat", "exFAT", false, true},
        {"ntfs", "", "ntfs", "NTFS", false, false},
        {"ext4", "1.0", "ext4", "ext4", false, false},
        {"btrfs", "1", "btrfs", "Btrfs", false, false},
        {"swap", "1", "swap", "Linux swap", false, false},
        {"crypto_LUKS", "2", "crypto_LUKS", "Encrypted (LUKS)", false, false},
        {"zonefs", "", "zonefs", "zonefs", false, false},
    };
    for (const Row& row : rows) {
        const auto names = fileSystemNames(row.type, row.version);
        ASSERT_TRUE(names) << row.type;
        EXPECT_EQ(names->type, row.kind) << row.type;
        EXPECT_EQ(names->name, row.shown) << row.type;
        EXPECT_EQ(names->userVisible, row.shown) << row.type;
        // Only the FAT32 row may match. FAT16 and FAT12 share both the type "vfat" and the kind
        // "msdos" with it, so the shown name has to make the difference.
        EXPECT_EQ(matches(FileSystem::fat32, names->userVisible), row.fat32) << row.type;
        EXPECT_EQ(matches(FileSystem::exfat, names->userVisible), row.exfat) << row.type;
    }
}

// What the search for FUSE drivers reads of /proc: a descriptor's mount and connection, and which
// mounts of a table are FUSE mounts. A value that is not a whole number is no value.
TEST(FuseServers, ReadsFdinfoAndTheMountTable)
{
    const detail::FdInfo fuse =
        detail::parseFdInfo("pos:\t0\nflags:\t0100002\nmnt_id:\t29\nino:\t5\nfuse_connection:\t41\n");
    EXPECT_EQ(fuse.mountID, 29);
    EXPECT_EQ(fuse.connection, 41u);
    // The number must fill the whole value, so "29x" is none, and a connection cannot be negative.
    // The last line has no line end and is read all the same.
    const detail::FdInfo odd = detail::parseFdInfo("mnt_id: 29x\nfuse_connection:\t-1");
    EXPECT_EQ(odd.mountID, std::nullopt);
    EXPECT_EQ(odd.connection, std::nullopt);

    const detail::MountIDs ids = detail::parseMountIDs(
        "1 0 253:1 / / rw - ext4 /dev/mapper/vg0-root rw\n"
        "72 70 0:46 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw,user_id=1000\n"
        "73 1 0:47 / /mnt/x rw - fuseblk /dev/sdc1 rw\n"
        "x 1 0:48 / /mnt/y rw - fuse y rw\n"
        "74 1 0:49 / /mnt/z rw - fusectl fusectl rw");
    // The line whose id is "x" is left out of both sets. "fusectl" begins with "fuse" but is the
    // control file system, so 74 is a mount and not a FUSE one.
    EXPECT_EQ(ids.all, (std::set<int>{1, 72, 73, 74}));
    EXPECT_EQ(ids.fuse, (std::set<int>{72, 73}));
}

TEST(VolumeProbe, UdevRecordGivesWhatAnUnprivilegedListingCanKnow)
{
    const Probe p = parseUdevRecord(
        "S:disk/by-uuid/1234-ABCD\nE:ID_FS_TYPE=vfat\nE:ID_FS_VERSION=FAT32\n"
        "E:ID_FS_LABEL=MY_STICK\nE:ID_FS_LABEL_ENC=MY\\x20STICK\nE:ID_FS_UUID=1234-ABCD\n"
        "E:ID_PART_ENTRY_SCHEME=dos\nE:ID_PART_ENTRY_TYPE=0xc\n");
    EXPECT_EQ(p.fsType, "vfat");
    EXPECT_EQ(p.version, "FAT32");
    // The encoded label wins over the plain one, where udev has put "_" for the blank: "\x20" is
    // decoded back to it.
    EXPECT_EQ(p.label, "MY STICK");
    EXPECT_EQ(p.partitionContent, "Windows_FAT_32");
    // Cluster size and usable bytes stand in the boot sector, which is not read here.
    EXPECT_EQ(p.geometry, std::nullopt);
    // The scheme decides how the type is read: the same key held a byte above and holds a GUID
    // here.
    const Probe gpt = parseUdevRecord(
        "E:ID_PART_TABLE_TYPE=gpt\nE:ID_PART_ENTRY_SCHEME=gpt\n"
        "E:ID_PART_ENTRY_TYPE=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\n");
    EXPECT_EQ(gpt.tableType, "gpt");
    EXPECT_EQ(gpt.partitionContent, "Microsoft Basic Data");
    // The database is anyone's to read: a type that is not one hex byte names no content and
    // does not end the listing (it threw out of it).
    const struct {
        const char* type;
        const char* content;
    } dosTypes[] = {{"0xc", "Windows_FAT_32"}, {"0X07", "Windows_NTFS"}, {"83", "Linux"},
                    {"=KESTREL_USB", ""},  {"0x", ""},                {"0x1234", ""},
                    {"-1", ""},            {"99999999999999999999", ""}};
    // A type is read as hex with or without the prefix, so "83" is 0x83, Linux. "0x" has no
    // digits, "0x1234" is more than a byte, and the long number fits no integer; each of them
    // gives an empty content.
    for (const auto& row : dosTypes) {
        EXPECT_EQ(parseUdevRecord(std::string("E:ID_PART_ENTRY_SCHEME=dos\nE:ID_PART_ENTRY_TYPE=") +
                                  row.type + "\n")
                      .partitionContent,
                  row.content)
            << row.type;
    }
}

}  // namespace
}  // namespace tarnwell::linuxtool
