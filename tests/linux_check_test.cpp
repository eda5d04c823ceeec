// The capacity check on counterfeit block devices: a loop device on a FUSE file that claims 1 GiB
// and keeps 128 MiB (counterfeit_drive.h), checked by the built executable in worker mode with the
// linux tools of the build tree. Root only.

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "counterfeit_drive.h"
#include "worker_harness.h"

namespace tarnwell {
namespace {

using test_loop::CounterfeitDrive;
using testing_worker::WorkerRun;

constexpr std::int64_t kMiB = 1'048'576;

bool toolsInBuildTree()
{
    try {
        return platform::current().name() == "linux" &&
               platform::current().toolPath(platform::kDiskutil) ==
                   std::string(TARNWELL_BINARY_DIR) + "/tool-root/usr/sbin/diskutil";
    } catch (const platform::UntrustedPath&) {
        return false;
    }
}

// Start and size in bytes of the first partition in sfdisk's dump; -1 when there is none.
std::pair<std::int64_t, std::int64_t> firstPartition(const std::string& node)
{
    const std::string dump = test_loop::run({"/usr/sbin/sfdisk", "--dump", node}).text;
    std::smatch m;
    if (!std::regex_search(dump, m, std::regex(R"(p1 : start=\s*(\d+), size=\s*(\d+))"))) {
        return {-1, -1};
    }
    return {std::stoll(m[1]) * 512, std::stoll(m[2]) * 512};
}

class LinuxCheck : public ::testing::TestWithParam<CounterfeitDrive::Mode> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "not privileged: FUSE mounts, loop devices and the worker need root";
        }
        if (!toolsInBuildTree()) {
            GTEST_SKIP() << "the tool root is not the build tree: configure with "
                            "-DTARNWELL_TOOLS_IN_BUILD_TREE=ON";
        }
        try {
            drive_ = std::make_unique<CounterfeitDrive>(1024 * kMiB, 128 * kMiB, GetParam());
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

// The quick check finds the 128 MiB the drive keeps, to within its 1 MiB step, whether the drive
// wraps or drops, and leaves an MBR with one FAT32 volume inside them that fsck accepts.
TEST_P(LinuxCheck, QuickProbeFindsTheRealSizeAndTheVolumeFitsIt)
{
    testing_worker::PlanRequest request{DiskAction::check, drive_->disk(),    {},
                                        FileSystem::fat32, PartitionScheme::gpt, "fake", {}};
    const WorkerRun run = testing_worker::runWorker("", testing_worker::makePlan(request));
    testing_worker::expectWellFormed(run);
    ASSERT_TRUE(run.result()) << run.lines.back();
    const DiskResult result = *run.result();
    ASSERT_TRUE(result.capacity && result.capacity->realBytes);
    EXPECT_LE(*result.capacity->realBytes, 128 * kMiB);
    EXPECT_GT(*result.capacity->realBytes, 127 * kMiB);
    EXPECT_EQ(result.scheme, PartitionScheme::mbr);

    const auto [start, size] = firstPartition(drive_->node());
    EXPECT_EQ(start, kMiB);
    EXPECT_LE(start + size, 128 * kMiB);
    EXPECT_GE(start + size, 126 * kMiB);
    test_loop::run({std::string(TARNWELL_BINARY_DIR) + "/tool-root/usr/sbin/diskutil",
                    "unmountDisk", drive_->disk()});
    const test_loop::Output fsck =
        test_loop::run({"/usr/sbin/fsck.fat", "-n", drive_->node() + "p1"});
    EXPECT_EQ(fsck.status, 0) << fsck.text;
}

INSTANTIATE_TEST_SUITE_P(Modes, LinuxCheck,
                         ::testing::Values(CounterfeitDrive::Mode::Wrap,
                                           CounterfeitDrive::Mode::Drop),
                         [](const auto& info) {
                             return std::string(CounterfeitDrive::modeName(info.param));
                         });

}  // namespace
}  // namespace tarnwell
