#include "platform/RootOnly.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/TempDir.h"

namespace tarnwell::platform {
namespace {

namespace fs = std::filesystem;

// Ownership and modes can be set only by root; the checks exist for a process running as root.
class RootOnlyPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "not privileged: files owned by root and by others are needed";
        }
        // A tree root alone can change, under whatever holds the temporary folder.
        base_ = dir_.path() / "root";
        fs::create_directories(base_ / "tools" / "sbin");
        for (const fs::path& folder :
             {dir_.path(), base_, base_ / "tools", base_ / "tools" / "sbin"}) {
            ::chmod(folder.c_str(), 0755);
        }
        tool_ = base_ / "tools" / "sbin" / "tool";
        std::ofstream(tool_) << "#!/bin/sh\n";
        ::chmod(tool_.c_str(), 0755);
        if (const auto problem = rootOnlyPathProblem(dir_.path(), true)) {
            GTEST_SKIP() << "the temporary folder itself is not root's alone: " << *problem;
        }
    }

    test_support::TempDir dir_;
    fs::path base_;
    fs::path tool_;
};

TEST_F(RootOnlyPath, AcceptsOnlyATreeRootAloneCanChangeAndNamesTheWeakPath)
{
    EXPECT_EQ(rootOnlyPathProblem(base_ / "tools", true), std::nullopt);
    EXPECT_EQ(rootOnlyPathProblem(tool_, false), std::nullopt);
    // A link is as safe as where it leads: one to the tool is the tool.
    fs::create_symlink(tool_, base_ / "link");
    EXPECT_EQ(rootOnlyPathProblem(base_ / "link", false), std::nullopt);

    struct Weakening {
        fs::path path;
        mode_t mode;
        uid_t owner;
        std::string problem;
    };
    const std::vector<Weakening> cases{
        {base_ / "tools", 0775, 0, " is writable by group or others"},
        {base_ / "tools" / "sbin", 0757, 0, " is writable by group or others"},
        {base_, 0755, 65534, " is not owned by root"},
        {tool_, 0757, 0, " is writable by group or others"},
        {tool_, 0755, 65534, " is not owned by root"},
    };
    for (const Weakening& c : cases) {
        struct stat before {};
        ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        const std::string expected = c.path.string() + c.problem;
        EXPECT_EQ(rootOnlyPathProblem(tool_, false), expected);
        EXPECT_EQ(rootOnlyPathProblem(base_ / "link", false), expected) << "through the link";
        ASSERT_EQ(::chown(c.path.c_str(), 0, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
    }

    // A tool reached through a folder anyone can write, or that is not what it should be.
    fs::create_directory(base_ / "open");
    ::chmod((base_ / "open").c_str(), 0777);
    fs::create_symlink(tool_, base_ / "open" / "tool");
    EXPECT_EQ(rootOnlyPathProblem(base_ / "open" / "tool", false),
              (base_ / "open").string() + " is writable by group or others");
    EXPECT_EQ(rootOnlyPathProblem(base_ / "tools", false),
              (base_ / "tools").string() + " is not a regular file");
    EXPECT_NE(rootOnlyPathProblem(base_ / "missing", false), std::nullopt);
    // Root's own folder in a sticky folder anyone can write (/tmp) stays root's.
    ::chmod((base_ / "open").c_str(), 01777);
    EXPECT_EQ(rootOnlyPathProblem(base_ / "open" / "tool", false), std::nullopt);
}

TEST_F(RootOnlyPath, DotDotAfterALinkLeavesWhereTheLinkLeadsAsTheKernelDoes)
{
    // base/up leads into a folder another user owns; base/up/../tools is that user's "tools",
    // not base/tools, which a reading on paper would check instead.
    const fs::path user = dir_.path() / "user";
    fs::create_directories(user / "sub");
    fs::create_directories(user / "tools" / "sbin");
    fs::copy_file(tool_, user / "tools" / "sbin" / "tool");
    for (const fs::path& folder : {user, user / "sub", user / "tools", user / "tools" / "sbin"}) {
        ::chmod(folder.c_str(), 0755);
    }
    ASSERT_EQ(::chown(user.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    fs::create_symlink(user / "sub", base_ / "up");
    const fs::path tricky = base_ / "up" / ".." / "tools" / "sbin" / "tool";
    EXPECT_EQ(rootOnlyPathProblem(tricky, false), user.string() + " is not owned by root");
    EXPECT_EQ(rootOnlyPathProblem(base_ / "up" / "..", true),
              user.string() + " is not owned by root");
    // Without a link on the way, ".." is the folder above, as before.
    EXPECT_EQ(rootOnlyPathProblem(base_ / "tools" / ".." / "tools" / "sbin" / "tool", false),
              std::nullopt);
}

}  // namespace
}  // namespace tarnwell::platform
