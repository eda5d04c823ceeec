// The mount after a write, while the drive under its node changes: a loop device detached and
// bound to another image (another stick under the same /dev/loopN), or to the same image again (a
// re-attach, with a new diskseq), at the pause points of the mount (linux/TestHooks.h). The
// formatting runs through the built worker and the build tree's linux tools. Whatever the moment,
// the other image is never written or mounted, and nothing is written to the re-attached one.
// Root only, with a build configured with -DTARNWELL_TOOLS_IN_BUILD_TREE=ON (which compiles the
// pause points in); skips otherwise.

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "linux/LinuxMounts.h"
#include "linux/SysTree.h"
#include "linux/TestHooks.h"
#include "loop_drive.h"
#include "worker_harness.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using test_loop::must;
using test_loop::run;
using testing_worker::PlanRequest;
using testing_worker::WorkerRun;

constexpr std::int64_t kMiB = 1'048'576;

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// What an image holds now, read through the page cache the loop device writes into.
std::string contentOf(const fs::path& image)
{
    return std::to_string(std::hash<std::string>{}(readFile(image)));
}

// An image with an MBR and one FAT32 partition, made through a loop device of its own.
fs::path makeImage(const std::string& label)
{
    char pattern[] = "/var/tmp/tarnwell-mount-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0 || ::ftruncate(fd, 64 * kMiB) != 0) {
        throw std::runtime_error("cannot make an image");
    }
    ::close(fd);
    test_loop::sfdisk(pattern, "label: dos\nstart=2048, type=c\n");
    std::string node = must({"/usr/sbin/losetup", "--find", "--show", pattern}).text;
    node = node.substr(0, node.find('\n'));
    // Update, not add: with udevd running, the partition may be there already.
    must({"/usr/bin/partx", "-u", node});
    const test_loop::Output made =
        run({"/usr/sbin/mkfs.fat", "-F", "32", "-n", label, node + "p1"});
    run({"/usr/bin/partx", "-d", node});
    run({"/usr/sbin/losetup", "-d", node});
    if (made.status != 0) {
        throw std::runtime_error("mkfs.fat failed: " + made.text);
    }
    return pattern;
}

// One pause point of the tools, set up before the run and taken away after it.
class Pause {
public:
    explicit Pause(std::string point) : point_(std::move(point))
    {
        fs::create_directories(linuxtool::kTestHookDirectory);
        ::chmod(std::string(linuxtool::kTestHookDirectory).c_str(), 0755);
        for (const std::string& path : {reached(), go()}) {
            ::unlink(path.c_str());
            if (::mkfifo(path.c_str(), 0600) != 0) {
                throw std::runtime_error("cannot make " + path);
            }
        }
    }
    ~Pause()
    {
        ::unlink(reached().c_str());
        ::unlink(go().c_str());
    }
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

    // Waits until a tool is at the point, or the run is over (`over` says so), or a minute has
    // passed; true when the tool came.
    bool awaitTool(const std::function<bool()>& over) const
    {
        // Opened without waiting for a writer, so that a run that never comes here cannot hang
        // the test; the tool's byte arrives once it is at the point.
        const int fd = ::open(reached().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        bool came = false;
        for (int i = 0; i < 600 && !came && !over(); ++i) {
            pollfd wait{fd, POLLIN, 0};
            char byte = 0;
            came = ::poll(&wait, 1, 100) == 1 && ::read(fd, &byte, 1) == 1;
        }
        ::close(fd);
        return came;
    }
    // Lets the tool go on (it is waiting to read the go FIFO).
    void release() const
    {
        const int fd = ::open(go().c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            const char byte = 1;
            (void)::write(fd, &byte, 1);
            ::close(fd);
        }
    }

private:
    std::string reached() const
    {
        return std::string(linuxtool::kTestHookDirectory) + "/" + point_ + ".reached";
    }
    std::string go() const
    {
        return std::string(linuxtool::kTestHookDirectory) + "/" + point_ + ".go";
    }

    std::string point_;
};

struct Race {
    const char* point;
    bool sameImage;  // re-attach the image the run writes, rather than bind the other one
    FileSystem fileSystem = FileSystem::fat32;
};

void PrintTo(const Race& r, std::ostream* os)
{
    *os << r.point << (r.sameImage ? " re-attach " : " swap ") << rawValue(r.fileSystem);
}

class MountRace : public ::testing::TestWithParam<Race> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "not privileged: loop devices and the worker need root";
        }
        if (!test_loop::toolsInBuildTree(TARNWELL_BINARY_DIR)) {
            GTEST_SKIP() << "the tool root is not the build tree: configure with "
                            "-DTARNWELL_TOOLS_IN_BUILD_TREE=ON";
        }
        if (run({"/usr/sbin/losetup", "--find"}).status != 0) {
            GTEST_SKIP() << "no free loop device on this machine";
        }
        try {
            DiskCatalog::info("/");
        } catch (const std::exception& e) {
            GTEST_SKIP() << "the disk under / cannot be traced on this machine: " << e.what();
        }
    }
};

// Binds `image` to the node again (after a detach), as a stick swapped in would appear there;
// false when the kernel refuses because the node is still held.
bool rebind(const std::string& node, const fs::path& image)
{
    run({"/usr/sbin/losetup", "-d", node});
    if (run({"/usr/sbin/losetup", node, image.string()}).status != 0) {
        return false;
    }
    run({"/usr/bin/partx", "-u", node});
    test_loop::editAllowList(node.substr(5), true);
    return true;
}

TEST_P(MountRace, TheMountTakesOnlyTheProvenDevice)
{
    const Race race = GetParam();
    const fs::path written = makeImage("FIRST");
    const fs::path other = makeImage("OTHER");
    std::string node = must({"/usr/sbin/losetup", "--find", "--show", written.string()}).text;
    node = node.substr(0, node.find('\n'));
    // Whatever ends the test, nothing of it stays mounted or attached.
    const std::shared_ptr<void> cleanup(nullptr, [&](void*) {
        for (const std::string& target : test_loop::mountsOf(node)) {
            ::umount2(target.c_str(), MNT_DETACH);
        }
        test_loop::editAllowList(node.substr(5), false);
        run({"/usr/bin/partx", "-d", node});
        run({"/usr/sbin/losetup", "-d", node});
        fs::remove(written);
        fs::remove(other);
    });
    must({"/usr/bin/partx", "-u", node});
    test_loop::editAllowList(node.substr(5), true);
    const std::string disk =
        "disk" + test_loop::firstLine("/sys/class/block/" + node.substr(5) + "/diskseq");
    const std::string otherBefore = contentOf(other);

    PlanRequest request;
    request.action = DiskAction::format;
    request.disk = disk;
    request.volume = disk + "s1";
    request.fileSystem = race.fileSystem;
    request.label = "NEW";
    // Through the formatting tool, then the mount (exFAT through a block-device FUSE mount where
    // the kernel has no driver).
    request.cluster = race.fileSystem == FileSystem::fat32 ? 512 : 4096;
    const DiskPlan plan = testing_worker::makePlan(request);

    const Pause pause(race.point);
    auto worker = std::async(std::launch::async,
                             [&] { return testing_worker::runWorker("", plan); });
    const bool came = pause.awaitTool([&] {
        return worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    if (!came) {
        const WorkerRun ended = worker.get();
        FAIL() << "no tool came to " << race.point << "; the run ended with "
               << (ended.lines.empty() ? std::string("nothing") : ended.lines.back());
    }
    const bool rebound = rebind(node, race.sameImage ? written : other);
    const std::string writtenAtRebind = contentOf(written);
    pause.release();
    const WorkerRun result = worker.get();

    testing_worker::expectWellFormed(result);
    EXPECT_EQ(contentOf(other), otherBefore) << "the other image was written";
    if (rebound) {
        // The drive under the node is not the one written: nothing of it is mounted, nothing is
        // written to it, and the run says the write finished but the volume was not mounted.
        EXPECT_EQ(result.issue(), DiskIssue::mountChanged) << result.lines.back();
        EXPECT_TRUE(test_loop::mountsOf(node).empty()) << "a mount of the device that took the node";
        EXPECT_EQ(contentOf(written), writtenAtRebind) << "written after the re-attach";
    } else {
        // The tool held the device: the swap could not happen, and the written volume is
        // mounted and verified.
        EXPECT_TRUE(result.result()) << result.lines.back();
    }
    std::cout << race.point << (race.sameImage ? " re-attach: " : " swap: ")
              << (rebound ? "the node was rebound" : "the held device kept its node") << "\n";
}

INSTANTIATE_TEST_SUITE_P(Points, MountRace,
                         testing::Values(Race{"mount-resolved", false},
                                         Race{"mount-resolved", true},
                                         Race{"mount-resolved", false, FileSystem::exfat},
                                         Race{"mount-starting", false},
                                         Race{"mount-starting", true, FileSystem::exfat},
                                         Race{"mount-attached", true}),
                         [](const auto& info) {
                             std::string name = info.param.point;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + (info.param.sameImage ? "_reattach_" : "_swap_") +
                                    std::string(rawValue(info.param.fileSystem));
                         });

// The kernel's half of the mount, on a file system this kernel has (the FAT drivers may be
// missing here): the read-only superblock made from the node must stand on the held device before
// anything becomes writable or visible.
bool kernelHas(const std::string& type)
{
    std::ifstream list("/proc/filesystems");
    for (std::string line; std::getline(list, line);) {
        if (line.size() > type.size() && line.ends_with("\t" + type)) {
            return true;
        }
    }
    return false;
}

struct Ext2Loop {
    fs::path image;
    std::string node;
    linuxtool::BlockInfo device;
};

Ext2Loop ext2Loop()
{
    char pattern[] = "/var/tmp/tarnwell-ext2-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0 || ::ftruncate(fd, 16 * kMiB) != 0) {
        throw std::runtime_error("cannot make an image");
    }
    ::close(fd);
    must({"/usr/sbin/mkfs.ext2", "-q", "-F", pattern});
    Ext2Loop loop{pattern, must({"/usr/sbin/losetup", "--find", "--show", pattern}).text, {}};
    loop.node = loop.node.substr(0, loop.node.find('\n'));
    const linuxtool::SysTree tree = linuxtool::readTree(linuxtool::Roots{});
    const linuxtool::BlockInfo* device = tree.byKernel(loop.node.substr(5));
    if (device == nullptr) {
        throw std::runtime_error("sysfs does not show " + loop.node);
    }
    loop.device = *device;
    return loop;
}

TEST(KernelMount, MountsOnlyTheHeldDeviceAndOnlyThenReadWrite)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not privileged: loop devices and mounts need root";
    }
    if (!kernelHas("ext2") || run({"/usr/sbin/losetup", "--find"}).status != 0) {
        GTEST_SKIP() << "no ext2 driver or no free loop device on this machine";
    }
    const Ext2Loop held = ext2Loop();
    const Ext2Loop other = ext2Loop();
    const fs::path target = fs::temp_directory_path() / ("tarnwell-mount-" + std::to_string(::getpid()));
    fs::create_directories(target);
    const std::string heldBefore = contentOf(held.image);
    const std::string otherBefore = contentOf(other.image);
    int proofs = 0;
    const auto proven = [&] { ++proofs; };

    // The node leads to another device than the one held (it was handed on between the proof and
    // the mount): refused before anything is writable or attached.
    EXPECT_THROW(linuxtool::mountThroughKernel(other.node, held.device, "ext2", {},
                                               target.string(), proven),
                 linuxtool::ToolError);
    EXPECT_EQ(proofs, 0);
    // The held device no longer proves to be what was reviewed: nothing attached either.
    EXPECT_THROW(linuxtool::mountThroughKernel(held.node, held.device, "ext2", {}, target.string(),
                                               [] { throw linuxtool::ToolError("changed"); }),
                 linuxtool::ToolError);
    struct stat parent {};
    struct stat atTarget {};
    ASSERT_EQ(::stat(target.parent_path().c_str(), &parent), 0);
    ASSERT_EQ(::stat(target.c_str(), &atTarget), 0);
    EXPECT_EQ(atTarget.st_dev, parent.st_dev) << "something was mounted";
    EXPECT_EQ(contentOf(other.image), otherBefore);
    EXPECT_EQ(contentOf(held.image), heldBefore);

    // The held device itself: mounted, read-write, at the target.
    linuxtool::mountThroughKernel(held.node, held.device, "ext2", {}, target.string(), proven);
    EXPECT_EQ(proofs, 1);
    ASSERT_EQ(::stat(target.c_str(), &atTarget), 0);
    EXPECT_EQ(atTarget.st_dev, makedev(held.device.major, held.device.minor));
    struct statvfs info {};
    ASSERT_EQ(::statvfs(target.c_str(), &info), 0);
    EXPECT_EQ(info.f_flag & ST_RDONLY, 0u);
    EXPECT_NE(info.f_flag & ST_NODEV, 0u);
    EXPECT_NE(info.f_flag & ST_NOSUID, 0u);
    std::ofstream(target / "written") << "x";
    EXPECT_TRUE(fs::exists(target / "written"));

    ::umount2(target.c_str(), 0);
    fs::remove(target);
    for (const Ext2Loop* loop : {&held, &other}) {
        run({"/usr/sbin/losetup", "-d", loop->node});
        fs::remove(loop->image);
    }
}

}  // namespace
}  // namespace tarnwell
