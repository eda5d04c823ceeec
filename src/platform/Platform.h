#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The seam between the program and the operating system it runs on. Everything the program takes
// from the platform (disk tool locations, the device registry, raw devices, privilege, the lock
// file, the clock, file probes, the system's version text and the privileged launcher) goes
// through this interface. Backends: `linux` (real drives) and `sim` (a simulated world in a
// directory, chosen by TARNWELL_SIM). Qt-free.
namespace tarnwell::platform {

// The three disk tools, always named as the program names them; toolPath() maps them.
inline constexpr std::string_view kDiskutil = "/usr/sbin/diskutil";
inline constexpr std::string_view kNewfsMsdos = "/sbin/newfs_msdos";
inline constexpr std::string_view kNewfsExfat = "/sbin/newfs_exfat";
// The disk tool's "eject DISK" unmounts every volume of the disk, writes out its caches and powers
// it off where it can; its property list answers under this key whether the drive was powered off.
inline constexpr std::string_view kEjectPoweredOffKey = "PoweredOff";

// An open raw device, read-only. Closed when destroyed.
class RawDevice {
public:
    virtual ~RawDevice() = default;
    // fstat succeeded and the file is what counts as a raw device on this platform.
    virtual bool isRawDevice() const = 0;
    // Switches the system's data caching off for this descriptor; false when that failed.
    virtual bool disableCache() = 0;
    // Positioned read: bytes read (0 at end of device) or -errno. Never moves a file position.
    virtual ssize_t readAt(void* buffer, std::size_t length, std::int64_t offset) = 0;
};

struct RawOpen {
    std::unique_ptr<RawDevice> device;  // present on success
    int error = 0;                      // errno of the failed open otherwise
};

// An open whole disk for reading and writing, the system's caches off for both: the capacity
// check's own blocks. Closed when destroyed.
class WritableRawDevice : public RawDevice {
public:
    // Positioned write: bytes written or -errno. Buffer, length and offset are multiples of the
    // device's sector size (and aligned to 4096 in memory).
    virtual ssize_t writeAt(const void* buffer, std::size_t length, std::int64_t offset) = 0;
    // Waits until everything written has reached the device: 0 or -errno.
    virtual int flush() = 0;
    // Has the system read the disk's partition map again (after an image was written over it),
    // so that the new volumes appear: 0 or -errno (-ENOTSUP where the system cannot be asked).
    virtual int rereadPartitionMap() { return -ENOTSUP; }
};

struct WritableOpen {
    std::unique_ptr<WritableRawDevice> device;  // present on success
    int error = 0;                              // errno of the failed open otherwise
};

// How long a read-only disk-tool run (a query) may take before it is stopped and counts as failed.
// Far above any real answer, which takes well under a second; it only ends a tool that hangs (a
// drive that stopped answering), so that a listing cannot hang for ever and a worker cannot hold
// the system-wide lock for ever. Writing runs have no limit: cutting one short would leave the
// drive half-written.
inline constexpr std::chrono::seconds kQueryTimeLimit{30};

// A program or folder that a process running as root was to run from, refused because others
// than root could change it; what() names the path and the reason.
class UntrustedPath : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What launchPrivileged returns when the program could not be started at all (as opposed to a
// prompt that was dismissed or a right that was refused, which have the platform's own codes).
inline constexpr int kNotStarted = -1;
// What launchPrivileged returns when the right needs a password and no authentication agent was
// there to ask for it: nobody saw a prompt, so nobody dismissed one.
inline constexpr int kNoAuthenticationAgent = -2;

// Whether the elevation program may ask for the password on this process's terminal (the command
// line run on one). Otherwise (the window, a script without a terminal) it leaves asking to the
// desktop's authentication agent and says so when there is none. Off until turned on.
void allowTerminalPrompt(bool allowed);
bool terminalPromptAllowed();

// Receives each chunk of the launched worker's standard output.
using OutputChunk = std::function<void(std::span<const std::uint8_t>)>;

// Where a drive's SMART data is to be read: the device node to hand to smartctl on a real
// system, or an answer in smartctl's JSON form that the platform holds itself (a simulated
// drive). Both absent: the drive cannot be asked at all.
struct SmartSource {
    std::optional<std::string> device;
    std::optional<std::string> answer;
};

class Platform {
public:
    virtual ~Platform() = default;

    // Backend name: "linux" or "sim".
    virtual std::string_view name() const = 0;

    // The executable that stands in for a disk tool named as the program names it
    // ("/usr/sbin/diskutil", "/sbin/newfs_msdos", "/sbin/newfs_exfat"). Throws UntrustedPath when
    // this process runs as root and others than root could change the tool or a folder above it.
    virtual std::string toolPath(std::string_view tool) const = 0;

    // Whether the disk tool answers "survey -plist [DISK]": the disk list, every listed device's
    // information and the root's, from one run (the linux tool reads the machine once for it).
    // Otherwise the catalog asks for each of them on its own.
    virtual bool surveysInOnePass() const { return false; }

    // Registry ID of the media object that carries this BSD name, or absent. The caller has
    // already checked the name's form.
    virtual std::optional<std::uint64_t> registryID(const std::string& bsd) const = 0;

    // Opens a raw device path ("/dev/r" + BSD name) read-only, not following a symbolic link at
    // the last component, close-on-exec.
    virtual RawOpen openRaw(const std::string& rawPath) const = 0;

    // Opens the raw device of a whole disk ("/dev/r" + BSD name) for reading and writing with
    // the caches off, exclusively where the system knows how (a disk with a mounted volume or
    // another exclusive holder is refused), not following a symbolic link, close-on-exec. The
    // caller has proven the disk's identity just before and proves it again afterwards.
    virtual WritableOpen openRawForWriting(const std::string& rawPath) const = 0;
    // The same for writing an image over the whole disk (a simulated world records the write
    // under that name).
    virtual WritableOpen openRawForImage(const std::string& rawPath) const
    {
        return openRawForWriting(rawPath);
    }

    // Whether the worker runs with the rights it needs (root on Linux).
    virtual bool isPrivileged() const = 0;

    // The time limit of a read-only tool run: kQueryTimeLimit on a real system. A simulated
    // world may set a shorter one for its tests; nothing else can change it.
    virtual std::chrono::milliseconds queryTimeLimit() const { return kQueryTimeLimit; }

    // The worker's lock file.
    virtual std::string lockPath() const = 0;

    // Where the worker records the registry IDs it has verified for a tool run, for the tool to
    // check as it takes the device (platform/VerifiedIDs.h). Only the worker's user may write it.
    virtual std::string verifiedIDsDirectory() const = 0;

    // Seconds on the system's monotonic clock; only differences between two readings mean
    // anything. The same clock for every backend.
    double uptime() const;

    // Whether anything exists at the path: an object of any type counts, and a symbolic link
    // counts as itself, whether or not its target exists.
    virtual bool fileExists(const std::string& path) const = 0;

    // What a GPT reset by this platform's writer leaves outside its one data partition
    // (model/Records.h): kGptPlainReserveBytes where only the data partition is written,
    // kGptEfiReserveBytes where an EFI system partition comes first.
    virtual std::int64_t gptReserveBytes() const = 0;
    // Where the SMART data of the whole disk `bsd` comes from. The default knows no way to ask.
    virtual SmartSource smartSource(const std::string& bsd) const;

    // The operating system's own human-readable version text.
    virtual std::string osVersion() const = 0;

    // Whether the worker started for reading (a read scan, a SMART reading) runs without anybody
    // being asked: the privilege service grants this process that right outright (polkit's
    // "yes" for the active local session, or this process is root). May take a moment (it asks
    // the service); call it off the main thread. The default: no.
    virtual bool readsWithoutPrompt() const { return false; }

    // Starts `executable` with administrator rights and exactly `arguments` (the executable's own
    // path is supplied as argv[0]), passes each chunk of its standard output to `onOutput` until
    // the output ends, and returns 0 when it was started, non-zero when it was not (refused,
    // cancelled or failed to start). Blocks until the output has ended. `standardInput` (-1:
    // /dev/null) becomes the started program's standard input, passed through the elevation
    // program: the worker's stop line (PrivilegedRunner::StopLine).
    virtual int launchPrivileged(const std::string& executable,
                                 const std::vector<std::string>& arguments,
                                 const OutputChunk& onOutput, int standardInput = -1) const = 0;
};

// The backend chosen once at start: sim when TARNWELL_SIM names a world directory, else linux.
const Platform& current();

// Replaces the current backend (tests that build their own world, the world builder).
void install(std::unique_ptr<Platform> platform);

std::unique_ptr<Platform> makeLinuxPlatform();
std::unique_ptr<Platform> makeSimPlatform(const std::string& worldDirectory);

// When TARNWELL_SIM names something that is not a simulated world, what is wrong with it (the
// folder named); absent when the variable is unset or empty or names a world.
std::optional<std::string> simWorldProblem();

}  // namespace tarnwell::platform
