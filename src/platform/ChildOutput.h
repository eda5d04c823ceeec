#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/Spawn.h"

namespace tarnwell::platform {

// How a child run by runReadingOutput ended.
struct ChildExit {
    bool printed = false;           // it wrote at least one byte to standard output
    std::optional<int> waitStatus;  // as waitpid reports it; absent when it could not be collected
};

// Starts `program` through spawn() (Spawn.h: nothing of this process's beyond descriptors 0 to 2,
// default signal handling, SIGINT and SIGTERM blocked unless `interruptible`, placed as `grouping`
// says) with `argv` (its argv[0] included) and `environment` (absent: this process's own),
// standard input from `standardInput` (-1: /dev/null), standard error on `standardError` (-1:
// inherited) and standard output on a pipe. Hands each read of 1 to 4096
// bytes to `onOutput` (absent: read and dropped) until the output ends, then reaps the child.
// Absent when the child could not be started. If `onOutput` throws, the rest of the output is
// still read and dropped and the child reaped before the exception goes on: closing the pipe early
// would kill a worker in the middle of its work, and leaving it unreaped would leave a zombie.
std::optional<ChildExit> runReadingOutput(
    const std::string& program, const std::vector<std::string>& argv,
    const std::optional<std::vector<std::string>>& environment, const OutputChunk& onOutput,
    Grouping grouping, int standardInput = -1, int standardError = -1, bool interruptible = false);

}  // namespace tarnwell::platform
