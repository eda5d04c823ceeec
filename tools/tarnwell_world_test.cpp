// tarnwell-world as people and scripts run it.

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "TestProcess.h"
#include "platform/sim/SimWorld.h"
#include "testing/TempDir.h"

namespace tarnwell::simtool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Finished;

// Runs the built tarnwell-world program as a child process and checks its exit status, its
// messages and the world it leaves on disk. Each test gets its own temporary directory from the
// fixture, and the world helper passes arguments and optional standard input to the program. Where
// output alone would not prove a change, a test opens the same directory through the library and
// reads the state there.
class WorldCommandTest : public ::testing::Test {
protected:
    test_support::TempDir temp_{"tarnwell-worldcli"};

    Finished world(const std::vector<std::string>& args, const std::string& input = {})
    {
        return test::runProgram(TARNWELL_WORLD_BINARY, args, input);
    }

    // Initialised from temp_, so it must stay declared after it: members are built in declaration
    // order.
    const fs::path root_ = temp_.path();
};

TEST_F(WorldCommandTest, CreatesTheDemoWorldItsToolsAnswerFor)
{
    const std::string dir = (root_ / "demo").string();
    Finished done = world({"create", dir, "--preset", "demo"});
    ASSERT_EQ(done.status, 0) << done.err;
    // Runs the launcher inside the new world, not tarnwell-world, to show that the created
    // directory works as a tool root.
    done = test::runProgram(dir + "/usr/sbin/diskutil", {"list", "-plist", "external", "physical"});
    EXPECT_EQ(done.status, 0) << done.err;
    for (const char* disk : {"disk4", "disk5", "disk6", "disk7", "disk8", "disk9"}) {
        // The tags are part of the search, so a longer name such as "disk4s1" cannot pass for
        // "disk4".
        EXPECT_NE(done.out.find("<string>" + std::string(disk) + "</string>"), std::string::npos)
            << disk;
    }
    done = world({"show", dir});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_NE(done.out.find("Kestrel Flash"), std::string::npos) << done.out;
    done = world({"show", dir, "--json"});
    EXPECT_EQ(json::parse(done.out)["format"], "tarnwell-sim-world");
}

TEST_F(WorldCommandTest, CreateRefusesWhatItMustNotOverwrite)
{
    const fs::path mine = root_ / "mine";
    fs::create_directories(mine);
    std::ofstream(mine / "keep.txt") << "keep";
    const fs::path demo = root_ / "demo";
    ASSERT_EQ(world({"create", demo.string(), "--preset", "demo"}).status, 0);
    const fs::path bad = root_ / "bad.json";
    // Valid JSON with an unknown key, so it gets past the parser and must be refused by the
    // description check, which names the key's path.
    std::ofstream(bad) << R"({"disks": [ {"bytes": 1000, "colour": "red"} ]})";
    const fs::path broken = root_ / "broken.json";
    // Cut off in the middle of the array, so this one fails in the parser itself.
    std::ofstream(broken) << R"({"disks": [ )";

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The create cases that should make nothing use their own directories, a to d, so that the
    // loop at the end can tell whether one was left behind.
    const std::vector<Case> cases = {
        {{"create", mine.string(), "--preset", "demo"}, "not empty"},
        {{"create", demo.string(), "--preset", "demo"}, "already a simulated drive world"},
        {{"create", (root_ / "a").string(), "--preset", "party"}, "unknown preset"},
        {{"create", (root_ / "b").string(), "--from", bad.string()}, "disks[0].colour"},
        {{"create", (root_ / "c").string(), "--from", broken.string()}, "not valid JSON"},
        {{"create", (root_ / "d").string(), "--from", (root_ / "none.json").string()},
         "cannot read"},
        {{"show", mine.string()}, "not a simulated drive world"},
        {{"unplug", demo.string(), "disk42"}, "no disk disk42"},
        {{"fault", demo.string(), R"({"tool":"diskutil","signal":99})"}, "signal"},
    };
    for (const Case& c : cases) {
        const Finished done = world(c.args);
        // 1 is what main returns for a thrown error; 2 would mean that the arguments fitted no
        // form and the case never reached its check.
        EXPECT_EQ(done.status, 1) << c.message;
        EXPECT_NE(done.err.find(c.message), std::string::npos) << done.err;
    }
    EXPECT_TRUE(fs::exists(mine / "keep.txt"));
    for (const char* never : {"a", "b", "c", "d"}) {
        EXPECT_FALSE(fs::exists(root_ / never)) << never;
    }
    EXPECT_EQ(world({"frobnicate"}).status, 2);
}

TEST_F(WorldCommandTest, ChangesAWorldFromTheCommandLine)
{
    const std::string dir = (root_ / "w").string();
    // The comment in this description runs to the end of its line, so the line break inside the
    // literal must stay or the parser would skip the JSON after it.
    ASSERT_EQ(world({"create", dir, "--from", "-"},
                    R"({ // comments are allowed in descriptions
                        "disks": [ { "bytes": 8000000000,
                                     "partitions": [ { "fileSystem": "FAT32" } ] } ] })")
                  .status,
              0);
    const sim::World opened = sim::World::open(dir);
    sim::State state = opened.load();
    // Copied out now, because state is replaced by later loads.
    const std::uint64_t before = sim::findDevice(state, "disk4")->registryID();

    ASSERT_EQ(world({"unplug", dir, "disk4"}).status, 0);
    // The child process made the change, so the state has to be loaded again to see it.
    state = opened.load();
    EXPECT_FALSE(sim::findDevice(state, "disk4").has_value());
    ASSERT_EQ(world({"replug", dir, "disk4"}).status, 0);
    state = opened.load();
    ASSERT_TRUE(sim::findDevice(state, "disk4").has_value());
    // Replugging gives the disk a new registry ID under the same name, so an ID noted earlier no
    // longer matches it.
    EXPECT_NE(sim::findDevice(state, "disk4")->registryID(), before);

    ASSERT_EQ(world({"fault", dir, R"({"event":"unplug","disk":"disk4","afterReads":5})"}).status,
              0);
    ASSERT_EQ(opened.load().faults.size(), 1u);
    // The count is still 5 after two loads, so loading the state does not use up the fault's
    // reads.
    EXPECT_EQ(opened.load().faults[0].afterReads, 5);
}

}  // namespace
}  // namespace tarnwell::simtool
