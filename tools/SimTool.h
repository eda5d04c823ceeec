#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/SimWorld.h"

// The stand-in disk tools of a simulated drive world: "diskutil", "newfs_msdos" and
// "newfs_exfat", answering the argument vectors the program uses with property lists and the
// English phrases it matches, and changing the world as the real tools change a drive.
namespace tarnwell::simtool {

struct ToolResult {
    int status = 0;
    std::string out;
    std::string err;
    int signal = 0;  // the run is to end by this signal instead of the status
    bool hang = false;  // the run is never to end (until killed)
};

// Runs one stand-in on the world: checks the argument vector (a malformed one changes nothing
// and gives status 1 with a usage message), applies a scripted tool fault when one is due,
// performs the verb, counts the run for the run-counted events, and saves the world in one
// locked step. Does not write the tools log.
//
// `starter` is the process that started the tool (its parent). When that process left a record
// of verified registry IDs (platform/VerifiedIDs.h), a writing verb takes its device only while
// the device and its disk still carry the recorded IDs, and otherwise fails as for a device that
// is not there. 0, or a starter without a record: no such check (a run by hand).
ToolResult runStandIn(const sim::World& world, std::string_view tool,
                      const std::vector<std::string>& args, pid_t starter = 0);

}  // namespace tarnwell::simtool
