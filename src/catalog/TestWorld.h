#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/DiskIssue.h"
#include "platform/Platform.h"
#include "platform/sim/SimWorld.h"

// Test support for the catalog: a fresh simulated world per test, selected as the platform, and
// the stand-in tools' run log read back.
namespace tarnwell::DiskCatalog::test {

// The issue `action` raised, or absent when it returned. Errors of other kinds pass on.
inline std::optional<DiskIssue> issueOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const IssueError& error) {
        return error.issue();
    }
    return std::nullopt;
}

class SimWorldTest : public ::testing::Test {
protected:
    void TearDown() override { removeWorld(); }

    // Builds a world from a JSON description and makes it the current platform, replacing the
    // test's previous world.
    void makeWorld(const std::string& description)
    {
        removeWorld();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarnwell-catalog-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        world_.emplace(sim::createWorld(root_ / "world", nlohmann::json::parse(description)));
        platform::install(platform::makeSimPlatform(world_->dir().string()));
    }

    const sim::World& world() const { return *world_; }
    const std::filesystem::path& root() const { return root_; }

    // The arguments of every stand-in disk-tool run so far, in order.
    std::vector<std::vector<std::string>> diskutilRuns() const
    {
        std::vector<std::vector<std::string>> runs;
        std::ifstream log(world_->dir() / "tools.log");
        std::string line;
        while (std::getline(log, line)) {
            const auto entry = nlohmann::json::parse(line);
            if (entry.at("tool") == "diskutil") {
                runs.push_back(entry.at("args").get<std::vector<std::string>>());
            }
        }
        return runs;
    }

    // Forgets the runs so far (the log is append-only for the tools; tests may truncate it).
    void clearRuns() const { std::ofstream(world_->dir() / "tools.log", std::ios::trunc); }

private:
    void removeWorld()
    {
        world_.reset();
        if (!root_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
            root_.clear();
        }
    }

    std::filesystem::path root_;
    std::optional<sim::World> world_;
};

}  // namespace tarnwell::DiskCatalog::test
