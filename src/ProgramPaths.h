#pragma once

#include <string>

// Where the two programs of Tarnwell find each other: `tarnwell` (the worker, and the launcher of
// the window) and the window program, which `tarnwell` executes in window mode so that the worker
// never loads the window's libraries. Both paths are fixed when the programs are built: the
// installed ones, or the build tree's for programs run from their build folder. Neither ever
// comes from the environment or the command line.
namespace tarnwell {

// The window program that belongs to the `tarnwell` at `launcher`.
std::string windowProgram(const std::string& launcher);

// The `tarnwell` that belongs to the window program at `window`: the worker it asks for.
std::string launcherProgram(const std::string& window);

}  // namespace tarnwell
