#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The record of registry IDs that the worker has just verified for the devices a tool run will
// touch. The worker writes it right before it starts the tool and removes it when the tool has
// ended; the tool reads it at the moment it takes a device for writing and refuses the device when
// its registry ID is no longer the one recorded. That closes the gap between the worker's last
// identity check and the tool's first write, which no check in the worker can close.
//
// One record per worker, named after the worker's process ID, in a directory only the worker's
// user can write (/run/tarnwell on Linux, the world's var/run/tarnwell in a simulated world; the
// platform names it). A tool finds the record of the process that started it (its parent); a tool
// run by hand has no record and behaves as it always did.
//
// Format (text, one device per line, names without "/dev/"):
//
//   tarnwell-verified-ids 1
//   disk4 4294971401
//   disk4s1 4294971402
//
// Shared by the worker and the disk tools (the simulated ones and the real Linux ones); depends
// on nothing but the C++ library and POSIX. Qt-free; throws RecordError and logs nothing.
namespace tarnwell::verified {

inline constexpr std::string_view kHeader = "tarnwell-verified-ids 1";

// Where the records live on a real Linux system: a directory under /run, which only root can
// create or write.
inline constexpr std::string_view kLinuxDirectory = "/run/tarnwell";

struct Device {
    std::string name;  // BSD name: disk4, disk4s1
    std::uint64_t registryID = 0;
    bool operator==(const Device&) const = default;
};

class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The record file of the worker with this process ID.
std::string recordPath(const std::string& directory, pid_t worker);

std::string format(const std::vector<Device>& devices);
// Absent when the text is not a record (wrong header, a malformed line, a name twice).
std::optional<std::vector<Device>> parse(std::string_view text);

// ---- Worker side ----

// Writes the record atomically (temporary file, fsync, rename). Makes the directory (mode 0755)
// when it is missing; refuses a directory that is a symbolic link, belongs to another user or
// can be written by group or others. Throws RecordError.
void write(const std::string& directory, pid_t worker, const std::vector<Device>& devices);
// Removes the record; a missing one is fine.
void remove(const std::string& directory, pid_t worker) noexcept;

// Holds the record for the life of one tool run.
class Scoped {
public:
    Scoped(std::string directory, pid_t worker, const std::vector<Device>& devices);
    ~Scoped();
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    std::string directory_;
    pid_t worker_;
};

// ---- Tool side ----

enum class Lookup {
    none,      // no record: the tool was not started by a worker
    found,     // `devices` holds the record
    unusable,  // a record is there but cannot be trusted or read: refuse every device
};

struct Read {
    Lookup lookup = Lookup::none;
    std::vector<Device> devices;
};

// The record of `worker` (a tool passes its parent's process ID). A record that is not a regular
// file owned by this process's effective user and closed to writes by group and others, or that
// lies in a directory that is not, or that does not parse, is unusable.
Read read(const std::string& directory, pid_t worker);

// The process that started this tool, to be taken first thing in main: a tool whose starter has
// ended is handed to another parent, whose record (if any) is not the one meant for this run.
pid_t starter() noexcept;
// The record of the tool's starter as taken by starter(); a starter of 0 means none is known (the
// tool's verbs called directly, as tests do), which is a run without a record.
Read readStarter(const std::string& directory, pid_t starter);

// Whether a tool may write to `device`, which carries `currentID` now. Without a record every
// device may be written; with one, only a listed device whose ID is still the recorded one.
bool permits(const Read& record, std::string_view device, std::uint64_t currentID);

}  // namespace tarnwell::verified
