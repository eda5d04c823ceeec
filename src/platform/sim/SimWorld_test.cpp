/*
 * Exercises the simulated drive world from a JSON description to a State, and from there to a
 * directory tree on disk. The description tests stop at the State and check refusals, generated
 * names, default values and the JSON round trip. The world tests build a directory with
 * createWorld, change it through transact, unplug, replug or fault events, then load the state
 * again and compare it with the folders and image files beside it. Each world sits under its own
 * TempDir, so tests share no files, only the kStick description.
 */
#include "platform/sim/SimWorld.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/TempDir.h"

namespace tarnwell::sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads raw bytes so that two snapshots of a state file can be compared exactly. A file that can't
// be opened gives an empty string, not an error.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The disk has no "bsd" key, so it takes the first free generated name, disk4, and its partition
// becomes disk4s1. The world tests rely on those names, on the STICK mount folder and on the size
// of 4000000000. The partition may omit "bytes" because it is the last one on the disk and takes
// the space that is left.
const json kStick = json::parse(R"({
  "disks": [ { "bytes": 4000000000, "model": "Stick",
               "partitions": [ { "fileSystem": "FAT32", "name": "STICK",
                                 "files": ["/EFI/boot/bootx64.efi"] } ] } ]
})");

// Each description has to end in a WorldError whose text points at the offending key by its path,
// such as disks[0].partitions[0].fileSystem. An exception of an unrelated type is not caught here
// and fails the test.
TEST(SimDescription, RefusesBadDescriptionsNamingTheKey)
{
    struct Case {
        const char* description;
        const char* expected;  // part of the message
    };
    // Ranges are checked against the disk: a partition at 9000000 with 2000000 bytes ends at
    // 11000000, past the 10000000 available, and an unreadable range of 900 + 200 passes 1000.
    // Only the last partition may leave out its size, so in the two-disk case the first disk is
    // accepted and the error names disks[1].partitions[0].bytes. disk1 is taken without being
    // listed, because the built-in system disk's container uses it. Faults can name disk4 because
    // the single unnamed disk receives that name.
    const Case cases[] = {
        {R"({"disks":[{"bytes":1000,"modle":"x"}]})", "disks[0].modle: unknown key"},
        {R"({"disks":[{"model":"x"}]})", "disks[0].bytes"},
        {R"({"disks":[{"bytes":-5}]})", "disks[0].bytes"},
        {R"({"disks":[{"bytes":1000,"scheme":"BSD"}]})", "disks[0].scheme"},
        {R"({"disks":[{"bytes":1000,"counterfeit":{"realBytes":10,"past":"mirror"}}]})",
         "disks[0].counterfeit.past: must be \"wrap\", \"drop\" or \"fail\""},
        {R"({"disks":[{"bytes":1000,"counterfeit":{"realBytes":10,"cacheBytes":-1}}]})",
         "disks[0].counterfeit.cacheBytes"},
        {R"({"disks":[{"bytes":10000000,"partitions":[{"fileSystem":"ZFS"}]}]})",
         "disks[0].partitions[0].fileSystem"},
        {R"({"disks":[{"bytes":10000000,"partitions":[{"offset":9000000,"bytes":2000000,
            "fileSystem":"FAT32"}]}]})",
         "does not fit"},
        {R"({"disks":[{"bytes":10000000,"partitions":[{"bytes":2000000,"fileSystem":"FAT32"},
            {"fileSystem":"FAT32"}]}, {"bytes":10000000,"partitions":[{"fileSystem":"FAT32"},
            {"fileSystem":"FAT32"}]}]})",
         "disks[1].partitions[0].bytes"},
        {R"({"disks":[{"bytes":10000000,"partitions":[{}]}]})",
         "disks[0].partitions[0].content: required"},
        {R"({"disks":[{"bytes":10000000,"partitions":[{"mounted":true,"content":"Linux"}]}]})",
         "only a file system can be mounted"},
        {R"({"disks":[{"bytes":10000000,"wholeDisk":{"fileSystem":"FAT32"},
            "partitions":[{"fileSystem":"FAT32"}]}]})",
         "disks[0].wholeDisk"},
        {R"({"disks":[{"bsd":"disk4","bytes":1000},{"bsd":"disk4","bytes":1000}]})",
         "disks[1].bsd: disk4 is already taken"},
        {R"({"disks":[{"bsd":"disk1","bytes":1000}]})", "disk1 is already taken"},
        {R"({"disks":[{"bsd":"disk4s1","bytes":1000}]})", "disks[0].bsd"},
        {R"({"disks":[{"bsd":"disk99999999999","bytes":1000}]})", "disks[0].bsd"},
        {R"({"disks":[{"registryID":7,"bytes":1000},{"registryID":7,"bytes":1000}]})",
         "registry ID 7 is used twice"},
        {R"({"disks":[{"bytes":10000000,"partitions":[{"fileSystem":"FAT32",
            "files":["/a/../../../etc/x"]}]}]})",
         "\"..\" are not allowed"},
        {R"({"disks":[{"bytes":10000000,"partitions":[{"fileSystem":"FAT32",
            "mountPoint":"Volumes/X"}]}]})",
         "absolute path"},
        {R"({"disks":[{"bytes":1000,"unreadable":[{"offset":900,"length":200}]}]})",
         "disks[0].unreadable[0]"},
        {R"({"faults":[{"event":"unplug","disk":"disk9","afterToolRuns":1}]})",
         "faults[0]: disk: no disk \"disk9\""},
        {R"({"disks":[{"bytes":1000}],"faults":[{"event":"unplug","disk":"disk4",
            "afterToolRuns":1,"afterReads":2}]})",
         "exactly one of afterToolRuns or afterReads"},
        {R"({"disks":[{"bytes":1000}],"faults":[{"event":"unplug","disk":"disk4",
            "afterToolRuns":1,"atToolStart":"eraseDisk"}]})",
         "exactly one of afterToolRuns or afterReads"},
        {R"({"disks":[{"bytes":1000}],"faults":[{"event":"unplug","disk":"disk4",
            "atToolStart":"format"}]})",
         "faults[0]: atToolStart"},
        {R"({"disks":[{"bytes":1000}],"faults":[{"event":"unplug","disk":"disk4",
            "afterToolRuns":1,"nth":2}]})",
         "faults[0]: nth: unknown key"},
        {R"({"faults":[{"tool":"fdisk"}]})", "faults[0]: tool"},
        {R"({"faults":[{"tool":"diskutil","signal":19}]})", "faults[0]: signal"},
        {R"({"faults":[{"tool":"diskutil","event":"unplug"}]})", "exactly one of"},
        {R"({"disks":[{"bytes":1000}],"faults":[{"event":"replace","disk":"disk4",
            "afterToolRuns":1,"with":{"bytes":"big"}}]})",
         "with.bytes"},
        {R"({"authorization":"maybe"})", "authorization"},
        {R"({"system":{"root":{},"paths":{"/x":3}}})", "system.paths./x"},
    };
    // Failures inside the loop are non-fatal, so one wrong case doesn't hide the ones after it;
    // the trace adds the description to the failure output, since all cases share the same
    // assertion lines.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        try {
            stateFromDescription(json::parse(c.description));
            // Reached only when the call returned without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const WorldError& e) {
            // Looks for a fragment, not the whole message, so wording around the key can change
            // while the key path stays fixed.
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

// Generated names start at disk4 and step over names the description claims: the first disk gets
// disk4, disk5 is given, the third gets disk6, and the APFS container on it gets the next number,
// disk7.
TEST(SimDescription, NamesDisksAndContainersAndHandsOutUniqueIDs)
{
    const State state = stateFromDescription(json::parse(R"({
      "disks": [ { "bytes": 1000000000 },
                 { "bsd": "disk5", "bytes": 1000000000, "registryID": 18446744073709551615 },
                 { "bytes": 1000000000, "scheme": "GPT",
                   "partitions": [ { "apfsVolumes": [ { "name": "A" }, { "name": "B" } ] } ] } ]
    })"));
    ASSERT_EQ(state.disks.size(), 4u);  // the running system's disk0 comes first
    EXPECT_EQ(state.disks[0].bsd, "disk0");
    EXPECT_TRUE(state.disks[0].internal);
    EXPECT_EQ(state.disks[0].partitions[1].container, "disk1");
    EXPECT_EQ(state.disks[1].bsd, "disk4");
    EXPECT_EQ(state.disks[2].bsd, "disk5");
    // The largest 64-bit unsigned value; it would come back changed if the ID passed through a
    // signed integer or a double on the way.
    EXPECT_EQ(state.disks[2].registryID, 18446744073709551615ULL);
    EXPECT_EQ(state.disks[3].bsd, "disk6");
    const Partition& store = state.disks[3].partitions[0];
    EXPECT_EQ(store.content, "Apple_APFS");
    EXPECT_EQ(store.container, "disk7");
    ASSERT_EQ(store.apfsVolumes.size(), 2u);
    // Volumes are numbered from s1 in the order they are listed, so B, the second, is s2 of the
    // container disk7 and not of disk6, which holds the store.
    EXPECT_EQ(store.apfsVolumes[1].bsd, "disk7s2");
    // A partition that backs a container carries no file system itself.
    EXPECT_TRUE(store.fs.type.empty());

    // Duplicates collapse in the set, so it ends up smaller than the device count as soon as two
    // devices share an ID.
    std::set<std::uint64_t> ids;
    std::size_t devices = 0;
    for (const Disk& d : state.disks) {
        ids.insert(d.registryID);
        ++devices;
        for (const Partition& p : d.partitions) {
            ids.insert(p.registryID);
            ++devices;
            // An APFS store counts for more than its partition, since the container and each
            // volume have IDs too. disk6 alone adds five devices: the disk, its partition, the
            // container disk7 and two volumes.
            if (!p.container.empty()) {
                ids.insert(p.containerRegistryID);
                ++devices;
                for (const ApfsVolume& v : p.apfsVolumes) {
                    ids.insert(v.registryID);
                    ++devices;
                }
            }
        }
    }
    EXPECT_EQ(ids.size(), devices);
    // Zero marks a disk that is unplugged, so no attached device may carry it.
    EXPECT_EQ(ids.count(0), 0u);
}

// Checks values the description leaves out. Generated names begin at disk4 here as well, although
// there is no built-in system disk occupying the lower numbers.
TEST(SimDescription, DefaultsFollowTheSchemeAndTheFileSystem)
{
    const State state = stateFromDescription(json::parse(R"({
      "system": { "root": null },
      "disks": [ { "bytes": 64000000000, "scheme": "GPT",
                   "partitions": [ { "fileSystem": "exFAT" } ] },
                 { "bytes": 16000000000, "wholeDisk": { "fileSystem": "FAT32" } } ]
    })"));
    ASSERT_EQ(state.disks.size(), 2u);  // no built-in system disk when the system is given
    EXPECT_FALSE(state.systemRoot.has_value());
    const Partition& p = state.disks[0].partitions[0];
    EXPECT_EQ(p.bsd, "disk4s1");
    EXPECT_EQ(p.content, "Microsoft Basic Data");
    EXPECT_EQ(p.offset, 20480);
    // With no size given, the partition fills the disk except for 20480 bytes kept free at each
    // end: 64000000000 - 40960 = 63999959040.
    EXPECT_EQ(p.bytes, 64000000000 - 20480 - 20480);
    EXPECT_EQ(p.fs.clusterBytes, 131072);
    EXPECT_TRUE(p.fs.mounted);
    EXPECT_EQ(p.fs.name, "Untitled");
    // A file system placed straight on the disk, without partitions. The scheme becomes "none"
    // though the description doesn't say so, and the default label differs from the exFAT one
    // above.
    const Disk& whole = state.disks[1];
    EXPECT_EQ(whole.scheme, "none");
    ASSERT_TRUE(whole.wholeDisk.has_value());
    EXPECT_EQ(whole.wholeDisk->name, "NO NAME");
    EXPECT_EQ(whole.wholeDisk->clusterBytes, 8192);
}

// Guards against a field that is added to State but forgotten in toJson or stateFromJson, as long
// as State's equality compares it. The three faults are chosen to fill different optional fields:
// a replacement disk, an errno with repeat, and a tool name with nth.
TEST(SimState, SurvivesItsJsonForm)
{
    State state = stateFromDescription(demoDescription());
    state.faults.push_back(faultFromDescription(
        json::parse(R"({"event":"replace","disk":"disk4","afterReads":3,"with":{"bytes":5}})"),
        state));
    state.faults.push_back(faultFromDescription(
        json::parse(R"({"rawOpen":"disk4s1","errno":13,"repeat":true})"), state));
    state.faults.push_back(faultFromDescription(
        json::parse(R"({"event":"replug","disk":"disk4","atToolStart":"newfs_exfat","nth":3})"),
        state));
    // Goes through dumped text, not just the JSON object, because text is what a state file holds.
    EXPECT_EQ(stateFromJson(json::parse(toJson(state).dump())), state);
}

TEST(SimDescription, DemoHoldsTheDrivesTheWindowShows)
{
    const State state = stateFromDescription(demoDescription());
    // The explicit return type hands out a reference into state instead of a copy of the Disk. A
    // model that is absent throws, which fails the test at once with the name that was looked for.
    auto find = [&](const std::string& model) -> const Disk& {
        for (const Disk& d : state.disks) {
            if (d.model == model) {
                return d;
            }
        }
        throw std::runtime_error("no " + model);
    };
    const Disk& stick = find("Kestrel Flash");
    // Indexing with at() turns a missing partition in the demo into an exception instead of an
    // out-of-bounds read.
    EXPECT_EQ(stick.partitions.at(0).fs.type, "FAT32");
    EXPECT_TRUE(stick.partitions.at(0).fs.mounted);
    const Disk& ssd = find("Heron Portable SSD");
    EXPECT_EQ(ssd.partitions.at(1).fs.type, "exFAT");
    EXPECT_TRUE(ssd.smart.contains("PERCENTAGE_USED"));
    const Disk& installer = find("Plover Installer");
    EXPECT_EQ(installer.partitions.at(1).fs.files,
              std::vector<std::string>{"/System/Library/CoreServices/boot.efi"});
    EXPECT_FALSE(find("Wren SD Card").writableMedia);
    EXPECT_EQ(find("Egret Archive").partitions.at(0).fs.type, "ext4");
    EXPECT_EQ(find("Egret Archive").partitions.at(1).fs.type, "LUKS");
    EXPECT_FALSE(find("Starling HDD").unreadable.empty());
    EXPECT_TRUE(find("Starling HDD").smart.contains("PENDING_SECTORS"));
    const std::optional<Counterfeit> fake = find("USB Flash Disk").counterfeit;
    // Fatal on purpose, since the lines below dereference the optional.
    ASSERT_TRUE(fake);
    EXPECT_EQ(fake->realBytes, 4'294'967'296);
    EXPECT_TRUE(fake->wraps);
    EXPECT_FALSE(fake->readsFail);
    EXPECT_EQ(fake->cacheBytes, 0);
}

// Follows one description into each place it must show up: runnable tools, an image of the right
// length, mounted files, the lock folder, the write log and the saved state.
TEST(SimWorld, CreateLaysOutTheWorld)
{
    const test_support::TempDir temp("tarnwell-simworld");
    const World world = createWorld(temp.path() / "w", kStick);
    const fs::path dir = world.dir();
    for (const char* tool : {"usr/sbin/diskutil", "sbin/newfs_msdos", "sbin/newfs_exfat"}) {
        EXPECT_EQ(::access((dir / tool).c_str(), X_OK), 0) << tool;
    }
    // file_size reports the logical length, so the image may be sparse and need not occupy 4 GB on
    // the test machine.
    EXPECT_EQ(fs::file_size(dir / "dev" / "rdisk4"), 4000000000u);
    EXPECT_TRUE(fs::exists(dir / "Volumes" / "STICK" / "EFI" / "boot" / "bootx64.efi"));
    EXPECT_TRUE(fs::is_directory(dir / "System" / "Volumes" / "Data"));  // the running system
    EXPECT_TRUE(fs::is_directory(world.lockFilePath().parent_path()));
    EXPECT_TRUE(fs::exists(dir / "writes.log"));
    State state = world.load();
    const auto volume = findDevice(state, "disk4s1");
    ASSERT_TRUE(volume.has_value());
    // A generated mount point is recorded with the world's own directory in front, so code that
    // uses it reaches the folder inside the world and not the machine's /Volumes.
    EXPECT_EQ(volume->partition->fs.mountedAt, (dir / "Volumes" / "STICK").string());
}

// Two refusals with different messages: a folder holding foreign files, and a folder that already
// is a world. In both cases the contents have to stay as they were.
TEST(SimWorld, CreateRefusesADirectoryInUseAndKeepsItsFiles)
{
    const test_support::TempDir temp("tarnwell-simworld");
    const fs::path used = temp.path() / "used";
    fs::create_directories(used);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // createWorld looks at the folder.
    std::ofstream(used / "notes.txt") << "mine";
    try {
        createWorld(used, kStick);
        ADD_FAILURE() << "made a world over a user's folder";
    } catch (const WorldError& e) {
        EXPECT_NE(std::string(e.what()).find("not empty"), std::string::npos) << e.what();
    }
    EXPECT_EQ(readFile(used / "notes.txt"), "mine");
    // The refusal has to come before anything is written, otherwise a state file would be left
    // among the user's files.
    EXPECT_FALSE(fs::exists(used / "state.json"));

    const World world = createWorld(temp.path() / "w", kStick);
    const std::string before = readFile(world.statePath());
    try {
        createWorld(temp.path() / "w", kStick);
        ADD_FAILURE() << "made a world over a world";
    } catch (const WorldError& e) {
        EXPECT_NE(std::string(e.what()).find("already a simulated drive world"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(readFile(world.statePath()), before);
}

// Fails creation at two points, first through an invalid description and then through a tool path
// that doesn't exist. Both calls use the same path, so leftovers of the first would also get in
// the way of the second.
TEST(SimWorld, FailedCreateTakesBackWhatItMade)
{
    const test_support::TempDir temp("tarnwell-simworld");
    EXPECT_THROW(createWorld(temp.path() / "w", json::parse(R"({"disks":[{"bytes":"x"}]})")),
                 WorldError);
    EXPECT_FALSE(fs::exists(temp.path() / "w"));
    EXPECT_THROW(createWorld(temp.path() / "w", kStick, (temp.path() / "no-such-tool").string()),
                 WorldError);
    EXPECT_FALSE(fs::exists(temp.path() / "w"));
}

// The callback decides the outcome: throwing or returning false leaves the file untouched, and
// returning true saves the changed State.
TEST(SimWorld, TransactSavesOnlyWhatSucceeds)
{
    const test_support::TempDir temp("tarnwell-simworld");
    const World world = createWorld(temp.path() / "w", kStick);
    const std::string before = readFile(world.statePath());
    EXPECT_THROW(world.transact([](State& s) {
        s.privileged = false;
        throw WorldError("changed my mind");
        // Never reached, but it gives the lambda its bool return type; with the throw alone it
        // would return void.
        return true;
    }),
                 WorldError);
    world.transact([](State& s) {
        s.privileged = false;
        return false;  // not saved
    });
    // One comparison covers both attempts above, because neither may alter a byte of the file.
    EXPECT_EQ(readFile(world.statePath()), before);
    world.transact([](State& s) {
        s.privileged = false;
        return true;
    });
    EXPECT_FALSE(world.load().privileged);
}

// A writer killed while it holds the lock (and perhaps mid-write) leaves the previous state
// readable and the lock free.
TEST(SimWorld, AWriterKilledMidWriteLeavesThePreviousState)
{
    const test_support::TempDir temp("tarnwell-simworld");
    const World world = createWorld(temp.path() / "w", kStick);
    const std::string before = readFile(world.statePath());
    // Carries one byte from the child to tell the parent that the transaction is open and the
    // partial file exists. Without it the kill could arrive before the child had taken the lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child stays inside the callback until it is killed, so the transaction never reaches
        // its save and no cleanup code of the child runs.
        world.transact([&](State&) {
            // A half-written temporary file, as a crash in the middle of a save leaves it.
            std::ofstream(world.dir() / ".state.json.tmp") << "{\"format\": \"tarnwell-sim";
            const char byte = 1;
            (void)::write(ready[1], &byte, 1);
            ::pause();
            return true;
        });
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the child has reported in, which fixes the moment of the kill.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure the process is really gone before the state is read and the
    // lock is taken again.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(readFile(world.statePath()), before);
    EXPECT_NO_THROW(world.load());
    // Shows that the lock was released with the dead process and that the leftover temporary file
    // doesn't stop the next save.
    world.transact([](State& s) {
        s.authorization = "denied";
        return true;
    });
    EXPECT_EQ(world.load().authorization, "denied");
}

// The BSD name survives a replug but the registry IDs don't, so code that remembered an old ID can
// tell that the device under the same name is a new arrival.
TEST(SimWorld, UnplugAndReplugChangeRegistryIDsAndMounts)
{
    const test_support::TempDir temp("tarnwell-simworld");
    const World world = createWorld(temp.path() / "w", kStick);
    State before = world.load();
    const std::uint64_t diskID = findDevice(before, "disk4")->registryID();
    const std::uint64_t partID = findDevice(before, "disk4s1")->registryID();

    unplug(world, "disk4");
    State gone = world.load();
    // findDevice treats an unplugged disk and its partitions as absent, while findDisk still
    // returns the disk's record, now with ID 0. That record is what lets replug bring the disk
    // back by name.
    EXPECT_FALSE(findDevice(gone, "disk4").has_value());
    EXPECT_FALSE(findDevice(gone, "disk4s1").has_value());
    EXPECT_EQ(findDisk(gone, "disk4")->registryID, 0u);
    EXPECT_FALSE(fs::exists(world.dir() / "Volumes" / "STICK"));

    replug(world, "disk4");
    State back = world.load();
    ASSERT_TRUE(findDevice(back, "disk4s1").has_value());
    EXPECT_NE(findDevice(back, "disk4")->registryID(), diskID);
    EXPECT_NE(findDevice(back, "disk4s1")->registryID(), partID);
    // The volume is mounted again with its files, not just listed in the state.
    EXPECT_TRUE(fs::exists(world.dir() / "Volumes" / "STICK" / "EFI" / "boot" / "bootx64.efi"));

    // A name the world doesn't know is an error, not a silent no-op.
    EXPECT_THROW(unplug(world, "disk12"), WorldError);
}

// A registry ID pinned by the description belongs to that media object alone: once the disk is
// gone, neither the disk coming back nor a drive taking its name may carry it again.
TEST(SimWorld, PinnedRegistryIDsAreNeverHandedOutAgain)
{
    const json disk = {{"bsd", "disk4"}, {"bytes", 1000000}, {"scheme", "none"}};
    // Without a system disk, and with no partitions on disk4, that disk is the only device and the
    // only one that needs an ID. It is therefore also disks.at(0) in the probe world.
    const json system = {{"root", nullptr}};
    const test_support::TempDir temp("tarnwell-simworld");
    // The first ID a world of this shape hands out is the one a pinned disk must keep to itself.
    const std::uint64_t pinned =
        createWorld(temp.path() / "probe", {{"system", system}, {"disks", {disk}}})
            .load()
            .disks.at(0)
            .registryID;
    json pinnedDisk = disk;
    pinnedDisk["registryID"] = pinned;
    const json description = {{"system", system}, {"disks", {pinnedDisk}}};

    const World replugged = createWorld(temp.path() / "replug", description);
    // Unplugging clears the ID from the disk's record, so looking only at IDs currently in use
    // would no longer reveal that the pinned one was taken.
    unplug(replugged, "disk4");
    replug(replugged, "disk4");
    State back = replugged.load();
    EXPECT_NE(findDevice(back, "disk4")->registryID(), pinned);

    const World replaced = createWorld(temp.path() / "replace", description);
    addFault(replaced, {{"event", "replace"},
                        {"disk", "disk4"},
                        {"afterToolRuns", 1},
                        {"with", {{"bytes", 1000000}, {"scheme", "none"}}}});
    // countToolRun advances the run count and applies events that are due; its result goes to
    // transact as the decision to save. With afterToolRuns at 1, this single call triggers the
    // replacement.
    replaced.transact([&](State& s) { return replaced.countToolRun(s); });
    State other = replaced.load();
    EXPECT_NE(findDevice(other, "disk4")->registryID(), pinned);
}

// Counts run from the start, not from the previous event: run 1 changes nothing, run 2 swaps the
// disk, and run 3 unplugs the disk that now holds the name disk4.
TEST(SimWorld, RunCountedEventsFireOnTheirRun)
{
    const test_support::TempDir temp("tarnwell-simworld");
    const World world = createWorld(temp.path() / "w", kStick);
    addFault(world, json::parse(R"({"event":"replace","disk":"disk4","afterToolRuns":2,
                                    "with":{"bytes":8000000000,"model":"Other",
                                            "partitions":[{"fileSystem":"exFAT","name":"NEW"}]}})"));
    addFault(world, json::parse(R"({"event":"unplug","disk":"disk4","afterToolRuns":3})"));
    // Index 1 is the stick, because the built-in system disk sits at index 0.
    const std::uint64_t oldID = world.load().disks[1].registryID;

    world.transact([&](State& s) { return world.countToolRun(s); });
    EXPECT_EQ(world.load().disks[1].model, "Stick");

    world.transact([&](State& s) { return world.countToolRun(s); });
    State replaced = world.load();
    const Disk* disk = findDisk(replaced, "disk4");
    EXPECT_EQ(disk->model, "Other");
    EXPECT_EQ(disk->bytes, 8000000000);
    EXPECT_NE(disk->registryID, oldID);
    // The image file must follow the new disk, growing from 4000000000 to 8000000000 bytes;
    // otherwise state and device file would disagree on the size.
    EXPECT_EQ(fs::file_size(world.imagePath("disk4")), 8000000000u);
    EXPECT_TRUE(fs::exists(world.dir() / "Volumes" / "NEW"));
    EXPECT_FALSE(fs::exists(world.dir() / "Volumes" / "STICK"));

    world.transact([&](State& s) { return world.countToolRun(s); });
    State last = world.load();
    // The unplugged disk keeps its place in the list with attached cleared, and both faults are
    // gone because each is used up when it fires.
    EXPECT_FALSE(findDisk(last, "disk4")->attached);
    EXPECT_TRUE(last.faults.empty());
}

TEST(SimWorld, RepartitionReplacesTheLayoutUnderFreshIDs)
{
    const test_support::TempDir temp("tarnwell-simworld");
    const World world = createWorld(temp.path() / "w", kStick);
    State before = world.load();
    const std::uint64_t diskID = findDevice(before, "disk4")->registryID();
    const std::uint64_t partID = findDevice(before, "disk4s1")->registryID();
    // The event is parsed but never added to the world's faults. Its trigger is there because the
    // format requires one, and applyEvent below carries out the change without counting runs.
    Fault event =
        faultFromDescription(json::parse(R"({"event":"repartition","disk":"disk4","afterToolRuns":1,
                        "partitions":[{"bytes":1000000000,"fileSystem":"FAT32","name":"ONE"},
                                      {"fileSystem":"exFAT","name":"TWO"}]})"),
                             before);
    world.transact([&](State& s) {
        world.applyEvent(s, event);
        return true;
    });
    State after = world.load();
    ASSERT_TRUE(findDevice(after, "disk4s2").has_value());
    // The medium is the same, so the disk keeps its ID. disk4s1 is a new partition under an old
    // name and must get a different one.
    EXPECT_EQ(findDevice(after, "disk4")->registryID(), diskID);
    EXPECT_NE(findDevice(after, "disk4s1")->registryID(), partID);
    EXPECT_EQ(findDevice(after, "disk4s1")->partition->bytes, 1000000000);
    EXPECT_TRUE(fs::exists(world.dir() / "Volumes" / "TWO"));
    EXPECT_FALSE(fs::exists(world.dir() / "Volumes" / "STICK"));
}

// Volume names come from the description and may contain path separators or "..", so they must not
// steer where mount folders are created.
TEST(SimWorld, MountPointsStayInsideTheWorld)
{
    const test_support::TempDir temp("tarnwell-simworld");
    const World world = createWorld(temp.path() / "w", json::parse(R"({
      "disks": [ { "bytes": 4000000000,
                   "partitions": [ { "bytes": 1000000000, "fileSystem": "FAT32", "name": "../x" },
                                   { "bytes": 1000000000, "fileSystem": "FAT32", "name": "../x" },
                                   { "fileSystem": "FAT32", "name": "..",
                                     "mountPoint": "/System/Volumes/Pinned" } ] } ]
    })"));
    State state = world.load();
    // The slash in the name becomes a colon, which leaves a single folder name: "../x" turns into
    // "..:x". The second volume with that name gets " 1" appended so the two don't share a folder.
    EXPECT_EQ(findDevice(state, "disk4s1")->partition->fs.mountedAt,
              (world.dir() / "Volumes" / "..:x").string());
    EXPECT_EQ(findDevice(state, "disk4s2")->partition->fs.mountedAt,
              (world.dir() / "Volumes" / "..:x 1").string());
    // An explicit mount point is recorded as written, without the world's directory in front, yet
    // its folder is created inside the world.
    EXPECT_EQ(findDevice(state, "disk4s3")->partition->fs.mountedAt, "/System/Volumes/Pinned");
    EXPECT_TRUE(fs::is_directory(world.dir() / "System" / "Volumes" / "Pinned"));
    EXPECT_FALSE(fs::exists(temp.path() / "x"));
}

// A name that is not UTF-8 is written with byte escapes; the world keeps the bytes, its state
// file stays valid JSON, and the mount folder gets the name's displayable spelling.
TEST(SimWorld, NamesThatAreNotUTF8KeepTheirBytes)
{
    const test_support::TempDir temp("tarnwell-simworld");
    // The name is unescaped twice. JSON turns each doubled backslash into one, giving CL\x90
    // \\U\x1bSB, and the byte escapes then yield the byte 0x90, a single backslash and the byte
    // 0x1B.
    const World world = createWorld(temp.path() / "w", json::parse(R"({
      "disks": [ { "bytes": 4000000000,
                   "partitions": [ { "fileSystem": "FAT32",
                                     "name": { "bytes": "CL\\x90 \\\\U\\x1bSB" } } ] } ]
    })"));
    State state = world.load();
    const FileSystemState& fs = findDevice(state, "disk4s1")->partition->fs;
    EXPECT_EQ(fs.name, "CL\x90 \\U\x1bSB");
    // 0x90 can't stand alone in UTF-8, so the folder name shows U+FFFD, the bytes EF BF BD, in its
    // place. The backslash and 0x1B are valid ASCII and stay.
    EXPECT_EQ(fs.mountedAt, (world.dir() / "Volumes" / "CL\xEF\xBF\xBD \\U\x1bSB").string());
    // By default dump() throws on strings that aren't UTF-8, so this also proves that toJson
    // writes the name in an escaped form.
    EXPECT_EQ(stateFromJson(json::parse(toJson(state).dump())), state);

    // In order: an escape with one hex digit, an unknown escape letter, a wrong key, and a number
    // where text is needed.
    for (const char* bad : {R"({"bytes": "CL\\x9"})", R"({"bytes": "\\q"})", R"({"hex": "41"})",
                            R"({"bytes": 65})"}) {
        const json description = {
            {"disks",
             {{{"bytes", 4000000000},
               {"partitions", {{{"fileSystem", "FAT32"}, {"name", json::parse(bad)}}}}}}}};
        try {
            (void)stateFromDescription(description);
            ADD_FAILURE() << bad;
        } catch (const WorldError& error) {
            // The error has to lead to the name key even when the mistake lies inside its object.
            EXPECT_NE(std::string(error.what()).find("disks[0].partitions[0].name"),
                      std::string::npos)
                << error.what();
        }
    }
}

}  // namespace
}  // namespace tarnwell::sim
