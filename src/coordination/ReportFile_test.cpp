#include "coordination/ReportFile.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "testing/TempDir.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void put(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// What sits at a path, without following a link: its type, its device numbers and, for a link,
// where it points. Equal before and after means the destination was not touched.
std::string fingerprint(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return "absent";
    }
    std::string print = std::to_string(info.st_mode) + ":" + std::to_string(info.st_ino) + ":" +
                        std::to_string(info.st_rdev);
    if (S_ISLNK(info.st_mode)) {
        print += "->" + fs::read_symlink(path).string();
    }
    return print;
}

// Destinations that are refused: each is refused by the early check and again by the writer,
// leaves what is there as it was, and leaves no temporary file behind.
TEST(ReportFile, RefusesEveryDestinationThatIsNotARegularFileOrNew)
{
    TempDir dir("tarnwell-report");
    const fs::path& d = dir.path();
    put(d / "victim.txt", "not yours\n");
    const bool root = ::geteuid() == 0;

    struct Case {
        const char* what;
        std::string path;
        std::function<void(const fs::path&)> make;  // builds what is at the path
        const char* says;                           // part of the message
    };
    const Case cases[] = {
        {"missing folder", (d / "nowhere" / "report.txt").string(), nullptr, "does not exist"},
        {"folder is a file", (d / "victim.txt" / "report.txt").string(), nullptr,
         "is not a folder"},
        {"symlink to a file", (d / "link.txt").string(),
         [&](const fs::path& p) { fs::create_symlink(d / "victim.txt", p); }, "symbolic link"},
        {"dangling symlink", (d / "dangling.txt").string(),
         [&](const fs::path& p) { fs::create_symlink(d / "new-through-link.txt", p); },
         "symbolic link"},
        {"FIFO", (d / "fifo").string(),
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
        {"folder", (d / "sub").string(), [](const fs::path& p) { fs::create_directory(p); },
         "is a folder"},
        {"folder name", (d.string() + "/"), nullptr, "does not name a file"},
        {"dot-dot", (d / "..").string(), nullptr, "does not name a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.make) {
            c.make(c.path);
        }
        const std::string before = fingerprint(c.path);
        const auto early = reportDestinationProblem(c.path);
        ASSERT_TRUE(early.has_value());
        EXPECT_NE(early->find(c.says), std::string::npos) << *early;
        const auto late = writeReportFile(c.path, "report\n");
        ASSERT_TRUE(late.has_value());
        EXPECT_EQ(*late, *early);
        EXPECT_EQ(fingerprint(c.path), before);
    }
    // A device node, as only root can make one: a copy of /dev/null's numbers in the temporary
    // folder, so that the real node is never at stake.
    if (root) {
        const fs::path node = d / "null-copy";
        ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
        const std::string before = fingerprint(node);
        const auto early = reportDestinationProblem(node.string());
        ASSERT_TRUE(early.has_value());
        EXPECT_NE(early->find("not a regular file"), std::string::npos) << *early;
        EXPECT_EQ(writeReportFile(node.string(), "report\n"), early);
        EXPECT_EQ(fingerprint(node), before);
    }
    // The links' targets are untouched, nothing was created through a link, and no temporary
    // file is left behind.
    EXPECT_EQ(contents(d / "victim.txt"), "not yours\n");
    EXPECT_FALSE(fs::exists(d / "new-through-link.txt"));
    for (const auto& entry : fs::directory_iterator(d)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    if (!root) {
        GTEST_SKIP() << "the device-node case needs root (mknod); the other cases ran";
    }
}

TEST(ReportFile, WritesANewFileAndReplacesARegularOne)
{
    TempDir dir("tarnwell-report");
    const fs::path fresh = dir.path() / "Tarnwell support report.txt";
    EXPECT_EQ(reportDestinationProblem(fresh.string()), std::nullopt);
    EXPECT_EQ(writeReportFile(fresh.string(), "first\n"), std::nullopt);
    EXPECT_EQ(contents(fresh), "first\n");

    // Replaced by a rename: the old name now holds a new file, the old file's other name keeps
    // the old text.
    const fs::path other = dir.path() / "hard-link";
    fs::create_hard_link(fresh, other);
    EXPECT_EQ(reportDestinationProblem(fresh.string()), std::nullopt);
    EXPECT_EQ(writeReportFile(fresh.string(), "second\n"), std::nullopt);
    EXPECT_EQ(contents(fresh), "second\n");
    EXPECT_EQ(contents(other), "first\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

    // A relative name goes into the working folder.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(writeReportFile("relative.txt", "third\n"), std::nullopt);
    fs::current_path(previous);
    EXPECT_EQ(contents(dir.path() / "relative.txt"), "third\n");
}

TEST(ReportFile, ANewReportIsTheUsersAloneAndAReplacedOneKeepsItsMode)
{
    TempDir dir("tarnwell-report");
    auto modeOf = [](const fs::path& p) {
        struct stat info {};
        ::stat(p.c_str(), &info);
        return info.st_mode & 07777;
    };
    const mode_t previousMask = ::umask(022);
    const fs::path fresh = dir.path() / "new.txt";
    EXPECT_EQ(writeReportFile(fresh.string(), "new\n"), std::nullopt);
    EXPECT_EQ(modeOf(fresh), 0600u);
    for (const mode_t kept : {0600u, 0640u, 0644u}) {
        const fs::path old = dir.path() / ("old-" + std::to_string(kept) + ".txt");
        std::ofstream(old) << "old\n";
        ::chmod(old.c_str(), kept);
        EXPECT_EQ(writeReportFile(old.string(), "replaced\n"), std::nullopt);
        EXPECT_EQ(contents(old), "replaced\n");
        EXPECT_EQ(modeOf(old), kept);
    }
    ::umask(previousMask);
}

TEST(ReportFile, ReadOnlyFolderIsRefusedBeforehand)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write into any folder; needs an unprivileged user";
    }
    TempDir dir("tarnwell-report");
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const auto problem = reportDestinationProblem((locked / "report.txt").string());
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find("is not writable"), std::string::npos) << *problem;
    EXPECT_TRUE(writeReportFile((locked / "report.txt").string(), "x\n").has_value());
    fs::permissions(locked, fs::perms::owner_all);
}

}  // namespace
}  // namespace tarnwell
