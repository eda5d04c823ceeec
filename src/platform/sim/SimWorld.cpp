/*
 * Keeps a simulated set of drives in a directory: a JSON state file, plus the folders, image
 * files, launcher scripts and logs that go with it. createWorld builds that directory once. Later
 * changes run through World::transact, which takes the lock, loads the state, hands it to a
 * callback and saves it if the callback returns true. The callback uses operations such as
 * applyEvent, attach and mount, which edit the State in memory but change folders and images on
 * disk at once, before the state is saved. Scripted events are stored in the state as faults,
 * counted by startToolRun and countToolRun, and carried out by applyEvent when due.
 */
#include "platform/sim/SimWorld.h"

#include "model/Text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "platform/RootOnly.h"

namespace tarnwell::sim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string errnoText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// Owns a file descriptor and closes it when the scope ends, also when an exception passes through.
// A negative value is allowed, so the result of a failed open can be wrapped first and tested
// through get() afterwards.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Two copies would close the same number twice, and the second close could hit a descriptor
    // opened in between.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Loops because write(2) may take only part of the data: if 4 of 10 bytes are accepted, the next
// pass sends the other 6. A call interrupted by a signal is repeated; other errors throw.
void writeAll(int fd, std::string_view data, const std::string& what)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw WorldError(errnoText(what, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One line, one write(2) with O_APPEND: lines from concurrent tools never interleave.
void appendLine(const fs::path& path, const json& line)
{
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        throw WorldError(errnoText("cannot open " + path.string(), errno));
    }
    // The newline is joined to the record before the call, so both go out in one buffer. dump()
    // without an indent escapes line breaks inside strings, which keeps a record on one line.
    writeAll(fd.get(), line.dump() + "\n", "cannot write " + path.string());
}

// Replaces `target` with `content` so that a reader or a crash sees the old file or the new one,
// never a part of either.
void replaceFile(const fs::path& target, std::string_view content)
{
    // The temporary file sits beside the target because rename is atomic only within one file
    // system. For "state.json" it is ".state.json.tmp". The name is fixed, so two writers of one
    // target must be kept apart by the caller, as transact does with its lock.
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp");
    {
        Descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0) {
            throw WorldError(errnoText("cannot write " + temp.string(), errno));
        }
        writeAll(fd.get(), content, "cannot write " + temp.string());
        // The data must reach the disk before the rename. Otherwise a crash could leave the new
        // name pointing at an incomplete file.
        if (::fsync(fd.get()) != 0) {
            throw WorldError(errnoText("cannot flush " + temp.string(), errno));
        }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        throw WorldError(errnoText("cannot replace " + target.string(), errno));
    }
    // Flushing the folder makes the rename itself durable. A failure here is not reported, as the
    // new content is already in place for readers.
    Descriptor dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens a new one. For example, it's becomes 'it'\''s'.
// launchedProgram undoes this spelling, so the two must change together.
std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// A volume name as a single folder name: no "/" (shown as ":" as the real system does), no NUL,
// never "." or "..".
std::string folderName(const std::string& name)
{
    // A name that is not UTF-8 gets its displayable spelling: its raw bytes never become a path.
    std::string out;
    for (const char c : lossyUTF8(name)) {
        out += c == '/' ? ':' : c == '\0' ? '_' : c;
    }
    // As a folder name, "." would mean Volumes itself and ".." the world directory, and unmount
    // removes such folders with all they hold.
    if (out.empty() || out == "." || out == "..") {
        return "Untitled";
    }
    return out;
}

// Lexically normal, without a trailing separator ("/w/" and "/w/./" are "/w").
fs::path normal(const fs::path& path)
{
    fs::path n = path.lexically_normal();
    // lexically_normal keeps the final separator of "/w/", which leaves the path without a file
    // name; its parent path is then "/w". The root "/" is left alone. Links are not resolved,
    // since only the text is used.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) {
        n = n.parent_path();
    }
    return n;
}

// Whether `path` lies strictly below `base`.
bool isInside(const fs::path& path, const fs::path& base)
{
    // Compares whole components, not characters. Against the base "/w", "/w/a" gives "a" and is
    // inside, "/w" gives ".", and "/w2" gives "../w2", so both of those are outside. An empty
    // result means the two paths cannot be related, for example one absolute and one relative.
    const fs::path rel = normal(path).lexically_relative(normal(base));
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The launchers a world carries, relative to its directory, and the stand-in each one starts.
constexpr std::pair<const char*, const char*> kLaunchers[] = {
    {"usr/sbin/diskutil", "diskutil"},
    {"sbin/newfs_msdos", "newfs_msdos"},
    {"sbin/newfs_exfat", "newfs_exfat"},
};

// The executable a launcher execs: the first word after "exec " at the start of a line, in the
// single quotes (with '\'' for a quote) that createWorld writes. Absent for anything else.
std::optional<std::string> launchedProgram(const std::string& script)
{
    std::size_t at = script.rfind("\nexec '");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    at += 6;  // the opening quote
    std::string word;
    // Each pass reads one quoted piece. For '/a/it'\''s' the first pass takes /a/it and then the
    // escaped quote, which leaves the position on the next opening quote; the second pass takes s,
    // giving /a/it's.
    while (at < script.size() && script[at] == '\'') {
        const std::size_t close = script.find('\'', at + 1);
        if (close == std::string::npos) {
            return std::nullopt;
        }
        word += script.substr(at + 1, close - at - 1);
        at = close + 1;
        if (script.compare(at, 2, "\\'") == 0) {
            word += '\'';
            at += 2;
        }
    }
    // A space must follow, because the launcher's next word is the world directory. Text glued to
    // the closing quote would be part of the same shell word, so the path read here would not be
    // the one executed.
    if (word.empty() || at >= script.size() || script[at] != ' ') {
        return std::nullopt;
    }
    return word;
}

// Visits the file system spanning the whole disk, if there is one, then that of each partition and
// its APFS volumes. The callback gets references into the disk and may edit them, but must not add
// or remove partitions or volumes while the loops run.
void forEachFileSystem(Disk& disk, const std::function<void(FileSystemState&)>& visit)
{
    if (disk.wholeDisk) {
        visit(*disk.wholeDisk);
    }
    for (Partition& p : disk.partitions) {
        visit(p.fs);
        for (ApfsVolume& v : p.apfsVolumes) {
            visit(v.fs);
        }
    }
}

}  // namespace

World::World(const fs::path& directory)
{
    // The stored path has no trailing separator. hostPath relies on this when it tests for the
    // prefix dir + "/", and unmount when it compares a parent path with Volumes.
    dir_ = normal(fs::absolute(directory));
}

bool World::isWorld(const fs::path& directory)
{
    std::ifstream in(directory / "state.json");
    if (!in) {
        return false;
    }
    // A file that is not JSON and a "format" value that is not a string both raise a
    // json::exception, so either counts as "not a world" and is not an error.
    try {
        const json state = json::parse(in);
        return state.is_object() && state.value("format", std::string()) == "tarnwell-sim-world";
    } catch (const json::exception&) {
        return false;
    }
}

World World::open(const fs::path& directory)
{
    if (!isWorld(directory)) {
        throw WorldError(directory.string() + " is not a simulated drive world (no state.json)");
    }
    return World(directory);
}

void World::checkTrustedByRoot() const
{
    // This lambda always throws, so the code after a refuse call runs only if that check passed.
    // That is why *program can be read below without another test.
    const auto refuse = [](const std::string& problem) {
        throw WorldError("refusing the simulated drive world as root: " + problem +
                         "; as root, a world's directory, its launchers and the stand-in tool "
                         "they start must belong to root and be writable by root alone");
    };
    // A launcher is only as safe as the folders that hold it, all the way up to "/": whoever can
    // write one of them can put another world or another file in its place between this check and
    // a tool run. ".." and links are followed as the kernel follows them.
    std::error_code error;
    const fs::path world = fs::absolute(dir_, error);
    if (error) {
        refuse(dir_.string() + ": " + error.message());
    }
    for (const char* folder : {"", "usr", "usr/sbin", "sbin"}) {
        // The empty entry stands for the world directory itself. Joining it with "/" would add a
        // trailing separator to the path.
        const bool top = *folder == '\0';
        if (const auto problem = platform::rootOnlyPathProblem(top ? world : world / folder, true)) {
            refuse(*problem);
        }
    }
    for (const auto& [path, tool] : kLaunchers) {
        const fs::path launcher = world / path;
        // The launcher itself is a plain file, not a link to one.
        for (const auto& problem : {platform::rootOnlyProblem(launcher, false, false),
                                    platform::rootOnlyPathProblem(launcher, false)}) {
            if (problem) {
                refuse(*problem);
            }
        }
        // The script is read only after the launcher has passed both checks, so the program path
        // never comes from a file that was refused. The program usually lies outside the world and
        // needs a path check of its own.
        std::ifstream in(launcher, std::ios::binary);
        std::stringstream script;
        script << in.rdbuf();
        const std::optional<std::string> program = launchedProgram(script.str());
        if (!program) {
            refuse(launcher.string() + " does not start a stand-in tool the way a world does");
        }
        if (const auto problem = platform::rootOnlyPathProblem(*program, false)) {
            refuse(*problem);
        }
    }
}

fs::path World::imagePath(std::string_view diskBsd) const
{
    return dir_ / "dev" / ("r" + std::string(diskBsd));
}

fs::path World::lockFilePath() const
{
    return dir_ / "var" / "run" / std::string(kWorkerLockName);
}

fs::path World::verifiedIDsDirectory() const
{
    return dir_ / "var" / "run" / "tarnwell";
}

// Accepts both forms of mount point. In the world "/w", "/w/Volumes/A" is returned unchanged and
// "/System/Volumes/X" becomes "/w/System/Volumes/X". The "/" in the prefix test keeps "/w2/A" from
// being taken for a path in the world. The strings are joined as text because the path operator
// "/" drops the left side when the right side is absolute.
fs::path World::hostPath(const std::string& mountPoint) const
{
    const std::string base = dir_.string();
    if (mountPoint == base || mountPoint.rfind(base + "/", 0) == 0) {
        return fs::path(mountPoint);
    }
    return fs::path(base + mountPoint);
}

State World::load() const
{
    // A reader that opened the file before a replacement keeps reading the old one to its end,
    // since rename swaps the name and not the content.
    std::ifstream in(statePath(), std::ios::binary);
    if (!in) {
        throw WorldError("cannot read " + statePath().string());
    }
    std::stringstream text;
    text << in.rdbuf();
    json parsed;
    try {
        parsed = json::parse(text.str());
    } catch (const json::exception& e) {
        throw WorldError(statePath().string() + " is not valid JSON: " + e.what());
    }
    return stateFromJson(parsed);
}

// The callback must not call transact on the same world: flock treats a second open of the lock
// file as another holder, even in one process, and the inner call would wait forever.
void World::transact(const std::function<bool(State&)>& change) const
{
    // The lock has a file of its own because state.json is replaced by rename. A lock on
    // state.json would stay with the old file, and the next process would lock the new one without
    // waiting.
    const fs::path lockPath = dir_ / "state.lock";
    Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.get() < 0) {
        throw WorldError(errnoText("cannot open " + lockPath.string(), errno));
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw WorldError(errnoText("cannot lock " + lockPath.string(), errno));
        }
    }
    // Loading happens under the lock, so the change builds on the last saved state. The lock is
    // released when its Descriptor is destroyed, after the save.
    State state = load();
    if (change(state)) {
        replaceFile(statePath(), toJson(state).dump(1, '\t') + "\n");
    }
}

void World::appendWrite(std::string_view tool, std::string_view verb, std::string_view device,
                        std::uint64_t registryID, std::uint64_t diskRegistryID) const
{
    appendLine(dir_ / "writes.log", {{"tool", tool},
                                     {"verb", verb},
                                     {"device", device},
                                     {"registryID", registryID},
                                     {"diskRegistryID", diskRegistryID}});
}

void World::appendToolRun(std::string_view tool, const std::vector<std::string>& args, int status,
                          int signal) const
{
    // A run ended by a signal reports the signal number as its status too: signal 9 gives status 9
    // and "signal" 9, while a plain exit with 1 gives status 1 and no "signal" key.
    json line = {{"tool", tool}, {"args", args}, {"status", signal != 0 ? signal : status}};
    if (signal != 0) {
        line["signal"] = signal;
    }
    appendLine(dir_ / "tools.log", line);
}

void World::mount(State& state, FileSystemState& fsState) const
{
    if (fsState.type.empty()) {
        throw WorldError("no file system to mount");
    }
    // Both fields are needed to count as mounted. With mounted set but mountedAt empty, the file
    // system is only marked for mounting, as detach leaves it, and the work below must still be
    // done.
    if (fsState.mounted && !fsState.mountedAt.empty()) {
        return;
    }
    std::set<std::string> taken;
    for (const MountedRef& other : fileSystems(state)) {
        if (other.fs != &fsState && !other.fs->mountedAt.empty()) {
            taken.insert(other.fs->mountedAt);
        }
    }
    std::string reported = fsState.mountPoint;
    if (reported.empty()) {
        const std::string base = (dir_ / "Volumes" / folderName(fsState.name)).string();
        reported = base;
        // Finds a free name by counting up: if "USB" is taken, it tries "USB 1", then "USB 2". The
        // state and the disk are both consulted, since a folder may be left behind when unmount
        // fails to remove it.
        for (int n = 1; taken.count(reported) != 0 || fs::exists(hostPath(reported)); ++n) {
            reported = base + " " + std::to_string(n);
        }
    }
    const fs::path host = hostPath(reported);
    // A mount point containing ".." could lead out of the world: "/../x" in "/w" resolves to "/x"
    // and is refused. The world directory itself is allowed, because a mount point of "/" maps to
    // it.
    if (!isInside(host, dir_) && normal(host) != dir_) {
        throw WorldError("mount point " + reported + " lies outside the world");
    }
    fs::create_directories(host);
    for (const std::string& file : fsState.files) {
        // The parts are joined as text, so a file path should start with "/". With the host
        // "/w/Volumes/USB", "/a.txt" lands in the volume, while "a.txt" would give
        // "/w/Volumes/USBa.txt" and is refused.
        const fs::path path = fs::path(host.string() + file).lexically_normal();
        if (!isInside(path, host)) {
            throw WorldError("file " + file + " lies outside its volume");
        }
        fs::create_directories(path.parent_path());
        // Append mode creates a missing file but keeps the content of an existing one.
        std::ofstream touch(path, std::ios::app);
    }
    // Set last, so that an exception above leaves both fields as they were.
    fsState.mounted = true;
    fsState.mountedAt = reported;
}

void World::unmount(FileSystemState& fsState) const
{
    if (!fsState.mountedAt.empty()) {
        // Only the folders this world made under Volumes/ go away; a pinned mount point such as
        // "/" or "/System/Volumes/Data" stays where the description put it.
        const fs::path host = normal(hostPath(fsState.mountedAt));
        // Only direct children of Volumes are removed. This includes a pinned "/Volumes/X", which
        // maps to such a folder.
        if (host.parent_path() == dir_ / "Volumes" && isInside(host, dir_ / "Volumes")) {
            std::error_code ignored;
            fs::remove_all(host, ignored);
        }
    }
    fsState.mounted = false;
    fsState.mountedAt.clear();
}

std::uint64_t World::freshRegistryID(State& state) const
{
    return takeRegistryID(state, registryIDsInUse(state));
}

// The disk should already be an element of `state`, because mount searches the state for mount
// points in use and would otherwise miss those of this disk.
void World::attach(State& state, Disk& disk) const
{
    disk.attached = true;
    auto give = [&](std::uint64_t& id) {
        // Zero means "no ID yet". Devices that have an ID keep it, so attaching a disk again after
        // a repartition numbers only what is still without one.
        if (id == 0) {
            id = freshRegistryID(state);
        }
    };
    forEachRegistryID(disk, give);
    forEachFileSystem(disk, [&](FileSystemState& f) {
        // Picks the file systems marked for mounting but without a mount point. The mark is
        // cleared first, so a mount that throws does not leave it set.
        if (f.mounted && f.mountedAt.empty() && !f.type.empty()) {
            f.mounted = false;
            mount(state, f);
        }
    });
}

void World::detach(Disk& disk) const
{
    forEachFileSystem(disk, [&](FileSystemState& f) {
        const bool wasMounted = f.mounted;
        unmount(f);
        f.mounted = wasMounted;  // mounted again when the drive comes back
    });
    disk.attached = false;
    // Cleared IDs are what make attach hand out new ones, so a drive that returns does so as new
    // devices.
    disk.registryID = 0;
    for (Partition& p : disk.partitions) {
        p.registryID = 0;
        p.containerRegistryID = 0;
        for (ApfsVolume& v : p.apfsVolumes) {
            v.registryID = 0;
        }
    }
}

void World::makeImage(const Disk& disk) const
{
    const fs::path target = imagePath(disk.bsd);
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".new");
    {
        Descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // Growing an empty file with ftruncate allocates no data blocks on file systems with
        // sparse files, and the whole range reads as zeros.
        if (fd.get() < 0 || ::ftruncate(fd.get(), disk.bytes) != 0) {
            throw WorldError(errnoText("cannot make the image " + temp.string(), errno));
        }
    }
    // A new file, not a truncated old one: a reader holding the old image keeps its own.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        throw WorldError(errnoText("cannot place the image " + target.string(), errno));
    }
}

void World::dropContainer(Partition& partition) const
{
    // Unmounting must come before the list is cleared, because the mount points are stored in the
    // volumes and their folders could not be found afterwards.
    for (ApfsVolume& v : partition.apfsVolumes) {
        unmount(v.fs);
    }
    partition.apfsVolumes.clear();
    partition.container.clear();
    partition.containerRegistryID = 0;
}

void World::applyEvent(State& state, const Fault& fault) const
{
    Disk* disk = findDisk(state, fault.disk);
    // An event for an unknown disk does nothing. applyDiskEvent looks for the disk beforehand so
    // that its caller gets an error.
    if (disk == nullptr) {
        return;
    }
    if (fault.event == "unplug") {
        if (disk->attached) {
            detach(*disk);
        }
    } else if (fault.event == "replug") {
        if (disk->attached) {
            detach(*disk);
        }
        attach(state, *disk);
    } else if (fault.event == "replace") {
        if (disk->attached) {
            detach(*disk);
        }
        // The description is parsed while the old entry is still in the state. The parser receives
        // the state as changeable, so the disk is looked up again below and the earlier pointer is
        // not used.
        Disk replacement = diskFromDescription(fault.with, state, fault.disk);
        // The IDs the parser handed out are fresh, never those of the disk it replaces.
        *findDisk(state, fault.disk) = replacement;
        Disk& placed = *findDisk(state, fault.disk);
        makeImage(placed);
        attach(state, placed);
    } else if (fault.event == "repartition") {
        // Parsed before anything is unmounted, so a bad description throws with the old partitions
        // intact.
        std::vector<Partition> partitions = partitionsFromDescription(fault.partitions, *disk);
        for (Partition& p : disk->partitions) {
            unmount(p.fs);
            dropContainer(p);
        }
        disk->partitions = std::move(partitions);
        nameNewContainers(state, *disk);
        if (disk->attached) {
            attach(state, *disk);
        }
    }
}

bool World::startToolRun(State& state, std::string_view verb) const
{
    bool counted = false;
    // Holds copies, because a fault may be erased from the state during the scan. Applying them
    // after the loop also keeps their changes to the state away from the iteration.
    std::vector<Fault> due;
    for (auto it = state.faults.begin(); it != state.faults.end();) {
        if (it->kind == FaultKind::event && !it->atToolStart.empty() && it->atToolStart == verb) {
            counted = true;
            ++it->seen;
            // With nth 2 and no repeat, the first matching run only counts, and the second fires
            // the event and removes it. With repeat, it fires on the second run and on every later
            // one, and stays in the list.
            if (it->seen == it->nth || (it->repeat && it->seen > it->nth)) {
                due.push_back(*it);
            }
            if (!it->repeat && it->seen >= it->nth) {
                it = state.faults.erase(it);
                continue;
            }
        }
        ++it;
    }
    for (const Fault& fault : due) {
        applyEvent(state, fault);
    }
    return counted;
}

bool World::countToolRun(State& state) const
{
    bool counted = false;
    std::vector<Fault> due;
    for (auto it = state.faults.begin(); it != state.faults.end();) {
        if (it->kind == FaultKind::event && it->afterToolRuns) {
            counted = true;
            // With afterToolRuns 3, the third counted run fires the event. It is then erased, so
            // it fires once.
            if (++it->seen >= *it->afterToolRuns) {
                due.push_back(*it);
                it = state.faults.erase(it);
                continue;
            }
        }
        ++it;
    }
    for (const Fault& fault : due) {
        applyEvent(state, fault);
    }
    return counted;
}

std::string defaultToolBinary()
{
    return TARNWELL_SIM_TOOL;
}

World createWorld(const fs::path& directory, const json& description, const std::string& toolBinary)
{
    // Parsed before the directory is touched, so a bad description leaves nothing behind.
    State state = stateFromDescription(description);
    const World world(directory);
    const fs::path& dir = world.dir();
    std::error_code error;
    if (fs::exists(dir, error)) {
        if (!fs::is_directory(dir, error)) {
            throw WorldError(dir.string() + " exists and is not a directory");
        }
        if (World::isWorld(dir)) {
            throw WorldError(dir.string() +
                             " is already a simulated drive world; remove it first or choose "
                             "another directory");
        }
        if (!fs::is_empty(dir, error)) {
            throw WorldError(dir.string() +
                             " exists and is not empty; choose a new or empty directory");
        }
    }
    if (::access(toolBinary.c_str(), X_OK) != 0) {
        throw WorldError("the stand-in tool binary " + toolBinary +
                         " is missing; build the tarnwell-simtool target first");
    }
    // Remembered for the cleanup: a directory that was already there is emptied but kept, while
    // one made here is removed.
    const bool existed = fs::exists(dir, error);
    try {
        for (const char* sub : {"usr/sbin", "sbin", "dev", "Volumes", "var/run"}) {
            fs::create_directories(dir / sub);
        }
        for (const auto& [path, tool] : kLaunchers) {
            // For the tool "/b/tool" and the world "/w" the last line reads: exec '/b/tool' '/w'
            // diskutil "$@". launchedProgram depends on this form, with exec at the start of a
            // line and the program in single quotes.
            const std::string script = "#!/bin/sh\n# Stand-in for /" + std::string(path) +
                                       " in this simulated drive world.\nexec " +
                                       shellQuote(fs::absolute(toolBinary).string()) + " " +
                                       shellQuote(dir.string()) + " " + tool + " \"$@\"\n";
            replaceFile(dir / path, script);
            // replaceFile creates files without execute permission, so it is added here. The mode
            // is set outright and does not depend on the umask.
            fs::permissions(dir / path, fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
        }
        for (Disk& disk : state.disks) {
            world.makeImage(disk);
        }
        for (Disk& disk : state.disks) {
            if (disk.attached) {
                world.attach(state, disk);
            }
        }
        for (const char* log : {"writes.log", "tools.log"}) {
            std::ofstream touch(dir / log, std::ios::app);
        }
        // The state file is written last, so isWorld does not recognise the directory until
        // everything else is in place.
        replaceFile(world.statePath(), toJson(state).dump(1, '\t') + "\n");
    } catch (...) {
        // The directory was absent or empty: everything in it is ours to take back.
        if (existed) {
            for (const auto& entry : fs::directory_iterator(dir, error)) {
                fs::remove_all(entry.path(), error);
            }
        } else {
            fs::remove_all(dir, error);
        }
        try {
            // Rethrows the exception being handled, so that a filesystem_error can be turned into
            // the WorldError callers expect. Other types pass through unchanged.
            throw;
        } catch (const fs::filesystem_error& e) {
            throw WorldError(e.what());
        }
    }
    return world;
}

namespace {

// Applies one of the scripted drive events to a named disk right away.
void applyDiskEvent(const World& world, const std::string& bsd, const char* kind)
{
    world.transact([&](State& state) {
        if (findDisk(state, bsd) == nullptr) {
            throw WorldError("no disk " + bsd + " in this world");
        }
        Fault event;
        event.kind = FaultKind::event;
        event.event = kind;
        event.disk = bsd;
        world.applyEvent(state, event);
        return true;
    });
}

}  // namespace

void unplug(const World& world, const std::string& bsd)
{
    applyDiskEvent(world, bsd, "unplug");
}

void replug(const World& world, const std::string& bsd)
{
    applyDiskEvent(world, bsd, "replug");
}

void addFault(const World& world, const json& fault)
{
    world.transact([&](State& state) {
        // Parsed inside the transaction, so the fault is checked against the state it is added to.
        // If that throws, nothing is saved.
        state.faults.push_back(faultFromDescription(fault, state));
        return true;
    });
}

}  // namespace tarnwell::sim
