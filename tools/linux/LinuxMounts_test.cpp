#include "linux/LinuxMounts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <optional>
#include <string>
#include <vector>

namespace tarnwell::linuxtool {
namespace {

using namespace std::string_literals;

// Whose a mount is: the worker's PKEXEC_UID when the worker started the tool, never root by
// default when that record is missing or garbled; the tool's own user when run by hand.
TEST(MountOwner, TakesTheWorkersRecordedUserOrNone)
{
    struct Case {
        const char* what;
        bool byWorker;
        std::optional<std::string> environment;
        std::optional<uid_t> owner;
    };
    const std::vector<Case> cases{
        {"by hand: the tool's own user", false, std::nullopt, 42u},
        {"recorded", true, "PATH=/usr/bin\0PKEXEC_UID=1000\0"s, 1000u},
        {"recorded root", true, "PKEXEC_UID=0"s, 0u},
        {"the last assignment", true, "PKEXEC_UID=1000\0PKEXEC_UID=1001\0"s, 1001u},
        {"missing", true, "PATH=/usr/bin\0LC_ALL=C\0"s, std::nullopt},
        {"environment unreadable", true, std::nullopt, std::nullopt},
        {"empty", true, "PKEXEC_UID=\0"s, std::nullopt},
        {"not a number", true, "PKEXEC_UID=alice\0"s, std::nullopt},
        {"signed", true, "PKEXEC_UID=-1\0"s, std::nullopt},
        {"trailing text", true, "PKEXEC_UID=1000x\0"s, std::nullopt},
        {"too large", true, "PKEXEC_UID=4294967296\0"s, std::nullopt},
        {"the invalid uid", true, "PKEXEC_UID=4294967295\0"s, std::nullopt},
        {"a longer name", true, "XPKEXEC_UID=1000\0"s, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mountOwner(c.byWorker, c.environment, 42), c.owner) << c.what;
    }
}

// The record of made mount points keeps only folders that are still there.
TEST(MadeMountPoints, FoldersThatAreGoneLeaveTheRecord)
{
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                      ("made-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "kept");
    std::ofstream(dir / "file").close();
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    const std::vector<std::string> recorded{(dir / "kept").string(), (dir / "gone").string(),
                                            (dir / "file" / "below").string(),
                                            (dir / "dangling").string()};
    EXPECT_EQ(withoutGoneFolders(recorded),
              (std::vector<std::string>{(dir / "kept").string(), (dir / "dangling").string()}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwell::linuxtool
