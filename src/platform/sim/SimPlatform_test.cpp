/*
 * Exercises the simulated platform from JSON description to observable answer: a description
 * becomes a world folder with disk images, and a Platform built from that folder's path alone is
 * then queried. Tests change the shared world through its images or the sim functions and check
 * that the same Platform object reports the new state. The fixture must run make() before its
 * other helpers, since they dereference the world and platform it creates. The last test builds
 * its own worlds without the fixture and runs only as root.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "model/Smart.h"
#include "platform/Platform.h"
#include "platform/sim/SimWorld.h"
#include "testing/TempDir.h"

namespace tarnwell::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Must match the partition offset written out in kStick, as tests use it to turn partition
// positions into disk positions.
constexpr std::int64_t kPartOffset = 1048576;

class SimPlatformTest : public ::testing::Test {
protected:
    test_support::TempDir temp_{"tarnwell-simplat"};

    // Callable repeatedly within one test, but always at the same path, so a caller that wants a
    // second world clears the folder first. The returned reference points into world_, and the
    // platform receives only the directory string.
    const sim::World& make(const std::string& description)
    {
        world_.emplace(sim::createWorld(root_ / "w", json::parse(description)));
        platform_ = makeSimPlatform(world_->dir().string());
        return *world_;
    }

    // Writes `bytes` into a disk's image at a byte offset, as data already on the medium.
    void writeImage(const std::string& disk, std::int64_t offset, const std::string& bytes)
    {
        // The leading :: is required, because the fixture's own open() hides the system call.
        // There is no O_CREAT, so a wrong disk name fails here instead of creating a stray image.
        // A failed ASSERT leaves only this helper; the calling test goes on.
        const int fd = ::open(world_->imagePath(disk).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    // Takes the full raw path, such as /dev/rdisk4. ASSERT macros need a void function, so a
    // refusal is recorded with EXPECT and the device returned may be null; callers check it before
    // reading.
    std::unique_ptr<RawDevice> open(const std::string& raw)
    {
        RawOpen opened = platform_->openRaw(raw);
        EXPECT_EQ(opened.error, 0) << raw;
        return std::move(opened.device);
    }

    // Declared after temp_ because members initialize in declaration order and this copies its
    // path. Destruction runs in reverse: platform, then world, and the temporary folder last.
    const fs::path root_ = temp_.path();
    std::optional<sim::World> world_;
    std::unique_ptr<Platform> platform_;
};

// The two disks appear as disk4 and disk5, and the APFS volume as disk6s1 on disk6. The disk4
// partition covers bytes 1048576 up to 9437184, so the first unreadable range lies inside it and
// the second, at 12582912, lies beyond it. The registryID is 2^64 - 2, which neither a signed
// 64-bit integer nor a double holds exactly, so losing precision in the JSON would show.
constexpr const char* kStick = R"({
  "disks": [ { "bytes": 16777216,
               "partitions": [ { "offset": 1048576, "bytes": 8388608,
                                 "fileSystem": "FAT32", "name": "STICK",
                                 "files": ["/System/Library/CoreServices/boot.efi"] } ],
               "unreadable": [ { "offset": 4194304, "length": 65536 },
                               { "offset": 12582912, "length": 4096, "errno": 6 } ] },
             { "bytes": 1048576, "scheme": "GPT", "registryID": 18446744073709551614,
               "partitions": [ { "content": "Apple_APFS", "offset": 20480, "bytes": 524288,
                                 "apfsVolumes": [ { "name": "Data", "roles": ["Data"] } ] } ] } ]
})";

TEST_F(SimPlatformTest, RegistryAnswersForAttachedDevicesOnly)
{
    make(kStick);
    EXPECT_EQ(platform_->name(), "sim");
    EXPECT_EQ(platform_->registryID("disk5"), std::optional<std::uint64_t>(18446744073709551614u));
    // disk0, disk1 and disk1s1 are absent from the description, yet must be attached too.
    for (const char* name :
         {"disk0", "disk1", "disk1s1", "disk4", "disk4s1", "disk5s1", "disk6", "disk6s1"}) {
        EXPECT_TRUE(platform_->registryID(name).has_value()) << name;
    }
    // Lookup is by exact BSD name: no raw prefix, no /dev path, no trailing newline, no other
    // letter case.
    for (const char* name : {"disk4s2", "disk9", "rdisk4", "/dev/disk4", "", "disk4\n", "Disk4"}) {
        EXPECT_FALSE(platform_->registryID(name).has_value()) << name;
    }
    // An ID belongs to one attachment, not to a name, so code that remembers it can tell a
    // replugged disk from the one it first saw.
    const auto before = platform_->registryID("disk4s1");
    sim::unplug(*world_, "disk4");
    EXPECT_FALSE(platform_->registryID("disk4").has_value());
    EXPECT_FALSE(platform_->registryID("disk4s1").has_value());
    sim::replug(*world_, "disk4");
    // Checked first because an empty optional also differs from the old ID, which would let the
    // comparison below pass for a partition that never came back.
    ASSERT_TRUE(platform_->registryID("disk4s1").has_value());
    EXPECT_NE(platform_->registryID("disk4s1"), before);
}

TEST_F(SimPlatformTest, PathsLeadIntoTheWorld)
{
    const sim::World& world = make(kStick);
    EXPECT_EQ(platform_->toolPath(kDiskutil), (world.dir() / "usr/sbin/diskutil").string());
    EXPECT_EQ(platform_->toolPath(kNewfsExfat), (world.dir() / "sbin/newfs_exfat").string());
    EXPECT_EQ(platform_->lockPath(),
              (world.dir() / "var/run/com.brisvale.tarnwell.disk.lock").string());
    const std::string mount = (world.dir() / "Volumes" / "STICK").string();
    EXPECT_TRUE(platform_->fileExists(mount + "/System/Library/CoreServices/boot.efi"));
    EXPECT_FALSE(platform_->fileExists(mount + "/Windows/System32/winload.efi"));
    EXPECT_TRUE(platform_->fileExists("/System/Volumes/Data"));  // the simulated system's root
    EXPECT_FALSE(platform_->fileExists("relative/path"));
    EXPECT_TRUE(platform_->isPrivileged());
    EXPECT_NE(platform_->osVersion().find("simulated"), std::string::npos);
    const double first = platform_->uptime();
    EXPECT_GE(platform_->uptime(), first);
}

TEST_F(SimPlatformTest, SmartAnswersComeFromTheWorldInSmartctlsForm)
{
    make(R"({"disks": [
      { "bytes": 1048576, "smart": { "status": "Verified", "PERCENTAGE_USED": 3,
          "AVAILABLE_SPARE": 100, "POWER_ON_HOURS_0": 1523, "MEDIA_ERRORS_0": 0 } },
      { "bytes": 1048576, "smart": { "status": "Failing", "REALLOCATED_SECTORS": 12,
          "PENDING_SECTORS": 8, "UNCORRECTABLE_SECTORS": 1, "TEMPERATURE": 47 } },
      { "bytes": 1048576 } ]})");
    // Runs the answer through the parser used for smartctl output, so the expectations below
    // compare parsed values rather than JSON text. A missing answer yields a default reading.
    const auto reading = [&](const std::string& bsd) {
        const SmartSource source = platform_->smartSource(bsd);
        EXPECT_FALSE(source.device) << "a simulated drive is never handed to the real tool";
        return source.answer ? parseSmartctlJson(*source.answer) : SmartReading{};
    };
    // Empty fields mean the drive reported nothing, which differs from a reported 0.
    // MEDIA_ERRORS_0 lands in the fifth field as 0, the same field that UNCORRECTABLE_SECTORS
    // fills with 1 for disk5.
    EXPECT_EQ(reading("disk4"), (SmartReading{true, true, {}, {}, 0, 1523, {}, 3, 100}));
    EXPECT_EQ(reading("disk5"), (SmartReading{true, false, 12, 8, 1, {}, 47, {}, {}}));
    // No SMART keys: the answer of a bridge that passes none.
    const SmartSource silent = platform_->smartSource("disk6");
    // Having an answer that parses as unavailable is a different result from having no answer,
    // which the loop below expects.
    ASSERT_TRUE(silent.answer);
    EXPECT_FALSE(parseSmartctlJson(*silent.answer).available);
    // A partition or a name that is not attached has no SMART data of its own.
    for (const char* name : {"disk4s1", "disk9", "rdisk4"}) {
        const SmartSource none = platform_->smartSource(name);
        EXPECT_FALSE(none.answer || none.device) << name;
    }
}

TEST_F(SimPlatformTest, RawReadsSeeTheDiskOrThePartitionWindow)
{
    make(kStick);
    // The markers go straight into the image file in disk coordinates: the first at byte 1048576,
    // the second at 9437180, the partition's last four bytes.
    writeImage("disk4", kPartOffset, "partition start");
    writeImage("disk4", kPartOffset + 8388608 - 4, "tail");

    auto disk = open("/dev/rdisk4");
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->isRawDevice());
    EXPECT_TRUE(disk->disableCache());
    char buffer[64] = {};
    ASSERT_EQ(disk->readAt(buffer, 15, kPartOffset), 15);
    EXPECT_EQ(std::string(buffer, 15), "partition start");

    auto part = open("/dev/rdisk4s1");
    ASSERT_TRUE(part);
    ASSERT_EQ(part->readAt(buffer, 15, 0), 15);
    EXPECT_EQ(std::string(buffer, 15), "partition start");
    // The window ends with the partition: a read across its end is short, past it gives 0.
    ASSERT_EQ(part->readAt(buffer, 64, 8388608 - 4), 4);
    // Of the 64 bytes requested at 8388604 only four remain in the partition, though the disk
    // itself continues for several MiB.
    EXPECT_EQ(std::string(buffer, 4), "tail");
    EXPECT_EQ(part->readAt(buffer, 64, 8388608), 0);
    EXPECT_EQ(disk->readAt(buffer, 64, 16777216), 0);
}

TEST_F(SimPlatformTest, ReadsOverlappingAnUnreadableRangeFailWhole)
{
    make(kStick);
    auto disk = open("/dev/rdisk4");
    ASSERT_TRUE(disk);
    // Holds the longest read in the table, 1 MiB.
    std::vector<char> buffer(1048576);
    struct Case {
        std::int64_t offset;
        std::size_t length;
        ssize_t expected;
    };
    // The first range is half-open, 4194304 up to 4259840. A read of 1024 bytes at 4193792 ends at
    // 4194816 and so fails, while 1 MiB at 3145728 ends exactly at 4194304 and succeeds. Failures
    // come back as a negative errno, EIO unless the range names its own, and never as a short
    // count of the readable part.
    const Case cases[] = {
        {4194304, 65536, -EIO},             // exactly the range
        {4194304 - 512, 1024, -EIO},        // overlaps its start only
        {4194304 + 65536 - 1, 4096, -EIO},  // overlaps its last byte only
        {3145728, 1048576, 1048576},        // ends right where it starts
        {4194304 + 65536, 4096, 4096},      // starts right after it
        {12582912, 512, -6},                // a range with its own errno
    };
    for (const Case& c : cases) {
        EXPECT_EQ(disk->readAt(buffer.data(), c.length, c.offset), c.expected) << c.offset;
    }
    // The partition window translates offsets: 3 MiB into disk4s1 is 4 MiB into the disk.
    auto part = open("/dev/rdisk4s1");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->readAt(buffer.data(), 4096, 3145728), -EIO);
}

TEST_F(SimPlatformTest, ReadLimitEndsTheDeviceEarly)
{
    // The disk claims 1 MiB but yields only the first 512 KiB. Crossing the limit gives a short
    // read and starting at it gives 0, as at a normal end of device, so a reader sees no error
    // code.
    make(R"({"disks":[{"bytes":1048576,"readLimit":524288}]})");
    auto disk = open("/dev/rdisk4");
    ASSERT_TRUE(disk);
    std::vector<char> buffer(1048576);
    EXPECT_EQ(disk->readAt(buffer.data(), 1048576, 0), 524288);
    EXPECT_EQ(disk->readAt(buffer.data(), 4096, 524288), 0);
}

TEST_F(SimPlatformTest, OpenFailsForWhatIsNotARawDevice)
{
    make(kStick);
    // rdisk6s1 is the notable case: disk6s1 has a registry ID, yet its raw device cannot be
    // opened. The path containing ".." shows that names are matched as text and not resolved
    // first.
    for (const char* raw : {"/dev/rdisk9", "/dev/disk4", "/dev/rdisk4s2", "/dev/rdisk6s1",
                            "/dev/rdisk4/../rdisk4", "disk4"}) {
        const RawOpen opened = platform_->openRaw(raw);
        EXPECT_FALSE(opened.device) << raw;
        EXPECT_EQ(opened.error, ENOENT) << raw;
    }
}

TEST_F(SimPlatformTest, RawOpenFaultRefusesTheNthOpen)
{
    make(kStick);
    // Only opens of disk4 count towards nth: the first succeeds, the second fails with errno 13,
    // and the third succeeds again because the fault fires once.
    sim::addFault(*world_, json::parse(R"({"rawOpen":"disk4","errno":13,"nth":2})"));
    EXPECT_TRUE(open("/dev/rdisk4"));
    EXPECT_TRUE(open("/dev/rdisk4s1"));  // another device: not counted
    // Calls the platform directly, since the open() helper would report the expected error as a
    // test failure.
    const RawOpen refused = platform_->openRaw("/dev/rdisk4");
    EXPECT_FALSE(refused.device);
    EXPECT_EQ(refused.error, EACCES);
    EXPECT_TRUE(open("/dev/rdisk4"));  // spent
}

TEST_F(SimPlatformTest, AfterReadsEventFiresAfterTheNthReadOfThisProcess)
{
    make(kStick);
    const auto before = platform_->registryID("disk4");
    // The third read itself still returns its 512 bytes; the disk vanishes after it, so the fourth
    // read is the first to fail. Registry lookups in between do not count as reads.
    sim::addFault(*world_, json::parse(R"({"event":"unplug","disk":"disk4","afterReads":3})"));
    auto disk = open("/dev/rdisk4");
    ASSERT_TRUE(disk);
    char buffer[512];
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(platform_->registryID("disk4").has_value()) << i;
        EXPECT_EQ(disk->readAt(buffer, sizeof buffer, 0), 512) << i;
    }
    EXPECT_FALSE(platform_->registryID("disk4").has_value());
    EXPECT_EQ(disk->readAt(buffer, sizeof buffer, 0), -ENXIO);
    // A fired event leaves the world's fault list, so the replug below is not undone by later
    // reads.
    EXPECT_TRUE(world_->load().faults.empty());
    sim::replug(*world_, "disk4");
    EXPECT_NE(platform_->registryID("disk4"), before);
    // The old descriptor belongs to the vanished device, not to the one that came back.
    EXPECT_EQ(disk->readAt(buffer, sizeof buffer, 0), -ENXIO);
}

TEST_F(SimPlatformTest, ReadsFailOnceAnotherProcessUnplugsTheDisk)
{
    make(kStick);
    auto part = open("/dev/rdisk4s1");
    ASSERT_TRUE(part);
    char buffer[512];
    EXPECT_EQ(part->readAt(buffer, sizeof buffer, 0), 512);
    // The unplug goes through the world, not through platform_, so the open device has to notice a
    // change it did not make. Removing the whole disk also ends reads through its partition.
    sim::unplug(*world_, "disk4");
    EXPECT_EQ(part->readAt(buffer, sizeof buffer, 0), -ENXIO);
}

// The launcher's answers by the prompt's outcome; a started program sees exactly its arguments
// and an environment of the world and PATH only.
TEST_F(SimPlatformTest, LaunchFollowsThePromptAndPassesOnlyTheWorld)
{
    // Lies beside the world folder, not in it, so clearing the world cannot remove evidence that
    // the program ran.
    const std::string marker = (root_ / "started").string();
    for (const char* outcome : {"cancelled", "denied"}) {
        SCOPED_TRACE(outcome);
        make(std::string(R"({"authorization":")") + outcome + R"("})");
        bool called = false;
        EXPECT_NE(
            platform_->launchPrivileged("/usr/bin/touch", {marker}, [&](auto) { called = true; }),
            0);
        EXPECT_FALSE(called);
        EXPECT_FALSE(fs::exists(marker));
        // Clears the path so that the next make() does not build on the previous outcome's world.
        fs::remove_all(root_ / "w");
    }

    make("{}");
    std::string output;
    auto collect = [&](std::span<const std::uint8_t> chunk) {
        output.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    };
    ASSERT_EQ(platform_->launchPrivileged("/usr/bin/env", {}, collect), 0);
    // Compares the whole text, so one extra variable inherited from the test process would fail
    // it.
    EXPECT_EQ(output,
              "TARNWELL_SIM=" + world_->dir().string() + "\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n");

    output.clear();
    // printf reuses its format for each remaining argument, so the brackets show the boundaries:
    // the space does not split, $HOME is not expanded as a shell would, and the empty argument
    // survives.
    ASSERT_EQ(
        platform_->launchPrivileged("/usr/bin/printf", {"[%s]", "two words", "$HOME", ""}, collect),
        0);
    EXPECT_EQ(output, "[two words][$HOME][]");

    EXPECT_NE(platform_->launchPrivileged((root_ / "missing").string(), {}, collect), 0);
}

TEST_F(SimPlatformTest, LaunchHandsOverOutputInChunksOfAtMost4096Bytes)
{
    make("{}");
    std::size_t total = 0;
    std::size_t largest = 0;
    ASSERT_EQ(platform_->launchPrivileged("/usr/bin/head", {"-c", "100000", "/dev/zero"},
                                          [&](std::span<const std::uint8_t> chunk) {
                                              total += chunk.size();
                                              largest = std::max(largest, chunk.size());
                                          }),
              0);
    // Guards the size check below, which would also pass if no chunk arrived. At 4096 bytes each,
    // 100000 bytes need at least 25 chunks.
    EXPECT_EQ(total, 100000u);
    EXPECT_LE(largest, 4096u);
    // Without a handler the output is read and dropped.
    EXPECT_EQ(platform_->launchPrivileged("/usr/bin/head", {"-c", "100000", "/dev/zero"}, nullptr),
              0);
}

// As root, the world's launchers would run as root: a world that anyone but root can change is
// refused, naming the path, before anything in it runs.
TEST(SimPlatformAsRoot, RefusesAWorldOthersCanChange)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not privileged: the check applies only to a process running as root";
    }
    // Each case makes one change to an otherwise acceptable world and gives the text expected
    // after the changed path. An empty path stands for the test's folder itself.
    struct Case {
        const char* name;
        const char* path;  // relative to the test's folder
        std::function<void(const fs::path&)> change;
        const char* problem;
    };
    // Captures perms by value because the returned function outlives this call. The add option
    // keeps the existing bits, so only the named permission differs.
    const auto add = [](fs::perms perms) {
        return [perms](const fs::path& p) { fs::permissions(p, perms, fs::perm_options::add); };
    };
    const Case cases[] = {
        {"GroupWritableLauncher", "it's a world/usr/sbin/diskutil", add(fs::perms::group_write),
         "is writable by group or others"},
        {"LauncherOfAnotherUser", "it's a world/sbin/newfs_exfat",
         [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0); },
         "is not owned by root"},
        {"LauncherAsSymbolicLink", "it's a world/sbin/newfs_msdos",
         [](const fs::path& p) {
             // The link points at the original, still a regular file, so a check that followed
             // links would accept it. The rename comes first because a link cannot be created over
             // an existing name.
             fs::rename(p, p.string() + ".real");
             fs::create_symlink(p.string() + ".real", p);
         },
         "is not a regular file"},
        {"WorldWritableFolderOfLaunchers", "it's a world/sbin", add(fs::perms::others_write),
         "is writable by group or others"},
        {"GroupWritableWorld", "it's a world", add(fs::perms::group_write),
         "is writable by group or others"},
        {"GroupWritableStandIn", "tools/tarnwell-simtool", add(fs::perms::group_write),
         "is writable by group or others"},
        // The folders above: whoever owns one can swap what lies below it.
        {"FolderAboveTheWorldOfAnotherUser", "",
         [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
         "is not owned by root"},
        {"FolderOfTheStandInOfAnotherUser", "tools",
         [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
         "is not owned by root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps one change from causing, or masking, the refusal expected
        // in the next.
        const test_support::TempDir temp("tarnwell-rootworld");
        const fs::path& root = temp.path();
        // A copy of the stand-in tool of our own, so that the case may change it.
        fs::create_directories(root / "tools");
        fs::copy_file(sim::defaultToolBinary(), root / "tools/tarnwell-simtool");
        const sim::World world = sim::createWorld(root / "it's a world", json::parse("{}"),
                                                  (root / "tools/tarnwell-simtool").string());
        // Accepting the world before the change ties the later refusal to that change and not to
        // the setup.
        EXPECT_NO_THROW(makeSimPlatform(world.dir().string())) << "a root-made world is trusted";

        // Appending an empty path would add a trailing slash, and the path would then no longer
        // match the one in the message.
        c.change(*c.path == '\0' ? root : root / c.path);
        try {
            makeSimPlatform(world.dir().string());
            ADD_FAILURE() << "accepted";
        } catch (const sim::WorldError& error) {
            // Only WorldError is caught, so an exception of another type fails the test. The path
            // and problem must appear together, which rules out a refusal that blames a different
            // file.
            const std::string message = error.what();
            const fs::path changed = *c.path == '\0' ? root : root / c.path;
            EXPECT_NE(message.find(changed.string() + " " + c.problem), std::string::npos)
                << message;
        }
    }
}

}  // namespace
}  // namespace tarnwell::platform
