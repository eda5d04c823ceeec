#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/SimState.h"

// A simulated drive world on disk: a directory holding the state file and what the tools need
// beside it. Layout (relative to the world directory):
//
//   state.json, state.lock          the state, replaced atomically under an flock on state.lock
//   usr/sbin/diskutil, sbin/newfs_msdos, sbin/newfs_exfat
//                                   launchers that exec the stand-in tool binary on this world
//   dev/rdiskN                      a sparse image per whole disk, of the disk's size
//   Volumes/<name>/                 a folder per mounted volume
//   var/run/                        where the worker's lock file lives; var/run/tarnwell/
//                                   holds the worker's verified-IDs record during a tool run
//   writes.log, tools.log           append-only JSON lines: every write, every tool run
//
// Mount points are absolute host paths under the world (DIR/Volumes/NAME), so file probes on
// them work unchanged; a pinned mount point such as "/System/Volumes/X" is reported as written
// and lives at DIR/System/Volumes/X. Qt-free.
namespace tarnwell::sim {

inline constexpr std::string_view kWorkerLockName = "com.brisvale.tarnwell.disk.lock";

class World {
public:
    // The directory is made absolute; nothing is checked.
    explicit World(const std::filesystem::path& directory);

    // Opens an existing world; throws WorldError when the directory is not one.
    static World open(const std::filesystem::path& directory);
    static bool isWorld(const std::filesystem::path& directory);

    // For a process running as root, which must never execute what another user can change:
    // throws WorldError naming the path unless the world's directory, its launchers (and the
    // folders holding them) and the stand-in tool they start are owned by root and writable by
    // root alone.
    void checkTrustedByRoot() const;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path statePath() const { return dir_ / "state.json"; }
    std::filesystem::path imagePath(std::string_view diskBsd) const;
    std::filesystem::path lockFilePath() const;
    // Where the worker records the registry IDs it verified for a tool run (var/run/tarnwell).
    std::filesystem::path verifiedIDsDirectory() const;
    // The host path of a reported mount point (see above).
    std::filesystem::path hostPath(const std::string& mountPoint) const;

    // Reads the current state without the lock: replacements are atomic renames.
    State load() const;

    // Runs `change` on the current state under the world's exclusive lock and, when it returns
    // true, saves the result atomically (temporary file, fsync, rename). An exception from
    // `change` saves nothing and passes on.
    void transact(const std::function<bool(State&)>& change) const;

    // Append-only logs, one JSON object per line.
    void appendWrite(std::string_view tool, std::string_view verb, std::string_view device,
                     std::uint64_t registryID, std::uint64_t diskRegistryID) const;
    void appendToolRun(std::string_view tool, const std::vector<std::string>& args, int status,
                       int signal) const;

    // ---- Operations on a state of this world (they touch the world's folders and images) ----

    // Mounts a file system: picks its mount point, makes the folder and its files.
    void mount(State& state, FileSystemState& fs) const;
    void unmount(FileSystemState& fs) const;

    // Attaches every device of the disk under fresh registry IDs (and container names where
    // needed), mounting the file systems marked mounted.
    void attach(State& state, Disk& disk) const;
    // Removes the disk and every device on it from the registry; its mounts go away.
    void detach(Disk& disk) const;
    // Gives a device a fresh registry ID.
    std::uint64_t freshRegistryID(State& state) const;
    // Makes the disk's image file anew (sparse, of the disk's size).
    void makeImage(const Disk& disk) const;
    // Drops the APFS containers stored on a partition (erased or removed).
    void dropContainer(Partition& partition) const;

    // Applies an event fault (unplug, replug, replace, repartition) to the state.
    void applyEvent(State& state, const Fault& fault) const;
    // Counts the start of a run of `verb` (a diskutil verb or a formatting tool's name) for the
    // "atToolStart" events and applies those that are due, before the tool acts. Returns whether
    // any fault changed.
    bool startToolRun(State& state, std::string_view verb) const;
    // Counts one tool run for the pending run-counted events and applies those that are due.
    // Returns whether any fault counter changed.
    bool countToolRun(State& state) const;

private:
    std::filesystem::path dir_;
};

// Builds a state from a world description (the JSON documented in the README). Throws
// WorldError with the path of the offending key on a bad description. No files are touched.
State stateFromDescription(const nlohmann::json& description);
// Parses one drive description (used for "replace" faults), checked against `state` for name
// and registry ID clashes; the drive keeps `bsd` when it is not empty.
Disk diskFromDescription(const nlohmann::json& description, State& state, const std::string& bsd);
// Parses the partitions of a "repartition" fault for `disk`.
std::vector<Partition> partitionsFromDescription(const nlohmann::json& partitions,
                                                 const Disk& disk);
// Names the containers of the disk's new APFS stores (and their volumes) with free disk numbers.
void nameNewContainers(State& state, Disk& disk);
// Parses and checks one fault description.
Fault faultFromDescription(const nlohmann::json& description, const State& state);

// The description of the demo world.
nlohmann::json demoDescription();

// Where the stand-in tool binary of this build lives.
std::string defaultToolBinary();

// Makes a world in `directory` (absent or empty) from a description. Refuses a non-empty
// directory, naming an existing world as such. Throws WorldError.
World createWorld(const std::filesystem::path& directory, const nlohmann::json& description,
                  const std::string& toolBinary = defaultToolBinary());

// Convenience for tests and the world command.
void unplug(const World& world, const std::string& bsd);
void replug(const World& world, const std::string& bsd);
void addFault(const World& world, const nlohmann::json& fault);

}  // namespace tarnwell::sim
