#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Whether root may trust what lies at a path: run a program from it, or take a folder's contents
// as its own. Used wherever a process running as root is about to run something found on disk.
// No dependencies, so that the sim world and the platform backends share this one rule. Qt-free.
namespace tarnwell::platform {

// Why root must not trust what lies at `path` itself: missing, not a directory (`directory`) or
// regular file, not owned by root, or writable by group or others. Absent when root alone can
// change it. `follow` follows a symbolic link at the end.
std::optional<std::string> rootOnlyProblem(const std::filesystem::path& path, bool follow,
                                           bool directory);

// The same for an absolute `path` and every folder above it, up to "/": whoever can write any of
// them can put something else in its place. A folder above that root owns and that has the sticky
// bit (/tmp) is accepted: in it, others cannot remove or rename root's entries. A symbolic link on the way counts as the path it
// leads to, which is checked the same way (a link itself cannot be changed, only replaced, which
// the folder that holds it already decides).
std::optional<std::string> rootOnlyPathProblem(const std::filesystem::path& path, bool directory);

}  // namespace tarnwell::platform
