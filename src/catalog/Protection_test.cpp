/*
 * Tests how a volume is judged to be protected and how the devices of the running system are
 * gathered. The first group feeds hand-written property-list dictionaries to isProtected and
 * protectionReason; where a boot file has to exist, a fixture creates it in a temporary simulated
 * world. The second group describes a machine as JSON, calls systemProtection() and checks the
 * resulting device set and the map from store to volumes. A world must be made before the survey
 * is called, because the queries go through the current platform.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/DiskCatalog.h"
#include "catalog/TestWorld.h"

namespace tarnwell::DiskCatalog {
namespace {

// Wraps the keys in a minimal property list, so a case spells out just the entries it is about. An
// empty body gives an empty dictionary, which stands for a volume with no telling information. The
// body is pasted in as it is and must be well-formed XML.
Dict infoFrom(const std::string& dictBody)
{
    return Dict(parsePlist("<plist version=\"1.0\"><dict>" + dictBody + "</dict></plist>"));
}

// The path is not escaped, so a name holding an ampersand or an angle bracket would spoil the XML.
std::string mountedAt(const std::string& path)
{
    return "<key>MountPoint</key><string>" + path + "</string>";
}

// No case has a mount point, so the answer comes from the flags, device names and content type
// alone, without a file probe.
TEST(IsProtected, DeviceAndContentRules)
{
    struct Case {
        std::string info;
        std::string content;
        bool expected;
    };
    // Content is upper-cased first and then tested in two ways. "xrEcOvErYx" becomes "XRECOVERYX"
    // and matches because RECOVERY may stand anywhere in it, while "Apple_Boot_Helper" becomes
    // "APPLE_BOOT_HELPER" and equals no listed type.
    const std::vector<Case> cases{
        {"", "Windows_FAT_32", false},
        {"", "", false},
        {"<key>OSInternalMedia</key><true/>", "Windows_FAT_32", true},
        // Only a boolean true counts.
        {"<key>OSInternalMedia</key><string>Yes</string>", "Windows_FAT_32", false},
        {"<key>OSInternalMedia</key><integer>1</integer>", "Windows_FAT_32", false},
        {"<key>OSInternalMedia</key><false/>", "Windows_FAT_32", false},
        {"<key>SystemImage</key><true/>", "", true},
        {"<key>SystemImage</key><string>true</string>", "", false},
        {"<key>BooterDeviceIdentifier</key><string>disk1s2</string>", "", true},
        {"<key>RecoveryDeviceIdentifier</key><string>disk1s3</string>", "", true},
        {"<key>BooterDeviceIdentifier</key><string></string>", "", false},
        {"<key>RecoveryDeviceIdentifier</key><integer>3</integer>", "", false},
        {"", "Apple_Boot", true},
        {"", "aPPLE_bOOT", true},
        {"", "Apple_APFS_ISC", true},
        {"", "Apple_APFS_Recovery", true},
        {"", "de94bba4-06d1-4d40-a16a-bfd50179d6ac", true},
        {"", "426F6F74-0000-11AA-AA11-00306543ECAC", true},
        {"", "69646961-6700-11aa-aa11-00306543ecac", true},
        {"", "Windows Recovery Environment", true},
        {"", "xrEcOvErYx", true},
        // Type names and GUIDs are compared as whole texts.
        {"", "Apple_Boot ", false},
        {"", "Apple_Boot_Helper", false},
        {"", "426F6F74-0000-11AA-AA11-00306543ECA", false},
        {"", "Apple_HFS", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isProtected(infoFrom(c.info), c.content), c.expected)
            << "info " << c.info << " content " << c.content;
    }
}

// The content type matches no rule, which leaves the mount point to decide. The prefix that
// protects ends in a slash, so "/System/Volumes/Stick" matches but "/System/Volumes" and
// "/System/VolumesX/a" do not. Unmatched paths go on to the marker probe, so the false results
// also rely on no marker file being found below them.
TEST(IsProtected, MountPointRules)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"", false},
        {mountedAt(""), false},
        {mountedAt("/"), true},
        {mountedAt("/System/Volumes/Data"), true},
        {mountedAt("/System/Volumes/Stick"), true},
        {mountedAt("/System/Volumes"), false},
        {mountedAt("/System/VolumesX/a"), false},
        {mountedAt("/system/volumes/Data"), false},
        {"<key>MountPoint</key><integer>1</integer>", false},
    };
    for (const auto& [info, expected] : cases) {
        EXPECT_EQ(isProtected(infoFrom(info), "Windows_FAT_32"), expected) << info;
    }
}

// Volumes are folders inside an (empty) simulated world, where the current platform probes.
class BootMarkers : public test::SimWorldTest {
protected:
    // The world has to exist before volume() runs, since that builds its folders under
    // world().dir().
    void SetUp() override { makeWorld("{}"); }

    // Creates a volume folder and returns its path for use as a mount point. The marker must begin
    // with a slash because it is appended as text; an empty marker leaves the folder without
    // files.
    std::string volume(const std::string& name, const std::string& marker)
    {
        const std::filesystem::path mountPoint = world().dir() / "Volumes" / name;
        std::filesystem::create_directories(mountPoint);
        if (!marker.empty()) {
            // Joined as strings on purpose: the path operator "/" would drop the mount point when
            // its right side is absolute, and the file would land at the real "/Windows/...".
            const std::filesystem::path file = mountPoint.string() + marker;
            std::filesystem::create_directories(file.parent_path());
            // The temporary stream closes at the end of this statement, so the file is complete
            // before any probe looks for it.
            std::ofstream(file).put('x');
        }
        return mountPoint.string();
    }
};

TEST_F(BootMarkers, AnyMarkerUnderTheMountPointProtects)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"/System/Library/CoreServices/boot.efi", true},
        {"/Windows/System32/winload.efi", true},
        {"/Recovery/WindowsRE/Winre.wim", true},
        {"", false},
        {"/System/Library/CoreServices/boot.efi.bak", false},
        {"/EFI/BOOT/BOOTX64.EFI", false},
        // Exact names: the probe does not fold case.
        {"/windows/system32/winload.efi", false},
    };
    // Numbers the folders USB0, USB1 and so on, so a marker written for one case cannot make a
    // later one look protected.
    int n = 0;
    for (const auto& [marker, expected] : cases) {
        const std::string mountPoint = volume("USB" + std::to_string(n++), marker);
        EXPECT_EQ(isProtected(infoFrom(mountedAt(mountPoint)), "Windows_FAT_32"), expected)
            << marker;
    }
}

// The marker file is still on disk for the second check. The result is false because that
// dictionary gives just a volume name, and a name is not turned into a path to probe.
TEST_F(BootMarkers, ProbesArePlainConcatenationAndNeedAMountPoint)
{
    // Plain concatenation: a mount point given with a trailing slash is probed at "USB//System/…",
    // which the file system resolves to the same file.
    const std::string mountPoint = volume("USB", "/Windows/System32/winload.efi");
    EXPECT_TRUE(isProtected(infoFrom(mountedAt(mountPoint + "/")), "Windows_FAT_32"));
    // Not mounted: the marker files are never looked for.
    EXPECT_FALSE(
        isProtected(infoFrom("<key>VolumeName</key><string>USB</string>"), "Windows_FAT_32"));
}

}  // namespace
}  // namespace tarnwell::DiskCatalog

namespace tarnwell::DiskCatalog {
namespace {

// Has no set-up of its own: each test calls makeWorld with the system it needs before it runs the
// survey.
class SystemSurvey : public test::SimWorldTest {};

TEST_F(SystemSurvey, BuiltInSystemIsFound)
{
    makeWorld(R"({})");
    const SystemProtection protection = systemProtection();
    // "/" lives in container disk1, stored on disk0s2 of the internal disk.
    for (const char* device : {"disk1", "disk0s2"}) {
        EXPECT_TRUE(protection.devices.contains(device)) << device;
    }
    // Stops the test here if the store is missing, as at() below would otherwise throw.
    ASSERT_TRUE(protection.volumesByStore.contains("disk0s2"));
    EXPECT_FALSE(protection.volumesByStore.at("disk0s2").empty());
}

TEST_F(SystemSurvey, CollectsDevicesOfEverySurveyedVolumeAndSystemContainer)
{
    // A root on an external container, stores given as texts by one volume and as dictionaries
    // by another, device keys of other types ignored, and one extra path missing altogether.
    makeWorld(R"({
      "system": {
        "root": {"DeviceIdentifier": "disk9s1", "ParentWholeDisk": "disk9", "MountPoint": "/",
                 "APFSPhysicalStores": ["disk8s2", "disk12s2"],
                 "BooterDeviceIdentifier": "disk9s2", "RecoveryDeviceIdentifier": 7},
        "paths": {
          "/System/Volumes/Data": {"DeviceIdentifier": "disk9s3",
              "APFSPhysicalStores": [{"APFSPhysicalStore": "disk13s2"},
                                     {"DeviceIdentifier": "disk13s3"}, {"Other": "disk99"}]},
          "/System/Volumes/Recovery": {"RecoveryDeviceIdentifier": "disk14s1",
                                       "ParentWholeDisk": "disk14",
                                       "APFSPhysicalStores": ["disk15s2", 3]}
        }
      },
      "disks": [
        {"bsd": "disk4", "bytes": 64000000000, "scheme": "GPT", "partitions": [
          {"content": "EFI", "bytes": 209715200, "fileSystem": "FAT32", "mounted": false},
          {"bytes": 60000000000, "apfsVolumes": [
             {"name": "Mac", "roles": ["sYsTeM"], "mounted": false},
             {"name": "Data", "roles": ["Data"], "mounted": false}]}]},
        {"bsd": "disk6", "bytes": 64000000000, "scheme": "GPT", "partitions": [
          {"bytes": 60000000000, "apfsVolumes": [
             {"name": "Backup", "roles": ["Backup"], "mounted": false},
             {"name": "Plain", "roles": [], "mounted": false}]}]}
      ]})");
    const SystemProtection protection = systemProtection();

    // A mixed list of stores ("disk15s2", 3) is neither a list of texts nor of dictionaries.
    const std::set<std::string> expected{"disk9",    "disk9s1", "disk8s2",  "disk12s2",
                                         "disk9s2",  "disk9s3", "disk13s2", "disk13s3",
                                         "disk14s1", "disk14",  "disk4s2"};
    // Compares the whole set, so devices that must stay out are checked too: "disk99" sits under
    // an unknown key, "disk15s2" is in the mixed list, and "disk6s1" holds no volume with a system
    // role. "disk4s2" gets in because "sYsTeM" is lower-cased before it is looked up.
    EXPECT_EQ(protection.devices, expected);

    // Data-only containers are listed for inspection but not protected.
    ASSERT_EQ(protection.volumesByStore.size(), 2u);
    // Lists the volume names recorded for a store in survey order; at() throws for a store that
    // was not recorded.
    const auto names = [&](const std::string& store) {
        std::vector<std::string> result;
        for (const Dict& volume : protection.volumesByStore.at(store)) {
            result.push_back(string(volume, "Name"));
        }
        return result;
    };
    EXPECT_EQ(names("disk4s2"), (std::vector<std::string>{"Mac", "Data"}));
    EXPECT_EQ(names("disk6s1"), (std::vector<std::string>{"Backup", "Plain"}));
}

TEST_F(SystemSurvey, EverySystemRoleInAnyCaseProtectsItsStores)
{
    const std::vector<std::pair<std::string, bool>> roles{
        {"System", true},    {"PREBOOT", true}, {"recovery", true}, {"Boot", true},
        {"Installer", true}, {"xART", true},    {"Hardware", true}, {"Data", false},
        {"Backup", false},   {"Update", false}, {"VM", false},      {"Systems", false},
    };
    // The root names just its parent disk1, so it cannot add any of the stores checked below,
    // which start at disk20.
    nlohmann::json description =
        nlohmann::json::parse(R"({"system": {"root": {"ParentWholeDisk": "disk1"}}, "disks": []})");
    // Gives each role its own disk with a single APFS partition, so one role cannot protect the
    // store of another. Role 0, "System", is on disk20 and its store is disk20s1; role 7, "Data",
    // is on disk27 with store disk27s1.
    for (std::size_t i = 0; i < roles.size(); ++i) {
        description["disks"].push_back(
            {{"bsd", "disk" + std::to_string(20 + i)},
             {"bytes", 8000000000},
             {"scheme", "GPT"},
             {"partitions",
              {{{"bytes", 7000000000},
                {"apfsVolumes",
                 {{{"name", "V"}, {"roles", {roles[i].first}}, {"mounted", false}}}}}}}});
    }
    makeWorld(description.dump());
    const SystemProtection protection = systemProtection();
    for (std::size_t i = 0; i < roles.size(); ++i) {
        const std::string store = "disk" + std::to_string(20 + i) + "s1";
        // The role decides membership in devices, whereas the volumes are recorded for both kinds
        // of container. "Systems" stays unprotected because roles are compared as whole words.
        EXPECT_EQ(protection.devices.contains(store), roles[i].second) << roles[i].first;
        EXPECT_TRUE(protection.volumesByStore.contains(store)) << roles[i].first;
    }
}

// A survey that cannot name the root's whole disk or read the container list must raise an error
// instead of returning a shorter device set, which would make system disks look unprotected. Extra
// system paths are the exception and may be absent.
TEST_F(SystemSurvey, FailsClosedWhenTheSystemCannotBeEstablished)
{
    struct Case {
        std::string what;
        std::string description;
        // Empty where the survey is expected to succeed.
        std::optional<DiskIssue> expected;
    };
    // A valid root for the cases that must get past the root check and fail at the APFS list.
    const std::string root = R"("root": {"ParentWholeDisk": "disk1"})";
    const std::vector<Case> cases{
        {"root unreadable", R"({"system": {"root": null}})", DiskIssue::invalidDevice},
        {"no parent", R"({"system": {"root": {"DeviceIdentifier": "disk1s1"}}})",
         DiskIssue::invalidDevice},
        {"parent is a partition", R"({"system": {"root": {"ParentWholeDisk": "disk1s1"}}})",
         DiskIssue::invalidDevice},
        {"parent not a text", R"({"system": {"root": {"ParentWholeDisk": 1}}})",
         DiskIssue::invalidDevice},
        {"parent with line break", R"({"system": {"root": {"ParentWholeDisk": "disk1\n"}}})",
         DiskIssue::invalidDevice},
        {"APFS list fails",
         R"({"system": {)" + root +
             R"(}, "faults": [{"tool": "diskutil", "verb": "apfs", "status": 1}]})",
         DiskIssue::invalidDevice},
        {"APFS list without containers",
         R"({"system": {)" + root +
             R"(}, "faults": [{"tool": "diskutil", "verb": "apfs", "status": 0,
                 "stdout": "<plist version=\"1.0\"><dict/></plist>"}]})",
         DiskIssue::invalidDevice},
        {"APFS containers not dictionaries",
         R"({"system": {)" + root +
             R"(}, "faults": [{"tool": "diskutil", "verb": "apfs", "status": 0,
                 "stdout": "<plist version=\"1.0\"><dict><key>Containers</key><array><string>disk1</string></array></dict></plist>"}]})",
         DiskIssue::invalidDevice},
        {"extra paths missing", R"({"system": {)" + root + "}}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeWorld(c.description);
        EXPECT_EQ(test::issueOf([] { systemProtection(); }), c.expected);
    }
}

// The tool reports status 0, so plist() gets past its status check and the parser throws. That
// error is not turned into a DiskIssue, so callers have to expect both kinds.
TEST_F(SystemSurvey, UnparsableApfsListPassesTheParseErrorOn)
{
    makeWorld(R"({"system": {"root": {"ParentWholeDisk": "disk1"}},
        "faults": [{"tool": "diskutil", "verb": "apfs", "status": 0, "stdout": "not a plist"}]})");
    EXPECT_THROW(systemProtection(), PlistParseError);
}

}  // namespace
// Each rule says what it found; a marker the tool read from an unmounted volume decides as the
// same file under a mount point does.
TEST_F(BootMarkers, ReasonsNameWhatProtects)
{
    const std::string mountPoint = volume("WIN", "/Windows/System32/winload.efi");
    // "Windows_NTFS" matches no content rule, so each reason comes from the dictionary.
    // BootMarkers counts only as a list of texts: the same path given as a single string is
    // ignored.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"<key>OSInternalMedia</key><true/>", "is the system's internal media"},
        {"<key>BooterDeviceIdentifier</key><string>disk1s2</string>",
         "has a system's boot or recovery volume"},
        {mountedAt("/"), "is mounted at /"},
        {mountedAt(mountPoint), "holds a Windows boot loader (/Windows/System32/winload.efi)"},
        {"<key>BootMarkers</key><array><string>/Recovery/WindowsRE/Winre.wim</string></array>",
         "holds a Windows recovery image (/Recovery/WindowsRE/Winre.wim)"},
        // Only the known marker paths count.
        {"<key>BootMarkers</key><array><string>/EFI/BOOT/BOOTX64.EFI</string></array>",
         std::nullopt},
        {"<key>BootMarkers</key><string>/Windows/System32/winload.efi</string>", std::nullopt},
        {"<key>VolumeName</key><string>USB</string>", std::nullopt},
    };
    for (const auto& [info, expected] : cases) {
        EXPECT_EQ(protectionReason(infoFrom(info), "Windows_NTFS"), expected) << info;
    }
    // The reason quotes the content as the caller passed it, not the upper-cased copy used for
    // matching.
    EXPECT_EQ(protectionReason(infoFrom(""), "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"),
              "is a boot or recovery partition (type DE94BBA4-06D1-4D40-A16A-BFD50179D6AC)");
}

}  // namespace tarnwell::DiskCatalog
