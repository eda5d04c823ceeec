#pragma once

#include <optional>
#include <string_view>

#include "model/Records.h"

// Which worker a plan is started in. The privilege service tells its rights apart only by the
// program and its first argument, so the worker is started with a first argument of its own for
// each kind of work, and each kind has a right of its own: reading a drive (a read scan, a SMART
// reading) and ejecting one ask for less than erasing one. A worker refuses every plan outside
// the kind it was started for, so a right granted for reading never lets a write through. Qt-free.
namespace tarnwell {

enum class WorkerRole {
    reader,   // reads the drive, changes nothing: scan, SMART
    ejector,  // unmounts every volume and powers the drive off
    writer,   // every action, the ones that erase included
};

// The first arguments, each the one its polkit action names (dist/linux/*.policy.in).
inline constexpr std::string_view kReaderFlag = "--disk-reader";
inline constexpr std::string_view kEjectorFlag = "--disk-eject";
inline constexpr std::string_view kWriterFlag = "--disk-worker";

// The least role that may perform `action`. Any action not named as reading or ejecting needs
// the writer, so an action added later is never let through by a lesser right by mistake.
WorkerRole roleFor(DiskAction action);
// Whether a worker started as `role` performs `action`: the writer performs every action, the
// others only their own.
bool permits(WorkerRole role, DiskAction action);

std::string_view flagOf(WorkerRole role);
// The role of a first argument, compared exactly; absent for any other text.
std::optional<WorkerRole> roleOfFlag(std::string_view flag);

}  // namespace tarnwell
