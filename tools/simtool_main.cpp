// tarnwell-simtool WORLD TOOL [ARGUMENTS...]
//
// The stand-in disk tools of a simulated drive world. A world's launchers (usr/sbin/diskutil,
// sbin/newfs_msdos, sbin/newfs_exfat) exec this program with the world and the tool's name.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "PlistOutput.h"
#include "SimTool.h"
#include "platform/VerifiedIDs.h"

using tarnwell::simtool::writeAll;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: tarnwell-simtool WORLD diskutil|newfs_msdos|newfs_exfat [ARGS...]\n",
                   stderr);
        return 1;
    }
    const std::string directory = argv[1];
    const std::string tool = argv[2];
    const std::vector<std::string> args(argv + 3, argv + argc);
    // Only a first look: the tool's own reading of the state checks its format, and parsing the
    // whole world a second time was a third of the cost of every tool run.
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::path(directory) / "state.json",
                                          error)) {
        std::fprintf(stderr, "%s: %s is not a simulated drive world\n", tool.c_str(),
                     directory.c_str());
        return 1;
    }
    const tarnwell::sim::World world(directory);
    // The launcher execs this program, so the parent is whoever started the tool: the worker,
    // whose record of verified IDs the writing verbs check. Taken now, before anything can
    // change who the parent is.
    const pid_t starter = tarnwell::verified::starter();
    const tarnwell::simtool::ToolResult result =
        tarnwell::simtool::runStandIn(world, tool, args, starter);
    if (result.hang) {
        // A tool that stopped answering: the caller's time limit, or a kill, ends it.
        for (;;) {
            ::pause();
        }
    }
    writeAll(STDOUT_FILENO, result.out);
    writeAll(STDERR_FILENO, result.err);
    try {
        world.appendToolRun(tool, args, result.status, result.signal);
    } catch (const tarnwell::sim::WorldError& e) {
        std::fprintf(stderr, "%s: %s\n", tool.c_str(), e.what());
    }
    if (result.signal != 0) {
        std::signal(result.signal, SIG_DFL);
        std::raise(result.signal);
    }
    return result.status;
}
