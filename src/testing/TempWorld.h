#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Platform.h"
#include "platform/sim/SimWorld.h"
#include "testing/TempDir.h"

// Test support for targets that link the sim: a simulated drive world in a fresh temporary
// directory, installed as this process's platform, removed with the object.
namespace tarnwell::test_support {

class TempWorld {
public:
    explicit TempWorld(const nlohmann::json& description)
        : world_(sim::createWorld(temp_.path() / "world", description))
    {
        use();
    }
    TempWorld(const TempWorld&) = delete;
    TempWorld& operator=(const TempWorld&) = delete;

    const std::filesystem::path& dir() const { return world_.dir(); }
    const sim::World& world() const { return world_; }
    // Makes this world the one this process's catalog looks at (the newest world is, at first).
    void use() const { platform::install(platform::makeSimPlatform(dir().string())); }
    void addFault(const nlohmann::json& fault) const { sim::addFault(world_, fault); }

    // The lines of one of the world's append-only logs ("tools.log", "writes.log").
    std::vector<nlohmann::json> log(const std::string& name) const
    {
        std::vector<nlohmann::json> lines;
        std::ifstream file(dir() / name);
        std::string line;
        while (std::getline(file, line)) {
            if (!line.empty()) {
                lines.push_back(nlohmann::json::parse(line));
            }
        }
        return lines;
    }

private:
    TempDir temp_{"tarnwell-world"};
    sim::World world_;
};

}  // namespace tarnwell::test_support
