/*
 * Checks how external drives are listed, read, refused and marked as protected, against a
 * simulated machine instead of real disks. Each case describes a world in JSON and passes it to
 * makeWorld; the catalog's functions then query that world. What they return is compared with
 * literal values, with the simulator's own state, with an expected DiskIssue or with the exact
 * diskutil commands that ran. A listing takes the disk list first, then a survey of the system's
 * storage, then the drives one by one with their partitions and APFS volumes. Several cases place
 * a fault at a counted tool run, so adding or reordering queries in the catalog moves the point
 * where those faults strike.
 */
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/DiskCatalog.h"
#include "catalog/TestWorld.h"

namespace tarnwell::DiskCatalog {
namespace {

using nlohmann::json;
using Runs = std::vector<std::vector<std::string>>;

// The helpers come in two kinds. listed and entryFor ask the catalog and so cost tool runs, while
// simDisk and identityOf read the simulator's state directly and give an independent value to
// compare with. Keep the second kind free of tool runs, because the cases that count runs call
// identityOf just before the call they measure.
class Inspection : public test::SimWorldTest {
protected:
    // The listed drives by BSD name, and their order.
    std::map<std::string, Drive> listed(std::vector<std::string>* order = nullptr)
    {
        std::map<std::string, Drive> drives;
        for (Drive& drive : list()) {
            // The name is taken before the drive is moved into the map below. The map sorts by
            // text, so "disk10" comes before "disk4" in it; a case that cares about the listing's
            // real order has to read this vector instead.
            if (order) {
                order->push_back(drive.identity.bsd);
            }
            drives.emplace(drive.identity.bsd, std::move(drive));
        }
        return drives;
    }

    // Finds the raw dictionary that inspect takes as input, by running the disk list again on each
    // call. That run counts towards a fault's afterToolRuns.
    Dict entryFor(const std::string& bsd)
    {
        for (const Dict& entry : externalEntries()) {
            if (string(entry, "DeviceIdentifier") == bsd) {
                return entry;
            }
        }
        // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with an
        // empty dictionary and may report a second, misleading issue. The first message is the one
        // to read.
        ADD_FAILURE() << bsd << " is not in the disk list";
        return Dict();
    }

    std::vector<std::string> volumeIDs(const Drive& drive)
    {
        std::vector<std::string> ids;
        for (const Volume& volume : drive.volumes) {
            ids.push_back(volume.id);
        }
        return ids;
    }

    // The result refers into the state passed in, so the caller must keep that state in a variable
    // for as long as it uses the disk. A name that is not there throws, since there is no disk to
    // refer to, and GoogleTest reports the exception as a failure.
    const sim::Disk& simDisk(const sim::State& state, const std::string& bsd)
    {
        for (const sim::Disk& disk : state.disks) {
            if (disk.bsd == bsd) {
                return disk;
            }
        }
        throw std::runtime_error("no disk " + bsd);
    }

    // Builds the identity a caller would hold from an earlier look at the drive. Its four values
    // are copied out before the local state goes away, so the result stays valid after the world
    // changes, which the unplug and replacement cases need.
    DiskIdentity identityOf(const std::string& bsd)
    {
        const sim::State state = world().load();
        const sim::Disk& disk = simDisk(state, bsd);
        return DiskIdentity{bsd, disk.registryID, disk.bytes, disk.sectorBytes};
    }
};

// Replaces the top-level keys of `base` named in `changes` (a null stays a null, so that it can
// remove a key from the tool's answer).
json with(json base, const json& changes)
{
    // Only the top level is merged: a nested object or array replaces the old one whole. Passing
    // "partitions" to stick therefore drops the default FAT32 partition rather than adding to it.
    // The base is taken by value, so the caller's copy keeps its keys.
    for (const auto& [key, value] : changes.items()) {
        base[key] = value;
    }
    return base;
}

// A FAT32 stick: the drive every table below varies.
json stick(const std::string& bsd, const json& changes = json::object())
{
    json disk = {{"bsd", bsd},
                 {"bytes", 16000000000},
                 {"partitions",
                  {{{"content", "Windows_FAT_32"},
                    {"bytes", 15000000000},
                    {"fileSystem", "FAT32"},
                    {"name", "STICK"},
                    {"mounted", false}}}}};
    return with(disk, changes);
}

// Runs each row through both ways in: list must silently leave out a refused drive, and inspect
// must raise the exact issue for it. A guard that only one of the two applied would show up here.
TEST_F(Inspection, GuardsRefuseDrivesThatCannotBeConfirmed)
{
    struct Row {
        std::string what;
        json disk;
        std::optional<DiskIssue> issue;  // absent: listed
    };
    // Each row differs from the plain stick in one respect, so a failure points at one guard.
    // Values of the wrong type are refused like absent ones: Internal as "No" does not pass for
    // false. The row without a size has to remove IOKitSize, TotalSize and the list's Size
    // together, because one left over would serve as a fallback. "disk171s1" starts with the text
    // "disk17" yet belongs to another disk, so a bare prefix comparison would wrongly accept it. A
    // partition that reports another parent gives changed, not invalidDevice.
    const std::vector<Row> rows{
        {"plain stick", stick("disk4"), std::nullopt},
        {"disk image", stick("disk5", {{"info", {{"VirtualOrPhysical", "Virtual"}}}}),
         DiskIssue::invalidDevice},
        {"unknown medium", stick("disk6", {{"info", {{"VirtualOrPhysical", "Unknown"}}}}),
         DiskIssue::invalidDevice},
        {"no Internal key", stick("disk7", {{"info", {{"Internal", nullptr}}}}),
         DiskIssue::invalidDevice},
        {"Internal not boolean", stick("disk8", {{"info", {{"Internal", "No"}}}}),
         DiskIssue::invalidDevice},
        {"Internal true", stick("disk9", {{"info", {{"Internal", true}}}}),
         DiskIssue::invalidDevice},
        {"520-byte sectors", stick("disk10", {{"sectorBytes", 520}}), DiskIssue::invalidDevice},
        {"0-byte sectors", stick("disk11", {{"sectorBytes", 0}}), DiskIssue::invalidDevice},
        {"4096-byte sectors", stick("disk12", {{"sectorBytes", 4096}}), std::nullopt},
        {"not a whole disk", stick("disk13", {{"info", {{"WholeDisk", false}}}}),
         DiskIssue::invalidDevice},
        {"WholeDisk not boolean", stick("disk14", {{"info", {{"WholeDisk", "yes"}}}}),
         DiskIssue::invalidDevice},
        {"info names another disk", stick("disk15", {{"info", {{"DeviceIdentifier", "disk3"}}}}),
         DiskIssue::invalidDevice},
        {"no size anywhere",
         stick("disk16", {{"info", {{"IOKitSize", nullptr}, {"TotalSize", nullptr}}},
                          {"list", {{"Size", nullptr}}}}),
         DiskIssue::invalidDevice},
        {"foreign partition",
         stick("disk17", {{"partitions",
                           {{{"content", "Windows_FAT_32"},
                             {"bytes", 15000000000},
                             {"list", {{"DeviceIdentifier", "disk171s1"}}}}}}}),
         DiskIssue::invalidDevice},
        {"malformed partition",
         stick("disk18", {{"partitions",
                           {{{"content", "Windows_FAT_32"},
                             {"bytes", 15000000000},
                             {"list", {{"DeviceIdentifier", "disk18s"}}}}}}}),
         DiskIssue::invalidDevice},
        {"partition of another parent",
         stick("disk19", {{"partitions",
                           {{{"content", "Windows_FAT_32"},
                             {"bytes", 15000000000},
                             {"info", {{"ParentWholeDisk", "disk3"}}}}}}}),
         DiskIssue::changed},
        {"GPT stick", stick("disk20", {{"scheme", "GPT"}}), std::nullopt},
    };
    // All rows share one world, which also shows that a refused drive does not keep its neighbours
    // out of the listing. The expected order is that of the rows without an issue: disk4, disk12,
    // disk20.
    json description = {{"disks", json::array()}};
    std::vector<std::string> expectedOrder;
    for (const Row& row : rows) {
        description["disks"].push_back(row.disk);
        if (!row.issue) {
            expectedOrder.push_back(row.disk["bsd"]);
        }
    }
    makeWorld(description.dump());

    std::vector<std::string> order;
    listed(&order);
    EXPECT_EQ(order, expectedOrder);

    // One survey serves all rows, since the system's storage is the same for each of them.
    const SystemProtection protection = systemProtection();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Dict entry = entryFor(row.disk["bsd"]);
        // For a row without an issue the expected value is an empty optional, so this line also
        // checks that inspect accepts the drive without raising anything.
        EXPECT_EQ(test::issueOf([&] { inspect(entry, protection); }), row.issue);
    }
}

// Feeds inspect entries that hold nothing but a name. A partition, a name with a trailing newline,
// a raw device name and an empty text are not whole-disk names; "disk9" has the right shape, but
// this world only registers disk4. All five must end in the same issue.
TEST_F(Inspection, EntriesWithoutAWellFormedRegisteredNameAreRefused)
{
    makeWorld(json{{"disks", {stick("disk4")}}}.dump());
    const SystemProtection protection = systemProtection();
    for (const std::string name : {"disk4s1", "disk4\n", "rdisk4", "", "disk9"}) {
        const Dict entry(
            parsePlist("<plist version=\"1.0\"><dict><key>DeviceIdentifier</key>"
                       "<string>" +
                       name + "</string></dict></plist>"));
        // The quotes make the empty name and the one ending in a newline recognisable in a failure
        // message.
        EXPECT_EQ(test::issueOf([&] { inspect(entry, protection); }), DiskIssue::invalidDevice)
            << '"' << name << '"';
    }
}

// Each row changes one drive's description and checks only the field it is about, so the rows stay
// independent although they share a listing.
TEST_F(Inspection, DriveFieldsAndTheirFallbacks)
{
    struct Row {
        std::string what;
        json changes;
        std::function<void(const Drive&)> check;
    };
    // The rows fix the order of the fallbacks. For the size, IOKitSize wins over the list's Size,
    // and TotalSize comes last: with IOKitSize given as text and Size removed, the drive gets
    // 6000000000. An empty MediaName gives way to IORegistryEntryName, and a number there gives
    // way to "External drive". Empty or wrongly typed values thus count as absent. The writable
    // flag works the other way round: the media and the device must both allow writing, and the
    // text "Yes" is not enough.
    const std::vector<Row> rows{
        {"size from IOKitSize over the list's Size",
         {{"list", {{"Size", 5}}}},
         [](const Drive& d) { EXPECT_EQ(d.identity.bytes, 16000000000); }},
        {"size from the list's Size",
         {{"info", {{"IOKitSize", nullptr}}}, {"list", {{"Size", 7000000000}}}},
         [](const Drive& d) { EXPECT_EQ(d.identity.bytes, 7000000000); }},
        {"size from TotalSize only",
         {{"info", {{"IOKitSize", "16000000000"}, {"TotalSize", 6000000000}}},
          {"list", {{"Size", nullptr}}}},
         [](const Drive& d) { EXPECT_EQ(d.identity.bytes, 6000000000); }},
        {"model from DeviceModel",
         {{"info", {{"DeviceModel", "Kestrel Flash"}}}},
         [](const Drive& d) { EXPECT_EQ(d.model, "Kestrel Flash"); }},
        {"model from MediaName",
         {{"model", "Cruzer"}},
         [](const Drive& d) { EXPECT_EQ(d.model, "Cruzer"); }},
        {"model from the registry entry name",
         {{"info", {{"MediaName", ""}, {"IORegistryEntryName", "Kestrel Media"}}}},
         [](const Drive& d) { EXPECT_EQ(d.model, "Kestrel Media"); }},
        {"no model",
         {{"info", {{"MediaName", nullptr}, {"IORegistryEntryName", 3}}}},
         [](const Drive& d) { EXPECT_EQ(d.model, "External drive"); }},
        {"connection",
         {{"bus", "Thunderbolt"}},
         [](const Drive& d) { EXPECT_EQ(d.connection, "Thunderbolt"); }},
        {"no connection",
         {{"info", {{"BusProtocol", ""}}}},
         [](const Drive& d) { EXPECT_EQ(d.connection, "External"); }},
        {"MBR", {{"scheme", "MBR"}}, [](const Drive& d) { EXPECT_EQ(d.scheme, "MBR"); }},
        {"GPT", {{"scheme", "GPT"}}, [](const Drive& d) { EXPECT_EQ(d.scheme, "GPT"); }},
        {"APM", {{"scheme", "APM"}}, [](const Drive& d) { EXPECT_EQ(d.scheme, "APM"); }},
        // The list's content decides, not the information's.
        {"unknown map",
         {{"list", {{"Content", "Sun_partition_scheme"}}}},
         [](const Drive& d) { EXPECT_EQ(d.scheme, "Sun_partition_scheme"); }},
        {"no map",
         {{"list", {{"Content", ""}}}},
         [](const Drive& d) { EXPECT_EQ(d.scheme, "None detected"); }},
        {"map not a text",
         {{"list", {{"Content", 1}}}},
         [](const Drive& d) { EXPECT_EQ(d.scheme, "None detected"); }},
        {"full SMART",
         {{"smart",
           {{"status", "Verified"},
            {"PERCENTAGE_USED", 3},
            {"AVAILABLE_SPARE", 100},
            {"POWER_ON_HOURS_0", 1523},
            {"MEDIA_ERRORS_0", 0},
            {"TEMPERATURE", 40}}}},
         [](const Drive& d) {
             EXPECT_EQ(d.smart, "Verified");
             // The lines have a fixed order, and the temperature in the input produces none. Zero
             // media errors is still a reading and gets its line.
             EXPECT_EQ(d.health,
                       (std::vector<std::string>{"Life used 3 %", "Available spare 100 %",
                                                 "Power-on time 1523 h", "Media errors 0"}));
         }},
        {"only power-on hours",
         {{"smart", {{"POWER_ON_HOURS_0", 1523}}}},
         [](const Drive& d) {
             // The overall status and the individual readings are independent: a drive can report
             // hours without any status.
             EXPECT_EQ(d.smart, std::nullopt);
             EXPECT_EQ(d.health, std::vector<std::string>{"Power-on time 1523 h"});
         }},
        {"SMART values of other types",
         {{"smart", {{"status", ""}, {"PERCENTAGE_USED", "3"}, {"MEDIA_ERRORS_0", true}}}},
         [](const Drive& d) {
             // A number given as text and a boolean in place of a count are both dropped, so true
             // must not turn into "Media errors 1". An empty status becomes an absent one.
             EXPECT_EQ(d.smart, std::nullopt);
             EXPECT_TRUE(d.health.empty());
         }},
        {"no SMART", json::object(),
         [](const Drive& d) {
             EXPECT_EQ(d.smart, std::nullopt);
             EXPECT_TRUE(d.health.empty());
         }},
        {"SMART dictionary of another type",
         {{"info", {{"SMARTDeviceSpecificKeysMayVaryNotGuaranteed", "POWER_ON_HOURS_0"}}}},
         [](const Drive& d) { EXPECT_TRUE(d.health.empty()); }},
        {"writable", json::object(), [](const Drive& d) { EXPECT_TRUE(d.writable); }},
        {"locked media",
         {{"writableMedia", false}},
         [](const Drive& d) { EXPECT_FALSE(d.writable); }},
        {"read-only device",
         {{"writable", false}},
         [](const Drive& d) { EXPECT_FALSE(d.writable); }},
        {"writable as text",
         {{"info", {{"Writable", "Yes"}}}},
         [](const Drive& d) { EXPECT_FALSE(d.writable); }},
    };
    json description = {{"disks", json::array()}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Row i becomes the disk numbered 4 + i, so the first row is disk4 and the third is disk6.
        // The lookup further down repeats this sum, and both must change together.
        description["disks"].push_back(stick("disk" + std::to_string(4 + i), rows[i].changes));
    }
    makeWorld(description.dump());
    const auto drives = listed();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        const auto found = drives.find("disk" + std::to_string(4 + i));
        // Has to be an ASSERT, because the next line dereferences the iterator. A drive that is
        // not listed ends the test here, and the rows after it go unchecked.
        ASSERT_NE(found, drives.end());
        rows[i].check(found->second);
    }
}

// Follows a single partition through the whole listing and compares it with two sources: the
// values written in the description, and the simulator's state for what the description does not
// set, such as registry IDs and the mount point.
TEST_F(Inspection, PartitionBecomesAVolumeWithItsIdentity)
{
    makeWorld(json{{"disks",
                    {stick("disk4", {{"sectorBytes", 4096},
                                     {"partitions",
                                      {{{"content", "Windows_FAT_32"},
                                        {"offset", 1048576},
                                        {"bytes", 15000000000},
                                        {"fileSystem", "FAT32"},
                                        {"name", "KESTREL"},
                                        {"clusterBytes", 32768},
                                        {"mounted", true}}}}})}}}
                  .dump());
    const std::vector<Drive> drives = list();
    ASSERT_EQ(drives.size(), 1u);
    const Drive& drive = drives[0];
    const sim::State state = world().load();
    const sim::Disk& disk = simDisk(state, "disk4");
    const sim::Partition& partition = disk.partitions.at(0);

    EXPECT_EQ(drive.identity, (DiskIdentity{"disk4", disk.registryID, 16000000000, 4096}));
    EXPECT_FALSE(drive.isProtected);
    ASSERT_EQ(drive.volumes.size(), 1u);
    const Volume& volume = drive.volumes[0];
    EXPECT_EQ(volume.id, "disk4s1");
    EXPECT_EQ(volume.registryID, partition.registryID);
    EXPECT_EQ(volume.name, "KESTREL");
    EXPECT_EQ(volume.fileSystem, sim::fileSystemNames("FAT32")->userVisible);
    EXPECT_EQ(volume.content, "Windows_FAT_32");
    EXPECT_EQ(volume.bytes, 15000000000);
    EXPECT_EQ(volume.offset, 1048576);
    ASSERT_TRUE(volume.usableBytes.has_value());
    // The description does not give the usable size, so only its limits are checked: above zero
    // and no larger than the partition's 15000000000 bytes.
    EXPECT_GT(*volume.usableBytes, 0);
    EXPECT_LE(*volume.usableBytes, 15000000000);
    EXPECT_EQ(volume.clusterBytes, 32768);
    ASSERT_TRUE(volume.mountPoint.has_value());
    EXPECT_EQ(*volume.mountPoint, partition.fs.mountedAt);
    EXPECT_TRUE(volume.writableMedia);
    EXPECT_FALSE(volume.isProtected);
    EXPECT_TRUE(volume.isDataPartition());
}

// Calls makeVolume directly with hand-written dictionaries, which allows combinations of the
// partition's information (info) and its entry in a list (found) that a listing would not easily
// produce. The world is only needed for the registry ID, which makeVolume has to look up by name.
TEST_F(Inspection, MakeVolumeFallbacks)
{
    makeWorld(json{{"disks", {stick("disk4")}}}.dump());
    const sim::State state = world().load();
    const std::uint64_t partitionID = simDisk(state, "disk4").partitions.at(0).registryID;
    const auto dict = [](const std::string& body) {
        return Dict(parsePlist("<plist version=\"1.0\"><dict>" + body + "</dict></plist>"));
    };
    const std::string partitionKeys =
        "<key>PartitionMapPartition</key><true/>"
        "<key>PartitionMapPartitionOffset</key><integer>1048576</integer>";

    struct Row {
        std::string what;
        std::string bsd;
        std::string info;
        std::string found;
        std::function<void(const Volume&)> check;
    };
    // For the name the order is VolumeName from the information, then the entry's Name, then the
    // entry's VolumeName, then the BSD name; an empty text or a number moves on to the next
    // source. Content and size likewise prefer the information and then take the entry. When
    // nothing is left, the file system shows a dash and the size is 0, while the optional fields
    // stay empty.
    const std::vector<Row> rows{
        {"partition of the map", "disk4s1", partitionKeys, "",
         [&](const Volume& v) {
             EXPECT_EQ(v.registryID, partitionID);
             EXPECT_EQ(v.offset, 1048576);
         }},
        {"partition without a media object", "disk4s9", partitionKeys, "",
         [](const Volume& v) {
             // No disk4s9 is registered, so the lookup finds no ID. The offset comes from the
             // dictionary and is kept all the same.
             EXPECT_EQ(v.registryID, std::nullopt);
             EXPECT_EQ(v.offset, 1048576);
         }},
        {"not a partition of the map", "disk4s1",
         "<key>PartitionMapPartition</key><string>true</string>"
         "<key>PartitionMapPartitionOffset</key><integer>1048576</integer>",
         "",
         [](const Volume& v) {
             // PartitionMapPartition is the text "true" here, not a boolean, so the volume does
             // not count as a partition of the map. Both fields stay empty even though disk4s1 is
             // registered and an offset is present.
             EXPECT_EQ(v.registryID, std::nullopt);
             EXPECT_EQ(v.offset, std::nullopt);
         }},
        {"names: information first", "disk4s1", "<key>VolumeName</key><string>INFO</string>",
         "<key>Name</key><string>FOUND</string>",
         [](const Volume& v) { EXPECT_EQ(v.name, "INFO"); }},
        {"names: found Name", "disk4s1", "<key>VolumeName</key><string></string>",
         "<key>Name</key><string></string><key>VolumeName</key><string>FOUND</string>",
         [](const Volume& v) { EXPECT_EQ(v.name, "FOUND"); }},
        {"names: BSD name", "disk4s1", "", "<key>Name</key><integer>1</integer>",
         [](const Volume& v) { EXPECT_EQ(v.name, "disk4s1"); }},
        {"file system: user-visible name", "disk4s1",
         "<key>FilesystemUserVisibleName</key><string>MS-DOS (FAT32)</string>"
         "<key>FilesystemName</key><string>MS-DOS FAT32</string>",
         "", [](const Volume& v) { EXPECT_EQ(v.fileSystem, "MS-DOS (FAT32)"); }},
        {"file system: type", "disk4s1",
         "<key>FilesystemUserVisibleName</key><string></string>"
         "<key>FilesystemType</key><string>msdos</string>",
         "", [](const Volume& v) { EXPECT_EQ(v.fileSystem, "msdos"); }},
        {"file system: none", "disk4s1", "", "",
         [](const Volume& v) { EXPECT_EQ(v.fileSystem, "—"); }},
        {"content: information first", "disk4s1", "<key>Content</key><string>DOS_FAT_32</string>",
         "<key>Content</key><string>Windows_FAT_32</string>",
         [](const Volume& v) { EXPECT_EQ(v.content, "DOS_FAT_32"); }},
        {"content: found", "disk4s1", "<key>Content</key><string></string>",
         "<key>Content</key><string>Windows_FAT_32</string>",
         [](const Volume& v) { EXPECT_EQ(v.content, "Windows_FAT_32"); }},
        {"sizes: information first", "disk4s1",
         "<key>IOKitSize</key><integer>5000</integer><key>VolumeSize</key><integer>4096</integer>"
         "<key>VolumeAllocationBlockSize</key><integer>512</integer>",
         "<key>Size</key><integer>6000</integer>",
         [](const Volume& v) {
             EXPECT_EQ(v.bytes, 5000);
             EXPECT_EQ(v.usableBytes, 4096);
             EXPECT_EQ(v.clusterBytes, 512);
         }},
        {"sizes: found", "disk4s1", "<key>IOKitSize</key><string>5000</string>",
         "<key>Size</key><integer>6000</integer>",
         [](const Volume& v) {
             // IOKitSize is text in this row and is passed over, so the entry's 6000 is used. The
             // usable size and the cluster size have no such fallback and stay empty.
             EXPECT_EQ(v.bytes, 6000);
             EXPECT_EQ(v.usableBytes, std::nullopt);
             EXPECT_EQ(v.clusterBytes, std::nullopt);
         }},
        {"sizes: none", "disk4s1", "", "", [](const Volume& v) { EXPECT_EQ(v.bytes, 0); }},
        {"not mounted", "disk4s1",
         "<key>MountPoint</key><string></string><key>WritableMedia</key><true/>",
         "<key>MountPoint</key><string>/Volumes/FOUND</string>",
         [](const Volume& v) {
             // Unlike the name or the size, the mount point does not fall back to the entry: an
             // empty one in the information means not mounted, even though the entry names
             // /Volumes/FOUND.
             EXPECT_EQ(v.mountPoint, std::nullopt);
             EXPECT_TRUE(v.writableMedia);
         }},
        {"mounted", "disk4s1", "<key>MountPoint</key><string>/Volumes/NOWHERE</string>", "",
         [](const Volume& v) {
             // The path is taken as reported; nothing is mounted there in this world. With no
             // WritableMedia key the volume counts as not writable.
             EXPECT_EQ(v.mountPoint, "/Volumes/NOWHERE");
             EXPECT_FALSE(v.writableMedia);
         }},
    };
    // An empty survey names no devices, so the protection flag must stay false for every row,
    // whatever its other fields are.
    const SystemProtection none;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Volume volume = makeVolume(row.bsd, dict(row.info), dict(row.found), none);
        EXPECT_EQ(volume.id, row.bsd);
        EXPECT_FALSE(volume.isProtected);
        row.check(volume);
    }

    // Protection: by the survey's device set or by the per-device rules on the content.
    SystemProtection survey;
    // The set matches exact names: disk4s1 is protected, its neighbour disk4s2 is not. The last
    // check uses the empty survey, so there the content alone has to protect the volume.
    survey.devices = {"disk4s1"};
    EXPECT_TRUE(makeVolume("disk4s1", dict(""), dict(""), survey).isProtected);
    EXPECT_FALSE(makeVolume("disk4s2", dict(""), dict(""), survey).isProtected);
    EXPECT_TRUE(
        makeVolume("disk4s2", dict(""), dict("<key>Content</key><string>Apple_Boot</string>"), none)
            .isProtected);
}

// A disk without a partition map but with a file system still gets one volume, which carries the
// disk's own name. It has no registry ID or offset and is not a data partition, so code that
// handles partitions must not assume that every volume is one.
TEST_F(Inspection, FileSystemOnTheWholeDisk)
{
    makeWorld(json{{"disks",
                    {{{"bsd", "disk4"},
                      {"bytes", 16000000000},
                      {"scheme", "none"},
                      {"wholeDisk", {{"fileSystem", "FAT32"}, {"name", "RAW"}, {"mounted", true}}}},
                     {{"bsd", "disk5"}, {"bytes", 16000000000}, {"scheme", "none"}}}}}
                  .dump());
    const auto drives = listed();
    ASSERT_EQ(drives.size(), 2u);

    const Drive& whole = drives.at("disk4");
    EXPECT_EQ(whole.scheme, "None detected");
    ASSERT_EQ(whole.volumes.size(), 1u);
    const Volume& volume = whole.volumes[0];
    EXPECT_EQ(volume.id, "disk4");
    EXPECT_EQ(volume.name, "RAW");
    EXPECT_EQ(volume.registryID, std::nullopt);
    EXPECT_EQ(volume.offset, std::nullopt);
    EXPECT_TRUE(volume.mountPoint.has_value());
    EXPECT_FALSE(volume.isDataPartition());

    // Neither a map nor a file system: no volumes at all.
    EXPECT_TRUE(drives.at("disk5").volumes.empty());
}

// Describes a GPT disk with an EFI partition, an APFS store and an exFAT partition, in that order.
// Callers rely on the positions: the store is partition index 1, named with the suffix s2. There
// is one APFS volume for each role, named V1, V2 and so on, and an empty role text makes a volume
// without roles.
json apfsDisk(const std::string& bsd, const std::vector<std::string>& roles)
{
    json volumes = json::array();
    for (std::size_t i = 0; i < roles.size(); ++i) {
        volumes.push_back({{"name", "V" + std::to_string(i + 1)},
                           {"roles", roles[i].empty() ? json::array() : json::array({roles[i]})},
                           {"mounted", false}});
    }
    return {
        {"bsd", bsd},
        {"bytes", 64000000000},
        {"scheme", "GPT"},
        {"partitions",
         {{{"content", "EFI"}, {"bytes", 209715200}, {"fileSystem", "FAT32"}, {"mounted", false}},
          {{"bytes", 40000000000}, {"apfsVolumes", volumes}},
          {{"content", "Microsoft Basic Data"},
           {"bytes", 20000000000},
           {"fileSystem", "exFAT"},
           {"name", "SHARED"},
           {"mounted", false}}}}};
}

// The volumes of a container come right after the partition that stores it and before the next
// partition. Their BSD names are read from the simulator's state, since the description does not
// choose them.
TEST_F(Inspection, ApfsVolumesFollowTheirStoreOnceEach)
{
    makeWorld(json{{"disks", {apfsDisk("disk4", {"Data", ""})}}}.dump());
    const sim::State state = world().load();
    const sim::Partition& store = simDisk(state, "disk4").partitions.at(1);
    ASSERT_EQ(store.apfsVolumes.size(), 2u);
    const std::string first = store.apfsVolumes[0].bsd;
    const std::string second = store.apfsVolumes[1].bsd;
    const std::vector<std::string> expected{"disk4s1", "disk4s2", first, second, "disk4s3"};

    const std::vector<Drive> drives = list();
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(volumeIDs(drives[0]), expected);
    EXPECT_FALSE(drives[0].isProtected);
    const Volume& apfs = drives[0].volumes[2];
    EXPECT_EQ(apfs.name, "V1");
    EXPECT_EQ(apfs.registryID, std::nullopt);
    EXPECT_EQ(apfs.offset, std::nullopt);
    EXPECT_FALSE(apfs.isDataPartition());

    // The same container named again under a later partition adds nothing.
    SystemProtection protection = systemProtection();
    // volumesByStore maps a partition to the APFS volumes stored in it. Entering disk4s2's volumes
    // under disk4s3 as well would list both of them twice if inspect did not remember which ones
    // it had already added.
    protection.volumesByStore["disk4s3"] = protection.volumesByStore.at("disk4s2");
    EXPECT_EQ(volumeIDs(inspect(entryFor("disk4"), protection)), expected);
}

TEST_F(Inspection, ApfsVolumeWhoseInformationFailsIsBuiltFromItsEntry)
{
    // Runs of "info" in one listing: "/", the three system paths, disk4, disk4s1, disk4s2, then
    // the first APFS volume, the eighth.
    makeWorld(
        json{{"disks", {apfsDisk("disk4", {"Data", ""})}},
             {"faults", {{{"tool", "diskutil"}, {"verb", "info"}, {"nth", 8}, {"status", 1}}}}}
            .dump());
    const std::vector<Drive> drives = list();
    ASSERT_EQ(drives.size(), 1u);
    // The count stays at five: a failed query for an APFS volume neither removes that volume nor
    // refuses the drive. This differs from a failure on the disk's own information, which leaves
    // the whole drive out of the listing.
    ASSERT_EQ(drives[0].volumes.size(), 5u);
    const Volume& bare = drives[0].volumes[2];
    EXPECT_EQ(bare.name, "V1");  // the container list's "Name"
    EXPECT_EQ(bare.fileSystem, "—");
    EXPECT_EQ(bare.bytes, 0);
    EXPECT_EQ(bare.mountPoint, std::nullopt);
    EXPECT_FALSE(bare.writableMedia);
    // The fault strikes only the eighth run, so the second APFS volume is read normally and has
    // its file system name.
    EXPECT_EQ(drives[0].volumes[3].fileSystem, sim::fileSystemNames("APFS")->userVisible);
}

// Checks the protection of the drive and of its volumes separately, because one protected
// partition protects the whole drive while its neighbours keep a false flag.
TEST_F(Inspection, ProtectedDrivesAndVolumes)
{
    struct Row {
        std::string what;
        json disk;
        bool drive;
        std::set<std::string> volumes;  // the protected ones
    };
    const auto partition = [](const json& changes) {
        return with({{"content", "Windows_FAT_32"},
                     {"bytes", 8000000000},
                     {"fileSystem", "FAT32"},
                     {"mounted", false}},
                    changes);
    };
    // The changes go to the second partition only, so a protecting property sits on the one named
    // with s2. A rule that looked at the first partition alone would miss it.
    const auto twoPartitions = [&](const std::string& bsd, const json& changes) {
        return json{{"bsd", bsd},
                    {"bytes", 32000000000},
                    {"partitions", {partition({{"name", "A"}}), partition(changes)}}};
    };
    // A System role protects the store disk6s2 and the drive, but the APFS volumes inside are not
    // flagged themselves; the roles Data and Backup protect nothing. Partition types are compared
    // without regard to case. Properties of the disk itself, as on disk15 and disk17, protect the
    // drive and leave every volume unflagged.
    const std::vector<Row> rows{
        {"plain", twoPartitions("disk4", json::object()), false, {}},
        {"holds the root", twoPartitions("disk5", json::object()), true, {}},
        {"system container", apfsDisk("disk6", {"Data", "System"}), true, {"disk6s2"}},
        {"data container", apfsDisk("disk7", {"Data", "Backup"}), false, {}},
        {"boot partition in mixed case",
         twoPartitions("disk8", {{"content", "apple_BOOT"}}),
         true,
         {"disk8s2"}},
        {"lower-case boot GUID",
         twoPartitions("disk9", {{"content", "426f6f74-0000-11aa-aa11-00306543ecac"}}),
         true,
         {"disk9s2"}},
        {"recovery anywhere",
         twoPartitions("disk10", {{"content", "Windows_Recovery_Env"}}),
         true,
         {"disk10s2"}},
        {"mounted under /System/Volumes/",
         twoPartitions("disk11", {{"mounted", true}, {"mountPoint", "/System/Volumes/Stick"}}),
         true,
         {"disk11s2"}},
        {"boot marker",
         twoPartitions("disk12", {{"mounted", true}, {"files", {"/Windows/System32/winload.efi"}}}),
         true,
         {"disk12s2"}},
        // Not mounted: the tool reads the marker from the volume itself, and it protects alike.
        {"boot marker, not mounted",
         twoPartitions("disk13",
                       {{"mounted", false}, {"files", {"/System/Library/CoreServices/boot.efi"}}}),
         true,
         {"disk13s2"}},
        {"OSInternalMedia as text",
         [&] {
             // The text "Yes" is put on the partition and on the disk, so neither place may take
             // it for true. The next row sets a real boolean on the disk and expects protection.
             json d = twoPartitions("disk14", {{"info", {{"OSInternalMedia", "Yes"}}}});
             d["info"] = {{"OSInternalMedia", "Yes"}};
             return d;
         }(),
         false,
         {}},
        {"OSInternalMedia on the disk",
         [&] {
             json d = twoPartitions("disk15", json::object());
             d["info"] = {{"OSInternalMedia", true}};
             return d;
         }(),
         true,
         {}},
        {"system image partition",
         twoPartitions("disk16", {{"info", {{"SystemImage", true}}}}),
         true,
         {"disk16s2"}},
        {"recovery content on the disk",
         [&] {
             json d = twoPartitions("disk17", json::object());
             d["list"] = {{"Content", "Apple_Recovery_scheme"}};
             return d;
         }(),
         true,
         {}},
    };
    // The running system is placed on disk5, so the survey protects that drive through its devices
    // although its description is the same as the plain one's.
    json description = {
        {"system",
         {{"root",
           {{"DeviceIdentifier", "disk5s1"}, {"ParentWholeDisk", "disk5"}, {"MountPoint", "/"}}}}},
        {"disks", json::array()}};
    for (const Row& row : rows) {
        description["disks"].push_back(row.disk);
    }
    makeWorld(description.dump());
    const auto drives = listed();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto found = drives.find(row.disk["bsd"]);
        ASSERT_NE(found, drives.end());
        EXPECT_EQ(found->second.isProtected, row.drive);
        std::set<std::string> protectedVolumes;
        for (const Volume& volume : found->second.volumes) {
            if (volume.isProtected) {
                protectedVolumes.insert(volume.id);
            }
        }
        // The root's own volume "disk5s1" is in the survey's devices.
        std::set<std::string> expected = row.volumes;
        if (row.disk["bsd"] == "disk5") {
            expected.insert("disk5s1");
        }
        EXPECT_EQ(protectedVolumes, expected);
        // A reason is present exactly when the drive is protected, so a caller can show it without
        // a second check for an absent text.
        EXPECT_EQ(found->second.protectionReason.has_value(), row.drive);
    }
    // The reason names the device that protects the drive and what was found on it.
    const std::map<std::string, std::string> reasons{
        {"disk5", "disk5 is part of the running system's storage"},
        {"disk8", "disk8s2 is a boot or recovery partition (type apple_BOOT)"},
        {"disk12", "disk12s2 holds a Windows boot loader (/Windows/System32/winload.efi)"},
        {"disk13", "disk13s2 holds a macOS boot loader (/System/Library/CoreServices/boot.efi)"},
        {"disk15", "disk15 is the system's internal media"},
    };
    // The comparison covers the full text. The partition type appears as the disk reports it,
    // "apple_BOOT", although it was matched without regard to case.
    for (const auto& [bsd, reason] : reasons) {
        EXPECT_EQ(drives.at(bsd).protectionReason, reason) << bsd;
    }
}

// The function under test takes an identity obtained earlier, reads the disk again and returns it
// only if name, registry ID, size and sector size still agree.
TEST_F(Inspection, DriveReinspectsTheReviewedDisk)
{
    makeWorld(json{{"disks", {stick("disk4"), stick("disk5")}}}.dump());
    const DiskIdentity reviewed = identityOf("disk4");
    const Drive fresh = drive(reviewed);
    EXPECT_EQ(fresh.identity, reviewed);
    EXPECT_EQ(volumeIDs(fresh), std::vector<std::string>{"disk4s1"});

    struct Case {
        std::string what;
        DiskIdentity identity;
        DiskIssue issue;
    };
    // Works on a copy, so each case departs from the valid identity in exactly one field and the
    // others cannot cause the issue.
    auto changed = [&](auto change) {
        DiskIdentity copy = reviewed;
        change(copy);
        return copy;
    };
    // A name that still belongs to a whole disk but comes with other values gives changed:
    // 16000000000 less 512 bytes is already a different drive. A name that is no registered whole
    // disk, such as disk4s1 or disk9, gives disconnected.
    const std::vector<Case> cases{
        {"other size", changed([](auto& d) { d.bytes -= 512; }), DiskIssue::changed},
        {"other sector size", changed([](auto& d) { d.sectorBytes = 4096; }), DiskIssue::changed},
        {"other registry ID", changed([](auto& d) { d.registryID += 1; }), DiskIssue::changed},
        {"a partition's name", changed([](auto& d) { d.bsd = "disk4s1"; }),
         DiskIssue::disconnected},
        {"no such disk", changed([](auto& d) { d.bsd = "disk9"; }), DiskIssue::disconnected},
        // Registered, but not an external physical disk.
        {"the internal disk", identityOf("disk0"), DiskIssue::invalidDevice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(test::issueOf([&] { drive(c.identity); }), c.issue);
    }
}

TEST_F(Inspection, DriveNoticesUnplugReplugAndReplacement)
{
    makeWorld(json{{"disks", {stick("disk4")}}}.dump());
    const DiskIdentity reviewed = identityOf("disk4");

    // While the drive is out its name is gone. After it returns, the name and the size are the
    // same again, but the old identity must still be refused, because something else may have been
    // attached in between.
    sim::unplug(world(), "disk4");
    EXPECT_EQ(test::issueOf([&] { drive(reviewed); }), DiskIssue::disconnected);
    sim::replug(world(), "disk4");
    EXPECT_EQ(test::issueOf([&] { drive(reviewed); }), DiskIssue::changed);

    // Another drive of the same size takes the name while the listing runs (after the disk
    // list): the re-inspected identity carries the newcomer's registry ID.
    makeWorld(json{{"disks", {stick("disk4")}},
                   {"faults",
                    {{{"event", "replace"},
                      {"disk", "disk4"},
                      {"afterToolRuns", 1},
                      {"with", stick("disk4", {{"model", "Other"}})}}}}}
                  .dump());
    // The identity has to be taken before the call, since the replacement happens after the first
    // tool run inside it. identityOf runs no tool, so the disk list is that first run.
    const DiskIdentity before = identityOf("disk4");
    EXPECT_EQ(test::issueOf([&] { drive(before); }), DiskIssue::changed);

    // Unplugged while it is read again (after the disk list, before the survey): gone, whatever
    // step of the reading failed first.
    makeWorld(json{{"disks", {stick("disk4")}},
                   {"faults", {{{"event", "unplug"}, {"disk", "disk4"}, {"afterToolRuns", 1}}}}}
                  .dump());
    const DiskIdentity listed = identityOf("disk4");
    EXPECT_EQ(test::issueOf([&] { drive(listed); }), DiskIssue::disconnected);
}

TEST_F(Inspection, ReplacementDuringInspectionIsNoticedAtTheEnd)
{
    // Runs: the survey's five, the disk list, then disk4's own information; the replacement lands
    // after that seventh run, before the partition is read.
    makeWorld(json{{"disks", {stick("disk4")}},
                   {"faults",
                    {{{"event", "replace"},
                      {"disk", "disk4"},
                      {"afterToolRuns", 7},
                      {"with", stick("disk4")}}}}}
                  .dump());
    // The survey and the entry must be fetched before inspect, because their six runs are part of
    // the count to seven. The replacement has the same description as the original stick, so size,
    // sector size and name all agree, and only the registry ID can reveal the exchange.
    const SystemProtection protection = systemProtection();
    const Dict entry = entryFor("disk4");
    EXPECT_EQ(test::issueOf([&] { inspect(entry, protection); }), DiskIssue::changed);
}

// Every disk-tool run of a listing, in order: the cost stays exactly what inspection needs.
TEST_F(Inspection, ListRunsOnlyTheQueriesItNeeds)
{
    // The four drives cover the different costs: a simple stick, a drive with an APFS container,
    // one that is refused early, and one with two partitions.
    makeWorld(json{{"disks",
                    {stick("disk4"), apfsDisk("disk5", {"Data", ""}),
                     stick("disk6", {{"info", {{"Internal", nullptr}}}}),
                     stick("disk7", {{"scheme", "GPT"},
                                     {"partitions",
                                      {{{"content", "Windows_FAT_32"}, {"bytes", 4000000000}},
                                       {{"content", "Linux"}, {"bytes", 4000000000}}}}})}}}
                  .dump());
    const sim::State state = world().load();
    const sim::Partition& store = simDisk(state, "disk5").partitions.at(1);
    const auto info = [](const std::string& name) {
        return std::vector<std::string>{"info", "-plist", name};
    };
    const Runs survey{info("/"),
                      info("/System/Volumes/Data"),
                      info("/System/Volumes/Preboot"),
                      info("/System/Volumes/Recovery"),
                      {"apfs", "list", "-plist"}};
    Runs expected{{"list", "-plist", "external", "physical"}};
    expected.insert(expected.end(), survey.begin(), survey.end());
    // A drive's own information comes first and its partitions follow in order. The APFS volumes
    // are queried directly after their store disk5s2, which is why disk5s3 only appears in the
    // next loop.
    for (const std::string name : {"disk4", "disk4s1", "disk5", "disk5s1", "disk5s2"}) {
        expected.push_back(info(name));
    }
    expected.push_back(info(store.apfsVolumes.at(0).bsd));
    expected.push_back(info(store.apfsVolumes.at(1).bsd));
    // disk6 is refused right after its own information; disk7 is read in full.
    for (const std::string name : {"disk5s3", "disk6", "disk7", "disk7s1", "disk7s2"}) {
        expected.push_back(info(name));
    }

    // Three of the four drives are listed, as disk6 has no Internal key. The runs are compared as
    // a whole sequence, so an extra query, a dropped one or a different order each fails.
    EXPECT_EQ(list().size(), 3u);
    EXPECT_EQ(diskutilRuns(), expected);

    // A second listing asks everything again: nothing is cached.
    clearRuns();
    EXPECT_EQ(list().size(), 3u);
    EXPECT_EQ(diskutilRuns(), expected);

    // Re-inspecting one drive: its identity, the disk list, the survey and that drive alone.
    clearRuns();
    // The other three drives are in the disk list as well, but none of them may be queried for its
    // information.
    drive(identityOf("disk4"));
    Runs single{{"list", "-plist", "external", "physical"}};
    single.insert(single.end(), survey.begin(), survey.end());
    single.push_back(info("disk4"));
    single.push_back(info("disk4s1"));
    EXPECT_EQ(diskutilRuns(), single);
}

TEST_F(Inspection, ListFailsAsAWholeOnlyWhenTheListOrTheSurveyFails)
{
    // No external drive: no survey at all, so even an unreadable system does not matter.
    makeWorld(R"({"system": {"root": null}, "disks": []})");
    // With an empty disk list the function returns before the survey, so the single recorded run
    // is the list itself.
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(diskutilRuns(), (Runs{{"list", "-plist", "external", "physical"}}));

    const std::string stickJson = stick("disk4").dump();
    makeWorld(R"({"system": {"root": null}, "disks": [)" + stickJson + "]}");
    // The same unreadable root now makes the listing fail, because there is a drive whose
    // protection could not be decided without the survey.
    EXPECT_EQ(test::issueOf([] { list(); }), DiskIssue::invalidDevice);

    makeWorld(R"({"disks": [)" + stickJson +
              R"(], "faults": [{"tool": "diskutil", "verb": "list", "status": 1}]})");
    EXPECT_EQ(test::issueOf([] { list(); }), DiskIssue::invalidDevice);

    makeWorld(R"({"disks": [)" + stickJson +
              R"(], "faults": [{"tool": "diskutil", "verb": "apfs", "status": 1}]})");
    // The container list is part of the survey. Without it, a drive that holds a system container
    // could not be recognised as protected, so the whole listing fails instead of showing the
    // drive without its flag.
    EXPECT_EQ(test::issueOf([] { list(); }), DiskIssue::invalidDevice);

    // A drive whose information cannot be read is left out; the others are listed.
    makeWorld(R"({"disks": [)" + stickJson + ", " + stick("disk5").dump() +
              R"(], "faults": [{"tool": "diskutil", "verb": "info", "nth": 5, "status": 0,
                                "stdout": "garbage"}]})");
    // The survey uses the first four runs of "info", so the fifth is disk4's own. It exits with
    // status 0 but prints no property list, which shows that the output is checked and not only
    // the exit status.
    std::vector<std::string> order;
    listed(&order);
    EXPECT_EQ(order, std::vector<std::string>{"disk5"});
}

}  // namespace
}  // namespace tarnwell::DiskCatalog
