// The capacity check on counterfeit block devices: a loop device on a FUSE file that claims 1 GiB
// and keeps 128 MiB (counterfeit_drive.h), checked by the built executable in worker mode with the
// linux tools of the build tree. Root only.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "counterfeit_drive.h"
#include "worker_harness.h"

namespace tarnwell {
namespace {

using test_loop::CounterfeitDrive;
using testing_worker::WorkerRun;

constexpr std::int64_t kMiB = 1'048'576;

// Start and size in bytes of the first entry of the MBR in the disk's first sector (read
// directly: sfdisk looks for signatures up to the disk's end, which a drive that fails reads past
// its real size refuses); -1 when there is none.
std::pair<std::int64_t, std::int64_t> firstPartition(const std::string& node)
{
    unsigned char sector[512] = {};
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && ::pread(fd, sector, sizeof sector, 0) == 512;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!read || sector[510] != 0x55 || sector[511] != 0xAA) {
        return {-1, -1};
    }
    const auto le32 = [&](int at) {
        return static_cast<std::int64_t>(sector[at]) |
               static_cast<std::int64_t>(sector[at + 1]) << 8 |
               static_cast<std::int64_t>(sector[at + 2]) << 16 |
               static_cast<std::int64_t>(sector[at + 3]) << 24;
    };
    return {le32(0x1C6) * 512, le32(0x1CA) * 512};
}

struct Counterfeit {
    const char* name;
    std::int64_t claimed;
    std::int64_t real;
    CounterfeitDrive::Mode mode;
    std::int64_t cacheBytes;
};

// Real sizes no power of two meets, as counterfeit flash has them, and the kinds that lose what
// is written: wrapping (the 4 GiB over 300 MiB stick that once got a 4 GiB volume), dropping,
// failing reads, a cache of what was written last.
const Counterfeit kDrives[] = {
    {"wrap_128_MiB_of_1_GiB", 1024 * kMiB, 128 * kMiB, CounterfeitDrive::Mode::Wrap, 0},
    {"drop_128_MiB_of_1_GiB", 1024 * kMiB, 128 * kMiB, CounterfeitDrive::Mode::Drop, 0},
    {"wrap_300_MiB_of_4_GiB", 4096 * kMiB, 300 * kMiB, CounterfeitDrive::Mode::Wrap, 0},
    {"drop_100_5_MiB_of_1_GiB", 1024 * kMiB, 100 * kMiB + kMiB / 2, CounterfeitDrive::Mode::Drop,
     0},
    {"fail_200_MiB_of_1_GiB_cached", 1024 * kMiB, 200 * kMiB + 3584, CounterfeitDrive::Mode::Fail,
     4 * kMiB},
};

class LinuxCheck : public ::testing::TestWithParam<Counterfeit> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "not privileged: FUSE mounts, loop devices and the worker need root";
        }
        if (!test_loop::toolsInBuildTree(TARNWELL_BINARY_DIR)) {
            GTEST_SKIP() << "the tool root is not the build tree: configure with "
                            "-DTARNWELL_TOOLS_IN_BUILD_TREE=ON";
        }
        const Counterfeit& c = GetParam();
        try {
            drive_ = std::make_unique<CounterfeitDrive>(c.claimed, c.real, c.mode, c.cacheBytes);
        } catch (const CounterfeitDrive::Unavailable& e) {
            GTEST_SKIP() << e.what();
        }
    }

    void TearDown() override
    {
        if (drive_) {
            // What the worker mounted goes first, so that the loop device can be let go.
            test_loop::run({std::string(TARNWELL_BINARY_DIR) + "/tool-root/usr/sbin/diskutil",
                            "unmountDisk", drive_->disk()});
        }
    }

    std::unique_ptr<CounterfeitDrive> drive_;
};

// The quick check finds what the drive keeps, to within its 1 MiB step and never above it, and
// leaves an MBR with one FAT32 volume inside it that fsck accepts.
TEST_P(LinuxCheck, QuickProbeFindsTheRealSizeAndTheVolumeFitsIt)
{
    const std::int64_t real = GetParam().real;
    testing_worker::PlanRequest request{DiskAction::check,    drive_->disk(), {}, FileSystem::fat32,
                                        PartitionScheme::gpt, "fake",         {}};
    const WorkerRun run = testing_worker::runWorker("", testing_worker::makePlan(request));
    testing_worker::expectWellFormed(run);
    ASSERT_TRUE(run.result()) << run.lines.back();
    const DiskResult result = *run.result();
    ASSERT_TRUE(result.capacity && result.capacity->realBytes);
    EXPECT_LE(*result.capacity->realBytes, real);
    EXPECT_GT(*result.capacity->realBytes, real - kMiB);
    EXPECT_EQ(result.scheme, PartitionScheme::mbr);

    const auto [start, size] = firstPartition(drive_->node());
    EXPECT_EQ(start, kMiB);
    EXPECT_LE(start + size, real);
    EXPECT_GE(start + size, real - 2 * kMiB);
    test_loop::run({std::string(TARNWELL_BINARY_DIR) + "/tool-root/usr/sbin/diskutil",
                    "unmountDisk", drive_->disk()});
    const test_loop::Output fsck =
        test_loop::run({"/usr/sbin/fsck.fat", "-n", drive_->node() + "p1"});
    EXPECT_EQ(fsck.status, 0) << fsck.text;
}

INSTANTIATE_TEST_SUITE_P(Drives, LinuxCheck, ::testing::ValuesIn(kDrives),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwell
