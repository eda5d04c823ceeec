// The stand-in tools run as real processes through a world's launchers; their property lists are
// parsed back with libplist.

#include <plist/plist.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "TestProcess.h"
#include "platform/VerifiedIDs.h"
#include "platform/sim/SimWorld.h"
#include "testing/TempDir.h"

namespace tarnwell::simtool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Finished;

// Recursively copies a libplist tree into JSON so that the tests can compare whole values with ==.
// The caller keeps ownership of the node. Only the strings and the iterator that libplist
// allocates along the way are freed here, so the result outlives the tree.
json fromNode(plist_t node)
{
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            json object = json::object();
            // The iterator is heap memory from libplist that the caller must release, hence the
            // plain free after the loop.
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                // libplist has no end-of-dictionary status; a key left null is the only sign. That
                // is why both pointers are declared afresh inside the loop: a key kept from the
                // previous round would hide the end.
                if (key == nullptr) {
                    break;
                }
                // The key is a copy that belongs to the caller and is freed each round. The value
                // is borrowed from the dictionary, so freeing it here would break the later
                // plist_free of the root.
                object[key] = fromNode(value);
                free(key);
            }
            free(it);
            return object;
        }
        case PLIST_ARRAY: {
            json array = json::array();
            // Items are borrowed from the array as well; only the recursion's JSON copies are
            // kept, in the array's own order.
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                array.push_back(fromNode(plist_array_get_item(node, i)));
            }
            return array;
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            // The text must be copied before the free, because libplist hands out an allocated
            // buffer and the JSON value needs its own storage.
            std::string value = text;
            free(text);
            return value;
        }
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value != 0;
        }
        // Integers stay unsigned 64-bit, so that a registry ID such as 18446744073709551615 in
        // kMixed survives the conversion. The JSON library compares signed and unsigned integers
        // by value, so expectations may use ordinary signed literals.
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return value;
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return value;
        }
        // Dates, data and other types become a marker string instead of an error. A test that
        // expects a real value for such a key then fails on the comparison and shows the marker.
        default:
            return "<other>";
    }
}

// Parses a tool's standard output. Text that libplist rejects leaves root null and is thrown as an
// exception quoting the text, which GoogleTest reports as a failure of the running test.
json parsePlist(const std::string& text)
{
    plist_t root = nullptr;
    plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &root);
    if (root == nullptr) {
        throw std::runtime_error("not a property list: " + text);
    }
    json value = fromNode(root);
    // Freeing the root releases the whole tree at once. It has to come after the conversion, since
    // fromNode only borrows the nodes.
    plist_free(root);
    return value;
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower has undefined behaviour for negative
    // values, which a plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string rather
// than an error.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads a log that holds one JSON value per line. A log that does not exist gives an empty vector,
// so a test can ask for the writes before anything was written. A blank or broken line throws from
// json::parse.
std::vector<json> jsonLines(const fs::path& path)
{
    std::vector<json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

// Every key of `expected` is in `actual` with the same value.
void expectKeys(const json& actual, const json& expected, const std::string& what)
{
    // Keys of the actual answer that are not expected are ignored, so a test names only what it
    // cares about. Where the whole dictionary matters, the tests use EXPECT_EQ instead.
    for (const auto& [key, value] : expected.items()) {
        // A null expectation means the key must be missing altogether; a key that is present with
        // any value, even an empty string, fails.
        if (value.is_null()) {
            EXPECT_FALSE(actual.contains(key)) << what << ": " << key;
        } else {
            // value() with a null default turns a missing key into a failed comparison with a
            // readable message. Indexing a const JSON object with a missing key would be undefined
            // behaviour.
            EXPECT_EQ(actual.value(key, json()), value) << what << ": " << key;
        }
    }
}

constexpr std::int64_t kGiB = 1073741824;

// Fixture that owns one simulated world at a time. GoogleTest builds a new fixture for each test,
// so worlds are not shared between tests. make() has to run first: the helpers below dereference
// world_, which is empty until then.
class SimToolTest : public ::testing::Test {
protected:
    // Must be declared before root_, because members are initialised in declaration order and
    // root_ takes its path from here. For the same reason it is destroyed after world_.
    test_support::TempDir temp_{"tarnwell-simtool"};

    // Builds a world under root_ from a JSON description and makes it the current one. The
    // returned reference points into world_, so the next call to make() invalidates what it
    // referred to. Tests that build a second world under the same name delete the first directory
    // beforehand.
    const sim::World& make(const std::string& description, const std::string& name = "w")
    {
        world_.emplace(sim::createWorld(root_ / name, json::parse(description)));
        return *world_;
    }

    // Starts the tool through the launcher inside the world's own directory, never through the
    // system's real path. diskutil lives in usr/sbin and the other tools in sbin, as on macOS.
    Finished run(const std::string& tool, const std::vector<std::string>& args)
    {
        const std::string launcher = tool == "diskutil" ? "usr/sbin/diskutil" : "sbin/" + tool;
        return test::runProgram((world_->dir() / launcher).string(), args);
    }

    Finished diskutil(const std::vector<std::string>& args) { return run("diskutil", args); }

    // The status check is not fatal, so parsing goes on after a failure. For an unknown device the
    // tool still prints a property list, and the caller's own checks then show which keys are
    // missing.
    json info(const std::string& target)
    {
        const Finished done = diskutil({"info", "-plist", target});
        EXPECT_EQ(done.status, 0) << target << ": " << done.err;
        return parsePlist(done.out);
    }

    // The argument list has to be exactly this one; MalformedArgumentsChangeNothing shows that a
    // shorter or longer form is refused.
    json list()
    {
        const Finished done = diskutil({"list", "-plist", "external", "physical"});
        EXPECT_EQ(done.status, 0) << done.err;
        return parsePlist(done.out);
    }

    std::vector<std::string> listedDisks()
    {
        std::vector<std::string> names;
        // The answer is kept in a named variable because indexing returns a reference into it.
        // Looping directly over list()["AllDisksAndPartitions"] would leave that reference
        // pointing into a destroyed temporary.
        const json answer = list();
        for (const json& entry : answer["AllDisksAndPartitions"]) {
            names.push_back(entry["DeviceIdentifier"]);
        }
        return names;
    }

    // These three read the files anew on each call, so they see what the tool processes changed
    // since the last look. They start no tool and therefore add nothing to tools.log.
    std::vector<json> writes() const { return jsonLines(world_->dir() / "writes.log"); }
    std::vector<json> toolRuns() const { return jsonLines(world_->dir() / "tools.log"); }
    std::string state() const { return readFile(world_->statePath()); }

    const fs::path root_ = temp_.path();
    std::optional<sim::World> world_;
};

// The shared description. Disks are numbered from disk4 in the order given: disk4 is plain
// external, disk5 internal, disk6 virtual, disk7 carries its file system without a partition map,
// and disk8 is GPT with 4096-byte sectors. The APFS partition disk8s3 also gives rise to the
// virtual disk9 with the volumes disk9s1 and disk9s2. "info" and "list" override single keys of
// the answers, and null there removes the key.
constexpr const char* kMixed = R"({
  "disks": [
    { "bytes": 16000000000, "model": "Kestrel", "registryID": 18446744073709551615,
      "partitions": [ { "fileSystem": "FAT32", "name": "KESTREL",
                        "info": { "OSInternalMedia": true } } ],
      "list": { "Size": null } },
    { "bytes": 500000000000, "internal": true, "partitions": [ { "fileSystem": "HFS+" } ] },
    { "bytes": 1000000000, "physical": false, "partitions": [ { "fileSystem": "HFS+" } ] },
    { "bytes": 15682240512, "wholeDisk": { "fileSystem": "FAT32", "name": "NO NAME" },
      "info": { "Internal": null } },
    { "bytes": 64000000000, "sectorBytes": 4096, "model": "Heron", "bus": "Thunderbolt",
      "scheme": "GPT",
      "smart": { "status": "Verified", "PERCENTAGE_USED": 3, "POWER_ON_HOURS_0": 1523 },
      "partitions": [
        { "content": "EFI", "offset": 20480, "bytes": 209715200, "fileSystem": "FAT32",
          "name": "EFI", "mounted": false },
        { "bytes": 32000000000, "fileSystem": "exFAT", "name": "Heron", "clusterBytes": 131072 },
        { "apfsVolumes": [ { "name": "Backups", "roles": ["Backup"] },
                           { "name": "Base", "roles": ["System"], "mounted": false } ] } ] }
  ]
})";

TEST_F(SimToolTest, ListShowsTheAttachedExternalPhysicalDisks)
{
    make(kMixed);
    const json answer = list();
    const json& entries = answer["AllDisksAndPartitions"];
    ASSERT_EQ(entries.size(), 3u);  // not the internal disk5, not the virtual disk6
    EXPECT_EQ(entries[0]["DeviceIdentifier"], "disk4");
    EXPECT_FALSE(entries[0].contains("Size"));  // removed by the description
    // A partition described without a size takes what is left behind the first 1048576 bytes:
    // 16000000000 - 1048576 = 15998951424 bytes.
    expectKeys(entries[0]["Partitions"][0],
               {{"DeviceIdentifier", "disk4s1"},
                {"Content", "Windows_FAT_32"},
                {"VolumeName", "KESTREL"},
                {"MountPoint", (world_->dir() / "Volumes" / "KESTREL").string()},
                {"Size", 16000000000 - 1048576}},
               "disk4s1");
    // With the file system directly on the whole disk there is no partition list, and the volume
    // name and full size stand on the disk's own entry.
    expectKeys(entries[1],
               {{"DeviceIdentifier", "disk7"},
                {"Content", ""},
                {"Partitions", nullptr},
                {"VolumeName", "NO NAME"},
                {"Size", 15682240512}},
               "disk7");
    expectKeys(entries[2], {{"DeviceIdentifier", "disk8"}, {"Content", "GUID_partition_scheme"}},
               "disk8");
    // The APFS store counts as a partition of disk8, but the virtual disk9 built on it gets no
    // entry, as the request is for physical disks only.
    EXPECT_EQ(entries[2]["Partitions"].size(), 3u);
    EXPECT_EQ(answer["WholeDisks"], json({"disk4", "disk7", "disk8"}));

    // The unplug is made from the test process, and the next tool process sees it. The remaining
    // disks keep their numbers; disk8 does not move up.
    sim::unplug(*world_, "disk7");
    EXPECT_EQ(listedDisks(), (std::vector<std::string>{"disk4", "disk8"}));
}

TEST_F(SimToolTest, InfoAnswersForEveryKindOfDevice)
{
    const sim::World& world = make(kMixed);
    // Used both as an expected mount point and as a target, since info accepts a mount point as
    // well as an identifier or a /dev path.
    const std::string heron = (world.dir() / "Volumes" / "Heron").string();
    struct Case {
        std::string target;
        json expected;  // null: the key is absent
    };
    // Sizes follow from kMixed. The exFAT volume disk8s2 counts whole clusters only: 32000000000 %
    // 131072 = 81920, which leaves 31999918080 bytes. The targets "/" and "/System/Volumes/Data"
    // belong to a running system that each world has unless its description gives another.
    const std::vector<Case> cases = {
        {"disk4",
         {{"DeviceIdentifier", "disk4"},
          // The node is the image that stands for the disk, a file a person can look at.
          {"DeviceNode", world.imagePath("disk4").string()},
          {"WholeDisk", true},
          {"Internal", false},
          {"VirtualOrPhysical", "Physical"},
          {"Content", "FDisk_partition_scheme"},
          {"IOKitSize", 16000000000},
          {"DeviceBlockSize", 512},
          {"MediaName", "Kestrel"},
          {"RegistryEntryID", 18446744073709551615ULL},
          {"SMARTStatus", nullptr},
          {"SMARTDeviceSpecificKeysMayVaryNotGuaranteed", nullptr}}},
        {"disk4s1",
         {{"ParentWholeDisk", "disk4"},
          {"PartitionMapPartition", true},
          {"PartitionMapPartitionOffset", 1048576},
          {"OSInternalMedia", true},
          {"FilesystemUserVisibleName", "FAT32"},
          {"VolumeName", "KESTREL"},
          {"VolumeAllocationBlockSize", 8192},
          {"WritableMedia", true}}},
        {"disk6", {{"VirtualOrPhysical", "Virtual"}}},
        {"disk7",
         {{"WholeDisk", true},
          {"Content", ""},
          {"Internal", nullptr},
          {"FilesystemType", "msdos"},
          {"PartitionMapPartition", false}}},
        {"disk8",
         {{"Content", "GUID_partition_scheme"},
          {"DeviceBlockSize", 4096},
          {"BusProtocol", "Thunderbolt"},
          {"SMARTStatus", "Verified"},
          {"SMARTDeviceSpecificKeysMayVaryNotGuaranteed",
           {{"PERCENTAGE_USED", 3}, {"POWER_ON_HOURS_0", 1523}}}}},
        {"disk8s1",
         {{"Content", "EFI"},
          {"MountPoint", ""},
          {"MountPoints", json::array()},
          {"VolumeName", "EFI"}}},
        {"disk8s2",
         {{"Content", "Microsoft Basic Data"},
          {"FilesystemUserVisibleName", "exFAT"},
          {"VolumeName", "Heron"},
          {"VolumeAllocationBlockSize", 131072},
          {"VolumeSize", 32000000000 - 32000000000 % 131072},
          {"MountPoint", heron},
          {"MountPoints", json::array({heron})}}},
        {"disk8s3", {{"Content", "Apple_APFS"}, {"FilesystemType", nullptr}}},
        {"disk9",
         {{"VirtualOrPhysical", "Virtual"},
          {"WholeDisk", true},
          {"APFSPhysicalStores", json::array({{{"APFSPhysicalStore", "disk8s3"}}})}}},
        {"disk9s1",
         {{"ParentWholeDisk", "disk9"},
          {"PartitionMapPartition", false},
          {"FilesystemType", "apfs"},
          {"VolumeName", "Backups"}}},
        {heron, {{"DeviceIdentifier", "disk8s2"}}},
        {"/dev/disk8s2", {{"DeviceIdentifier", "disk8s2"}}},
        {"/",
         {{"DeviceIdentifier", "disk1s1"},
          {"ParentWholeDisk", "disk1"},
          {"MountPoint", "/"},
          {"APFSPhysicalStores", json::array({{{"APFSPhysicalStore", "disk0s2"}}})}}},
        {"/System/Volumes/Data", {{"DeviceIdentifier", "disk1s5"}}},
    };
    for (const Case& c : cases) {
        expectKeys(info(c.target), c.expected, c.target);
    }
    // Compares the printed ID with the one in the saved state, so a test may take IDs from either
    // side.
    sim::State state = world.load();
    EXPECT_EQ(info("disk8s2")["RegistryEntryID"], sim::findDevice(state, "disk8s2")->registryID());

    // Names must match exactly: a trailing space or the raw form rdisk4 does not find disk4. A
    // missing device is reported twice, as an Error key in the property list on standard output
    // and as text on standard error.
    for (const std::string missing :
         {"disk12", "disk8s9", "/System/Volumes/Recovery", "/nowhere", "rdisk4", "disk4 "}) {
        const Finished done = diskutil({"info", "-plist", missing});
        EXPECT_EQ(done.status, 1) << missing;
        EXPECT_EQ(parsePlist(done.out)["Error"], true) << missing;
        EXPECT_NE(done.err.find("Could not find disk: " + missing), std::string::npos) << done.err;
    }
}

TEST_F(SimToolTest, AGivenSystemAnswersWithItsOwnDictionaries)
{
    make(R"({"system": { "root": { "DeviceIdentifier": "disk4s1", "ParentWholeDisk": "disk4",
                                   "MountPoint": "/" },
                         "paths": { "/System/Volumes/Data": { "DeviceIdentifier": "disk4s2" } } },
             "disks": [ { "bytes": 1000000000 } ] })");
    // Whole-dictionary equality is meant here: a given answer must come back as it stands, with no
    // keys filled in by the simulation.
    EXPECT_EQ(
        info("/"),
        json({{"DeviceIdentifier", "disk4s1"}, {"ParentWholeDisk", "disk4"}, {"MountPoint", "/"}}));
    EXPECT_EQ(info("/System/Volumes/Data"), json({{"DeviceIdentifier", "disk4s2"}}));
    // Once the system is given, only the listed paths exist; there is no fallback to the default
    // system. Its APFS container is gone too, so the list below is empty.
    EXPECT_EQ(diskutil({"info", "-plist", "/System/Volumes/Preboot"}).status, 1);
    EXPECT_EQ(parsePlist(diskutil({"apfs", "list", "-plist"}).out),
              json({{"Containers", json::array()}}));

    // The next world has the same name, so the old directory goes first and no state carries over.
    fs::remove_all(root_ / "w");
    make(R"({"system": { "root": null }})");
    // A null root describes a system whose root cannot be looked up, and the query fails like one
    // for an unknown disk.
    EXPECT_EQ(diskutil({"info", "-plist", "/"}).status, 1);
}

TEST_F(SimToolTest, ApfsListNamesEachContainerWithItsStoresAndRoles)
{
    make(kMixed);
    const json containers = parsePlist(diskutil({"apfs", "list", "-plist"}).out)["Containers"];
    // Indexed by reference so that the test does not depend on the order in which the tool lists
    // containers.
    std::map<std::string, json> byReference;
    for (const json& c : containers) {
        byReference[c["ContainerReference"]] = c;
    }
    // Fatal checks come first because operator[] on the map would silently insert a null entry for
    // a missing container.
    ASSERT_EQ(byReference.count("disk1"), 1u);  // the running system
    ASSERT_EQ(byReference.count("disk9"), 1u);
    const json& external = byReference["disk9"];
    EXPECT_EQ(external["PhysicalStores"][0]["DeviceIdentifier"], "disk8s3");
    ASSERT_EQ(external["Volumes"].size(), 2u);
    // An unmounted volume, like Base here, is still listed with its name and roles.
    expectKeys(external["Volumes"][1],
               {{"DeviceIdentifier", "disk9s2"}, {"Name", "Base"}, {"Roles", {"System"}}}, "s2");
    EXPECT_EQ(byReference["disk1"]["Volumes"][0]["Roles"], json({"System"}));
}

TEST_F(SimToolTest, MountAndUnmountShowInInfoAndOnDisk)
{
    const sim::World& world = make(kMixed);
    const fs::path kestrel = world.dir() / "Volumes" / "KESTREL";
    Finished done = diskutil({"unmount", "disk4s1"});
    EXPECT_EQ(done.status, 0) << done.err;
    // Unmounting has two visible effects that must agree: the mount point becomes an empty string,
    // not a missing key, and the directory under Volumes disappears.
    EXPECT_EQ(info("disk4s1")["MountPoint"], "");
    EXPECT_FALSE(fs::exists(kestrel));

    done = diskutil({"mount", "disk4s1"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(info("disk4s1")["MountPoint"], kestrel.string());
    EXPECT_TRUE(fs::is_directory(kestrel));

    done = diskutil({"unmountDisk", "disk8"});
    EXPECT_EQ(done.status, 0) << done.err;
    // disk9s1 lies on another disk number, but its container is stored on disk8s3, so unmounting
    // disk8 has to reach it too.
    for (const char* volume : {"disk8s2", "disk9s1"}) {
        EXPECT_EQ(info(volume)["MountPoint"], "") << volume;
    }
    EXPECT_EQ(info("disk4s1")["MountPoint"], kestrel.string());  // another disk: untouched

    // Each of these is refused for its own reason: an APFS store has no file system to mount,
    // disk12 does not exist, and unmountDisk takes a whole disk rather than a partition.
    for (const auto& args : std::vector<std::vector<std::string>>{{"mount", "disk8s3"},
                                                                  {"mount", "disk12s1"},
                                                                  {"unmountDisk", "disk8s2"},
                                                                  {"unmount", "disk12"}}) {
        EXPECT_EQ(diskutil(args).status, 1) << args[0] << " " << args[1];
    }
}

TEST_F(SimToolTest, EraseVolumeKeepsThePlaceAndGivesANewIdentity)
{
    struct Case {
        std::string fileSystem;
        std::string name;
        json expected;
        bool mounted;
    };
    // The erased partition has 20000000000 - 1048576 - 1073741824 = 18925209600 bytes and gets
    // 16384-byte FAT32 clusters, whereas the smaller disk4s1 of kMixed gets 8192. The name
    // %noformat% leaves the partition without a file system, so nothing can be mounted afterwards.
    const std::vector<Case> cases = {
        {"FAT32",
         "NEW",
         {{"FilesystemUserVisibleName", "FAT32"},
          {"VolumeName", "NEW"},
          {"VolumeAllocationBlockSize", 16384},
          {"Content", "DOS_FAT_32"}},
         true},
        {"exFAT",
         "Mixed Case",
         {{"FilesystemUserVisibleName", "exFAT"},
          {"VolumeName", "Mixed Case"},
          {"VolumeAllocationBlockSize", 32768},
          {"Content", "Windows_NTFS"}},
         true},
        {"FAT32", "%noformat%", {{"FilesystemType", nullptr}, {"VolumeName", nullptr}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSystem + " " + c.name);
        // Each case starts from a new world, so that the second partition is always the mounted
        // volume OLD before the erase.
        fs::remove_all(root_ / "w");
        make(R"({"disks":[{"bytes":20000000000,"partitions":[
                  {"bytes":1073741824,"fileSystem":"FAT32","name":"FIRST"},
                  {"fileSystem":"FAT32","name":"OLD"}]}]})");
        const json before = info("disk4s2");
        const Finished done = diskutil({"eraseVolume", c.fileSystem, c.name, "disk4s2"});
        ASSERT_EQ(done.status, 0) << done.err;
        const json after = info("disk4s2");
        EXPECT_EQ(after["PartitionMapPartitionOffset"], before["PartitionMapPartitionOffset"]);
        EXPECT_EQ(after["IOKitSize"], before["IOKitSize"]);
        // Offset and size stay, but the registry ID changes. The ID is what tells an erased
        // partition from the one that was there before under the same name.
        EXPECT_NE(after["RegistryEntryID"], before["RegistryEntryID"]);
        expectKeys(after, c.expected, "disk4s2");
        EXPECT_EQ(after["MountPoint"] != "", c.mounted);
        // The mount directory of the old volume must not be left behind, and the neighbouring
        // partition must keep its contents.
        EXPECT_FALSE(fs::exists(world_->dir() / "Volumes" / "OLD"));
        EXPECT_EQ(info("disk4s1")["VolumeName"], "FIRST");
    }
}

TEST_F(SimToolTest, EraseDiskLeavesOneDataPartitionOfTheRightSize)
{
    struct Case {
        std::string scheme;
        std::int64_t sectorBytes;
        std::int64_t reserve;
        std::string content;
        std::size_t partitions;
    };
    // The reserve is the most a layout may take from the disk. For GPT it is 209715200 bytes of
    // EFI partition plus 10485760, so the data partition needs at least 16000000000 - 220200960 =
    // 15779799040 bytes. MBR has no EFI partition and may use up 2097152 bytes.
    const Case cases[] = {
        {"MBR", 512, 2097152, "FDisk_partition_scheme", 1},
        {"GPT", 512, 220200960, "GUID_partition_scheme", 2},
        {"GPT", 4096, 220200960, "GUID_partition_scheme", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme + " " + std::to_string(c.sectorBytes));
        fs::remove_all(root_ / "w");
        // The disk always starts as GPT with an APFS container, so the MBR case also covers a
        // change of scheme.
        make(R"({"disks":[{"bytes":16000000000,"sectorBytes":)" + std::to_string(c.sectorBytes) +
             R"(,"scheme":"GPT","partitions":[
                {"bytes":1000000000,"fileSystem":"FAT32","name":"A"},
                {"apfsVolumes":[{"name":"Old"}]}]}]})");
        const json disk = info("disk4");
        const json oldFirst = info("disk4s1");
        const Finished done = diskutil({"eraseDisk", "exFAT", "Fresh", c.scheme, "disk4"});
        ASSERT_EQ(done.status, 0) << done.err;
        // Makes a copy, as the answer returned by list() is gone at the end of this statement.
        const json entry = list()["AllDisksAndPartitions"][0];
        EXPECT_EQ(entry["Content"], c.content);
        ASSERT_EQ(entry["Partitions"].size(), c.partitions);
        // The data partition is the last one in both schemes: disk4s1 under MBR, and disk4s2 under
        // GPT, where the EFI partition comes first.
        const std::string data = entry["Partitions"].back()["DeviceIdentifier"];
        const json volume = info(data);
        EXPECT_GE(volume["IOKitSize"].get<std::int64_t>(), 16000000000 - c.reserve);
        EXPECT_EQ(volume["IOKitSize"].get<std::int64_t>() % c.sectorBytes, 0);
        EXPECT_EQ(volume["PartitionMapPartitionOffset"].get<std::int64_t>() % c.sectorBytes, 0);
        expectKeys(volume, {{"VolumeName", "Fresh"}, {"FilesystemType", "exfat"}}, data);
        EXPECT_NE(volume["MountPoint"], "");
        // Erasing rewrites the partition map but not the device: the disk keeps its registry ID,
        // while disk4s1 is a new partition under an old name.
        EXPECT_EQ(info("disk4")["RegistryEntryID"], disk["RegistryEntryID"]);
        EXPECT_NE(info("disk4s1")["RegistryEntryID"], oldFirst["RegistryEntryID"]);
        if (c.scheme == "GPT") {
            expectKeys(info("disk4s1"),
                       {{"Content", "EFI"},
                        {"PartitionMapPartitionOffset", 20480},
                        {"IOKitSize", 209715200},
                        {"MountPoint", ""}},
                       "efi");
        }
        // The old APFS container went with its partition.
        EXPECT_EQ(parsePlist(diskutil({"apfs", "list", "-plist"}).out)["Containers"].size(), 1u);
    }

    fs::remove_all(root_ / "w");
    make(R"({"disks":[{"bytes":16000000000,"partitions":[{"fileSystem":"FAT32"}]}]})");
    // The partition map is still written; only the step that makes and mounts a file system is
    // left out.
    ASSERT_EQ(diskutil({"eraseDisk", "FAT32", "%noformat%", "MBR", "disk4"}).status, 0);
    expectKeys(info("disk4s1"), {{"FilesystemType", nullptr}, {"MountPoint", ""}}, "noformat");
}

TEST_F(SimToolTest, NewfsWritesTheLabelAndClusterThatInfoReports)
{
    make(R"({"disks":[{"bytes":64000000000,"scheme":"GPT","partitions":[
              {"bytes":4000000000,"fileSystem":"FAT32","name":"A"},
              {"fileSystem":"exFAT","name":"B"}]}]})");
    // Erasing without a format first leaves both partitions unmounted, which newfs needs: the
    // first refusal below shows that it will not touch a mounted volume.
    for (const char* volume : {"disk4s1", "disk4s2"}) {
        ASSERT_EQ(diskutil({"eraseVolume", "FAT32", "%noformat%", volume}).status, 0);
    }
    // newfs takes the raw device path, while info and eraseVolume use the bare identifier for the
    // same partition. It does not mount what it makes, hence the empty mount point below.
    Finished done =
        run("newfs_msdos", {"-F", "32", "-b", "16384", "-v", "FATLABEL", "/dev/rdisk4s1"});
    ASSERT_EQ(done.status, 0) << done.err;
    done = run("newfs_exfat", {"-R", "-b", "131072", "-v", "Ex Label", "/dev/rdisk4s2"});
    ASSERT_EQ(done.status, 0) << done.err;
    expectKeys(info("disk4s1"),
               {{"FilesystemUserVisibleName", "FAT32"},
                {"VolumeName", "FATLABEL"},
                {"VolumeAllocationBlockSize", 16384},
                {"MountPoint", ""}},
               "fat");
    expectKeys(info("disk4s2"),
               {{"FilesystemUserVisibleName", "exFAT"},
                {"VolumeName", "Ex Label"},
                {"VolumeAllocationBlockSize", 131072}},
               "exfat");
    // Mounting shows that the label written by newfs names the directory. It also sets up the
    // "resource busy" refusal.
    ASSERT_EQ(diskutil({"mount", "disk4s2"}).status, 0);
    EXPECT_EQ(info("disk4s2")["MountPoint"], (world_->dir() / "Volumes" / "Ex Label").string());

    struct Refusal {
        std::string tool;
        std::vector<std::string> args;
        std::string phrase;
    };
    // The cluster cases rest on FAT32's rules: a cluster size is a power of two, which 3000 is
    // not, and a volume needs at least 65525 clusters. 4000000000 bytes in clusters of 65536 give
    // only 61035, while the 16384 used above gives 244140. TWELVE_CHARS is one character over the
    // 11 a FAT label can hold.
    const std::vector<Refusal> refusals = {
        {"newfs_exfat", {"-R", "-b", "131072", "-v", "X", "/dev/rdisk4s2"}, "resource busy"},
        {"newfs_msdos", {"-F", "32", "-b", "32768", "-v", "X", "/dev/rdisk9s1"}, "no such file"},
        {"newfs_msdos",
         {"-F", "32", "-b", "3000", "-v", "X", "/dev/rdisk4s1"},
         "bytes per cluster"},
        {"newfs_msdos",
         {"-F", "32", "-b", "65536", "-v", "X", "/dev/rdisk4s1"},
         "too few clusters"},
        {"newfs_msdos",
         {"-F", "32", "-b", "4096", "-v", "TWELVE_CHARS", "/dev/rdisk4s1"},
         "too long"},
        {"newfs_msdos", {"-F", "32", "-b", "4096", "-v", "X", "/dev/rdisk4"}, "not a partition"},
    };
    const std::string before = state();
    // The steps above have already logged writes, so the check is that the count does not grow.
    const std::size_t writesBefore = writes().size();
    for (const Refusal& r : refusals) {
        done = run(r.tool, r.args);
        EXPECT_EQ(done.status, 1) << r.phrase;
        EXPECT_NE(lower(done.err).find(r.phrase), std::string::npos) << done.err;
    }
    EXPECT_EQ(state(), before);
    EXPECT_EQ(writes().size(), writesBefore);
}

TEST_F(SimToolTest, WriteProtectedMediaRefuseEveryWrite)
{
    // The description has two ways to protect a medium, and both must lead to the same refusals.
    for (const char* protection : {R"("writableMedia": false)", R"("writable": false)"}) {
        SCOPED_TRACE(protection);
        fs::remove_all(root_ / "w");
        // The volume starts unmounted, so that newfs is refused for the protection and not because
        // the device is busy.
        make(std::string(R"({"disks":[{"bytes":16000000000,)") + protection +
             R"(,"partitions":[{"fileSystem":"FAT32","name":"SD","mounted":false}]}]})");
        const std::string before = state();
        const std::vector<std::pair<std::string, std::vector<std::string>>> writing = {
            {"diskutil", {"eraseVolume", "FAT32", "X", "disk4s1"}},
            {"diskutil", {"eraseVolume", "exFAT", "%noformat%", "disk4s1"}},
            {"diskutil", {"eraseDisk", "FAT32", "X", "GPT", "disk4"}},
            {"diskutil", {"repairVolume", "disk4s1"}},
            {"newfs_msdos", {"-F", "32", "-b", "8192", "-v", "X", "/dev/rdisk4s1"}},
            {"newfs_exfat", {"-R", "-b", "32768", "-v", "X", "/dev/rdisk4s1"}},
        };
        for (const auto& [tool, args] : writing) {
            const Finished done = run(tool, args);
            EXPECT_EQ(done.status, 1) << tool << " " << args[0];
            // Output and error text are searched together, as the check does not depend on which
            // stream carries the message.
            EXPECT_NE(lower(done.out + done.err).find("read-only"), std::string::npos) << done.err;
        }
        // Checked before the mount below, because a successful mount is itself a change of state.
        EXPECT_EQ(state(), before);
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(diskutil({"mount", "disk4s1"}).status, 0);  // reading stays possible
    }
}

TEST_F(SimToolTest, MalformedArgumentsChangeNothing)
{
    make(kMixed);
    // A pending fault shows that a refused run is not even counted.
    sim::addFault(*world_, json::parse(R"({"tool":"diskutil","status":1,"stderr":"scripted"})"));
    // Taken after the fault was added. The pending fault is part of the saved state, so equality
    // at the end also proves that no refused run used it up.
    const std::string before = state();
    // The argument check is strict about count, spelling and form: fat32 in lower case, a negative
    // or suffixed cluster size and an empty target are refused like an unknown verb.
    const std::vector<std::pair<std::string, std::vector<std::string>>> malformed = {
        {"diskutil", {}},
        {"diskutil", {"list"}},
        {"diskutil", {"list", "-plist"}},
        {"diskutil", {"list", "-plist", "external", "physical", "extra"}},
        {"diskutil", {"info", "disk4"}},
        {"diskutil", {"info", "-plist"}},
        {"diskutil", {"info", "-plist", ""}},
        {"diskutil", {"apfs", "list"}},
        {"diskutil", {"unmount"}},
        {"diskutil", {"unmount", "force", "disk4s1"}},
        {"diskutil", {"eraseVolume", "NTFS", "X", "disk4s1"}},
        {"diskutil", {"eraseVolume", "fat32", "X", "disk4s1"}},
        {"diskutil", {"eraseVolume", "FAT32", "disk4s1"}},
        {"diskutil", {"eraseDisk", "FAT32", "X", "APM", "disk4"}},
        {"diskutil", {"eraseDisk", "FAT32", "X", "MBR"}},
        {"diskutil", {"partitionDisk", "disk4"}},
        {"newfs_msdos", {"-F", "16", "-b", "4096", "-v", "X", "/dev/rdisk4s1"}},
        {"newfs_msdos", {"-F", "32", "-b", "-4096", "-v", "X", "/dev/rdisk4s1"}},
        {"newfs_msdos", {"-F", "32", "-b", "4k", "-v", "X", "/dev/rdisk4s1"}},
        {"newfs_msdos", {"-F", "32", "-v", "X", "/dev/rdisk4s1"}},
        {"newfs_exfat", {"-b", "4096", "-v", "X", "/dev/rdisk4s1"}},
        {"newfs_exfat", {"-R", "-b", "4096", "-v", "X", "/dev/rdisk4s1", "more"}},
    };
    for (const auto& [tool, args] : malformed) {
        const Finished done = run(tool, args);
        EXPECT_EQ(done.status, 1) << tool << " with " << args.size() << " arguments";
        EXPECT_NE(done.err.find("unsupported arguments"), std::string::npos) << done.err;
        EXPECT_TRUE(done.out.empty());
    }
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(writes().empty());
    // A refused run is still logged in tools.log with its status, although it counts towards no
    // fault and appears in no write log.
    EXPECT_EQ(toolRuns().size(), malformed.size());
    EXPECT_EQ(toolRuns().back()["status"], 1);
    EXPECT_EQ(diskutil({"apfs", "list", "-plist"}).err, "scripted");  // the fault is still due
}

TEST_F(SimToolTest, ToolFaultsFailTheMatchingRunInsteadOfActing)
{
    // Three kinds of fault: one that strikes only the second eraseVolume, one that ends
    // newfs_msdos by a signal, and one that reports success with unusable output from the second
    // apfs run onwards. Each counts only the runs that match its own tool and verb, so the info
    // calls in between do not shift the numbers.
    make(kMixed);
    sim::addFault(*world_, json::parse(R"({"tool":"diskutil","verb":"eraseVolume","nth":2,
        "status":1,"stderr":"Error: the disk is write-protect","stdout":"partial"})"));
    sim::addFault(*world_, json::parse(R"({"tool":"newfs_msdos","signal":15})"));
    sim::addFault(*world_, json::parse(R"({"tool":"diskutil","verb":"apfs","status":0,
        "stdout":"not a plist","repeat":true,"nth":2})"));

    EXPECT_EQ(diskutil({"eraseVolume", "FAT32", "ONE", "disk4s1"}).status, 0);  // 1st: acts
    const json afterFirst = info("disk4s1");
    Finished done = diskutil({"eraseVolume", "FAT32", "TWO", "disk4s1"});
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "Error: the disk is write-protect");
    EXPECT_EQ(done.out, "partial");
    EXPECT_EQ(info("disk4s1"), afterFirst);  // nothing happened
    // The failed run left no entry in the write log either; the one entry is from the first erase.
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_EQ(diskutil({"eraseVolume", "FAT32", "THREE", "disk4s1"}).status, 0);  // spent

    // Clears the partition so that the check after the signal can tell whether newfs made a file
    // system before it ended.
    ASSERT_EQ(diskutil({"eraseVolume", "FAT32", "%noformat%", "disk4s1"}).status, 0);
    done = run("newfs_msdos", {"-F", "32", "-b", "8192", "-v", "X", "/dev/rdisk4s1"});
    EXPECT_EQ(done.signal, SIGTERM);
    EXPECT_EQ(toolRuns().back()["signal"], SIGTERM);
    // value() with a default is needed because a partition without a file system has no
    // FilesystemType key at all.
    EXPECT_EQ(info("disk4s1").value("FilesystemType", ""), "");

    EXPECT_NE(diskutil({"apfs", "list", "-plist"}).out, "not a plist");  // 1st of apfs
    for (int i = 0; i < 2; ++i) {
        done = diskutil({"apfs", "list", "-plist"});
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.out, "not a plist");  // 2nd and every later one
    }
}

TEST_F(SimToolTest, RunCountedEventsChangeTheWorldAfterTheRun)
{
    make(kMixed);
    // Both events count runs of any tool from this point on, so they strike at different times
    // regardless of the order in which they were added.
    sim::addFault(*world_, json::parse(R"({"event":"unplug","disk":"disk7","afterToolRuns":2})"));
    sim::addFault(*world_, json::parse(R"({"event":"replace","disk":"disk4","afterToolRuns":1,
        "with":{"bytes":32000000000,"model":"Impostor",
                "partitions":[{"fileSystem":"FAT32","name":"KESTREL"}]}})"));
    const json before = info("disk4");  // run 1; disk4 is replaced after it
    EXPECT_EQ(before["MediaName"], "Kestrel");
    const json after = info("disk4");  // run 2; disk7 is unplugged after it
    EXPECT_EQ(after["MediaName"], "Impostor");
    EXPECT_EQ(after["IOKitSize"], 32000000000);
    // The replacement takes over the number disk4 but not the registry ID, so only the ID reveals
    // the exchange.
    EXPECT_NE(after["RegistryEntryID"], before["RegistryEntryID"]);
    EXPECT_EQ(listedDisks(), (std::vector<std::string>{"disk4", "disk8"}));
    // An event that has struck is removed from the saved state and cannot strike again.
    EXPECT_TRUE(world_->load().faults.empty());
}

TEST_F(SimToolTest, WriteLogNamesEveryWriteWithTheIDsOfItsTime)
{
    make(R"({"disks":[{"bytes":32000000000,"partitions":[{"fileSystem":"FAT32","name":"A"}]},
                      {"bytes":32000000000,"partitions":[{"fileSystem":"FAT32","name":"B"}]}]})");
    // The IDs are noted before each step that changes them, since afterwards they can no longer be
    // asked for.
    const std::uint64_t disk = info("disk4")["RegistryEntryID"];
    const std::uint64_t first = info("disk4s1")["RegistryEntryID"];
    ASSERT_EQ(diskutil({"eraseVolume", "FAT32", "%noformat%", "disk4s1"}).status, 0);
    const std::uint64_t second = info("disk4s1")["RegistryEntryID"];
    ASSERT_EQ(run("newfs_msdos", {"-F", "32", "-b", "8192", "-v", "A", "/dev/rdisk4s1"}).status, 0);
    ASSERT_EQ(diskutil({"mount", "disk4s1"}).status, 0);
    ASSERT_EQ(diskutil({"repairVolume", "disk4s1"}).status, 0);
    ASSERT_EQ(diskutil({"unmountDisk", "disk4"}).status, 0);
    ASSERT_EQ(diskutil({"eraseDisk", "exFAT", "C", "GPT", "disk4"}).status, 0);
    // An entry carries the ID the device had when the write began: the erase is logged with first,
    // although it gives the partition the ID second. For eraseDisk the device is the disk itself,
    // so both ID fields are equal. unmountDisk has no entry, as it does not count as a write.
    const std::vector<json> expected = {
        {{"tool", "diskutil"},
         {"verb", "eraseVolume"},
         {"device", "disk4s1"},
         {"registryID", first},
         {"diskRegistryID", disk}},
        {{"tool", "newfs_msdos"},
         {"verb", "newfs_msdos"},
         {"device", "disk4s1"},
         {"registryID", second},
         {"diskRegistryID", disk}},
        // Mounting writes to the volume too.
        {{"tool", "diskutil"},
         {"verb", "mount"},
         {"device", "disk4s1"},
         {"registryID", second},
         {"diskRegistryID", disk}},
        {{"tool", "diskutil"},
         {"verb", "repairVolume"},
         {"device", "disk4s1"},
         {"registryID", second},
         {"diskRegistryID", disk}},
        {{"tool", "diskutil"},
         {"verb", "eraseDisk"},
         {"device", "disk4"},
         {"registryID", disk},
         {"diskRegistryID", disk}},
    };
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(info("disk5s1")["VolumeName"], "B");
    // Nine runs up to eraseDisk, four of them info calls counted with the last one for disk5s1: 4
    // info, 2 erases, and one each of newfs, mount, repair and unmountDisk make 10.
    EXPECT_EQ(toolRuns().size(), 10u);  // every run, reads included
}

// The tools started here are children of this test, so a record written under its process ID is
// the record of their starter, as the worker's is for the tools it runs.
TEST_F(SimToolTest, WritingVerbsTakeOnlyDevicesWithTheStartersRecordedIDs)
{
    make(kMixed);
    const std::string records = world_->verifiedIDsDirectory().string();
    // The IDs are read from the tool before any record exists, then written down as those the
    // starter has checked.
    const std::uint64_t disk = info("disk4")["RegistryEntryID"];
    const std::uint64_t partition = info("disk4s1")["RegistryEntryID"];
    verified::write(records, ::getpid(), {{"disk4", disk}, {"disk4s1", partition}});

    // Allowed because the recorded ID is still the current one at this moment.
    ASSERT_EQ(diskutil({"eraseVolume", "FAT32", "%noformat%", "disk4s1"}).status, 0);
    ASSERT_EQ(writes().size(), 1u);
    // The erase gave the partition a new ID; the record still names the old one.
    Finished done = diskutil({"repairVolume", "disk4s1"});
    EXPECT_EQ(done.status, 1);
    // A device whose ID differs from the record is reported in the same words as one that does not
    // exist, so a caller needs no separate error path.
    EXPECT_EQ(done.err, "Could not find disk: disk4s1\n");
    done = run("newfs_msdos", {"-F", "32", "-b", "8192", "-v", "A", "/dev/rdisk4s1"});
    EXPECT_EQ(done.err, "newfs_msdos: /dev/rdisk4s1: No such file or directory\n");
    EXPECT_EQ(diskutil({"eraseDisk", "FAT32", "B", "MBR", "disk7"}).status, 1);  // not recorded
    EXPECT_EQ(writes().size(), 1u);
    // Unmounting and mounting are held to the record as well.
    EXPECT_EQ(diskutil({"unmount", "disk7"}).status, 1);
    EXPECT_EQ(diskutil({"mount", "disk7s1"}).status, 1);

    // Reading is not held to the record: info answers for disk4s1 although its recorded ID is out
    // of date. Recording the new ID makes the contents of the record right, so the refusal below
    // can only come from the file's permissions.
    const std::uint64_t erased = info("disk4s1")["RegistryEntryID"];
    verified::write(records, ::getpid(), {{"disk4", disk}, {"disk4s1", erased}});
    fs::permissions(verified::recordPath(records, ::getpid()), fs::perms::others_write,
                    fs::perm_options::add);
    EXPECT_EQ(run("newfs_msdos", {"-F", "32", "-b", "8192", "-v", "A", "/dev/rdisk4s1"}).status, 1)
        << "a record others can write is not trusted";

    verified::remove(records, ::getpid());  // a run by hand
    // The same command that was just refused now succeeds: with no record for the starter there is
    // nothing to compare with.
    EXPECT_EQ(run("newfs_msdos", {"-F", "32", "-b", "8192", "-v", "A", "/dev/rdisk4s1"}).status, 0);
    EXPECT_EQ(writes().size(), 2u);
}

TEST_F(SimToolTest, ToolStartEventsStrikeBeforeTheToolActs)
{
    make(kMixed);
    // The count covers only starts of eraseVolume. The info call and the first erase pass, and the
    // disk vanishes at the start of the second erase.
    sim::addFault(*world_,
                  json::parse(R"({"event":"unplug","disk":"disk4","atToolStart":"eraseVolume",
                                  "nth":2})"));
    ASSERT_EQ(info("disk4s1").value("VolumeName", ""), "KESTREL");  // other verbs do not count
    EXPECT_EQ(diskutil({"eraseVolume", "FAT32", "ONE", "disk4s1"}).status, 0);
    const Finished second = diskutil({"eraseVolume", "FAT32", "TWO", "disk4s1"});
    // The event is applied before the tool looks up its target, so the run fails as if the disk
    // had been gone from the outset and logs no write.
    EXPECT_EQ(second.err, "Could not find disk: disk4s1\n");
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_EQ(listedDisks(), (std::vector<std::string>{"disk7", "disk8"}));
    EXPECT_TRUE(world_->load().faults.empty());
}

TEST_F(SimToolTest, LaunchersWorkFromAnAwkwardWorldPath)
{
    // The name holds spaces, both kinds of quotation mark, a dollar sign and backticks, which a
    // shell would split or expand if the path reached it unquoted.
    make(kMixed, "it's a $HOME `id` \"world\"");
    EXPECT_EQ(listedDisks(), (std::vector<std::string>{"disk4", "disk7", "disk8"}));
    // The path must also come back unchanged through the property list, where the mount point is
    // built from the world's directory.
    EXPECT_EQ(info("disk4s1")["MountPoint"],
              (root_ / "it's a $HOME `id` \"world\"" / "Volumes" / "KESTREL").string());
}

}  // namespace
}  // namespace tarnwell::simtool
