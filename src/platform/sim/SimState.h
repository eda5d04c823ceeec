#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The state of a simulated drive world: the attached drives, their partitions, file systems and
// mounts, registry IDs and the scripted faults still pending. It is what `state.json` holds; the
// sim platform backend, the stand-in disk tools and `tarnwell-world` all read and change it
// through SimWorld.h. Qt-free.
namespace tarnwell::sim {

// A world description or state that cannot be used, or a world operation that cannot be done.
class WorldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file system as it sits on a partition, on a whole disk or in an APFS container.
struct FileSystemState {
    std::string type;  // "FAT32", "FAT16", "exFAT", "NTFS", "HFS+", "APFS"; empty: none
    std::string name;  // volume label
    std::int64_t clusterBytes = 0;  // allocation unit
    bool mounted = false;
    std::string mountedAt;   // the mount point while mounted (absolute, see World)
    std::string mountPoint;  // pinned mount point from the description; empty: /Volumes/name
    std::vector<std::string> files;  // created under the mount point while mounted
    bool operator==(const FileSystemState&) const = default;
};

struct ApfsVolume {
    std::string bsd;               // diskCsN of the container disk C
    std::uint64_t registryID = 0;  // 0 while the drive is unplugged
    std::vector<std::string> roles;
    FileSystemState fs;                              // type "APFS"
    nlohmann::json info = nlohmann::json::object();  // raw keys merged into "info"; null removes
    bool operator==(const ApfsVolume&) const = default;
};

struct Partition {
    std::string bsd;               // diskNsM
    std::uint64_t registryID = 0;  // 0 while the drive is unplugged
    std::string content;           // type name or GUID as the list reports it
    std::int64_t offset = 0;
    std::int64_t bytes = 0;
    FileSystemState fs;
    // An APFS physical store: the synthesized container disk and its volumes.
    std::string container;  // empty: not a store
    std::uint64_t containerRegistryID = 0;
    std::vector<ApfsVolume> apfsVolumes;
    nlohmann::json info = nlohmann::json::object();
    nlohmann::json list = nlohmann::json::object();  // raw keys merged into its "list" entry
    bool operator==(const Partition&) const = default;
};

struct ByteRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    int error = 0;  // errno a read overlapping the range fails with; 0 means EIO
    bool operator==(const ByteRange&) const = default;
};

// A drive that claims more than it stores: only its first `realBytes` keep what is written. Past
// them, writes land on `offset % realBytes` (`wraps`, as a counterfeit stick whose controller
// ignores the high address bits) or are lost and read back as zeros, or (`readsFail`) are lost
// and fail to read with an I/O error. With `cacheBytes`, reads of what was among the last
// `cacheBytes` written through one open device are answered as written, whatever was kept.
struct Counterfeit {
    std::int64_t realBytes = 0;
    bool wraps = true;
    bool readsFail = false;
    std::int64_t cacheBytes = 0;
    bool operator==(const Counterfeit&) const = default;
};

struct Disk {
    std::string bsd;
    std::uint64_t registryID = 0;  // 0 while unplugged
    bool attached = true;
    std::int64_t bytes = 0;
    std::int64_t sectorBytes = 512;
    std::string model;
    std::string bus;
    bool internal = false;
    bool physical = true;
    bool writableMedia = true;
    bool writable = true;
    nlohmann::json smart;        // null: no SMART keys at all
    std::string scheme = "MBR";  // "MBR", "GPT", "APM", "none"
    std::vector<Partition> partitions;
    std::optional<FileSystemState> wholeDisk;  // a file system written on the whole disk
    std::vector<ByteRange> unreadable;
    std::optional<std::int64_t> readLimit;  // raw reads at or past this end give 0
    std::int64_t readDelayMs = 0;           // each raw read waits this long first (a slow drive)
    std::optional<Counterfeit> counterfeit;
    nlohmann::json info = nlohmann::json::object();
    nlohmann::json list = nlohmann::json::object();
    bool operator==(const Disk&) const = default;
};

enum class FaultKind {
    tool,     // a stand-in run fails (status, messages) or is killed by a signal instead of acting
    event,    // a drive is unplugged, replugged, replaced or repartitioned after N runs or reads,
              // or as a tool run starts
    rawOpen,  // opening a raw device fails with an errno
};

struct Fault {
    FaultKind kind = FaultKind::tool;
    // tool
    std::string tool;  // "diskutil", "newfs_msdos", "newfs_exfat"
    std::string verb;  // first argument to match; empty matches every run
    int status = 1;
    std::string out;  // written to standard output
    std::string err;  // written to standard error
    int signal = 0;   // killed by this signal instead of exiting with status
    bool hang = false;   // never answers: waits until killed, instead of acting
    int delayMs = 0;     // waits this long, then acts as usual (the fault changes nothing else)
    // event
    std::string event;  // "unplug", "replug", "replace", "repartition"
    std::string disk;   // also the raw device's BSD name for rawOpen
    std::optional<int> afterToolRuns;
    std::optional<int> afterReads;  // counted per reading process
    // Or as the nth run (nth, seen) of this verb starts, before the tool acts: a diskutil verb
    // ("eraseVolume") or a formatting tool's name ("newfs_msdos").
    std::string atToolStart;
    nlohmann::json with;        // replace: the new drive's description
    nlohmann::json partitions;  // repartition: the new partitions' descriptions
    // rawOpen
    int openError = 0;
    // counting (tool, rawOpen and events at a tool's start): fires on the nth match, and on every
    // later one when repeat
    int nth = 1;
    bool repeat = false;
    int seen = 0;  // matching runs (or opens, or tool runs for events) so far
    bool operator==(const Fault&) const = default;
};

struct State {
    std::string authorization = "granted";  // "granted", "cancelled", "denied", "noAgent"
    // The worker started for reading runs without a prompt, whatever `authorization` says (the
    // reader's right granted outright, as polkit does for the active local session).
    bool readWithoutPrompt = false;
    bool privileged = true;
    // The time limit of read-only tool runs, shortened for tests; absent: the real one.
    std::optional<int> queryTimeLimitMs;
    // The running system: absent means the built-in one (the internal disk0 and its container
    // disk1 hold "/"); present means "info" answers these raw dictionaries.
    std::optional<nlohmann::json> systemRoot;  // null value: "info /" fails
    nlohmann::json systemPaths = nlohmann::json::object();
    bool customSystem = false;
    std::vector<Disk> disks;
    std::vector<Fault> faults;
    std::uint64_t nextRegistryID = 0;
    bool operator==(const State&) const = default;
};

// A volume name in a world's JSON (description and state file): a text, or {"bytes": "..."}
// whose "\xNN" escapes stand for single bytes ("\\" for a backslash), for a name that is not
// UTF-8, as a FAT label written under a Windows code page: {"bytes": "CL\x90 USB"}. JSON texts
// can only hold UTF-8. nameFromJson throws WorldError, naming `where`, on anything else.
nlohmann::json nameToJson(const std::string& name);
std::string nameFromJson(const nlohmann::json& value, const std::string& where);

// The JSON form of the state file. fromJson throws WorldError on a malformed state.
nlohmann::json toJson(const State& state);
nlohmann::json toJson(const Fault& fault);
State stateFromJson(const nlohmann::json& json);

// ---- Lookups over the attached drives ----

enum class DeviceKind { wholeDisk, partition, container, apfsVolume };

// One attached device found by its BSD name. Pointers stay valid while the state is not resized.
struct DeviceRef {
    DeviceKind kind = DeviceKind::wholeDisk;
    Disk* disk = nullptr;
    Partition* partition = nullptr;  // partition, container (its store) and apfsVolume
    ApfsVolume* apfs = nullptr;
    std::string bsd() const;
    std::uint64_t registryID() const;
    // The file system of this device, if it can carry one (whole disk, partition, APFS volume).
    FileSystemState* fileSystem() const;
};

std::optional<DeviceRef> findDevice(State& state, std::string_view bsd);
Disk* findDisk(State& state, std::string_view bsd);  // attached or not

// Every file system of the attached drives with the BSD name of its device, in drive order.
struct MountedRef {
    std::string bsd;
    FileSystemState* fs;
};
std::vector<MountedRef> fileSystems(State& state);

// Calls `visit` with each registry ID of a disk and its devices: the disk, every partition and,
// for an APFS store, its container and the container's volumes. 0 means "none given yet".
template <class DiskType, class Visit>
void forEachRegistryID(DiskType& disk, Visit visit)
{
    visit(disk.registryID);
    for (auto& p : disk.partitions) {
        visit(p.registryID);
        if (!p.container.empty()) {
            visit(p.containerRegistryID);
            for (auto& v : p.apfsVolumes) {
                visit(v.registryID);
            }
        }
    }
}

// Every registry ID the world's devices carry, attached or not (0, "none yet", left out).
std::set<std::uint64_t> registryIDsInUse(const State& state);

// Takes the next registry ID from the world's counter that is neither 0 nor in `used`.
std::uint64_t takeRegistryID(State& state, const std::set<std::uint64_t>& used);

// A whole-disk name (model/BsdName.h) whose number has at most nine digits (disk4, disk12).
bool isWholeDiskName(std::string_view name);
// The number of a whole-disk name that isWholeDiskName accepts: 4 for disk4.
int diskNumber(std::string_view wholeDiskName);

// ---- File-system facts ----

// The names "info" reports for a file-system type, in the order FilesystemType, FilesystemName,
// FilesystemUserVisibleName; absent for an unknown type.
struct FileSystemNames {
    std::string_view type;
    std::string_view name;
    std::string_view userVisible;
};
std::optional<FileSystemNames> fileSystemNames(std::string_view fsType);

// The content type a partition of this file system carries under a scheme, as the list reports.
std::string contentFor(std::string_view fsType, std::string_view scheme);

// An allocation unit for a new file system when none was chosen: the model's recommendation for
// FAT32 and exFAT, 4 KiB (at least a sector) for the others.
std::int64_t defaultCluster(std::string_view fsType, std::int64_t bytes, std::int64_t sectorBytes);

// The partition-map content a scheme reports ("FDisk_partition_scheme", …; "" for none).
std::string schemeContent(std::string_view scheme);

}  // namespace tarnwell::sim
