#include "linux/LinuxMounts.h"

#include <fcntl.h>
#include <libmount/libmount.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "linux/ChildRun.h"
#include "linux/VolumeProbe.h"
#include "platform/linux/DeviceNames.h"

namespace tarnwell::linuxtool {

namespace fs = std::filesystem;

namespace {

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name = "root";
};

// The person the worker acts for. The worker is started by pkexec, which records the caller's
// uid in the worker's environment; the tools' own environment is fixed, so it is read from the
// parent process, and only when that process is our own worker executable.
Account callerAccount()
{
    Account account;
    const std::string parent = "/proc/" + std::to_string(::getppid());
    std::error_code error;
    const fs::path executable = fs::read_symlink(parent + "/exe", error);
    std::optional<uid_t> uid;
    if (!error && executable == fs::path(TARNWELL_WORKER_EXECUTABLE)) {
        std::ifstream environ(parent + "/environ", std::ios::binary);
        std::string entry;
        while (std::getline(environ, entry, '\0')) {
            if (entry.starts_with("PKEXEC_UID=")) {
                const std::string digits = entry.substr(11);
                if (!digits.empty() && digits.size() < 10 &&
                    std::all_of(digits.begin(), digits.end(),
                                [](char c) { return c >= '0' && c <= '9'; })) {
                    uid = static_cast<uid_t>(std::stoul(digits));
                }
            }
        }
    }
    if (!uid) {
        return account;
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return account;
    }
    return Account{found->pw_uid, found->pw_gid, found->pw_name};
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

// "/media/<user>/<label>", the first free one, as desktop automounters name them.
fs::path mountPointFor(const Account& account, const std::string& label, const std::string& bsd)
{
    const fs::path base = fs::path("/media") / account.name;
    fs::create_directories(base);
    // The user may enter the folder; nobody else may look into it.
    if (::chown(base.c_str(), 0, account.gid) != 0 || ::chmod(base.c_str(), 0750) != 0) {
        throw ToolError("could not prepare " + base.string() + ": " + std::strerror(errno));
    }
    std::string name = label.empty() ? bsd : label;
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
            return candidate;
        }
        if (errno != EEXIST) {
            throw ToolError("could not create " + candidate.string() + ": " + std::strerror(errno));
        }
    }
    throw ToolError("could not find a free mount point under " + base.string());
}

void removeMountPoint(const std::string& target)
{
    // Only the folders made for a mount under /media go; rmdir leaves anything that is not empty.
    if (target.starts_with("/media/")) {
        ::rmdir(target.c_str());
    }
}

}  // namespace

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

std::string mountFor(const BlockInfo& device, const std::string& bsd)
{
    const Probe found = probeDevice(platform::linuxdev::deviceNode(device.kernel), device.major,
                                    device.minor, "", std::nullopt);
    if (found.fsType != "vfat" && found.fsType != "exfat") {
        throw ToolError("Volume " + bsd + " failed to mount: no FAT32 or exFAT file system");
    }
    const Account account = callerAccount();
    const fs::path target = mountPointFor(account, found.label, bsd);
    const std::string node = platform::linuxdev::deviceNode(device.kernel);
    const std::string owner =
        "uid=" + std::to_string(account.uid) + ",gid=" + std::to_string(account.gid);
    try {
        if (kernelHas(found.fsType)) {
            std::unique_ptr<libmnt_context, decltype(&mnt_free_context)> context(mnt_new_context(),
                                                                                 &mnt_free_context);
            mnt_context_set_source(context.get(), node.c_str());
            mnt_context_set_target(context.get(), target.c_str());
            mnt_context_set_fstype(context.get(), found.fsType.c_str());
            const std::string options = "nodev,nosuid," + owner + ",fmask=0133,dmask=0022" +
                                        (found.fsType == "vfat" ? ",shortname=mixed,utf8" : "");
            mnt_context_set_options(context.get(), options.c_str());
            mnt_context_disable_helpers(context.get(), 1);
            if (mnt_context_mount(context.get()) != 0 ||
                mnt_context_get_status(context.get()) != 1) {
                const int error = mnt_context_get_syscall_errno(context.get());
                throw ToolError("Volume " + bsd + " failed to mount: " +
                                (error != 0 ? std::strerror(error) : "mount refused"));
            }
        } else {
            // No driver in this kernel: the FUSE drivers, with the device as the mount's source.
            std::vector<std::string> argv;
            if (found.fsType == "vfat") {
                argv = {"/usr/bin/fusefat", "-o",
                        "rw+,allow_other,nodev,nosuid,fsname=" + node + "," + owner + ",umask=0022",
                        node, target.string()};
            } else {
                argv = {"/usr/sbin/mount.exfat-fuse", node, target.string(), "-o",
                        "allow_other,nodev,nosuid," + owner + ",fmask=0133,dmask=0022"};
            }
            const ChildResult child = runProgram(argv);
            if (child.status != 0) {
                throw ToolError("Volume " + bsd + " failed to mount: " + child.output);
            }
        }
    } catch (...) {
        ::rmdir(target.c_str());
        throw;
    }
    // The mount table must now name the device at the new mount point.
    const SysTree after = readTree(Roots{});
    const BlockInfo* now = after.byName(bsd);
    bool mounted = false;
    if (now != nullptr) {
        for (const MountEntry* m : after.mountsOf(*now)) {
            mounted = mounted || m->target == target.string();
        }
    }
    if (!mounted) {
        ::umount2(target.c_str(), MNT_DETACH);
        ::rmdir(target.c_str());
        throw ToolError("Volume " + bsd + " failed to mount: the mount table does not show it");
    }
    return target.string();
}

}  // namespace tarnwell::linuxtool
