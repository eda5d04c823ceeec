/*
 * Exercises the record that lists, by name and ID, the devices a worker has verified: its text
 * form, the decision drawn from it, and its life as a file. format and parse are held to be
 * inverses, permits is asked about hand-built lookups, and the file tests write records into a
 * temporary directory and read them back by number. Having no record and having an unusable one
 * are kept apart throughout, because the first permits a device and the second refuses it.
 */
#include "platform/VerifiedIDs.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/TempDir.h"

namespace tarnwell::verified {
namespace {

namespace fs = std::filesystem;

TEST(VerifiedIDs, ParsesOnlyWholeRecords)
{
    // The first ID lies above 2^32 and the second is 2^64 - 1, so narrowing either to 32 bits on
    // the way out or back would show.
    const std::vector<Device> devices{{"disk4", 4294971401u}, {"disk4s1", 18446744073709551615u}};
    EXPECT_EQ(format(devices),
              "tarnwell-verified-ids 1\ndisk4 4294971401\n"
              "disk4s1 18446744073709551615\n");
    EXPECT_EQ(parse(format(devices)), devices);
    // A header alone is a complete record of no devices, which is an empty list and not a refusal.
    EXPECT_EQ(parse("tarnwell-verified-ids 1\n"), std::vector<Device>{});

    const char* refused[] = {
        "",
        "tarnwell-verified-ids 2\ndisk4 1\n",
        "tarnwell-verified-ids 1",                                // header without its line feed
        "tarnwell-verified-ids 1\ndisk4 1",                       // last line cut off
        "tarnwell-verified-ids 1\ndisk4\n",                       // no ID
        "tarnwell-verified-ids 1\ndisk4 \n",                      // empty ID
        "tarnwell-verified-ids 1\ndisk4 -1\n",                    // not unsigned
        "tarnwell-verified-ids 1\ndisk4 12x\n",                   // trailing garbage
        "tarnwell-verified-ids 1\ndisk4 18446744073709551616\n",  // past 64 bits
        "tarnwell-verified-ids 1\ndisk4  1\n",                    // two spaces
        "tarnwell-verified-ids 1\ndisk4 1\ndisk4 2\n",            // a name twice
        "tarnwell-verified-ids 1\n 1\n",                          // no name
    };
    for (const char* text : refused) {
        EXPECT_FALSE(parse(text)) << text;
    }
}

TEST(VerifiedIDs, PermitsOnlyListedDevicesWithTheirRecordedIDs)
{
    const Read none{};
    const Read unusable{Lookup::unusable, {}};
    const Read found{Lookup::found, {{"disk4", 40}, {"disk4s1", 41}}};
    struct Case {
        // Held by reference, so the three records above must outlive the table.
        const Read& record;
        const char* device;
        std::uint64_t id;
        bool permitted;
    } cases[] = {
        {none, "disk4s1", 99, true},  // run by hand: as always
        {unusable, "disk4", 40, false}, {found, "disk4", 40, true}, {found, "disk4s1", 41, true},
        {found, "disk4s1", 42, false},  // re-created under the same name
        {found, "disk4s2", 41, false},  // not what the worker verified
        {found, "disk5", 40, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(permits(c.record, c.device, c.id), c.permitted) << c.device << " " << c.id;
    }
}

class VerifiedIDsFiles : public ::testing::Test {
protected:
    // Declaration order matters: root_ is taken from tmp_, and dir_ from root_. Nothing here
    // creates dir_, which leaves that to the first write.
    test_support::TempDir tmp_{"tarnwell-verified"};
    fs::path root_ = tmp_.path();
    std::string dir_ = (root_ / "tarnwell").string();
};

TEST_F(VerifiedIDsFiles, WrittenRecordIsReadBackAndGoneWithItsScope)
{
    EXPECT_EQ(read(dir_, 1234).lookup, Lookup::none);  // not even the directory yet
    {
        // Needs a name to live until the closing brace; an unnamed temporary would take its record
        // away at the end of this statement.
        const Scoped record(dir_, 1234, {{"disk4", 40}, {"disk4s1", 41}});
        const Read back = read(dir_, 1234);
        ASSERT_EQ(back.lookup, Lookup::found);
        EXPECT_EQ(back.devices, (std::vector<Device>{{"disk4", 40}, {"disk4s1", 41}}));
        EXPECT_EQ(read(dir_, 1235).lookup, Lookup::none);  // another worker's tool
        struct stat st {};
        ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
    EXPECT_EQ(read(dir_, 1234).lookup, Lookup::none);
}

TEST_F(VerifiedIDsFiles, RecordsOthersCanWriteAreNotTrusted)
{
    write(dir_, 7, {{"disk4", 40}});
    fs::permissions(recordPath(dir_, 7), fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(read(dir_, 7).lookup, Lookup::unusable);

    fs::permissions(recordPath(dir_, 7), fs::perms::group_write, fs::perm_options::remove);
    ASSERT_EQ(read(dir_, 7).lookup, Lookup::found);
    // The file was just accepted again, so this refusal comes from the directory's mode alone:
    // whoever can write there could swap the record.
    fs::permissions(dir_, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(read(dir_, 7).lookup, Lookup::unusable);
    EXPECT_THROW(write(dir_, 8, {{"disk4", 40}}), RecordError);

    // Written by hand, to get a last line without its line feed. The file exists, so the answer is
    // unusable and not none.
    std::ofstream(recordPath(root_.string(), 9)) << "tarnwell-verified-ids 1\ndisk4 40";
    EXPECT_EQ(read(root_.string(), 9).lookup, Lookup::unusable);  // cut short
}

}  // namespace
}  // namespace tarnwell::verified
