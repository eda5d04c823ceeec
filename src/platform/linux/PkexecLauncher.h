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

// The elevation program's option that keeps it from asking on a terminal itself when no
// authentication agent runs (given unless terminalPromptAllowed()).
inline constexpr std::string_view kNoTerminalPrompt = "--disable-internal-agent";
// The polkit action of the worker started for reading (dist/linux/*.policy.in).
inline constexpr std::string_view kReaderAction = "com.brisvale.tarnwell.disk-reader";

// The privilege service's own command-line check.
inline constexpr std::string_view kPkcheck = "/usr/bin/pkcheck";
// Whether the privilege service grants this process the reader's right without asking anyone
// (polkit's "yes" for the active local session). False when it would ask, refuses, or cannot be
// reached. Blocks while the service answers.
bool readerGrantedOutright();

// How a run of the elevation program ended, from whether anything was printed on standard output,
// its wait status and what it wrote on standard error: 0 when the worker ran, 126 when the prompt
// was dismissed (Ctrl-C at it included), 127 when the right was refused, kNoAuthenticationAgent
// when nobody could be asked.
int elevationStatus(bool printed, const std::optional<int>& waitStatus, std::string_view errors);

// Starts `executable` through the elevation program at `elevator` (pkexec) with exactly
// `arguments`, hands each chunk of its standard output to `onOutput` until the output ends, and
// returns elevationStatus(), or kNotStarted when the elevation program could not be started. With
// terminalPromptAllowed() it may ask on this process's terminal and Ctrl-C there ends it;
// otherwise it asks only through the desktop's agent.
int launchWithPkexec(const std::string& elevator, const std::string& executable,
                     const std::vector<std::string>& arguments, const OutputChunk& onOutput,
                     int standardInput = -1);

}  // namespace tarnwell::platform
