/*
 * Checks the device-name rules, the ordering of disk names and the identity check. The name tests
 * are plain calls, while the identity tests first build a simulated world of disks from JSON and
 * take the expected registry IDs from it. They then alter either copies of those identities or the
 * simulated disks, and compare the issue raised. The world must exist before an ID is read,
 * because the lookups are dereferenced unchecked.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/DiskCatalog.h"
#include "catalog/TestWorld.h"

namespace tarnwell::DiskCatalog {
namespace {

TEST(ValidBSD, AcceptsOnlyTheTwoNameFormsAsAWholeText)
{
    struct Case {
        std::string name;
        bool whole;
        // The expected answer when partition names count too: disk4s1 is false for `whole` but
        // true here.
        bool cleared;
    };
    // The explicit length 6 keeps the zero byte after the five characters of "disk4"; built from
    // the bare literal, the string would end before it and be a valid name. The line-break cases
    // catch a matcher whose end anchor tolerates a final newline.
    const std::vector<Case> cases{
        {"disk0", true, true},
        {"disk12", true, true},
        {"disk4s1", false, true},
        {"disk4s1s2", false, true},
        {"disk4s10", false, true},
        {"Disk4", false, false},
        {"rdisk4", false, false},
        {"/dev/disk4", false, false},
        {"disk", false, false},
        {"disk4\n", false, false},
        {"disk4s1\n", false, false},
        {"\ndisk4", false, false},
        {"", false, false},
        {"disk4s", false, false},
        {"disk4s1s", false, false},
        {"disks1", false, false},
        {"disk4 s1", false, false},
        {"disk4S1", false, false},
        {"disk-4", false, false},
        {"disk4 ", false, false},
        {std::string("disk4\0", 6), false, false},
        {"disk٤", false, false},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validBSD(c.name, true), c.whole) << '"' << c.name << "\" whole";
        EXPECT_EQ(validBSD(c.name, false), c.cleared) << '"' << c.name << '"';
    }
}

// Drives are listed by disk number: text order would put disk9 after disk40 and disk100 before
// disk99.
TEST(DiskNumberLess, OrdersWholeDisksByNumber)
{
    // The longest number is 2 to the power 64, one more than an unsigned 64-bit integer holds, so
    // a comparison that converts to that type would misplace it.
    std::vector<std::string> names{"disk52", "disk41", "disk100", "disk9",  "disk40",
                                   "disk007", "disk0", "disk99", "disk18446744073709551616"};
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return diskNumberLess(a, b);
    });
    EXPECT_EQ(names, (std::vector<std::string>{"disk0", "disk007", "disk9", "disk40", "disk41",
                                               "disk52", "disk99", "disk100",
                                               "disk18446744073709551616"}));
    // Leading zeros don't count: both names mean 7, so neither sorts before the other, as a strict
    // ordering requires of equivalent items.
    EXPECT_FALSE(diskNumberLess("disk7", "disk007"));
    EXPECT_FALSE(diskNumberLess("disk007", "disk7"));
    // Other names after the whole disks, among themselves as text.
    EXPECT_TRUE(diskNumberLess("disk99", "disk1s1"));
    EXPECT_TRUE(diskNumberLess("disk1s1", "disk1s2"));
}

TEST(ValidBSD, LongNamesAreJudgedWithoutExhaustingTheStack)
{
    // A plan can carry names of any length; a recursive matcher overflows the stack on these.
    std::string deep = "disk4";
    for (int i = 0; i < 200000; ++i) {
        deep += "s1";
    }
    EXPECT_TRUE(validBSD(deep, false));
    EXPECT_FALSE(validBSD(deep, true));
    EXPECT_FALSE(validBSD(deep + "\n", false));
    // A whole-disk number has no length limit either, so validity cannot depend on converting the
    // digits to an integer.
    EXPECT_TRUE(validBSD("disk" + std::string(400000, '7'), true));
}

class AssertIdentity : public test::SimWorldTest {};

TEST_F(AssertIdentity, ComparesNamesAndRegistryIDs)
{
    // Both disks get the same partition layout, leaving only names and registry IDs to tell them
    // apart.
    const std::string partition = R"("partitions": [{"content": "Windows_FAT_32",
        "offset": 1048576, "bytes": 8000000000, "fileSystem": "FAT32", "mounted": false}])";
    makeWorld(R"({"disks": [{"bsd": "disk4", "bytes": 16000000000, )" + partition + R"(},
                            {"bsd": "disk41", "bytes": 16000000000, )" +
              partition + "}]}");
    const DiskIdentity disk{"disk4", *registryID("disk4"), 16000000000, 512};
    const VolumeIdentity volume{"disk4s1", *registryID("disk4s1"), 8000000000, 1048576};

    struct Case {
        std::string what;
        DiskIdentity disk;
        std::optional<VolumeIdentity> volume;
        // Absent when the check is expected to pass without raising an issue.
        std::optional<DiskIssue> expected;
    };
    // Changes a copy, so the valid identity stays intact for the other cases.
    auto withDisk = [&](auto change) {
        DiskIdentity copy = disk;
        change(copy);
        return copy;
    };
    auto withVolume = [&](auto change) {
        VolumeIdentity copy = volume;
        change(copy);
        return copy;
    };
    // Similar faults give different issues: a malformed or unknown disk name means disconnected,
    // while a malformed or unknown volume name means changed, since the disk has been confirmed by
    // then.
    const std::vector<Case> cases{
        {"disk alone", disk, std::nullopt, std::nullopt},
        {"disk and volume", disk, volume, std::nullopt},
        // Sizes are compared where whole records are compared, not here.
        {"other sizes", withDisk([](auto& d) { d.bytes = 1; }),
         withVolume([](auto& v) { v.offset = 0; }), std::nullopt},
        {"partition as disk", withDisk([](auto& d) { d.bsd = "disk4s1"; }), std::nullopt,
         DiskIssue::disconnected},
        {"malformed disk", withDisk([](auto& d) { d.bsd = "disk4\n"; }), std::nullopt,
         DiskIssue::disconnected},
        {"unknown disk", withDisk([](auto& d) { d.bsd = "disk9"; }), std::nullopt,
         DiskIssue::disconnected},
        {"other disk ID", withDisk([](auto& d) { d.registryID += 1; }), volume, DiskIssue::changed},
        {"other volume ID", disk, withVolume([](auto& v) { v.registryID += 1; }),
         DiskIssue::changed},
        // disk41s1 begins with "disk4" and is a real partition, but of another disk.
        {"volume not under disk", disk, withVolume([](auto& v) {
             v.bsd = "disk41s1";
             // The ID must be the real one of disk41s1. With the old ID, the later ID comparison
             // would also report changed, and the case would pass even without the name check.
             v.registryID = *registryID("disk41s1");
         }),
         DiskIssue::changed},
        {"volume is the disk", disk, withVolume([](auto& v) { v.bsd = "disk4"; }),
         DiskIssue::changed},
        {"malformed volume", disk, withVolume([](auto& v) { v.bsd = "disk4s1\n"; }),
         DiskIssue::changed},
        {"volume without media", disk, withVolume([](auto& v) { v.bsd = "disk4s7"; }),
         DiskIssue::changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(test::issueOf([&] { assertIdentity(c.disk, c.volume); }), c.expected);
    }
}

TEST_F(AssertIdentity, NoticesUnplugAndReplacement)
{
    const std::string disk4 = R"({"bsd": "disk4", "bytes": 16000000000, "partitions": [
        {"content": "Windows_FAT_32", "offset": 1048576, "bytes": 8000000000,
         "fileSystem": "FAT32", "name": "STICK"}]})";
    makeWorld(R"({"disks": [)" + disk4 + "]}");
    const DiskIdentity disk{"disk4", *registryID("disk4"), 16000000000, 512};
    const VolumeIdentity volume{"disk4s1", *registryID("disk4s1"), 8000000000, 1048576};

    sim::unplug(world(), "disk4");
    // The disk lookup fails before the volume is looked at, hence disconnected rather than
    // changed.
    EXPECT_EQ(test::issueOf([&] { assertIdentity(disk, volume); }), DiskIssue::disconnected);

    // Plugged in again, the same drive gets new media objects under the same names.
    sim::replug(world(), "disk4");
    EXPECT_EQ(test::issueOf([&] { assertIdentity(disk, std::nullopt); }), DiskIssue::changed);
    const DiskIdentity again{"disk4", *registryID("disk4"), 16000000000, 512};
    EXPECT_EQ(test::issueOf([&] { assertIdentity(again, std::nullopt); }), std::nullopt);
    // The refreshed disk identity passes, so the issue comes from the volume: its partition also
    // got a new ID on replugging, and the one recorded before no longer matches.
    EXPECT_EQ(test::issueOf([&] { assertIdentity(again, volume); }), DiskIssue::changed);
}

}  // namespace
}  // namespace tarnwell::DiskCatalog
