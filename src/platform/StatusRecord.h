#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/Records.h"

// The status record of the running worker: which device it works on, what it does, the stage it
// has reached, its progress and when it started. The worker writes it once it holds the
// system-wide lock, rewrites it as the stage or the whole percentage changes and removes it before
// it lets the lock go, so that a window or a command line that was refused because another
// operation is running can say which one, and follow it until it ends.
//
// One file, "status.json", in the directory only the worker's user can write (/run/tarnwell on
// Linux, the world's var/run/tarnwell in a simulated world; the platform names it), readable by
// everyone:
//
//   {"pid":4711,"device":"disk4","action":"Read scan","stage":"Reading the disk",
//    "progress":0.46,"started":1797415320}
//
// Readers take it as untrusted input: bounded in size, a regular file owned by root or by the
// reader itself and closed to writes by group and others, in a directory of the same kind, every
// field checked, and stale (absent) once its process is gone. Qt-free; logs nothing.
namespace tarnwell::status {

inline constexpr std::string_view kFileName = "status.json";
// A record is a few hundred bytes; anything larger is not one.
inline constexpr std::size_t kSizeLimit = 4096;

struct Record {
    pid_t pid = 0;
    std::string device;  // BSD name: disk4, disk4s1
    DiskAction action = DiskAction::scan;
    std::optional<DiskStage> stage;
    std::optional<double> progress;  // 0 to 1
    std::int64_t started = 0;        // seconds since the Unix epoch
    bool operator==(const Record&) const = default;
};

std::string encode(const Record& record);
// Absent unless the text is one JSON object whose fields all have their form.
std::optional<Record> decode(std::string_view text);

// ---- Worker side ----

// Writes the record atomically (temporary file, fsync, rename), mode 0644. Makes the directory
// (mode 0755) when it is missing; refuses one that is a symbolic link, belongs to another user or
// can be written by group or others. Throws std::runtime_error.
void write(const std::string& directory, const Record& record);
// Removes the record; a missing one is fine.
void remove(const std::string& directory) noexcept;

// ---- Reader side ----

// The record of a worker that is still running, or absent: no record, one that cannot be
// trusted or read, or one whose process has ended.
std::optional<Record> read(const std::string& directory);

// One line for people: "disk4 · Read scan · 46 % · started 10:02" (local time); the stage stands
// in for the percentage while there is none.
std::string describe(const Record& record);

}  // namespace tarnwell::status
