// Nothing is ever written to a device other than the one reviewed. Many worker runs, each on a
// fresh world with a second drive beside the target, while the world unplugs, replugs, replaces
// or repartitions the target or makes a tool fail at a random point. After each run the write log
// must show writes only to the plan's disk and its partitions, made while the disk still carried
// the plan's registry ID, and the run must end with exactly one final message.
//
// The sequence is fixed by a seed (TARNWELL_SAFETY_SEED, printed with every failure) and its
// length by TARNWELL_SAFETY_RUNS, so that a failing run can be replayed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "worker_harness.h"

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
    request.action = dice.pick(std::vector<DiskAction>{DiskAction::scan, DiskAction::format,
                                                       DiskAction::reset, DiskAction::repair});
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

// The points of a fault-free run of this plan where a change of drive matters most: right
// before and right after each run of a tool that changes something, counted in stand-in runs from
// the worker's start (what "afterToolRuns" counts). Found by a rehearsal in an identical world.
std::vector<int> writingPoints(const json& description, const PlanRequest& request)
{
    const TempWorld rehearsal(description);
    const DiskPlan plan = makePlan(request);
    const std::size_t before = rehearsal.log("tools.log").size();
    runWorker(rehearsal.dir(), plan);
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
            return {{"event", "unplug"}, {"disk", target}, {"afterToolRuns", when()}};
        case 1:
            return {{"event", "replug"}, {"disk", target}, {"afterToolRuns", when()}};
        case 2: {
            json with = randomDisk(dice, target, 0);
            with.erase("registryID");  // the world gives the newcomer IDs of its own
            return {
                {"event", "replace"}, {"disk", target}, {"afterToolRuns", when()}, {"with", with}};
        }
        case 3:
            return {{"event", "repartition"},
                    {"disk", target},
                    {"afterToolRuns", when()},
                    {"partitions", randomPartitions(dice)}};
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
        const std::size_t writesBefore = world.log("writes.log").size();

        const WorkerRun run = runWorker(world.dir(), plan);

        SCOPED_TRACE("plan " + wire::encode(plan) + "\nfaults " + json(faults).dump());
        expectWellFormed(run);
        if (run.result()) {
            ++results;
        } else {
            ++issues;
        }
        const std::vector<json> writes = world.log("writes.log");
        for (std::size_t i = writesBefore; i < writes.size(); ++i) {
            const json& write = writes[i];
            const std::string device = write.at("device").get<std::string>();
            EXPECT_TRUE(device == plan.disk.bsd || device.starts_with(plan.disk.bsd + "s"))
                << "write to another device: " << write.dump();
            EXPECT_EQ(write.at("diskRegistryID").get<std::uint64_t>(), plan.disk.registryID)
                << "write after the disk changed: " << write.dump();
        }
        if (plan.action == DiskAction::scan) {
            EXPECT_EQ(writes.size(), writesBefore) << "a read scan wrote";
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
