/*
 * Checks name resolution against three invented drives, with a map in place of symbolic links, so
 * no real device is needed. A table pairs each text with the name it must give or the kind of
 * refusal it must get, and two refusals are compared word for word. A second test covers the check
 * made on the text alone.
 */
#include "cli/DeviceNames.h"

#include <gtest/gtest.h>

#include <map>

namespace tarnwell::cli {
namespace {

// Only the identity and the node are filled in, as resolution reads nothing else from a drive.
Drive drive(const std::string& bsd, const std::string& node)
{
    Drive d;
    d.identity = {bsd, 1, 16'000'000'000, 512};
    d.devicePath = node;
    return d;
}

// Every way a person names a drive or a volume leads to its diskN or diskNsM; a name that fits
// no drive, or a drive where a volume is meant, says so.
TEST(DeviceNames, NodesKernelNamesAndLinksResolveToListedDrives)
{
    // "/dev/sdb" is a prefix of "/dev/sdbb" and stands first in the list, so a loose prefix match
    // would give disk12 where disk15 is due.
    const std::vector<Drive> drives = {drive("disk12", "/dev/sdb"), drive("disk14", "/dev/mmcblk0"),
                                       drive("disk15", "/dev/sdbb")};
    const std::map<std::string, std::string> links = {
        {"/dev/disk/by-id/usb-Kestrel_Flash_4C530001-0:0", "/dev/sdb"},
        {"/dev/disk/by-id/usb-Kestrel_Flash_4C530001-0:0-part1", "/dev/sdb1"},
    };
    const auto resolve = [&](const std::string& path) {
        const auto found = links.find(path);
        // A path that is no link comes back unchanged, as the resolver's contract asks.
        return found == links.end() ? path : found->second;
    };
    struct Row {
        std::string text;
        bool volume;
        std::string name;     // empty: refused
        bool usage = false;   // refused as a usage error
    };
    const Row rows[] = {
        {"disk12", false, "disk12"},
        {"/dev/sdb", false, "disk12"},
        {"sdb", false, "disk12"},
        {"/dev/disk/by-id/usb-Kestrel_Flash_4C530001-0:0", false, "disk12"},
        {"/dev/mmcblk0", false, "disk14"},
        {"mmcblk0", false, "disk14"},
        {"/dev/sdbb", false, "disk15"},
        {"/dev/sdb1", true, "disk12s1"},
        {"sdb2", true, "disk12s2"},
        {"/dev/disk/by-id/usb-Kestrel_Flash_4C530001-0:0-part1", true, "disk12s1"},
        {"/dev/mmcblk0p2", true, "disk14s2"},
        {"disk12s1", true, "disk12s1"},
        // Not a drive listed here.
        {"/dev/sda", false, ""},
        {"sdc", false, ""},
        {"/dev/mmcblk02", true, ""},
        {"/dev/sdb0", true, ""},
        // A drive where a volume is meant, and the other way round.
        {"/dev/sdb", true, "", true},
        {"/dev/sdb1", false, "", true},
        {"disk12", true, "", true},
    };
    for (const Row& row : rows) {
        const auto named = resolveDeviceName(row.text, row.volume, drives, resolve);
        if (!row.name.empty()) {
            // ASSERT stops the test here, because std::get on the wrong alternative would throw.
            // The text is printed to tell which row failed.
            ASSERT_TRUE(std::holds_alternative<std::string>(named)) << row.text;
            EXPECT_EQ(std::get<std::string>(named), row.name) << row.text;
        } else {
            ASSERT_TRUE(std::holds_alternative<NameProblem>(named)) << row.text;
            EXPECT_EQ(std::get<NameProblem>(named).usage, row.usage) << row.text;
        }
    }
    // The typed text is followed by the resolved name in brackets because the two differ; the
    // suggested drive is that name without its "s1".
    EXPECT_EQ(std::get<NameProblem>(resolveDeviceName("/dev/sdb1", false, drives, resolve)).message,
              "/dev/sdb1 (disk12s1) is a volume; name its drive, such as disk12.");
    EXPECT_EQ(std::get<NameProblem>(resolveDeviceName("sdc", false, drives, resolve)).message,
              "sdc (/dev/sdc) is not an external drive or one of its volumes. 'tarnwell-cli "
              "list' shows the drives, their device nodes and volumes.");
}

TEST(DeviceNames, WhatMayNameADevice)
{
    for (const char* text : {"disk4", "disk4s1", "/dev/sdb", "sdb", "mmcblk0p1", "/dev/disk/by-id/x"}) {
        EXPECT_TRUE(mayNameDevice(text)) << text;
    }
    // "/" has nothing after the slash, and the others are empty or hold a character that is
    // neither letter nor digit while not starting with a slash.
    for (const char* text : {"", "/", "sd b", "../sdb", "sdb;rm", "-x"}) {
        EXPECT_FALSE(mayNameDevice(text)) << text;
    }
}

}  // namespace
}  // namespace tarnwell::cli
