/*
 * Checks the catalog's queries externalEntries, info and registryID against a simulated world.
 * Each test first builds that world from JSON with makeWorld, since the queries act on the
 * platform it selects, then compares answers, raised issues or the tool's run log with what is
 * expected. The first two queries get their answers by running the world's diskutil; registryID is
 * compared with the IDs held in the world's own state.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/DiskCatalog.h"
#include "catalog/TestWorld.h"

namespace tarnwell::DiskCatalog {
namespace {

class Queries : public test::SimWorldTest {};

// One element of the "disks" array, so each test wraps it in brackets. The partition has no name
// of its own here; as the first on disk4 it is addressed as disk4s1.
const std::string kStick = R"({"bsd": "disk4", "bytes": 16000000000, "partitions": [
    {"content": "Windows_FAT_32", "bytes": 15000000000, "fileSystem": "FAT32", "name": "STICK"}]})";

TEST_F(Queries, AnswersAreReadThroughTheDiskTool)
{
    makeWorld(R"({"disks": [)" + kStick + "]}");
    const std::vector<Dict> entries = externalEntries();
    // Must stop the test on failure, because entries[0] below needs an element.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(string(entries[0], "DeviceIdentifier"), "disk4");
    EXPECT_EQ(string(info("disk4s1"), "VolumeName"), "STICK");
    // Exactly one run per query: reading a field with string() works on the returned dictionary
    // and starts no further tool.
    EXPECT_EQ(diskutilRuns(), (std::vector<std::vector<std::string>>{
                                  {"list", "-plist", "external", "physical"},
                                  {"info", "-plist", "disk4s1"},
                              }));
}

TEST_F(Queries, ToolFailuresAndUnusableAnswers)
{
    // An absent issue means the call must return without raising one.
    struct Case {
        std::string what;
        std::string fault;  // for the first "list" or "info" run
        std::optional<DiskIssue> listIssue;
        std::optional<DiskIssue> infoIssue;
    };
    // The status is 0, so only the content can make the query fail. dump() quotes and escapes the
    // plist, without which the quotes around 1.0 would end the JSON string early.
    auto answering = [](const std::string& verb, const std::string& plistBody) {
        return R"({"tool": "diskutil", "verb": ")" + verb + R"(", "status": 0, "stdout": )" +
               nlohmann::json("<plist version=\"1.0\">" + plistBody + "</plist>").dump() + "}";
    };
    // A missing disk array is an error, while an empty one is a valid answer with no drives. The
    // case with a bad disk puts a valid dictionary first, so checking only the first element would
    // not pass.
    const std::vector<Case> cases{
        {"non-zero status", R"({"tool": "diskutil", "status": 1, "stderr": "failed"})",
         DiskIssue::invalidDevice, DiskIssue::invalidDevice},
        // Killed by a signal: the status is the signal's number, so it is not 0 either.
        {"killed", R"({"tool": "diskutil", "signal": 15})", DiskIssue::invalidDevice,
         DiskIssue::invalidDevice},
        {"top level is a list", answering("", "<array><dict/></array>"), DiskIssue::invalidDevice,
         DiskIssue::invalidDevice},
        {"list lacks disks", answering("list", "<dict/>"), DiskIssue::invalidDevice, std::nullopt},
        {"disks not a list",
         answering("list", "<dict><key>AllDisksAndPartitions</key><dict/></dict>"),
         DiskIssue::invalidDevice, std::nullopt},
        {"a disk not a dictionary",
         answering("list",
                   "<dict><key>AllDisksAndPartitions</key><array><dict/><string>disk4</string>"
                   "</array></dict>"),
         DiskIssue::invalidDevice, std::nullopt},
        {"empty disk list",
         answering("list", "<dict><key>AllDisksAndPartitions</key><array/></dict>"), std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeWorld(R"({"disks": [)" + kStick + R"(], "faults": [)" + c.fault + "]}");
        EXPECT_EQ(test::issueOf([] { externalEntries(); }), c.listIssue);
        // Built again because a fault serves one run only, and the listing above has used it up.
        makeWorld(R"({"disks": [)" + kStick + R"(], "faults": [)" + c.fault + "]}");
        EXPECT_EQ(test::issueOf([] { info("disk4"); }), c.infoIssue);
    }
}

TEST_F(Queries, ParseAndRunnerErrorsPassOnUnchanged)
{
    // The run succeeds but its plist is never closed, so the error comes from the parser and must
    // not turn into invalidDevice.
    makeWorld(R"({"disks": [)" + kStick +
              R"(], "faults": [{"tool": "diskutil", "status": 0, "stdout": "<plist><dict>"}]})");
    EXPECT_THROW(info("disk4"), PlistParseError);

    // The tool cannot be started at all.
    std::filesystem::remove(world().dir() / "usr/sbin/diskutil");
    EXPECT_THROW(info("disk4"), std::system_error);
    EXPECT_THROW(externalEntries(), std::system_error);
}

TEST_F(Queries, RegistryIDsOnlyForWellFormedNamesOfMediaObjects)
{
    makeWorld(R"({"disks": [)" + kStick + "]}");
    const sim::State state = world().load();
    const std::uint64_t disk4 = state.disks.back().registryID;
    const std::uint64_t disk4s1 = state.disks.back().partitions.at(0).registryID;
    // With equal IDs the table below could not tell a partition's answer from its disk's.
    ASSERT_NE(disk4, disk4s1);

    // disk4s2 and disk99 are well formed but do not exist; the rows from rdisk4 on are malformed.
    // Both kinds give an absent ID, not an exception.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {"disk4", disk4},         {"disk4s1", disk4s1},      {"disk4s2", std::nullopt},
        {"disk99", std::nullopt}, {"rdisk4", std::nullopt},  {"/dev/disk4", std::nullopt},
        {"", std::nullopt},       {"disk4\n", std::nullopt}, {"Disk4", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(registryID(name), expected) << '"' << name << '"';
    }
    // The same media object answers with the same ID every time; nothing else is kept.
    EXPECT_EQ(registryID("disk4"), disk4);
    // The ID was answered just before, so a remembered one would show up here.
    sim::unplug(world(), "disk4");
    EXPECT_EQ(registryID("disk4"), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::DiskCatalog
