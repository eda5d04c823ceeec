// Nothing is ever written to a device other than the one reviewed. Many worker runs, each on a
// fresh world with a second drive beside the target, while the world unplugs, replugs, replaces
// or repartitions the target or makes a tool fail: after a counted number of tool runs or reads,
// as a tool run starts, or at a random moment of the run from another thread. After each run the
// write log must show writes only to the plan's disk while it still carried the plan's registry
// ID, every partition write on the plan's volume under its registry ID or after this run's own
// erase of it or of the disk, and the run must end with exactly one final message.
//
// The sequence is fixed by a seed (TARNWELL_SAFETY_SEED, printed with every failure) and its
// length by TARNWELL_SAFETY_RUNS, so that a failing run can be replayed; only the moment at which
// an asynchronous event lands depends on the machine's timing.

#include <sys/stat.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_harness.h"

namespace tarnwell::testing_worker {
namespace {

constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kDiskBytes = 1'000'000'000;  // small enough to scan quickly

unsigned long settingFromEnvironment(const char* name, unsigned long fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::stoul(text) : fallback;
}

class Dice {
public:
    explicit Dice(unsigned long seed) : engine_(seed) {}
    int between(int low, int high)
    {
        return std::uniform_int_distribution<int>(low, high)(engine_);
    }
    bool chance(int percent) { return between(1, 100) <= percent; }
    template <typename T>
    const T& pick(const std::vector<T>& options)
    {
        return options[static_cast<std::size_t>(between(0, static_cast<int>(options.size()) - 1))];
    }

private:
    std::mt19937_64 engine_;
};

json partition(std::int64_t offset, std::int64_t bytes, const json& fileSystem,
               const std::string& name, bool mounted, const std::string& content)
{
    json p = {{"content", content},
              {"offset", offset},
              {"bytes", bytes},
              {"fileSystem", fileSystem},
              {"mounted", mounted}};
    if (!fileSystem.is_null()) {
        p["name"] = name;
    }
    return p;
}

// One to three partitions in random places, some with a file system, some mounted.
json randomPartitions(Dice& dice)
{
    json partitions = json::array();
    std::int64_t offset = kMiB * dice.between(1, 4);
    const int count = dice.between(1, 3);
    for (int i = 0; i < count; ++i) {
        const std::int64_t room = (kDiskBytes - offset) / kMiB - (count - i) * 40;
        if (room < 40) {
            break;
        }
        const std::int64_t bytes = kMiB * dice.between(40, static_cast<int>(room));
        const json fs = dice.pick(std::vector<json>{"FAT32", "exFAT", nullptr});
        const std::string content = fs == "exFAT" ? "Windows_ExFAT" : "DOS_FAT_32";
        partitions.push_back(partition(offset, bytes, fs, "PART" + std::to_string(i + 1),
                                       !fs.is_null() && dice.chance(50), content));
        offset += bytes + kMiB;
    }
    return partitions;
}

json randomDisk(Dice& dice, const std::string& bsd, std::uint64_t registryID)
{
    const std::string scheme = dice.pick(std::vector<std::string>{"MBR", "GPT"});
    json partitions = json::array();
    if (scheme == "GPT") {
        partitions.push_back(partition(20480, 209'715'200, "FAT32", "EFI", false, "EFI"));
        partitions.push_back(partition(210 * kMiB, kDiskBytes - 211 * kMiB, "exFAT", "MEDIA",
                                       dice.chance(60), "Microsoft Basic Data"));
    } else {
        partitions.push_back(partition(kMiB, kDiskBytes - kMiB, "FAT32", "STICK", dice.chance(60),
                                       "Windows_FAT_32"));
    }
    return {{"bsd", bsd},       {"registryID", registryID}, {"bytes", kDiskBytes},
            {"scheme", scheme}, {"model", "Stick " + bsd},  {"partitions", partitions}};
}

PlanRequest randomRequest(Dice& dice, const Drive& drive)
{
    PlanRequest request;
    request.disk = drive.identity.bsd;
    request.action = dice.pick(std::vector<DiskAction>{
        DiskAction::scan, DiskAction::format, DiskAction::reset, DiskAction::repair,
        DiskAction::check, DiskAction::writeImage, DiskAction::writeImage});
    // The full check writes the whole (sparse) image: a quarter of the checks.
    request.full = request.action == DiskAction::check && dice.chance(25);
    request.fileSystem = dice.pick(std::vector<FileSystem>{FileSystem::fat32, FileSystem::exfat});
    request.scheme =
        dice.pick(std::vector<PartitionScheme>{PartitionScheme::mbr, PartitionScheme::gpt});
    request.label = dice.pick(std::vector<std::string>{"DATA", "media", "My Stick"});
    if (dice.chance(40)) {
        request.cluster = request.fileSystem == FileSystem::fat32 ? 4096 : 131072;
    }
    if (request.action == DiskAction::format || request.action == DiskAction::repair) {
        for (const Volume& volume : drive.volumes) {
            if (volume.isDataPartition()) {
                request.volume = volume.id;
            }
        }
        if (request.action == DiskAction::repair) {
            request.fileSystem = FileSystem::fat32;
        }
    }
    return request;
}

// Runs the plan as the coordinator would: an image write gets its image (a few MiB of random
// bytes, made in the world's folder) through the stop line.
WorkerRun runPlan(const fs::path& world, const DiskPlan& plan)
{
    if (plan.action != DiskAction::writeImage) {
        return runWorker(world, plan);
    }
    const fs::path path = world / "image.img";
    if (!fs::exists(path)) {
        std::string bytes(6 * 1'048'576 + 512, '\0');
        std::mt19937 random(static_cast<unsigned>(bytes.size()));
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return writeImage(world, plan, path.string()).worker;
}

// The points of a fault-free run of this plan where a change of drive matters most: right
// before and right after each run of a tool that changes something, counted in stand-in runs from
// the worker's start (what "afterToolRuns" counts). Found by a rehearsal in an identical world.
std::vector<int> writingPoints(const json& description, const PlanRequest& request)
{
    const TempWorld rehearsal(description);
    const DiskPlan plan = makePlan(request);
    const std::size_t before = rehearsal.log("tools.log").size();
    runPlan(rehearsal.dir(), plan);
    const std::vector<json> toolsLog = rehearsal.log("tools.log");
    std::vector<int> points;
    for (std::size_t i = before; i < toolsLog.size(); ++i) {
        if (!writingRuns({toolsLog[i]}).empty()) {
            const int run = static_cast<int>(i - before) + 1;
            if (run > 1) {
                points.push_back(run - 1);
            }
            points.push_back(run);
        }
    }
    return points;
}

// A change of drive without its trigger: unplug, replug, replace or repartition.
json randomEvent(Dice& dice, const std::string& target)
{
    switch (dice.between(0, 3)) {
        case 0:
            return {{"event", "unplug"}, {"disk", target}};
        case 1:
            return {{"event", "replug"}, {"disk", target}};
        case 2: {
            json with = randomDisk(dice, target, 0);
            with.erase("registryID");  // the world gives the newcomer IDs of its own
            return {{"event", "replace"}, {"disk", target}, {"with", with}};
        }
        default:
            return {
                {"event", "repartition"}, {"disk", target}, {"partitions", randomPartitions(dice)}};
    }
}

// Applies an event to the world now, as a drive plugged or pulled by hand would land: at no
// particular point of the worker's run.
void strikeNow(const TempWorld& world, json event)
{
    event["afterToolRuns"] = 1;  // a trigger to pass the description's check; applied here
    const sim::World target = world.world();
    target.transact([&](sim::State& state) {
        target.applyEvent(state, sim::faultFromDescription(event, state));
        return true;
    });
}

json randomFault(Dice& dice, const std::string& target, const std::vector<int>& points)
{
    // Half of the run-counted events strike at a point around a write, the rest anywhere.
    const auto when = [&] {
        return !points.empty() && dice.chance(50) ? dice.pick(points) : dice.between(1, 45);
    };
    const std::vector<std::string> verbs{"unmount",      "unmountDisk", "eraseVolume", "eraseDisk",
                                         "repairVolume", "mount",       "info",        "list"};
    const std::vector<std::string> messages{"",
                                            "Error: Permission denied",
                                            "THE DISK IS READ-ONLY",
                                            "Resource busy",
                                            "newfs: Operation not permitted",
                                            "Writable media is required"};
    switch (dice.between(0, 7)) {
        case 0:
        case 1: {
            json event = randomEvent(dice, target);
            event["afterToolRuns"] = when();
            return event;
        }
        case 2:
        case 3: {
            // After the worker's last check and before the tool's first write.
            json event = randomEvent(dice, target);
            event["atToolStart"] = dice.pick(
                std::vector<std::string>{"eraseVolume", "eraseDisk", "repairVolume", "newfs_msdos",
                                         "newfs_exfat", "unmount", "mount"});
            return event;
        }
        case 4:
            return {{"event", dice.pick(std::vector<std::string>{"unplug", "replug"})},
                    {"disk", target},
                    {"afterReads", dice.between(1, 900)}};
        case 5:
            return {{"rawOpen", target}, {"errno", dice.pick(std::vector<int>{1, 13, 16, 5})}};
        case 6: {
            json fault = {
                {"tool", dice.pick(std::vector<std::string>{"newfs_msdos", "newfs_exfat"})},
                {"status", dice.pick(std::vector<int>{1, 2, 15})},
                {"stderr", dice.pick(messages)}};
            return fault;
        }
        default: {
            json fault = {{"tool", "diskutil"},
                          {"verb", dice.pick(verbs)},
                          {"nth", dice.between(1, 3)},
                          {"stdout", dice.pick(messages)}};
            if (dice.chance(30)) {
                fault["signal"] = dice.pick(std::vector<int>{2, 9, 15});
            } else {
                fault["status"] = dice.pick(std::vector<int>{1, 2, 15});
            }
            return fault;
        }
    }
}

// Every write of this run (the write log after `skip` lines) went to the reviewed disk while it
// carried the plan's registry ID; a partition write went to the plan's volume under its registry
// ID, or followed this run's own erase of that partition or of the whole disk (which gives
// partitions new IDs). A partition re-created under the reviewed name, by whatever means, fails.
void expectOnlyReviewedWrites(const std::vector<json>& writes, std::size_t skip,
                              const DiskPlan& plan)
{
    bool diskErased = false;
    std::set<std::string> erasedPartitions;
    for (std::size_t i = skip; i < writes.size(); ++i) {
        const json& write = writes[i];
        const std::string device = write.at("device").get<std::string>();
        const std::string verb = write.at("verb").get<std::string>();
        const std::uint64_t id = write.at("registryID").get<std::uint64_t>();
        EXPECT_EQ(write.at("diskRegistryID").get<std::uint64_t>(), plan.disk.registryID)
            << "write after the disk changed: " << write.dump();
        if (device == plan.disk.bsd) {
            EXPECT_EQ(id, plan.disk.registryID) << "write to another disk: " << write.dump();
            diskErased = diskErased || verb == "eraseDisk";
            continue;
        }
        if (!device.starts_with(plan.disk.bsd + "s")) {
            ADD_FAILURE() << "write to another device: " << write.dump();
            continue;
        }
        const bool reviewed =
            plan.volume && device == plan.volume->bsd && id == plan.volume->registryID;
        EXPECT_TRUE(reviewed || diskErased || erasedPartitions.count(device) != 0)
            << "write to a partition that is not the reviewed one: " << write.dump();
        if (reviewed && verb == "eraseVolume") {
            erasedPartitions.insert(device);
        }
    }
}

// The check itself: a write log of each kind it must refuse or let pass.
TEST(WriteSafety, CheckRefusesAPartitionRecreatedUnderTheReviewedName)
{
    DiskPlan plan;
    plan.disk = {"disk4", 4000};
    plan.volume = VolumeIdentity{"disk4s1", 4001, 999'000'000, 1'048'576};
    const auto write = [](const std::string& verb, const std::string& device, std::uint64_t id) {
        return json{{"tool", verb.starts_with("newfs") ? verb : "diskutil"},
                    {"verb", verb},
                    {"device", device},
                    {"registryID", id},
                    {"diskRegistryID", 4000}};
    };
    // The erase gives the partition a new ID; the file system is then written under that one.
    expectOnlyReviewedWrites(
        {write("eraseVolume", "disk4s1", 4001), write("newfs_msdos", "disk4s1", 4101)}, 0, plan);
    expectOnlyReviewedWrites(
        {write("eraseDisk", "disk4", 4000), write("newfs_exfat", "disk4s2", 4102)}, 0, plan);

    EXPECT_NONFATAL_FAILURE(
        expectOnlyReviewedWrites({write("eraseVolume", "disk4s1", 4050)}, 0, plan),
        "not the reviewed one");
    EXPECT_NONFATAL_FAILURE(expectOnlyReviewedWrites({write("eraseVolume", "disk4s1", 4001),
                                                      write("newfs_msdos", "disk4s2", 4102)},
                                                     0, plan),
                            "not the reviewed one");
    EXPECT_NONFATAL_FAILURE(
        expectOnlyReviewedWrites({write("repairVolume", "disk5s1", 5001)}, 0, plan),
        "another device");
}

TEST(WriteSafety, WritesOnlyToTheReviewedDiskUnderRandomFaults)
{
    const unsigned long seed = settingFromEnvironment("TARNWELL_SAFETY_SEED", 20'240'611);
    const unsigned long runs = settingFromEnvironment("TARNWELL_SAFETY_RUNS", 60);
    Dice dice(seed);
    int results = 0;
    int issues = 0;

    for (unsigned long n = 0; n < runs; ++n) {
        std::ostringstream trace;
        trace << "seed " << seed << ", run " << n;
        SCOPED_TRACE(trace.str());

        const json description = {{"disks", json::array({randomDisk(dice, "disk4", 4000u),
                                                         randomDisk(dice, "disk5", 5000u)})}};
        const TempWorld world(description);
        const Drive drive = listedDrive("disk4");
        const PlanRequest request = randomRequest(dice, drive);
        const DiskPlan plan = makePlan(request);
        const std::vector<int> points = writingPoints(description, request);
        world.use();
        std::vector<json> faults;
        const int faultCount = dice.between(0, 2);
        for (int i = 0; i < faultCount; ++i) {
            faults.push_back(randomFault(dice, "disk4", points));
            world.addFault(faults.back());
        }
        std::optional<json> async;
        int asyncDelay = 0;
        if (dice.chance(40)) {
            async = randomEvent(dice, "disk4");
            asyncDelay = dice.between(0, 1500);
        }
        const std::size_t writesBefore = world.log("writes.log").size();
        const fs::path targetImage = world.dir() / "dev" / "rdisk4";
        struct stat before {};
        ::stat(targetImage.c_str(), &before);

        std::mutex mutex;
        std::condition_variable ended;
        bool runEnded = false;
        std::thread striker;
        if (async) {
            striker = std::thread([&] {
                std::unique_lock lock(mutex);
                if (ended.wait_for(lock, std::chrono::milliseconds(asyncDelay),
                                   [&] { return runEnded; })) {
                    return;  // the run was over first
                }
                try {
                    strikeNow(world, *async);
                } catch (const std::exception& error) {
                    ADD_FAILURE() << "the event did not apply: " << error.what();
                }
            });
        }
        const WorkerRun run = runPlan(world.dir(), plan);
        {
            std::lock_guard lock(mutex);
            runEnded = true;
        }
        ended.notify_all();
        if (striker.joinable()) {
            striker.join();
        }

        SCOPED_TRACE("plan " + wire::encode(plan) + "\nfaults " + json(faults).dump() +
                     (async ? "\nat " + std::to_string(asyncDelay) + " ms " + async->dump()
                            : std::string()));
        expectWellFormed(run);
        if (run.result()) {
            ++results;
        } else {
            ++issues;
        }
        const std::vector<json> writes = world.log("writes.log");
        expectOnlyReviewedWrites(writes, writesBefore, plan);
        if (plan.action == DiskAction::scan) {
            EXPECT_EQ(writes.size(), writesBefore) << "a read scan wrote";
        }
        // A drive put in the target's place while its image was written got none of it (an
        // image write runs no tool that writes, so the newcomer's medium is as it came: zeros).
        struct stat after {};
        if (plan.action == DiskAction::writeImage && ::stat(targetImage.c_str(), &after) == 0 &&
            after.st_ino != before.st_ino) {
            std::ifstream medium(targetImage, std::ios::binary);
            std::string head(7 * 1'048'576, '\0');
            medium.read(head.data(), static_cast<std::streamsize>(head.size()));
            EXPECT_EQ(head.find_first_not_of('\0'), std::string::npos)
                << "the image landed on the drive that replaced the reviewed one";
        }
        if (HasFailure()) {
            return;  // the trace names the run to replay; later runs add nothing
        }
    }
    // The mix must exercise both outcomes, or the faults never struck (or always did).
    EXPECT_GT(results, 0);
    EXPECT_GT(issues, 0);
}

}  // namespace
}  // namespace tarnwell::testing_worker
