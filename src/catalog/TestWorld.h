#pragma once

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
#include "testing/TempWorld.h"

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
        world_.emplace(nlohmann::json::parse(description));
    }

    const sim::World& world() const { return world_->world(); }

    // The arguments of every stand-in disk-tool run so far, in order.
    std::vector<std::vector<std::string>> diskutilRuns() const
    {
        std::vector<std::vector<std::string>> runs;
        for (const nlohmann::json& entry : world_->log("tools.log")) {
            if (entry.at("tool") == "diskutil") {
                runs.push_back(entry.at("args").get<std::vector<std::string>>());
            }
        }
        return runs;
    }

    // Forgets the runs so far (the log is append-only for the tools; tests may truncate it).
    void clearRuns() const { std::ofstream(world_->dir() / "tools.log", std::ios::trunc); }

private:
    void removeWorld() { world_.reset(); }

    std::optional<test_support::TempWorld> world_;
};

}  // namespace tarnwell::DiskCatalog::test
