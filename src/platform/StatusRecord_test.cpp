/*
 * Exercises the status record in memory, through encode and decode, and on disk, through write,
 * read and remove in a temporary folder. The cases start from running(), whose record names this
 * very process, so that the reader's checks for a living process pass and a refusal can be put
 * down to what the case changed. The tests that expect a record back need /proc, where read looks
 * up when the process started.
 */
#include "platform/StatusRecord.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/TempDir.h"

namespace tarnwell::status {
namespace {

namespace fs = std::filesystem;

Record running()
{
    Record record;
    record.pid = ::getpid();
    record.device = "disk4";
    record.action = DiskAction::scan;
    record.stage = DiskStage::scanning;
    record.progress = 0.46;
    // This process's own record: it started before the record was written.
    record.started = static_cast<std::int64_t>(std::time(nullptr));
    return record;
}

// Rewrites an existing file in place, so its owner and mode stay as write left them and only the
// content can be at fault. The temporary stream closes at the end of the statement, which flushes
// the text before the reader opens it.
void put(const fs::path& file, const std::string& text)
{
    std::ofstream(file) << text;
}

TEST(StatusRecord, RoundTripsAndRefusesWhatIsNotARecord)
{
    const Record record = running();
    // Record compares member by member, progress included, so the text must carry enough digits to
    // give back the very same double.
    EXPECT_EQ(decode(encode(record)), record);
    Record bare = record;
    bare.stage.reset();
    bare.progress.reset();
    EXPECT_EQ(decode(encode(bare)), bare);

    const std::string scanning(rawValue(DiskStage::scanning));
    // Each text breaks one rule of decode. The empty one does not parse and "[]" parses but is no
    // object; process ID 1 falls below the accepted range of 2 to 4194304.
    const std::vector<std::string> refused = {
        "",
        "[]",
        "{\"pid\":4711,\"device\":\"disk4\",\"action\":\"Read scan\"}",  // no start time
        "{\"pid\":\"4711\",\"device\":\"disk4\",\"action\":\"Read scan\",\"started\":1}",
        "{\"pid\":1,\"device\":\"disk4\",\"action\":\"Read scan\",\"started\":1}",
        "{\"pid\":4711,\"device\":\"../../etc\",\"action\":\"Read scan\",\"started\":1}",
        "{\"pid\":4711,\"device\":\"disk4\",\"action\":\"Shred\",\"started\":1}",
        "{\"pid\":4711,\"device\":\"disk4\",\"action\":\"Read scan\",\"started\":-5}",
        "{\"pid\":4711,\"device\":\"disk4\",\"action\":\"Read scan\",\"started\":1,"
        "\"stage\":\"Dancing\"}",
        "{\"pid\":4711,\"device\":\"disk4\",\"action\":\"Read scan\",\"started\":1,"
        "\"progress\":1.5}",
        "{\"pid\":4711,\"device\":\"disk4\",\"action\":\"Read scan\",\"started\":1,"
        "\"progress\":\"half\"}",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(decode(text)) << text;
    }
}

TEST(StatusRecord, DescribesTheOperationOnOneLine)
{
    // describe prints local time, so the zone is fixed here; localtime_r need not look at a
    // changed TZ until tzset has run.
    setenv("TZ", "UTC", 1);
    ::tzset();
    Record record = running();
    // The remainder, 36120, is the seconds since midnight: taking it off gives 1797379200, the
    // start of a UTC day, and 10 hours and 2 minutes are added to that.
    record.started = 1'797'415'320 - 1'797'415'320 % 86'400 + 10 * 3600 + 2 * 60;  // 10:02 UTC
    EXPECT_EQ(describe(record), "disk4 \u00B7 Read scan \u00B7 46 % \u00B7 started 10:02");
    // While progress is set the stage is not printed; clearing it brings the stage into the line.
    record.progress.reset();
    record.action = DiskAction::format;
    record.device = "disk4s1";
    EXPECT_EQ(describe(record), "disk4s1 \u00B7 Format volume \u00B7 " +
                                    std::string(rawValue(DiskStage::scanning)) +
                                    " \u00B7 started 10:02");
}

TEST(StatusRecord, WrittenReadAndRemoved)
{
    test_support::TempDir dir;
    const std::string run = (dir.path() / "run").string();
    EXPECT_FALSE(read(run));  // no folder yet
    write(run, running());
    EXPECT_EQ(read(run), running());
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(run) / kFileName).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and keeps the permission and
    // set-ID bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    remove(run);
    EXPECT_FALSE(read(run));
    // A default-constructed iterator is the end iterator, so equality means the folder is empty.
    EXPECT_EQ(fs::directory_iterator(run), fs::directory_iterator());  // no temporary left
}

// Whatever the reader finds that is not a sound record of a running worker counts as no record.
TEST(StatusRecord, ReaderTrustsOnlyASoundRecordOfALiveProcess)
{
    test_support::TempDir dir;
    const fs::path run = dir.path() / "run";
    const fs::path file = run / kFileName;
    // The member is a plain function pointer, so the lambdas cannot capture anything and get both
    // paths as arguments.
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& run, const fs::path& file);
    };
    const std::vector<Case> cases = {
        {"process gone",
         [](const fs::path& run, const fs::path&) {
             // The child must be reaped as well as ended: a zombie still holds its process ID, and
             // kill with signal 0 would succeed on it.
             const pid_t child = ::fork();
             if (child == 0) {
                 ::_exit(0);
             }
             ::waitpid(child, nullptr, 0);
             Record record = running();
             record.pid = child;
             write(run.string(), record);
         }},
        {"too large",
         [](const fs::path&, const fs::path& file) {
             std::string text = encode(running());
             // Inserted before the closing brace, the padding leaves valid JSON with a key that
             // decode ignores, so size alone is the reason to refuse it.
             text.insert(text.size() - 1, ",\"pad\":\"" + std::string(kSizeLimit, 'x') + "\"");
             put(file, text);
         }},
        {"group-writable file",
         [](const fs::path&, const fs::path& file) { fs::permissions(file, fs::perms(0664)); }},
        {"others may write the folder",
         [](const fs::path& run, const fs::path&) { fs::permissions(run, fs::perms(0777)); }},
        {"symbolic link",
         [](const fs::path& run, const fs::path& file) {
             // The link leads to a sound record in the same folder, so only the refusal to follow
             // links stands in the way.
             fs::rename(file, run / "elsewhere.json");
             fs::create_symlink(run / "elsewhere.json", file);
         }},
        {"FIFO",
         [](const fs::path&, const fs::path& file) {
             // Nothing ever writes to this FIFO; a blocking open for reading would hang the test
             // here.
             fs::remove(file);
             ::mkfifo(file.c_str(), 0644);
         }},
        {"not JSON", [](const fs::path&, const fs::path& file) { put(file, "disk4 46%"); }},
        // A record left by a worker that was killed, whose process ID now belongs to a process
        // (this one) that started after the record: the ID was reused.
        {"process ID reused",
         [](const fs::path& run, const fs::path&) {
             Record record = running();
             // An hour is far beyond the two seconds of tolerance: for a process started at T and
             // a record made at T+1, the record says T-3599, and T is later than T-3597.
             record.started -= 3600;
             write(run.string(), record);
         }},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case keeps one case's modes, links or FIFO out of the next.
        fs::remove_all(run);
        write(run.string(), running());
        // Shows that the record was accepted before it was spoiled; without this, a case could
        // pass for an unrelated reason.
        ASSERT_TRUE(read(run.string())) << c.name;
        c.spoil(run, file);
        EXPECT_FALSE(read(run.string())) << c.name;
    }
}

TEST(StatusRecord, WriterRefusesAFolderOthersCanChange)
{
    test_support::TempDir dir;
    const fs::path run = dir.path() / "run";
    fs::create_directory(run);
    fs::permissions(run, fs::perms(0777));
    EXPECT_THROW(write(run.string(), running()), std::runtime_error);
    // This removes only an empty directory, which it is because write refuses the folder before it
    // creates a file.
    fs::remove(run);
    // The link's target is a real directory, so the refusal rests on lstat looking at the link
    // itself.
    fs::create_directory_symlink(dir.path(), run);
    EXPECT_THROW(write(run.string(), running()), std::runtime_error);
}

}  // namespace
}  // namespace tarnwell::status
