// The linux disk tools, one program: installed under the tool root as usr/sbin/diskutil,
// sbin/newfs_msdos and sbin/newfs_exfat (links to it), it answers as the tool it is called.
// "tarnwell-linuxtool TOOL [ARGUMENTS...]" does the same by name.

#include <unistd.h>

#include <string>
#include <vector>

#include "PlistOutput.h"
#include "linux/LinuxDiskutil.h"
#include "platform/VerifiedIDs.h"

using tarnwell::simtool::writeAll;

int main(int argc, char** argv)
{
    // The process that started the tool (the worker, whose record of verified IDs the writing
    // verbs check), taken before anything can change who the parent is.
    const pid_t starter = tarnwell::verified::starter();
    std::string tool = argc > 0 ? argv[0] : "";
    tool = tool.substr(tool.rfind('/') + 1);
    int first = 1;
    if (tool != "diskutil" && tool != "newfs_msdos" && tool != "newfs_exfat") {
        if (argc < 2) {
            writeAll(STDERR_FILENO,
                     "usage: tarnwell-linuxtool diskutil|newfs_msdos|newfs_exfat [ARGS...]\n");
            return 1;
        }
        tool = argv[1];
        first = 2;
    }
    const std::vector<std::string> args(argv + first, argv + argc);
    const tarnwell::linuxtool::ToolAnswer answer =
        tarnwell::linuxtool::runTool(tool, args, starter);
    writeAll(STDOUT_FILENO, answer.out);
    writeAll(STDERR_FILENO, answer.err);
    return answer.status;
}
