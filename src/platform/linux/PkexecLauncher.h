#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"

namespace tarnwell::platform {

inline constexpr std::string_view kDefaultElevator = "/usr/bin/pkexec";

// The elevation program: the override set by setElevatorPath, else the absolute path in the
// window process's TARNWELL_ELEVATOR (so tests can put a stand-in there), else kDefaultElevator.
std::string elevatorPath();
// Overrides elevatorPath(); absent restores the environment and the default.
void setElevatorPath(std::optional<std::string> path);

// Whether an elevation program was named (setElevatorPath or TARNWELL_ELEVATOR) rather than
// defaulted.
bool elevatorConfigured();

// For a caller that already runs as root (a headless machine, a script run by root, with no polkit
// agent to answer a prompt): starts `executable` directly, still as a separate process, with
// exactly `arguments` and only the standard PATH in its environment, as the elevation program
// would. Hands its output to `onOutput` until it ends; 0 when it started, kNotStarted otherwise.
int launchDirectly(const std::string& executable, const std::vector<std::string>& arguments,
                   const OutputChunk& onOutput, int standardInput = -1);

// Starts `executable` through the elevation program at `elevator` (pkexec) with exactly
// `arguments`, hands each chunk of its standard output to `onOutput` until the output ends, and
// returns 0 when it started, non-zero when it did not (dismissed, not authorised, failed to start).
int launchWithPkexec(const std::string& elevator, const std::string& executable,
                     const std::vector<std::string>& arguments, const OutputChunk& onOutput,
                     int standardInput = -1);

}  // namespace tarnwell::platform
