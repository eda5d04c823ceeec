#include "linux/LinuxMounts.h"

#include <endian.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <linux/stat.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "linux/ChildRun.h"
#include "linux/TestHooks.h"
#include "linux/VolumeProbe.h"
#include "model/Text.h"
#include "platform/VerifiedIDs.h"
#include "platform/linux/DeviceNames.h"

namespace tarnwell::linuxtool {

namespace fs = std::filesystem;

namespace {

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

constexpr std::string_view kUnknownUser = "could not determine which user to mount the volume for";

// The person the worker acts for, or the tool's own user when it was run by hand. The tools' own
// environment is fixed, so the worker's is read from the parent process, and only when that
// process is our own worker executable.
Account callerAccount()
{
    const std::string parent = "/proc/" + std::to_string(::getppid());
    std::error_code error;
    const fs::path executable = fs::read_symlink(parent + "/exe", error);
    const bool byWorker = !error && executable == fs::path(TARNWELL_WORKER_EXECUTABLE);
    std::optional<std::string> environment;
    if (byWorker) {
        std::ifstream file(parent + "/environ", std::ios::binary);
        if (file) {
            environment.emplace(std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>());
        }
    }
    const std::optional<uid_t> uid = mountOwner(byWorker, environment, ::getuid());
    if (!uid) {
        throw ToolError(std::string(kUnknownUser));
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        throw ToolError(std::string(kUnknownUser));
    }
    return Account{found->pw_uid, found->pw_gid, found->pw_name};
}

// ---- The record of the mount points this program made ----

// Only a folder made here for a mount is removed after the unmount: an empty folder under /media
// may be an administrator's (an fstab entry's). The record lists them, NUL-separated, in root's
// run folder, and lives as long as the mounts do (until the next boot).
const std::string& madeRecordPath()
{
    static const std::string path = std::string(verified::kLinuxDirectory) + "/mount-points";
    return path;
}

bool closedToOthers(const struct stat& info)
{
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Holds the record's lock for a change; makes the run folder when it is missing and refuses one
// that anybody but root can change.
class MadeRecordLock {
public:
    MadeRecordLock()
    {
        const std::string directory(verified::kLinuxDirectory);
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
            throw ToolError("could not make " + directory + ": " + std::strerror(errno));
        }
        struct stat info {};
        if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            !closedToOthers(info)) {
            throw ToolError(directory + " is not a folder that only root can change");
        }
        const std::string lock = madeRecordPath() + ".lock";
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
            throw ToolError("could not lock " + lock + ": " + std::strerror(errno));
        }
    }
    ~MadeRecordLock()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    MadeRecordLock(const MadeRecordLock&) = delete;
    MadeRecordLock& operator=(const MadeRecordLock&) = delete;

private:
    int fd_ = -1;
};

std::vector<std::string> readMadeRecord()
{
    const int fd = ::open(madeRecordPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return {};
    }
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && closedToOthers(info)) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    std::vector<std::string> paths;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        if (end > start) {
            paths.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return paths;
}

void writeMadeRecord(const std::vector<std::string>& paths)
{
    std::string text;
    for (const std::string& path : paths) {
        text += path;
        text += '\0';
    }
    const std::string temp = madeRecordPath() + ".new";
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool written = fd >= 0;
    for (std::string_view rest = text; written && !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        written = n > 0;
        rest.remove_prefix(written ? static_cast<std::size_t>(n) : 0);
    }
    written = written && ::fsync(fd) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!written || ::rename(temp.c_str(), madeRecordPath().c_str()) != 0) {
        ::unlink(temp.c_str());
        throw ToolError("could not write " + madeRecordPath() + ": " + std::strerror(errno));
    }
}

void rememberMade(const fs::path& target)
{
    const MadeRecordLock lock;
    std::vector<std::string> paths = withoutGoneFolders(readMadeRecord());
    paths.push_back(target.string());
    writeMadeRecord(paths);
}

bool kernelHas(std::string_view fstype)
{
    std::ifstream list("/proc/filesystems");
    std::string line;
    while (std::getline(list, line)) {
        const std::size_t tab = line.rfind('\t');
        if (tab != std::string::npos && line.substr(tab + 1) == fstype) {
            return true;
        }
    }
    return false;
}

// Lets root and the user into the folder and nobody else: root owns it, with rwx; the user gets
// r-x through an access ACL; group and others nothing. Root keeps the folder so that the user can
// never rename or replace what root mounts on (a folder the user owned could be swapped for a
// link to anywhere between its making and the mount).
void restrictToUser(int fd, const fs::path& base, uid_t uid)
{
    const auto fail = [&](const std::string& what) {
        throw ToolError("could not prepare " + base.string() + ": " + what + ": " +
                        std::strerror(errno));
    };
    if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0) {
        fail("owner and mode");
    }
    if (uid == 0) {
        if (::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA &&
            errno != EOPNOTSUPP) {
            fail("access list");
        }
        return;
    }
    struct {
        posix_acl_xattr_header header;
        posix_acl_xattr_entry entries[5];
    } acl{};
    acl.header.a_version = htole32(POSIX_ACL_XATTR_VERSION);
    // Sorted by tag, as the kernel requires.
    const std::pair<std::uint16_t, std::uint16_t> rows[] = {
        {ACL_USER_OBJ, ACL_READ | ACL_WRITE | ACL_EXECUTE},
        {ACL_USER, ACL_READ | ACL_EXECUTE},
        {ACL_GROUP_OBJ, 0},
        {ACL_MASK, ACL_READ | ACL_EXECUTE},
        {ACL_OTHER, 0},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        acl.entries[i].e_tag = htole16(rows[i].first);
        acl.entries[i].e_perm = htole16(rows[i].second);
        acl.entries[i].e_id = htole32(rows[i].first == ACL_USER ? uid : ACL_UNDEFINED_ID);
    }
    if (::fsetxattr(fd, "system.posix_acl_access", &acl, sizeof acl, 0) != 0) {
        fail("access list for uid " + std::to_string(uid));
    }
}

// "/media/<user>/<label>", the first free one, as desktop automounters name them; remembered as
// made here.
fs::path mountPointFor(const Account& account, const std::string& label, const std::string& bsd)
{
    const fs::path base = fs::path("/media") / account.name;
    if (::mkdir("/media", 0755) != 0 && errno != EEXIST) {
        throw ToolError(std::string("could not make /media: ") + std::strerror(errno));
    }
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
        throw ToolError("could not make " + base.string() + ": " + std::strerror(errno));
    }
    const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw ToolError("could not open " + base.string() + ": " + std::strerror(errno));
    }
    try {
        restrictToUser(fd, base, account.uid);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // A label that is not UTF-8 (a Windows code page's) is named by its displayable spelling:
    // its raw bytes never become a path.
    std::string name = label.empty() ? bsd : lossyUTF8(label);
    for (char& c : name) {
        if (c == '/' || c == '\0') {
            c = '_';
        }
    }
    if (name == "." || name == "..") {
        name = bsd;
    }
    for (int n = 0; n < 100; ++n) {
        const fs::path candidate = base / (n == 0 ? name : name + " " + std::to_string(n));
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            try {
                rememberMade(candidate);
            } catch (...) {
                ::rmdir(candidate.c_str());
                throw;
            }
            return candidate;
        }
        if (errno != EEXIST) {
            throw ToolError("could not create " + candidate.string() + ": " + std::strerror(errno));
        }
    }
    throw ToolError("could not find a free mount point under " + base.string());
}

// Removes a mount point after its unmount, only when this program made it (rmdir leaves anything
// that is not empty).
void removeMountPoint(const std::string& target)
{
    const MadeRecordLock lock;
    const std::vector<std::string> recorded = readMadeRecord();
    std::vector<std::string> paths = withoutGoneFolders(recorded);
    const auto made = std::find(paths.begin(), paths.end(), target);
    if (made != paths.end() && (::rmdir(target.c_str()) == 0 || errno == ENOENT)) {
        paths.erase(made);
    }
    if (paths != recorded) {
        writeMadeRecord(paths);
    }
}

}  // namespace

std::vector<std::string> withoutGoneFolders(std::vector<std::string> paths)
{
    // Looked at without waiting on any file system: a mount point may hold a FUSE mount whose
    // driver does not answer, and statx with no sync answers from what the kernel holds.
    std::erase_if(paths, [](const std::string& path) {
        struct statx info {};
        return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, 0,
                       &info) != 0 &&
               (errno == ENOENT || errno == ENOTDIR);
    });
    return paths;
}

std::optional<uid_t> mountOwner(bool startedByWorker,
                                const std::optional<std::string>& workerEnvironment, uid_t ownUid)
{
    if (!startedByWorker) {
        return ownUid;
    }
    if (!workerEnvironment) {
        return std::nullopt;
    }
    constexpr std::string_view kKey = "PKEXEC_UID=";
    std::optional<uid_t> uid;
    std::string_view rest = *workerEnvironment;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        const std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!entry.starts_with(kKey)) {
            continue;
        }
        const std::string_view digits = entry.substr(kKey.size());
        uid_t value = 0;
        const auto [at, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The last assignment wins, as for getenv; anything but a plain number is no answer.
        uid = !digits.empty() && error == std::errc() && at == digits.data() + digits.size() &&
                      value != static_cast<uid_t>(-1)
                  ? std::optional<uid_t>(value)
                  : std::nullopt;
    }
    return uid;
}

void unmountAll(const SysTree& tree, const BlockInfo& device, const std::string& bsd)
{
    const auto mounts = tree.mountsOf(device);
    bool fuse = false;
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        const MountEntry& mount = **it;
        fuse = fuse || mount.fstype.starts_with("fuse");
        std::unique_ptr<libmnt_context, decltype(&mnt_free_context)> context(mnt_new_context(),
                                                                             &mnt_free_context);
        mnt_context_set_target(context.get(), mount.target.c_str());
        mnt_context_disable_helpers(context.get(), 1);
        const int rc = mnt_context_umount(context.get());
        if (rc != 0 || mnt_context_get_status(context.get()) != 1) {
            const int error = mnt_context_get_syscall_errno(context.get());
            throw ToolError("Volume " + bsd + " on " + mount.target + " failed to unmount: " +
                            (error != 0 ? std::strerror(error) : "unmount refused"));
        }
        removeMountPoint(mount.target);
    }
    if (fuse) {
        // A FUSE driver lets go of the device only when its daemon has ended.
        const std::string node = platform::linuxdev::deviceNode(device.kernel);
        for (int i = 0; i < 100; ++i) {
            const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

std::string mountFor(int held, const BlockInfo& device, const std::string& bsd,
                     const std::function<void()>& stillProven)
{
    const Probe found = probeDescriptor(held, false);
    if (found.fsType != "vfat" && found.fsType != "exfat") {
        throw ToolError("Volume " + bsd + " failed to mount: no FAT32 or exFAT file system");
    }
    const Account account = callerAccount();
    const fs::path target = mountPointFor(account, found.label, bsd);
    const std::string node = platform::linuxdev::deviceNode(device.kernel);
    const std::string owner =
        "uid=" + std::to_string(account.uid) + ",gid=" + std::to_string(account.gid);
    // The FUSE drivers open the device by a path of their own; this one is the descriptor held
    // here, so it can only ever lead to the proven device.
    const std::string heldPath =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held);
    try {
        if (kernelHas(found.fsType)) {
            std::vector<std::pair<std::string, std::string>> options = {
                {"uid", std::to_string(account.uid)},
                {"gid", std::to_string(account.gid)},
                {"fmask", "0133"},
                {"dmask", "0022"},
            };
            if (found.fsType == "vfat") {
                options.insert(options.end(), {{"shortname", "mixed"}, {"utf8", ""}});
            }
            mountThroughKernel(node, device, found.fsType, options, target.string(), stillProven);
        } else {
            // No driver in this kernel: the FUSE drivers.
            std::vector<std::string> argv;
            if (found.fsType == "vfat") {
                // fusefat has one mask for files and folders, so folders must keep x; noexec
                // makes files not executable instead. default_permissions has the kernel check
                // the modes it reports (without it, fusefat answers every access itself). The
                // mount's source names the node, as for any mount of the device.
                argv = {"/usr/bin/fusefat", "-o",
                        "rw+,allow_other,default_permissions,nodev,nosuid,noexec,fsname=" + node +
                            "," + owner + ",umask=0022",
                        heldPath, target.string()};
            } else {
                // A block-device FUSE mount: the kernel itself opens the source, here the held
                // descriptor, which the mount table then shows as the source.
                argv = {"/usr/sbin/mount.exfat-fuse", heldPath, target.string(), "-o",
                        "allow_other,nodev,nosuid," + owner + ",fmask=0133,dmask=0022"};
            }
            pauseAt("mount-starting");
            const ChildResult child = runProgram(argv);
            if (child.status != 0) {
                throw ToolError("Volume " + bsd + " failed to mount: " + child.output);
            }
        }
    } catch (...) {
        removeMountPoint(target.string());
        throw;
    }
    pauseAt("mount-attached");
    // The device is still the one proven, and the mount at the new mount point stands on it.
    try {
        stillProven();
        Roots roots;
        roots.proc = "/proc";
        if (!mountStandsOn(readTree(roots), target.string(), device)) {
            throw ToolError("Volume " + bsd +
                            " failed to mount: the mount table does not show it on the device");
        }
    } catch (...) {
        ::umount2(target.c_str(), MNT_DETACH);
        removeMountPoint(target.string());
        throw;
    }
    return target.string();
}

bool mountStandsOn(const SysTree& tree, const std::string& target, const BlockInfo& device)
{
    const MountEntry* mount = nullptr;
    for (const MountEntry& m : tree.mounts) {
        if (m.target == target) {
            mount = &m;  // the topmost is the last
        }
    }
    if (mount == nullptr) {
        return false;
    }
    if (mount->fstype == "fuse" || mount->fstype.starts_with("fuse.")) {
        // A FUSE mount has an anonymous device number, the minor of which is its connection; the
        // driver serving that connection must hold this device and nothing else. Its source text
        // is whatever the driver was told to write there, so it proves nothing.
        for (const FuseServer& server : tree.fuseServers) {
            if (server.connection == mount->minor) {
                return !server.devices.empty() &&
                       std::all_of(server.devices.begin(), server.devices.end(),
                                   [&](const std::pair<unsigned, unsigned>& held) {
                                       return held.first == device.major &&
                                              held.second == device.minor;
                                   });
            }
        }
        return false;
    }
    // The kernel's own file systems and block-device FUSE mounts carry the device's number.
    return mount->major == device.major && mount->minor == device.minor;
}

namespace {

// A descriptor of the new mount interface, closed when it goes.
class MountFd {
public:
    explicit MountFd(int fd) : fd_(fd) {}
    ~MountFd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    MountFd(const MountFd&) = delete;
    MountFd& operator=(const MountFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void mountThroughKernel(const std::string& node, const BlockInfo& device,
                        const std::string& fsType,
                        const std::vector<std::pair<std::string, std::string>>& options,
                        const std::string& target, const std::function<void()>& stillProven)
{
    const auto fail = [&](const std::string& step) {
        throw ToolError("Volume " + node + " failed to mount: " + step + ": " +
                        std::strerror(errno));
    };
    // Read-only first: FAT drivers write to the volume as they mount it read-write (its dirty
    // flag), so nothing may be mounted writable before the new superblock is proven to stand on
    // the held device. Until it is attached at the target, nobody else can see or use it.
    const MountFd context(::fsopen(fsType.c_str(), FSOPEN_CLOEXEC));
    if (context.get() < 0) {
        fail("fsopen");
    }
    if (::fsconfig(context.get(), FSCONFIG_SET_STRING, "source", node.c_str(), 0) != 0) {
        fail("source");
    }
    for (const auto& [key, value] : options) {
        const int rc = value.empty() ? ::fsconfig(context.get(), FSCONFIG_SET_FLAG, key.c_str(),
                                                  nullptr, 0)
                                     : ::fsconfig(context.get(), FSCONFIG_SET_STRING, key.c_str(),
                                                  value.c_str(), 0);
        if (rc != 0) {
            fail(key);
        }
    }
    if (::fsconfig(context.get(), FSCONFIG_SET_FLAG, "ro", nullptr, 0) != 0 ||
        ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        fail("create");
    }
    const MountFd mount(
        ::fsmount(context.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID));
    if (mount.get() < 0) {
        fail("fsmount");
    }
    struct statx info {};
    if (::statx(mount.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) != 0) {
        fail("statx");
    }
    if (info.stx_dev_major != device.major || info.stx_dev_minor != device.minor) {
        throw ToolError("Volume " + node + " failed to mount: the device changed while it was "
                                           "being mounted");
    }
    stillProven();
    pauseAt("mount-created");
    const MountFd reconfigure(::fspick(mount.get(), "", FSPICK_EMPTY_PATH | FSPICK_CLOEXEC));
    if (reconfigure.get() < 0 ||
        ::fsconfig(reconfigure.get(), FSCONFIG_SET_FLAG, "rw", nullptr, 0) != 0 ||
        ::fsconfig(reconfigure.get(), FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0) != 0) {
        fail("read-write");
    }
    if (::move_mount(mount.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        fail("attach");
    }
}

}  // namespace tarnwell::linuxtool
