#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SimTool.h"
#include "platform/VerifiedIDs.h"
#include "platform/sim/SimWorld.h"

// The pieces of the stand-in tools shared between their source files: the answers to the
// read-only queries (SimToolQueries.cpp), the verbs that change the world (SimToolVerbs.cpp) and
// the argument checks, fault dispatch and run (SimTool.cpp). Internal to tools/.
namespace tarnwell::simtool {

inline ToolResult failure(const std::string& message)
{
    return {1, "", message + "\n", 0};
}

inline ToolResult success(const std::string& message)
{
    return {0, message + "\n", "", 0};
}

// ---- Answers (SimToolQueries.cpp) ----

// "Could not find disk: …", with the tool's error dictionary on standard output when `plist`.
ToolResult notFound(const std::string& what, bool plist);
// Whether writes to the disk can succeed (WritableMedia and Writable).
bool diskWritable(const sim::Disk& d);
// A byte count in decimal units as the tool prints it ("16.0 GB").
std::string decimalSize(std::int64_t bytes);

ToolResult info(const sim::World& world, sim::State& state, const std::string& target);
ToolResult listExternalPhysical(sim::State& state);
ToolResult apfsList(sim::State& state);

// ---- Changing verbs (SimToolVerbs.cpp) ----
//
// Each sets `changed` when the state must be saved. Each takes its device only when the
// starter's record of verified registry IDs allows it (mounting and unmounting too).

ToolResult unmount(const sim::World& world, sim::State& state, const std::string& target,
                   const verified::Read& record, bool& changed);
// Refuses a disk with any volume mounted; changes nothing.
ToolResult verifyUnmounted(sim::State& state, const std::string& target);
ToolResult unmountDisk(const sim::World& world, sim::State& state, const std::string& target,
                       const verified::Read& record, bool& changed);
ToolResult mount(const sim::World& world, sim::State& state, const std::string& target,
                 const verified::Read& record, bool& changed);
// Unmounts every volume of the disk and powers it off (the disk leaves the registry).
ToolResult eject(const sim::World& world, sim::State& state, const std::string& target,
                 const verified::Read& record, bool& changed);
ToolResult eraseVolume(const sim::World& world, sim::State& state,
                       const std::vector<std::string>& a, const verified::Read& record,
                       bool& changed);
ToolResult eraseDisk(const sim::World& world, sim::State& state, const std::vector<std::string>& a,
                     const verified::Read& record, bool& changed);
ToolResult repairVolume(const sim::World& world, sim::State& state, const std::string& target,
                        const verified::Read& record, bool& changed);
ToolResult newfs(const sim::World& world, sim::State& state, const std::string& tool,
                 std::int64_t cluster, const std::string& label, const std::string& raw,
                 const verified::Read& record, bool& changed);

}  // namespace tarnwell::simtool
