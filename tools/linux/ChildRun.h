#pragma once

#include <string>
#include <vector>

#include "linux/LinuxDiskutil.h"

// The programs the linux disk tools start (mkfs.fat, mkfs.exfat, fsck.fat, the FUSE drivers).
namespace tarnwell::linuxtool {

struct ChildResult {
    int status = 0;  // exit status, or 128 + signal
    int signal = 0;
    std::string output;
};

// Runs a program by absolute path with the fixed tool environment and standard input from
// /dev/null; waits for it. Throws ToolError when it cannot be started.
ChildResult runProgram(const std::vector<std::string>& argv);

// A failed program becomes our answer: interrupted programs give 2 or 15 as the caller expects,
// every other failure 1, with `what` and the program's own words.
ToolAnswer programFailure(const std::string& what, const ChildResult& child);

}  // namespace tarnwell::linuxtool
